#include "KLDescription/DescriptionWriter.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/MarkdownRenderer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr int lastSuffixNumber = 9999;

struct SidecarPlace {
    fs::path folder;
    std::string base; // the video's name without its last extension, then ".description"
};

SidecarPlace placeFor(const fs::path& sourceURL, const OutputConfig& config) {
    return {config.sidecarDirectory ? *config.sidecarDirectory : sourceURL.parent_path(),
            sourceURL.stem().string() + ".description"};
}

// Any file-system item counts, a folder or a dangling symbolic link included.
bool isTaken(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

void createFolderIfMissing(const fs::path& folder) {
    if (folder.empty() || isTaken(folder)) {
        return;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw PlatformError::fromErrno(error.value(), folder.string());
    }
}

struct Target {
    fs::path path;
    bool replacesExisting = false;
};

// The file to write for one extension under the conflict policy, or nothing to skip it.
std::optional<Target> chooseTarget(const SidecarPlace& place, std::string_view extension, ConflictPolicy policy) {
    const fs::path candidate = place.folder / (place.base + "." + std::string(extension));
    if (!isTaken(candidate)) {
        return Target{candidate, false};
    }
    switch (policy) {
    case ConflictPolicy::skipExisting:
        return std::nullopt;
    case ConflictPolicy::overwrite:
        return Target{candidate, true};
    case ConflictPolicy::suffix:
        for (int n = 2; n <= lastSuffixNumber; ++n) {
            fs::path suffixed = place.folder / (place.base + " (" + std::to_string(n) + ")." + std::string(extension));
            if (!isTaken(suffixed)) {
                return Target{std::move(suffixed), false};
            }
        }
        throw KLError::outputWriteFailed(candidate, "too many existing siblings");
    }
    return std::nullopt;
}

// The file as it is planned: its temporary name, and the digest of what it replaces.
SidecarFile plannedFile(const Target& target, std::string bytes) {
    SidecarFile file{target.path, std::move(bytes), target.replacesExisting, temporaryPathFor(target.path), {}, 0};
    struct stat info {};
    if (target.replacesExisting && ::stat(target.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        try {
            file.previousSha256 = FileHash::sha256Hex(target.path, 1024 * 1024);
            file.previousSize = static_cast<std::int64_t>(info.st_size);
        } catch (const std::exception&) {
            // Unreadable: nothing at the name is taken for what was there.
        }
    }
    return file;
}

KLError writeFailure(const fs::path& target, const std::exception& error) {
    return KLError::outputWriteFailed(target, error.what());
}

// A target that was free when it was chosen is created new, so a file that appeared since is kept.
void writeTarget(const Target& target, std::string_view bytes) {
    try {
        writeFileAtomically(target.path, bytes, 0644,
                            target.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
    } catch (const PlatformError& error) {
        throw writeFailure(target.path, error);
    }
}

} // namespace

std::vector<fs::path> DescriptionWriter::write(const DescriptionResult& result, const fs::path& sourceURL,
                                               const OutputConfig& config) const {
    return write(plan(result, sourceURL, config));
}

SidecarPlan DescriptionWriter::plan(const DescriptionResult& result, const fs::path& sourceURL,
                                    const OutputConfig& config) const {
    const SidecarPlace place = placeFor(sourceURL, config);
    SidecarPlan plan;

    if (config.format == OutputFormat::markdown || config.format == OutputFormat::both) {
        createFolderIfMissing(place.folder);
        if (const auto target = chooseTarget(place, "md", config.conflictPolicy)) {
            std::string markdown = MarkdownRenderer::render(result);
            if (!text::isValidUTF8(markdown)) {
                throw KLError::outputWriteFailed(target->path, "could not encode UTF-8");
            }
            plan.files.push_back(plannedFile(*target, std::move(markdown)));
        }
    }

    if (config.format == OutputFormat::json || config.format == OutputFormat::both) {
        // The Markdown sidecar is written before an error here ends the writing.
        try {
            createFolderIfMissing(place.folder);
            if (const auto target = chooseTarget(place, "json", config.conflictPolicy)) {
                plan.files.push_back(plannedFile(*target, json::encodeText(result)));
            }
        } catch (...) {
            if (plan.files.empty()) {
                throw;
            }
            plan.failure = std::current_exception();
        }
    }
    return plan;
}

std::vector<fs::path> DescriptionWriter::write(const SidecarPlan& plan) const {
    // Every file's bytes reach the disk under its temporary name before the first rename, so that a
    // note naming the temporary files (written before this call) lets a start after a crash finish
    // the renames; a kill before that leaves only temporary files the note names.
    std::vector<fs::path> temporaries;
    const auto removeFrom = [&](std::size_t first) {
        for (std::size_t i = first; i < temporaries.size(); ++i) {
            ::unlink(temporaries[i].c_str());
        }
    };
    for (const SidecarFile& file : plan.files) {
        const fs::path temporary = file.temporary.empty() ? temporaryPathFor(file.path) : file.temporary;
        try {
            writeTemporaryFile(temporary, file.bytes, 0644, file.path);
        } catch (const PlatformError& error) {
            removeFrom(0);
            throw writeFailure(file.path, error);
        }
        temporaries.push_back(temporary);
    }
    std::vector<fs::path> written;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const SidecarFile& file = plan.files[i];
        try {
            moveIntoPlace(temporaries[i], file.path,
                          file.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
        } catch (const PlatformError& error) {
            removeFrom(i);
            for (const fs::path& folder : folders) {
                syncFolder(folder);
            }
            throw writeFailure(file.path, error);
        }
        written.push_back(file.path);
        folders.insert(temporaries[i].parent_path());
    }
    for (const fs::path& folder : folders) {
        syncFolder(folder);
    }
    if (plan.failure) {
        std::rethrow_exception(plan.failure);
    }
    return written;
}

std::optional<fs::path> DescriptionWriter::writePoster(std::span<const std::uint8_t> jpegData,
                                                       const fs::path& sourceURL, const OutputConfig& config) const {
    if (jpegData.empty()) {
        return std::nullopt;
    }
    const SidecarPlace place = placeFor(sourceURL, config);
    createFolderIfMissing(place.folder);
    const auto target = chooseTarget(place, "jpg", config.conflictPolicy);
    if (!target) {
        return std::nullopt;
    }
    writeTarget(*target, std::string_view(reinterpret_cast<const char*>(jpegData.data()), jpegData.size()));
    return target->path;
}

} // namespace kl
