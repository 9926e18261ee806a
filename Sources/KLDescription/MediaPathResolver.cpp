#include "KLDescription/MediaPathResolver.h"

#include <string>

namespace kl {
namespace {

namespace fs = std::filesystem;

// "." and ".." segments resolved as text, without a trailing "/" except for the root.
fs::path standardized(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<fs::path> MediaPathResolver::resolve(const fs::path& sidecarURL, std::string_view sourceFilename) {
    if (sourceFilename.empty() || sourceFilename.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::error_code ignored;
    const fs::path absoluteSidecar = sidecarURL.is_absolute() ? sidecarURL : fs::absolute(sidecarURL, ignored);
    const fs::path folder = standardized(absoluteSidecar.parent_path());
    fs::path candidate = standardized(folder / fs::path(sourceFilename));

    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    // The folder itself (the name ".") is not a video either, so only paths strictly inside count.
    if (candidate.string().starts_with(prefix) && candidate != folder) {
        return candidate;
    }
    return std::nullopt;
}

} // namespace kl
