#pragma once

#include "KLFrames/Picture.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <span>

// Pictures brought to the size they are shown at, on the calling thread. Qt's own smooth scaling
// (QImage::scaled, and QPainter drawing a picture at another size) hands a large picture to Qt's
// shared worker threads in slices and waits for them; should one of those threads fail to start,
// the caller waits for ever. The window's pictures are made here instead.
namespace kl::PictureScaling {

// `image` at exactly `size`: each pixel the average of the pixels it covers where the picture is made
// smaller, and drawn linearly between its nearest pixels where it is made larger. Transparent pixels
// weigh as little as they show. A null picture for a null image or an empty size.
QImage resampled(const QImage& image, QSize size);
QImage resampled(const Picture& picture, QSize size);

// A JPEG file as a picture filling `box`: scaled, aspect kept, until both sides cover it, with what
// lies past the box cut off evenly on both sides. The file is decoded reduced, no larger than needed.
// A null picture when the bytes do not decode or the box is empty.
QImage coveringPicture(std::span<const std::uint8_t> jpeg, QSize box);

} // namespace kl::PictureScaling
