/*
 * Makes and reshapes RGB pictures held as one packed block of bytes: fills one with a single
 * colour, closes up the padded rows the scaler wrote, works out a reduced size and turns a picture
 * by quarter turns. These steps do not call each other and keep no state between calls. What ties
 * them is the layout of three bytes per pixel with no gap between rows, which packScalerRows
 * restores and pixel() relies on.
 */
#include "KLFrames/Picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kl {

Picture Picture::filled(std::int64_t width, std::int64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Picture picture{width, height, {}};
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0));
    picture.rgb.assign(count * 3, r);
    // The assign has already put `r` into all three channels, so a grey needs no second pass.
    if (g != r || b != r) {
        for (std::size_t i = 0; i < count * 3; i += 3) {
            picture.rgb[i + 1] = g;
            picture.rgb[i + 2] = b;
        }
    }
    return picture;
}

void packScalerRows(Picture& picture) {
    const std::size_t row = picture.rowBytes();
    const std::size_t stride = scalerStride(picture.width);
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(picture.height, 0));
    if (stride != row) {
        // Each row moves towards the start, over bytes already moved or padding: none is lost.
        std::uint8_t* const bytes = picture.rgb.data();
        // Rows go in ascending order because each target lies before its source: at width 850 a
        // row has 2550 bytes and the stride is 2592, so row 1 moves back 42 bytes and row 2 moves
        // back 84. Source and target overlap, hence memmove; row 0 is already in place.
        for (std::size_t y = 1; y < rows; ++y) {
            std::memmove(bytes + y * row, bytes + y * stride, row);
        }
    }
    picture.rgb.resize(row * rows);
}

std::optional<std::pair<std::int64_t, std::int64_t>> boundedSize(std::int64_t width, std::int64_t height,
                                                                 std::int64_t maxEdge) {
    const std::int64_t longer = std::max(width, height);
    if (longer <= maxEdge || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const double scale = static_cast<double>(maxEdge) / static_cast<double>(longer);
    const double newWidth = std::round(scale * static_cast<double>(width));
    const double newHeight = std::round(scale * static_cast<double>(height));
    // A 4000 x 3 picture bounded to 100 would be 0.075 high, which rounds to 0 and is refused
    // here; so is a `maxEdge` of 0 or less.
    if (!(newWidth >= 1 && newHeight >= 1)) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::int64_t>(newWidth), static_cast<std::int64_t>(newHeight)};
}

Picture rotatedClockwise(const Picture& picture, int quarterTurns, FrameBuffers* buffers) {
    // `%` keeps the sign of its left side, so the second step is what brings -1 to 3 and -6 to 2.
    const int turns = ((quarterTurns % 4) + 4) % 4;
    if (turns == 0 || picture.empty()) {
        Picture copy{picture.width, picture.height,
                     buffers ? buffers->take(picture.rgb.size()) : PooledBytes(picture.rgb.size())};
        std::copy(picture.rgb.begin(), picture.rgb.end(), copy.rgb.begin());
        return copy;
    }
    const std::int64_t w = picture.width;
    const std::int64_t h = picture.height;
    Picture out;
    out.width = turns == 2 ? w : h;
    out.height = turns == 2 ? h : w;
    out.rgb = buffers ? buffers->take(picture.rgb.size()) : PooledBytes(picture.rgb.size());
    // Each source pixel has a target of its own, so the loop fills all of `out`, whose bytes start
    // unwritten. With one turn of a 3 x 2 picture, the bottom-left pixel (0, 1) lands at (0, 0).
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            std::int64_t nx = 0;
            std::int64_t ny = 0;
            if (turns == 1) { // clockwise: the left column becomes the top row
                nx = h - 1 - y;
                ny = x;
            } else if (turns == 2) {
                nx = w - 1 - x;
                ny = h - 1 - y;
            } else { // counter-clockwise: the top row becomes the left column
                nx = y;
                ny = w - 1 - x;
            }
            std::copy_n(picture.pixel(x, y), 3, out.pixel(nx, ny));
        }
    }
    return out;
}

} // namespace kl
