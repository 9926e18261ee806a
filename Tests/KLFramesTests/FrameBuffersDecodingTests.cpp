#include "KLFrames/FrameBuffers.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

using testing::fixture;

// red.mov and cut-short.mov are Motion JPEG of one size (320 x 240); every JPEG of cut-short.mov
// holds only its first 35 % of bytes, so a decoder writes only the top of each picture.

std::vector<ExtractedFrame> framesOf(const std::string& name, FrameBuffers& buffers) {
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = 4;
    return FrameExtractor().extract(fixture(name), config, {}, {}, {}, &buffers).frames;
}

// The pixels of the lower half of the frame's picture that are red.
std::size_t redBelowTheMiddle(const ExtractedFrame& frame) {
    const auto picture = jpeg::decode(frame.jpegData);
    if (!picture) {
        ADD_FAILURE() << "the frame does not decode";
        return 0;
    }
    std::size_t red = 0;
    for (std::int64_t y = picture->height / 2; y < picture->height; ++y) {
        for (std::int64_t x = 0; x < picture->width; ++x) {
            const std::uint8_t* pixel = picture->pixel(x, y);
            red += pixel[0] > 200 && pixel[1] < 80 && pixel[2] < 80 ? 1 : 0;
        }
    }
    return red;
}

// The frames of a clip whose pictures are cut short are the same whatever clip the buffers served
// before: the part its decoder never writes shows none of another clip's picture.
TEST(FrameBuffersDecoding, ACutShortClipShowsTheSameFramesWhateverTheBuffersServedBefore) {
    FrameBuffers fresh;
    const std::vector<ExtractedFrame> alone = framesOf("cut-short.mov", fresh);
    ASSERT_EQ(alone.size(), 4u);
    for (const ExtractedFrame& frame : alone) {
        EXPECT_EQ(redBelowTheMiddle(frame), 0u);
    }
    for (const std::string before : {"red.mov", "clip.mp4", "cut-short.mov"}) {
        SCOPED_TRACE("after " + before);
        FrameBuffers buffers;
        framesOf(before, buffers);
        const std::vector<ExtractedFrame> after = framesOf("cut-short.mov", buffers);
        ASSERT_EQ(after.size(), alone.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(redBelowTheMiddle(after[i]), 0u);
            EXPECT_TRUE(after[i] == alone[i]) << "the frame differs from the clip's own";
        }
    }
}

// The pixels of the frame's picture within `columns` of its right edge that are red.
std::size_t redAtTheRightEdge(const ExtractedFrame& frame, std::int64_t columns) {
    const auto picture = jpeg::decode(frame.jpegData);
    if (!picture) {
        ADD_FAILURE() << "the frame does not decode";
        return 0;
    }
    std::size_t red = 0;
    for (std::int64_t y = 0; y < picture->height; ++y) {
        for (std::int64_t x = picture->width - columns; x < picture->width; ++x) {
            const std::uint8_t* pixel = picture->pixel(x, y);
            red += pixel[0] > pixel[2] + 60 && pixel[0] > pixel[1] + 60 ? 1 : 0;
        }
    }
    return red;
}

// Blue clips of widths the scaler does not write whole at a row's end, made after a red clip from
// the buffers the red one left: every pixel at their right edge is the clip's own.
TEST(FrameBuffersDecoding, TheRightEdgeOfAClipIsItsOwnAfterAnotherClip) {
    for (const std::string clip : {"blue854.mp4", "blue850.mp4"}) {
        SCOPED_TRACE(clip);
        FrameBuffers fresh;
        const std::vector<ExtractedFrame> alone = framesOf(clip, fresh);
        ASSERT_EQ(alone.size(), 4u);
        FrameBuffers buffers;
        framesOf("red960.mp4", buffers);
        const std::vector<ExtractedFrame> after = framesOf(clip, buffers);
        ASSERT_EQ(after.size(), alone.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(after[i].width, alone[i].width);
            EXPECT_EQ(redAtTheRightEdge(after[i], 8), 0u);
            EXPECT_TRUE(after[i] == alone[i]) << "the frame differs from the clip's own";
        }
    }
}

} // namespace
} // namespace kl
