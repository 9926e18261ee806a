#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kl {

// Finds the video a sidecar names. A sidecar names its video by file name only; the video is looked
// for in the sidecar's own folder, and a name that leads anywhere else gives no value.
class MediaPathResolver {
public:
    MediaPathResolver() = delete;

    // The video's path in the sidecar's folder, or nothing for an empty name, a name holding "/" or
    // NUL, and the names "." and ".." (the folder itself and its parent are not videos). Works on
    // the path text only: nothing is looked up on disk and the file need not exist.
    static std::optional<std::filesystem::path> resolve(const std::filesystem::path& sidecarURL,
                                                        std::string_view sourceFilename);
};

} // namespace kl
