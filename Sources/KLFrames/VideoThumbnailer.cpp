#include "KLFrames/VideoThumbnailer.h"

#include "KLFrames/FrameExtractor.h"
#include "KLFrames/LibavMedia.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace kl::VideoThumbnailer {

std::optional<std::vector<std::uint8_t>> jpegThumbnail(const std::filesystem::path& from, double maxPixelSize,
                                                       double compressionQuality, std::stop_token stop) {
    std::error_code error;
    if (!std::filesystem::exists(from, error)) {
        return std::nullopt;
    }
    try {
        libav::MediaFile file(from, std::move(stop));
        const double duration = file.durationSeconds();
        const double time = std::isfinite(duration) && duration > 0 ? duration * 0.5 : 0.0;
        libav::VideoDecoder decoder(file);
        // Any picture near the time serves; a size of zero (or less) sets no bound, as an unset
        // maximum size does.
        const auto shape = maxPixelSize >= 1 && maxPixelSize < 1e9
                               ? libav::PictureShape::bounded(static_cast<std::int64_t>(maxPixelSize))
                               : libav::PictureShape::fullSize();
        std::optional<Picture> picture;
        libav::PictureConverter converter;
        const double times[] = {time};
        decoder.picturesAt(
            times, std::numeric_limits<double>::infinity(),
            [&](std::size_t, libav::DecodedPicture decoded) { picture = decoded.convert(shape, converter); },
            [](std::size_t, const std::string&) { return false; });
        if (!picture) {
            return std::nullopt;
        }
        return FrameExtractor::jpegData(*picture, compressionQuality);
    } catch (const std::exception&) {
        // Not a readable video, no picture, or no JPEG: no thumbnail.
        return std::nullopt;
    }
}

} // namespace kl::VideoThumbnailer
