#pragma once

#include "KLFrames/FrameBuffers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kl {

// A decoded picture: 8-bit RGB, three bytes per pixel, rows from top to bottom without padding. Its
// bytes are made unwritten (PooledBytes): whatever makes a picture writes every one of them. When
// they were taken from buffers, they go back there with the picture. They lie in a block with
// readable room after them (pictureMemory::room), so the C libraries it is handed to (the scaler, the
// JPEG encoder, OpenCV, Tesseract), which read a little past the end of the last row, read bytes of
// that block and no further.
struct Picture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    PooledBytes rgb;

    static Picture filled(std::int64_t width, std::int64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

    bool empty() const { return width <= 0 || height <= 0; }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * 3; }
    const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
        return rgb.data() + static_cast<std::size_t>(y) * rowBytes() + static_cast<std::size_t>(x) * 3;
    }
    std::uint8_t* pixel(std::int64_t x, std::int64_t y) {
        return rgb.data() + static_cast<std::size_t>(y) * rowBytes() + static_cast<std::size_t>(x) * 3;
    }
};

// Bytes past the end of a picture that the scaler may write into: its vector code fills whole blocks
// of pixels, and on a line whose end is off their alignment it writes on past it. A picture the
// scaler writes is made this much longer and cut back to its size afterwards.
inline std::size_t scalerOverrunBytes(const Picture& picture) { return picture.rowBytes() + 64; }

// Pictures converted from a decoder's by the scaler (libswscale). Converting without a change of
// size, it leaves the last 2, 4 or 6 pixels of every row unwritten when a row is not a whole number
// of 16-pixel blocks long (850, 852, 854 pixels ...), and reports the picture written all the same;
// with room in each row for a whole number of 16-pixel blocks it writes them whole at every width
// (rows of whole 64-byte blocks are not enough). Its vector code also fills whole blocks past the
// end of the last row. So it writes into rows `scalerStride` bytes apart, in a buffer of
// `scalerBytes`, and packScalerRows then drops what lies past each row's pixels: no byte the buffer
// held before is handed on.
inline std::size_t scalerStride(std::int64_t width) { return static_cast<std::size_t>((width + 15) / 16 * 16) * 3; }
inline std::size_t scalerBytes(std::int64_t width, std::int64_t height) {
    return scalerStride(width) * static_cast<std::size_t>(height + 1) + 64;
}
// Moves the rows of a picture written `scalerStride(width)` bytes apart together, in place, and cuts
// its bytes to rowBytes() x height.
void packScalerRows(Picture& picture);

// The size of a picture whose longer side is brought down to `maxEdge`, each side rounded to the
// nearest whole number (halves away from zero). Absent when the picture is no longer than that
// already, or when a side would become 0.
std::optional<std::pair<std::int64_t, std::int64_t>> boundedSize(std::int64_t width, std::int64_t height,
                                                                 std::int64_t maxEdge);

// Turns a picture by a multiple of 90 degrees clockwise (any whole number; 4 is a full turn). A
// quarter or three-quarter turn swaps width and height. The turned picture's bytes come from
// `buffers` when given.
Picture rotatedClockwise(const Picture& picture, int quarterTurns, FrameBuffers* buffers = nullptr);

} // namespace kl
