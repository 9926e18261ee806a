/*
 * Decides by name alone whether a path is a video: the last non-empty component is cut at its last
 * dot and the rest, in lower case, is looked up in a fixed set.
 */
#include "KLCore/VideoExtensions.h"

#include "KLCore/TextUtilities.h"

#include <string_view>

namespace kl::VideoExtensions {
namespace {

// The last non-empty component, so that "/clips/a.mov/" names "a.mov" as a file URL would.
std::string lastPathComponent(const std::filesystem::path& url) {
    for (auto it = url.end(); it != url.begin();) {
        --it;
        if (!it->empty()) {
            return it->string();
        }
    }
    return {};
}

} // namespace

const std::unordered_set<std::string>& supported() {
    static const std::unordered_set<std::string> extensions{"mov", "mp4", "m4v", "mkv", "webm", "avi", "mxf"};
    return extensions;
}

bool isVideo(const std::filesystem::path& url) {
    const std::string name = lastPathComponent(url);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    // "a.b.MOV" gives "MOV"; a name ending in a dot gives an empty text, which is not in the set.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return supported().contains(text::lowercased(extension));
}

} // namespace kl::VideoExtensions
