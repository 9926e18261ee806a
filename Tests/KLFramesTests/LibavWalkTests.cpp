#include "KLFrames/FrameBuffers.h"
#include "KLFrames/LibavMedia.h"
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kl {
namespace {

using testing::fixture;

// clip.mp4 is 10 s at 25 pictures a second with a key frame every 2 s.

TEST(LibavWalk, CutsTimesWhereAKeyFrameLiesBetweenAndOrdersRunsByCost) {
    const std::vector<double> times = {0.25, 0.75, 1.25, 2.5, 3.0, 7.9, 8.1, 8.1};
    const auto plan = libav::planWalk(fixture("clip.mp4"), times, {});
    EXPECT_EQ(plan.width, 640);
    EXPECT_EQ(plan.height, 360);
    const auto& runs = plan.runs;
    struct Expected {
        std::size_t first, end;
        // From the key frame before the first time to the last time, plus 0.1; the index counts in
        // decoding order, which runs up to two pictures ahead here.
        double cost;
    };
    const Expected expected[] = {{5, 6, 2.0}, {0, 3, 1.35}, {3, 5, 1.1}, {6, 8, 0.2}};
    ASSERT_EQ(runs.size(), std::size(expected));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].first, expected[i].first);
        EXPECT_EQ(runs[i].end, expected[i].end);
        EXPECT_NEAR(runs[i].cost, expected[i].cost, 0.081);
    }
    EXPECT_TRUE(libav::planWalk(fixture("clip.mp4"), {}, {}).runs.empty());
}

TEST(LibavWalk, OneDecoderWalksRunsInAnyOrder) {
    // Each walk after the first starts at a time before where the decoder stands; every time still
    // gets the picture shown at it.
    libav::MediaFile file(fixture("clip.mp4"), {});
    libav::VideoDecoder decoder(file, 1);
    const std::vector<std::vector<double>> walks = {{7.9, 8.1}, {0.25, 0.75}, {3.0}, {2.98}};
    for (const auto& walk : walks) {
        std::vector<double> seen;
        decoder.picturesAt(
            walk, 0.01, [&](std::size_t, libav::DecodedPicture picture) { seen.push_back(picture.seconds()); },
            [](std::size_t, const std::string& reason) -> bool { throw std::runtime_error(reason); });
        ASSERT_EQ(seen.size(), walk.size());
        for (std::size_t i = 0; i < walk.size(); ++i) {
            EXPECT_LE(seen[i], walk[i] + 1e-6) << walk[i];
            EXPECT_GT(seen[i], walk[i] - 0.04) << walk[i];
        }
    }
}

// A decoder given buffers decodes into them: the pictures are those of a decoder with libav's own
// memory, the buffers come back when the pictures are let go, and a second decoder reuses them.
TEST(LibavWalk, ADecoderGivenBuffersDecodesIntoThemAndHandsThemBack) {
    const std::vector<double> times = {0.25, 3.0, 7.9};
    const auto pictures = [&](FrameBuffers* buffers) {
        libav::MediaFile file(fixture("clip.mp4"), {});
        libav::VideoDecoder decoder(file, 2, buffers);
        libav::PictureConverter converter;
        std::vector<PooledBytes> seen;
        decoder.picturesAt(
            times, 0.01,
            [&](std::size_t, libav::DecodedPicture picture) {
                seen.push_back(picture.convert(libav::PictureShape::bounded(0), converter).rgb);
            },
            [](std::size_t, const std::string& reason) -> bool { throw std::runtime_error(reason); });
        return seen;
    };
    const auto own = pictures(nullptr);
    ASSERT_EQ(own.size(), times.size());
    FrameBuffers buffers;
    EXPECT_EQ(pictures(&buffers), own);
    const std::size_t made = buffers.made();
    EXPECT_GT(made, 0u) << "the decoder used memory of its own";
    EXPECT_GT(buffers.heldBytes(), std::size_t{640 * 360 * 3 / 2}) << "the pictures were not handed back";
    EXPECT_EQ(pictures(&buffers), own);
    EXPECT_EQ(buffers.made(), made) << "the second decoder made buffers of its own";
}

// A file opened with what the probe of a plan learnt reads only its header, and shows the same
// pictures at the same times as the file probed: offset.mp4's pictures start 5 s into its timeline,
// which its header alone does not say. Given what another file's probe learnt, it probes itself.
TEST(LibavWalk, AFileOpenedWithWhatItsPlanLearntShowsThePicturesOfAProbedOne) {
    const std::vector<double> times = {0.3, 1.5, 3.9};
    const auto pictures = [&](libav::MediaFile& file) {
        libav::VideoDecoder decoder(file, 1);
        libav::PictureConverter converter;
        std::vector<std::pair<double, PooledBytes>> seen;
        decoder.picturesAt(
            times, 0.01,
            [&](std::size_t, libav::DecodedPicture picture) {
                seen.emplace_back(picture.seconds(), picture.convert(libav::PictureShape::bounded(0), converter).rgb);
            },
            [](std::size_t, const std::string& reason) -> bool { throw std::runtime_error(reason); });
        return seen;
    };
    struct Case {
        const char* clip;
        const char* planned;
    };
    const Case cases[] = {{"offset.mp4", "offset.mp4"},
                          {"rotated.mp4", "rotated.mp4"},
                          {"odd.mov", "odd.mov"},
                          {"offset.mp4", "odd.mov"},
                          {"odd.mov", "offset.mp4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " with what the plan of " + c.planned + " learnt");
        libav::MediaFile probed(fixture(c.clip), {});
        const auto expected = pictures(probed);
        ASSERT_EQ(expected.size(), times.size());
        const auto plan = libav::planWalk(fixture(c.planned), times, {});
        ASSERT_TRUE(plan.video);
        libav::MediaFile opened(fixture(c.clip), {}, plan.video);
        EXPECT_TRUE(pictures(opened) == expected) << "other pictures or times";
    }
}

// A plan given what an earlier probe learnt (of the same file, or of another one, whose header does
// not agree) is the plan its own probe makes.
TEST(LibavWalk, APlanGivenAnEarlierProbeIsThePlanOfItsOwnProbe) {
    const std::vector<double> times = {0.25, 0.75, 1.25, 2.5, 3.0, 7.9};
    struct Case {
        const char* clip;
        const char* probed;
    };
    const Case cases[] = {{"clip.mp4", "clip.mp4"},
                          {"odd.mov", "odd.mov"},
                          {"clip.mp4", "odd.mov"},
                          {"damaged422.mov", "damaged422.mov"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " given the probe of " + c.probed);
        const auto own = libav::planWalk(fixture(c.clip), times, {});
        const libav::MediaFile earlier(fixture(c.probed), {});
        ASSERT_TRUE(earlier.probedVideo());
        const auto given = libav::planWalk(fixture(c.clip), times, {}, earlier.probedVideo());
        EXPECT_EQ(given.pictureBytes, own.pictureBytes);
        EXPECT_EQ(given.width, own.width);
        EXPECT_EQ(given.height, own.height);
        ASSERT_EQ(given.runs.size(), own.runs.size());
        for (std::size_t i = 0; i < own.runs.size(); ++i) {
            EXPECT_EQ(given.runs[i].first, own.runs[i].first);
            EXPECT_EQ(given.runs[i].end, own.runs[i].end);
            EXPECT_DOUBLE_EQ(given.runs[i].cost, own.runs[i].cost);
        }
        ASSERT_TRUE(given.video);
    }
}

} // namespace
} // namespace kl
