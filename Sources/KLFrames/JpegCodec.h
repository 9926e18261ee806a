#pragma once

#include "KLFrames/FrameBuffers.h"
#include "KLFrames/Picture.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// JPEG encoding and decoding through TurboJPEG. Its errors come back as return values; nothing in
// here ends the process or prints.
namespace kl::jpeg {

// One complete baseline JPEG file of the picture, 4:2:0, with no metadata. `quality` runs from 0 to
// 1 (1 being the best). The encoder writes into a buffer from `buffers` when given, and the file is
// copied out of it. Throws KLError::frameExtractionFailed with "could not create JPEG encoder" or
// "JPEG encoding failed".
std::vector<std::uint8_t> encode(const Picture& picture, double quality, FrameBuffers* buffers = nullptr);

// The picture in a JPEG file, or absent when the bytes do not decode. Its bytes come from `buffers`
// when given.
std::optional<Picture> decode(std::span<const std::uint8_t> bytes, FrameBuffers* buffers = nullptr);

} // namespace kl::jpeg
