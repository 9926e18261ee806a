#include "KLFrames/FrameBuffers.h"
#include "KLFrames/LibavMedia.h"
#include "KLFrames/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kl {
namespace {

constexpr std::uint8_t marker = 0x5A;

// A decoded picture of one colour: every sample of plane i is `samples[i]`.
libav::FramePtr solidFrame(AVPixelFormat format, int width, int height, const std::uint8_t (&samples)[3]) {
    libav::FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        ADD_FAILURE() << "no frame buffer";
        return frame;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : -((-height) >> descriptor->log2_chroma_h);
        std::memset(frame->data[plane], samples[plane], static_cast<std::size_t>(frame->linesize[plane] * rows));
    }
    return frame;
}

// Makes a picture twice with `make` and `buffers`, which hold nothing yet: the second time from the
// buffers the first left in the pool, each filled with the marker first. Returns the second picture;
// fails when it came from new memory.
Picture madeOverTheMarker(FrameBuffers& buffers, const std::function<Picture(FrameBuffers&)>& make) {
    Picture first = make(buffers);
    std::vector<PooledBytes> held;
    held.push_back(std::move(first.rgb));
    // What the first left idle is one buffer at most (the picture before it was turned, or scaled).
    if (buffers.heldBytes() > 0) {
        held.push_back(buffers.take(buffers.heldBytes()));
    }
    EXPECT_EQ(buffers.heldBytes(), 0u);
    for (PooledBytes& bytes : held) {
        bytes.resize(bytes.capacity());
        std::memset(bytes.data(), marker, bytes.size());
        bytes.giveBack();
    }
    const std::size_t made = buffers.made();
    Picture second = make(buffers);
    EXPECT_EQ(buffers.made(), made) << "the picture was not made in the marked buffers";
    return second;
}

// Whether every pixel of the picture has the colour of its first one; when not, where the first
// that differs lies.
std::string differingPixel(const Picture& picture) {
    if (picture.empty() || picture.rgb.size() != picture.rowBytes() * static_cast<std::size_t>(picture.height)) {
        return "a picture of " + std::to_string(picture.rgb.size()) + " bytes";
    }
    const std::uint8_t* first = picture.pixel(0, 0);
    if (first[0] == marker && first[1] == marker && first[2] == marker) {
        return "the marker at 0,0";
    }
    for (std::int64_t y = 0; y < picture.height; ++y) {
        for (std::int64_t x = 0; x < picture.width; ++x) {
            if (std::memcmp(picture.pixel(x, y), first, 3) != 0) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    return {};
}

// Conversions of one-colour pictures of every even width up to 1920 into buffers that held a
// marker: the scaler writes every byte of each picture handed on, at the same size, scaled, turned.
TEST(PictureConversion, HandsOnNoByteTheBufferHeldBeforeAtAnyWidth) {
    struct Case {
        const char* name;
        AVPixelFormat format;
        int height;
        int quarterTurns;
        bool halved; // the stored picture twice as wide, scaled to the width
    };
    const Case cases[] = {
        {"4:2:0", AV_PIX_FMT_YUV420P, 4, 0, false},       {"4:2:0, taller", AV_PIX_FMT_YUV420P, 33, 0, false},
        {"4:2:2", AV_PIX_FMT_YUV422P, 8, 0, false},       {"Motion JPEG 4:2:2", AV_PIX_FMT_YUVJ422P, 8, 0, false},
        {"4:4:4", AV_PIX_FMT_YUV444P, 6, 0, false},       {"turned a quarter", AV_PIX_FMT_YUV420P, 8, 1, false},
        {"turned back", AV_PIX_FMT_YUV420P, 8, 3, false}, {"scaled down", AV_PIX_FMT_YUV420P, 8, 0, true},
    };
    const std::uint8_t blue[3] = {41, 240, 110};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int failures = 0;
        for (int width = 16; width <= 1920 && failures < 5; width += 2) {
            const int stored = c.halved ? 2 * width : width;
            const libav::FramePtr frame = solidFrame(c.format, stored, c.height, blue);
            const libav::DecodedPicture decoded(frame.get(), c.quarterTurns, 0);
            libav::PictureConverter converter;
            const auto shape = c.halved ? libav::PictureShape::bounded(width) : libav::PictureShape::fullSize();
            FrameBuffers buffers;
            const Picture picture = madeOverTheMarker(
                buffers, [&](FrameBuffers& pool) { return decoded.convert(shape, converter, &pool); });
            const std::string differs = differingPixel(picture);
            if (!differs.empty()) {
                ADD_FAILURE() << "width " << width << ": " << differs;
                ++failures;
            }
        }
    }
}

} // namespace
} // namespace kl
