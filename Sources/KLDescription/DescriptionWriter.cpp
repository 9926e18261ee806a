#include "KLDescription/DescriptionWriter.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/MarkdownRenderer.h"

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

// A target that was free when it was chosen is created new, so a file that appeared since is kept.
void writeTarget(const Target& target, std::string_view bytes) {
    try {
        writeFileAtomically(target.path, bytes, 0644,
                            target.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
    } catch (const PlatformError& error) {
        throw KLError::outputWriteFailed(target.path, error.what());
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
            plan.files.push_back(SidecarFile{target->path, std::move(markdown), target->replacesExisting});
        }
    }

    if (config.format == OutputFormat::json || config.format == OutputFormat::both) {
        // The Markdown sidecar is written before an error here ends the writing.
        try {
            createFolderIfMissing(place.folder);
            if (const auto target = chooseTarget(place, "json", config.conflictPolicy)) {
                plan.files.push_back(SidecarFile{target->path, json::encodeText(result), target->replacesExisting});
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
    std::vector<fs::path> written;
    for (const SidecarFile& file : plan.files) {
        writeTarget(Target{file.path, file.replacesExisting}, file.bytes);
        written.push_back(file.path);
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
