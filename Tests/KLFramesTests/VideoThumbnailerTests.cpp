/*
 * Checks the thumbnail maker against media fixtures by decoding the JPEG bytes it returns and
 * looking at the size and content of the picture. The content check takes a second route to the
 * same moment, FrameExtractor asked for a single evenly spread frame, and compares perceptual
 * hashes instead of bytes. Input that yields no picture has to give an empty result.
 */
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/VideoThumbnailer.h"
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

namespace kl {
namespace {

using testing::fixture;

TEST(VideoThumbnailer, FitsAnUprightMiddlePictureIntoTheBox) {
    struct Case {
        const char* file;
        double box;
        std::int64_t width, height;
    };
    // The box limits the longer side: 640x360 scaled by 240/640 gives 240x135, and the rotated
    // clip has to come out standing, as 135x240.
    const Case cases[] = {
        {"clip.mp4", 240, 240, 135},
        {"rotated.mp4", 240, 135, 240},
        {"clip.mkv", 240, 240, 180},
        {"clip.mp4", 1000, 640, 360}, // never enlarged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.box));
        const auto bytes = VideoThumbnailer::jpegThumbnail(fixture(c.file), c.box, 0.8);
        ASSERT_TRUE(bytes);
        const auto picture = jpeg::decode(*bytes);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
    }
}

TEST(VideoThumbnailer, TakesThePictureFromTheMiddle) {
    // twin.mp4 runs 14 s: a test pattern, colour bars from 5 s to 10 s, then gradients.
    const auto thumbnail = VideoThumbnailer::jpegThumbnail(fixture("twin.mp4"), 320, 0.9);
    ASSERT_TRUE(thumbnail);
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = 1; // the middle
    const auto middle = FrameExtractor().extract(fixture("twin.mp4"), config).frames.at(0);
    const auto a = FrameExtractor::perceptualHash(*jpeg::decode(*thumbnail));
    const auto b = FrameExtractor::perceptualHash(*jpeg::decode(middle.jpegData));
    // The XOR leaves one set bit for each place where the hashes differ. A few are tolerated
    // because the two pictures may be scaled and compressed differently.
    EXPECT_LE(std::popcount(a ^ b), 4);
}

TEST(VideoThumbnailer, GivesNothingForWhatIsNoVideo) {
    EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(fixture("does-not-exist.mp4"), 240, 0.8));
    EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(fixture("garbage.mp4"), 240, 0.8));
    EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(fixture("truncated.mp4"), 240, 0.8));
    EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(fixture("speech.wav"), 240, 0.8));
    // The clip is one that gives a picture in the first test, so the stop requested before the
    // call is what empties the result.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(fixture("clip.mp4"), 240, 0.8, stopped.get_token()));
}

} // namespace
} // namespace kl
