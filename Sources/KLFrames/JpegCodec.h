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

// The picture in a JPEG file decoded at the smallest of the decoder's reductions (7/8, 3/4 ... 1/8 of
// each side) at which it is still at least `minWidth` wide and `minHeight` high, or whole when no
// reduction is that large. The decoder leaves out the detail it would drop, so a large file made
// small costs a fraction of a whole decode. Absent when the bytes do not decode.
std::optional<Picture> decodeReduced(std::span<const std::uint8_t> bytes, std::int64_t minWidth,
                                     std::int64_t minHeight);

} // namespace kl::jpeg
