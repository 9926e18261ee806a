#include "KLFrames/JpegCodec.h"

#include "KLCore/Errors.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <span>

namespace kl::jpeg {
namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// libjpeg's 1 ... 100 scale for a quality from 0 to 1.
int libjpegQuality(double quality) {
    if (std::isnan(quality)) {
        return 1;
    }
    const double scaled = std::round(std::clamp(quality, 0.0, 1.0) * 100.0);
    return std::clamp(static_cast<int>(scaled), 1, 100);
}

constexpr std::int64_t maxSide = INT_MAX / 4;

// A decompressor that has read the file's header, and the picture's size; absent when the bytes
// are no JPEG file or its picture is larger than a picture can be.
struct OpenedFile {
    Handle handle;
    int width = 0;
    int height = 0;
};
std::optional<OpenedFile> openFile(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    OpenedFile file{Handle(tjInitDecompress())};
    if (!file.handle) {
        return std::nullopt;
    }
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(file.handle.get(), bytes.data(), bytes.size(), &file.width, &file.height, &subsampling,
                            &colorspace) != 0 ||
        file.width <= 0 || file.height <= 0 || file.width > maxSide || file.height > maxSide) {
        return std::nullopt;
    }
    return file;
}

// Decodes the file into `picture`, whose size is the file's or one of the decoder's reductions of
// it. A warning (a file cut short, say) still leaves a picture behind, as other decoders show it;
// only a fatal error means there is none.
bool decodeInto(const OpenedFile& file, std::span<const std::uint8_t> bytes, Picture& picture) {
    return tjDecompress2(file.handle.get(), bytes.data(), bytes.size(), picture.rgb.data(),
                         static_cast<int>(picture.width), static_cast<int>(picture.rowBytes()),
                         static_cast<int>(picture.height), TJPF_RGB, TJFLAG_ACCURATEDCT) == 0 ||
           tjGetErrorCode(file.handle.get()) != TJERR_FATAL;
}

} // namespace

std::vector<std::uint8_t> encode(const Picture& picture, double quality, FrameBuffers* buffers) {
    Handle handle(tjInitCompress());
    if (!handle) {
        throw KLError::frameExtractionFailed("could not create JPEG encoder");
    }
    if (picture.empty() || picture.width > maxSide || picture.height > maxSide ||
        picture.rgb.size() != picture.rowBytes() * static_cast<std::size_t>(picture.height)) {
        throw KLError::frameExtractionFailed("JPEG encoding failed");
    }
    // The encoder writes into a buffer of the largest size a file of this picture can have.
    const unsigned long bound =
        tjBufSize(static_cast<int>(picture.width), static_cast<int>(picture.height), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) {
        throw KLError::frameExtractionFailed("JPEG encoding failed");
    }
    PooledBytes scratch = buffers ? buffers->take(bound) : PooledBytes(bound);
    unsigned char* out = scratch.data();
    unsigned long size = bound;
    const int status = tjCompress2(handle.get(), picture.rgb.data(), static_cast<int>(picture.width),
                                   static_cast<int>(picture.rowBytes()), static_cast<int>(picture.height), TJPF_RGB,
                                   &out, &size, TJSAMP_420, libjpegQuality(quality), TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    std::vector<std::uint8_t> file;
    if (status == 0 && out == scratch.data() && size > 0 && size <= bound) {
        file.assign(out, out + size);
    }
    if (file.empty()) {
        throw KLError::frameExtractionFailed("JPEG encoding failed");
    }
    return file;
}

std::optional<Picture> decode(std::span<const std::uint8_t> bytes, FrameBuffers* buffers) {
    const std::optional<OpenedFile> file = openFile(bytes);
    if (!file) {
        return std::nullopt;
    }
    Picture picture{file->width, file->height, {}};
    const std::size_t size = picture.rowBytes() * static_cast<std::size_t>(picture.height);
    picture.rgb = buffers ? buffers->take(size) : PooledBytes(size);
    if (!decodeInto(*file, bytes, picture)) {
        return std::nullopt;
    }
    return picture;
}

std::optional<Picture> decodeReduced(std::span<const std::uint8_t> bytes, std::int64_t minWidth,
                                     std::int64_t minHeight) {
    const std::optional<OpenedFile> file = openFile(bytes);
    if (!file) {
        return std::nullopt;
    }
    const int width = file->width;
    const int height = file->height;
    // Of the reductions the decoder offers (no enlargements), the one giving the fewest pixels that
    // still reach both sides asked for; the whole picture when none does.
    int scaledWidth = width;
    int scaledHeight = height;
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor factor = factors[i];
        if (factor.num <= 0 || factor.denom <= 0 || factor.num > factor.denom) {
            continue;
        }
        const int w = TJSCALED(width, factor);
        const int h = TJSCALED(height, factor);
        if (w >= minWidth && h >= minHeight &&
            static_cast<std::int64_t>(w) * h < static_cast<std::int64_t>(scaledWidth) * scaledHeight) {
            scaledWidth = w;
            scaledHeight = h;
        }
    }
    Picture picture{scaledWidth, scaledHeight, {}};
    picture.rgb = PooledBytes(picture.rowBytes() * static_cast<std::size_t>(scaledHeight));
    // Given the reduced size, the decoder picks that reduction and writes exactly that many pixels.
    if (!decodeInto(*file, bytes, picture)) {
        return std::nullopt;
    }
    return picture;
}

} // namespace kl::jpeg
