#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "MediaTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <mutex>
#include <string>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using testing::fixture;
using ::testing::Pointwise;
using ::testing::StartsWith;
using testing::TemporaryFolder;
using testing::writeFileIn;
using testing::writeScript;

SamplingConfig samplingConfig(SamplingStrategy strategy, std::int64_t maxFrames, std::int64_t evenCount = 8) {
    SamplingConfig config;
    config.strategy = strategy;
    config.maxFrames = maxFrames;
    config.evenFrameCount = evenCount;
    return config;
}

// Extracts and checks what holds for every result: one frame per time, each a JPEG of its stated
// size, progress called once per frame with 1/n ... n/n.
struct Extraction {
    FrameExtractor::Result result;
    std::vector<double> times;
};
Extraction extractChecked(const fs::path& video, const SamplingConfig& config) {
    std::mutex mutex;
    std::vector<double> fractions;
    Extraction out;
    out.result = FrameExtractor().extract(video, config, [&](double fraction) {
        std::lock_guard lock(mutex);
        fractions.push_back(fraction);
    });
    const std::size_t n = out.result.frames.size();
    EXPECT_EQ(fractions.size(), n);
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        EXPECT_DOUBLE_EQ(fractions[i], static_cast<double>(i + 1) / static_cast<double>(n));
    }
    for (const auto& frame : out.result.frames) {
        out.times.push_back(frame.timecode.seconds);
        const auto picture = jpeg::decode(frame.jpegData);
        EXPECT_TRUE(picture);
        if (picture) {
            EXPECT_EQ(picture->width, frame.width);
            EXPECT_EQ(picture->height, frame.height);
        }
    }
    return out;
}

TEST(FrameExtractor, BothRoadsAgreeOnTheSameStream) {
    // twin.mp4 is read in-process, twin.mkv (the same stream) through ffmpeg. The stream has three
    // scenes, cut at 5 s and 10 s; with three frames allowed, adaptive sampling picks one in each.
    struct Case {
        const char* name;
        SamplingConfig config;
        std::vector<double> times;
    };
    const Case cases[] = {
        {"adaptive", samplingConfig(SamplingStrategy::adaptive, 3), {0.5, 5.5, 10.5}},
        {"even", samplingConfig(SamplingStrategy::evenDistribution, 12, 6), {2, 4, 6, 8, 10, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Extraction inProcess = extractChecked(fixture("twin.mp4"), c.config);
        const Extraction viaFFmpeg = extractChecked(fixture("twin.mkv"), c.config);
        EXPECT_THAT(inProcess.times, Pointwise(DoubleEq(), c.times));
        EXPECT_THAT(viaFFmpeg.times, Pointwise(DoubleEq(), c.times));
        for (const auto* extraction : {&inProcess, &viaFFmpeg}) {
            for (const auto& frame : extraction->result.frames) {
                EXPECT_EQ(frame.width, 320);
                EXPECT_EQ(frame.height, 240);
            }
        }
        // The same pictures, up to JPEG noise.
        for (std::size_t i = 0; i < inProcess.result.frames.size() && i < viaFFmpeg.result.frames.size(); ++i) {
            const auto a = FrameExtractor::perceptualHash(*jpeg::decode(inProcess.result.frames[i].jpegData));
            const auto b = FrameExtractor::perceptualHash(*jpeg::decode(viaFFmpeg.result.frames[i].jpegData));
            EXPECT_LE(std::popcount(a ^ b), 4) << "frame " << i;
        }
        EXPECT_EQ(inProcess.result.meta.codec, "avc1"); // a four-character code in-process
        EXPECT_EQ(viaFFmpeg.result.meta.codec, "h264"); // ffprobe's codec name
        EXPECT_NEAR(inProcess.result.meta.duration, viaFFmpeg.result.meta.duration, 0.001);
    }
}

TEST(FrameExtractor, KeepsSampleOrderWhateverOrderFramesFinishIn) {
    // Eight times on the ffmpeg road run two to four grabs at once; in-process, the two runs
    // between key frames decode side by side.
    for (const char* file : {"clip.mkv", "clip.mp4"}) {
        SCOPED_TRACE(file);
        SamplingConfig config = samplingConfig(SamplingStrategy::fixedInterval, 8);
        config.intervalSeconds = 0.5;
        const Extraction extraction = extractChecked(fixture(file), config);
        EXPECT_THAT(extraction.times, ElementsAre(0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75));
    }
}

TEST(FrameExtractor, ScalesFramesToTheBoundAndTurnsThemUpright) {
    struct Case {
        const char* file;
        std::int64_t maxEdge, width, height;
    };
    const Case cases[] = {
        {"clip.mp4", 100, 100, 56},     {"clip.mp4", 1568, 640, 360}, {"rotated.mp4", 1568, 360, 640},
        {"rotated.mp4", 320, 180, 320}, {"clip.webm", 160, 160, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.maxEdge));
        SamplingConfig config = samplingConfig(SamplingStrategy::evenDistribution, 2, 2);
        config.maxEdgePixels = c.maxEdge;
        const Extraction extraction = extractChecked(fixture(c.file), config);
        ASSERT_EQ(extraction.result.frames.size(), 2u);
        EXPECT_EQ(extraction.result.frames[0].width, c.width);
        EXPECT_EQ(extraction.result.frames[0].height, c.height);
    }
    // The in-process road turns rotated pictures the way the ffmpeg program does.
    SamplingConfig config = samplingConfig(SamplingStrategy::evenDistribution, 1);
    const auto frame = FrameExtractor().extract(fixture("rotated.mp4"), config).frames.at(0);
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    const auto inProcess = FrameExtractor::perceptualHash(*jpeg::decode(frame.jpegData));
    const auto viaFFmpeg =
        FrameExtractor::perceptualHash(bridge.extractFrame(frame.timecode.seconds, fixture("rotated.mp4")));
    EXPECT_LE(std::popcount(inProcess ^ viaFFmpeg), 4);
}

TEST(FrameExtractor, ChoosesTheRoadByLowerCasedExtension) {
    TemporaryFolder folder;
    const fs::path upper = folder / "CLIP.MKV";
    fs::copy_file(fixture("clip.mkv"), upper);
    const auto config = samplingConfig(SamplingStrategy::evenDistribution, 1);
    EXPECT_EQ(FrameExtractor().extract(upper, config).meta.codec, "h264");

    // Without ffprobe an ffmpeg container fails before the file is read (this one does not even
    // exist); the in-process road does not need the tools.
    TemporaryFolder tools;
    writeScript(tools, "ffmpeg", "exit 0");
    bool progressCalled = false;
    try {
        FrameExtractor({tools.path()}).extract(folder / "missing.MKV", config, [&](double) { progressCalled = true; });
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error, KLError::ffmpegMissing(".mkv"));
        EXPECT_THAT(error.message(), StartsWith(".mkv files require ffmpeg, which was not found."));
    }
    EXPECT_FALSE(progressCalled);
    EXPECT_EQ(FrameExtractor({tools.path()}).extract(fixture("clip.mp4"), config).frames.size(), 1u);
}

TEST(FrameExtractor, ReportsFilesItCannotUse) {
    TemporaryFolder folder;
    const fs::path empty = writeFileIn(folder, "empty.mp4", "");
    const fs::path textMkv = writeFileIn(folder, "notes.mkv", "this is not a video file\n");
    const auto config = SamplingConfig{};
    struct Case {
        fs::path file;
        std::string message;
    };
    const Case cases[] = {
        {fixture("garbage.mp4"), "garbage.mp4: Invalid data found when processing input"},
        {empty, "empty.mp4: "},
        {fixture("truncated.mp4"), "truncated.mp4: "},
        {textMkv, "Frame extraction failed: ffprobe exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        try {
            FrameExtractor().extract(c.file, config);
            FAIL() << "no error";
        } catch (const std::exception& error) {
            EXPECT_THAT(errorMessage(error), StartsWith(c.message));
        }
    }
    // A budget of no frames leaves adaptive sampling with no time at all.
    try {
        FrameExtractor().extract(fixture("twin.mp4"), samplingConfig(SamplingStrategy::adaptive, 0));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error, KLError::noFramesExtracted());
    }
}

TEST(FrameExtractor, StopsWhenCancelled) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(FrameExtractor().extract(fixture("clip.mp4"), SamplingConfig{}, {}, stopped.get_token()),
                 CancellationError);
    // Cancelled from the first progress call, on both roads: no further frame is reported and the
    // call ends with CancellationError once the grabs under way have finished.
    for (const char* file : {"clip.mkv", "clip.mp4"}) {
        SCOPED_TRACE(file);
        std::stop_source source;
        int calls = 0;
        SamplingConfig config = samplingConfig(SamplingStrategy::fixedInterval, 8);
        config.intervalSeconds = 0.5;
        EXPECT_THROW(FrameExtractor().extract(
                         fixture(file), config,
                         [&](double) {
                             ++calls;
                             source.request_stop();
                         },
                         source.get_token()),
                     CancellationError);
        EXPECT_EQ(calls, 1);
    }
}

TEST(FrameExtractor, RunsTwoToFourGrabsAtOnce) {
    const std::pair<long, int> cases[] = {{1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {64, 4}};
    for (const auto& [processors, width] : cases) {
        EXPECT_EQ(FrameExtractor::ffmpegBatchWidth(processors), width) << processors;
    }
}

} // namespace
} // namespace kl
