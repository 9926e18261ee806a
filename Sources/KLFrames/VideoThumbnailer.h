#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

namespace kl {

// Small JPEG pictures of videos, for the rows of the library.
namespace VideoThumbnailer {

// A picture from about the middle of the video, upright, scaled down to fit a square of
// `maxPixelSize` pixels (never enlarged), as JPEG with `compressionQuality` (0 ... 1). Absent when
// the file does not exist, is not a readable video, or the stop token is triggered. Never throws.
std::optional<std::vector<std::uint8_t>> jpegThumbnail(const std::filesystem::path& from, double maxPixelSize,
                                                       double compressionQuality, std::stop_token stop = {});

} // namespace VideoThumbnailer

} // namespace kl
