#include "KLDescription/DescriptionWriter.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/MarkdownRenderer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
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

fs::path pathOf(const SidecarPlace& place, const std::string& base, std::string_view extension) {
    return place.folder / (base + "." + std::string(extension));
}

// The file to write for one extension under the overwrite or skip-existing policy, or nothing to
// skip it.
std::optional<Target> chooseTarget(const SidecarPlace& place, std::string_view extension, ConflictPolicy policy) {
    const fs::path candidate = pathOf(place, place.base, extension);
    if (!isTaken(candidate)) {
        return Target{candidate, false};
    }
    if (policy == ConflictPolicy::overwrite) {
        return Target{candidate, true};
    }
    return std::nullopt;
}

// Under the suffix policy: the first of "<base>", "<base> (2)", ... at which a file of every
// extension is free, or nothing.
std::optional<std::string> sharedFreeBase(const SidecarPlace& place, const std::vector<std::string_view>& extensions) {
    for (int n = 1; n <= lastSuffixNumber; ++n) {
        std::string base = n == 1 ? place.base : place.base + " (" + std::to_string(n) + ")";
        if (std::none_of(extensions.begin(), extensions.end(),
                         [&](std::string_view extension) { return isTaken(pathOf(place, base, extension)); })) {
            return base;
        }
    }
    return std::nullopt;
}

// The files to write, in the order of `extensions` and then the poster's, each chosen under the
// policy; nothing for a file skipped. The poster is left out where no name can be had for it.
struct Targets {
    std::vector<std::optional<Target>> description;
    std::optional<Target> poster;
};

Targets chooseTargets(const SidecarPlace& place, const std::vector<std::string_view>& extensions, bool withPoster,
                      ConflictPolicy policy) {
    Targets targets;
    if (policy != ConflictPolicy::suffix) {
        for (const std::string_view extension : extensions) {
            targets.description.push_back(chooseTarget(place, extension, policy));
        }
        if (withPoster) {
            targets.poster = chooseTarget(place, "jpg", policy);
        }
        return targets;
    }
    std::vector<std::string_view> all = extensions;
    if (withPoster) {
        all.push_back("jpg");
    }
    std::optional<std::string> base = sharedFreeBase(place, all);
    if (!base && withPoster) {
        base = sharedFreeBase(place, extensions); // the description without its poster
        withPoster = false;
    }
    if (!base) {
        throw KLError::outputWriteFailed(pathOf(place, place.base, extensions.front()), "too many existing siblings");
    }
    for (const std::string_view extension : extensions) {
        targets.description.push_back(Target{pathOf(place, *base, extension), false});
    }
    if (withPoster) {
        targets.poster = Target{pathOf(place, *base, "jpg"), false};
    }
    return targets;
}

// The file as it is planned: its temporary name, and the digest of what it replaces, or the item it
// would replace when that is not a regular file.
SidecarFile plannedFile(const Target& target, std::string bytes) {
    SidecarFile file{target.path, std::move(bytes), target.replacesExisting, temporaryPathFor(target.path), {}, 0};
    if (!target.replacesExisting) {
        return file;
    }
    struct stat info {};
    if (::stat(target.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        file.previousItem = itemAt(target.path);
        return file;
    }
    try {
        file.previousSha256 = FileHash::sha256Hex(target.path, 1024 * 1024);
        file.previousSize = static_cast<std::int64_t>(info.st_size);
    } catch (const std::exception&) {
        // Unreadable: nothing at the name is taken for what was there.
    }
    return file;
}

KLError writeFailure(const fs::path& target, const std::exception& error) {
    return KLError::outputWriteFailed(target, error.what());
}

} // namespace

std::vector<fs::path> DescriptionWriter::write(const DescriptionResult& result, const fs::path& sourceURL,
                                               const OutputConfig& config) const {
    return write(plan(result, sourceURL, config));
}

SidecarPlan DescriptionWriter::plan(const DescriptionResult& result, const fs::path& sourceURL,
                                    const OutputConfig& config, std::span<const std::uint8_t> poster) const {
    const SidecarPlace place = placeFor(sourceURL, config);
    const bool markdown = config.format == OutputFormat::markdown || config.format == OutputFormat::both;
    const bool json = config.format == OutputFormat::json || config.format == OutputFormat::both;
    std::vector<std::string_view> extensions;
    if (markdown) {
        extensions.push_back("md");
    }
    if (json) {
        extensions.push_back("json");
    }
    createFolderIfMissing(place.folder);
    const Targets targets = chooseTargets(place, extensions, !poster.empty(), config.conflictPolicy);
    SidecarPlan plan;
    std::size_t next = 0;

    if (markdown) {
        if (const std::optional<Target>& target = targets.description[next++]) {
            std::string text = MarkdownRenderer::render(result);
            if (!text::isValidUTF8(text)) {
                throw KLError::outputWriteFailed(target->path, "could not encode UTF-8");
            }
            plan.files.push_back(plannedFile(*target, std::move(text)));
        }
    }

    if (json) {
        // The Markdown sidecar is written before an error here ends the writing.
        try {
            if (const std::optional<Target>& target = targets.description[next++]) {
                plan.files.push_back(plannedFile(*target, json::encodeText(result)));
            }
        } catch (...) {
            if (plan.files.empty()) {
                throw;
            }
            plan.failure = std::current_exception();
            return plan;
        }
    }

    if (targets.poster) {
        try {
            SidecarFile file =
                plannedFile(*targets.poster, std::string(reinterpret_cast<const char*>(poster.data()), poster.size()));
            file.poster = true;
            plan.files.push_back(std::move(file));
        } catch (const std::exception&) {
            // A poster never fails a description.
        }
    }
    return plan;
}

std::vector<fs::path> DescriptionWriter::write(const SidecarPlan& plan) const {
    // Every file's bytes reach the disk under its temporary name before the first rename, so that a
    // note naming the temporary files (written before this call) lets a start after a crash finish
    // the renames; a kill before that leaves only temporary files the note names. The poster's go
    // first: a start that finds the description's bytes whole finds the poster's too, and no clip is
    // left without its poster.
    std::vector<fs::path> temporaries(plan.files.size()); // empty: a poster left out
    const auto removeFrom = [&](std::size_t first) {
        for (std::size_t i = first; i < temporaries.size(); ++i) {
            if (!temporaries[i].empty()) {
                ::unlink(temporaries[i].c_str());
            }
        }
    };
    std::vector<std::size_t> writeOrder(plan.files.size());
    std::iota(writeOrder.begin(), writeOrder.end(), std::size_t{0});
    std::stable_partition(writeOrder.begin(), writeOrder.end(), [&](std::size_t i) { return plan.files[i].poster; });
    for (const std::size_t i : writeOrder) {
        const SidecarFile& file = plan.files[i];
        const fs::path temporary = file.temporary.empty() ? temporaryPathFor(file.path) : file.temporary;
        try {
            writeTemporaryFile(temporary, file.bytes, 0644, file.path);
        } catch (const PlatformError& error) {
            if (file.poster) {
                continue; // the failed write removed its file
            }
            removeFrom(0);
            throw writeFailure(file.path, error);
        }
        temporaries[i] = temporary;
    }
    std::vector<fs::path> written;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const SidecarFile& file = plan.files[i];
        if (temporaries[i].empty()) {
            continue;
        }
        try {
            moveIntoPlace(temporaries[i], file.path,
                          file.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
        } catch (const PlatformError& error) {
            if (file.poster) {
                ::unlink(temporaries[i].c_str());
                continue;
            }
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

} // namespace kl
