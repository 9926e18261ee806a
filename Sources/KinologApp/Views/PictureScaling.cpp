#include "KinologApp/Views/PictureScaling.h"

#include "KLFrames/JpegCodec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace kl::PictureScaling {
namespace {

// The source pixels one target pixel is made of along one side, from `first` on, with their weights.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> tapsAlong(int from, int to) {
    std::vector<Taps> taps(static_cast<std::size_t>(to));
    const double scale = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        Taps& tap = taps[static_cast<std::size_t>(i)];
        if (to <= from) {
            // The stretch of source pixels the target pixel covers, each weighed by how much of it lies inside.
            const double begin = i * scale;
            const double end = std::min<double>(from, (i + 1) * scale);
            tap.first = std::clamp(static_cast<int>(std::floor(begin)), 0, from - 1);
            for (int j = tap.first; j < from && j < end; ++j) {
                const double covered = std::min<double>(end, j + 1) - std::max<double>(begin, j);
                if (covered > 0) {
                    tap.weights.push_back(static_cast<float>(covered / scale));
                } else if (tap.weights.empty()) {
                    ++tap.first;
                }
            }
        } else {
            // Between the two source pixels whose centres are nearest the target pixel's centre.
            const double x = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(from - 1));
            tap.first = static_cast<int>(std::floor(x));
            const auto fraction = static_cast<float>(x - tap.first);
            tap.weights.push_back(1.0f - fraction);
            if (tap.first + 1 < from) {
                tap.weights.push_back(fraction);
            }
        }
    }
    return taps;
}

std::uint8_t level(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Resamples a picture of `width` x `height` pixels whose row y, as 4 bytes a pixel in QImage's
// 32-bit order, `row(y)` gives, into `target` (RGB32 or ARGB32_Premultiplied, already sized). Each
// target row adds up the source rows under it, then the columns under each of its pixels.
template <typename Row>
void resample(int width, int height, const Row& row, QImage& target) {
    const std::vector<Taps> across = tapsAlong(width, target.width());
    const std::vector<Taps> down = tapsAlong(height, target.height());
    std::vector<float> line(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < target.height(); ++y) {
        std::fill(line.begin(), line.end(), 0.0f);
        const Taps& rows = down[static_cast<std::size_t>(y)];
        for (std::size_t k = 0; k < rows.weights.size(); ++k) {
            const std::uint8_t* source = row(rows.first + static_cast<int>(k));
            const float weight = rows.weights[k];
            for (std::size_t i = 0; i < line.size(); ++i) {
                line[i] += weight * static_cast<float>(source[i]);
            }
        }
        auto* out = target.scanLine(y);
        for (int x = 0; x < target.width(); ++x) {
            const Taps& columns = across[static_cast<std::size_t>(x)];
            float sum[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < columns.weights.size(); ++k) {
                const float* pixel = &line[static_cast<std::size_t>(columns.first + static_cast<int>(k)) * 4];
                for (int c = 0; c < 4; ++c) {
                    sum[c] += columns.weights[k] * pixel[c];
                }
            }
            for (int c = 0; c < 4; ++c) {
                out[x * 4 + c] = level(sum[c]);
            }
        }
    }
}

bool usable(QSize size) { return size.width() > 0 && size.height() > 0; }

} // namespace

QImage resampled(const QImage& image, QSize size) {
    if (image.isNull() || !usable(size)) {
        return {};
    }
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    QImage target(size, format);
    if (target.isNull()) {
        return {};
    }
    if (image.format() == format) {
        resample(
            image.width(), image.height(), [&](int y) { return image.constScanLine(y); }, target);
    } else {
        // Other formats are converted a row at a time: a conversion of one row stays on this thread.
        QImage converted;
        resample(
            image.width(), image.height(),
            [&](int y) {
                converted = image.copy(0, y, image.width(), 1).convertToFormat(format);
                return converted.constScanLine(0);
            },
            target);
    }
    return target;
}

QImage resampled(const Picture& picture, QSize size) {
    if (picture.empty() || !usable(size) ||
        picture.rgb.size() < picture.rowBytes() * static_cast<std::size_t>(picture.height)) {
        return {};
    }
    QImage target(size, QImage::Format_RGB32);
    if (target.isNull()) {
        return {};
    }
    // RGB rows spread to QImage's 32-bit order (blue, green, red, opaque on this byte order, as qRgb).
    std::vector<QRgb> spread(static_cast<std::size_t>(picture.width));
    resample(
        static_cast<int>(picture.width), static_cast<int>(picture.height),
        [&](int y) {
            for (std::int64_t x = 0; x < picture.width; ++x) {
                const std::uint8_t* rgb = picture.pixel(x, y);
                spread[static_cast<std::size_t>(x)] = qRgb(rgb[0], rgb[1], rgb[2]);
            }
            return reinterpret_cast<const std::uint8_t*>(spread.data());
        },
        target);
    return target;
}

QImage coveringPicture(std::span<const std::uint8_t> jpeg, QSize box) {
    if (!usable(box)) {
        return {};
    }
    std::optional<Picture> picture;
    try {
        // At least as large as the box on both sides, so that the picture covering it is a reduction.
        picture = jpeg::decodeReduced(jpeg, box.width(), box.height());
    } catch (const std::exception&) {
        // No room for the decoded picture: it is not shown, as one that does not decode.
        return {};
    }
    if (!picture || picture->width > INT_MAX || picture->height > INT_MAX) {
        return {};
    }
    const QSize covering = QSize(static_cast<int>(picture->width), static_cast<int>(picture->height))
                               .scaled(box, Qt::KeepAspectRatioByExpanding)
                               .expandedTo(box);
    const QImage scaled = resampled(*picture, covering);
    if (scaled.isNull()) {
        return {};
    }
    return scaled.copy((covering.width() - box.width()) / 2, (covering.height() - box.height()) / 2, box.width(),
                       box.height());
}

} // namespace kl::PictureScaling
