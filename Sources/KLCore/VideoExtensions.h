#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

// The one list of file extensions the program treats as videos.
namespace kl::VideoExtensions {

// "mov", "mp4", "m4v", "mkv", "webm", "avi" and "mxf": lower case, without the dot.
const std::unordered_set<std::string>& supported();

// True when the text after the last dot of the last path component, lower-cased, is in
// `supported()`. Only the name is looked at: the file is not opened and need not exist.
bool isVideo(const std::filesystem::path& url);

} // namespace kl::VideoExtensions
