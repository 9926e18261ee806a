#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLFrames/AudioExtractor.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "MediaTestSupport.h"
#include "Support/NamedPipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>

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
// size, progress called once per frame with 1/n ... n/n, and each frame handed over once as it is
// finished, with its place in the list.
struct Extraction {
    FrameExtractor::Result result;
    std::vector<double> times;
};
Extraction extractChecked(const fs::path& video, const SamplingConfig& config) {
    std::mutex mutex;
    std::vector<double> fractions;
    std::map<std::size_t, ExtractedFrame> handedOver;
    Extraction out;
    out.result = FrameExtractor().extract(
        video, config,
        [&](double fraction) {
            std::lock_guard lock(mutex);
            fractions.push_back(fraction);
        },
        {},
        [&](std::size_t index, const ExtractedFrame& frame) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(handedOver.emplace(index, frame).second) << "frame " << index << " handed over twice";
        });
    const std::size_t n = out.result.frames.size();
    EXPECT_EQ(fractions.size(), n);
    EXPECT_EQ(handedOver.size(), n);
    for (const auto& [index, frame] : handedOver) {
        EXPECT_TRUE(index < n && frame == out.result.frames[index]) << "frame " << index;
    }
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

TEST(FrameExtractor, BothRoadsGiveTheLastPictureForTimesPastIt) {
    // tail.mp4 (in-process) and tail.mkv (ffmpeg) hold the same stream: two seconds of pictures and
    // three of sound, so the times from 2.25 s on lie past the last picture (1.96 s).
    SamplingConfig config = samplingConfig(SamplingStrategy::fixedInterval, 12);
    config.intervalSeconds = 0.5;
    const std::vector<double> times{0.25, 0.75, 1.25, 1.75, 2.25, 2.75};
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    const auto lastPicture = FrameExtractor::perceptualHash(bridge.extractFrame(1.96, fixture("tail.mkv")));
    for (const char* file : {"tail.mp4", "tail.mkv"}) {
        SCOPED_TRACE(file);
        const Extraction extraction = extractChecked(fixture(file), config);
        EXPECT_THAT(extraction.times, Pointwise(DoubleEq(), times));
        ASSERT_EQ(extraction.result.frames.size(), times.size());
        for (std::size_t i = 4; i < times.size(); ++i) {
            const auto hash = FrameExtractor::perceptualHash(*jpeg::decode(extraction.result.frames[i].jpegData));
            EXPECT_LE(std::popcount(hash ^ lastPicture), 4) << "frame " << i;
        }
        // The last time within the pictures still shows a picture of its own.
        const auto before = FrameExtractor::perceptualHash(*jpeg::decode(extraction.result.frames[3].jpegData));
        EXPECT_GE(std::popcount(before ^ lastPicture), 1);
    }
}

TEST(FrameExtractor, BoundsHandEditedSamplingSettings) {
    constexpr auto huge = std::numeric_limits<std::int64_t>::max();
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        SamplingStrategy strategy;
        double interval;
        std::int64_t evenCount, maxFrames, maxEdge;
        double quality;
        std::size_t frames;
        std::int64_t width; // of every frame; the clip is 320 x 240
    };
    using S = SamplingStrategy;
    const Case cases[] = {
        {"counts at the integer limit", S::evenDistribution, 5, huge, huge, 1568, 0.85, FrameExtractor::frameLimit,
         320},
        {"maximum at the limit, interval 0", S::fixedInterval, 0, 8, huge, 1568, 0.85, 28, 320},
        {"lowest counts", S::evenDistribution, 5, lowest, lowest, 1568, 0.85, 1, 320},
        {"lowest maximum, fixed interval", S::fixedInterval, 5, 8, lowest, 1568, 0.85, 1, 320},
        {"negative interval", S::fixedInterval, -3, 8, 12, 1568, 0.85, 12, 320},
        {"huge interval", S::fixedInterval, 1e308, 8, 12, 1568, 0.85, 1, 320},
        {"endless interval", S::fixedInterval, inf, 8, 12, 1568, 0.85, 1, 320},
        {"no edge bound", S::evenDistribution, 5, 2, 12, 0, 0.85, 2, 320},
        {"negative edge", S::evenDistribution, 5, 2, 12, -1568, 0.85, 2, 320},
        {"lowest edge", S::evenDistribution, 5, 2, 12, lowest, 0.85, 2, 320},
        {"edge at the limit", S::evenDistribution, 5, 2, 12, huge, 0.85, 2, 320},
        {"edge of one pixel", S::evenDistribution, 5, 2, 12, 1, 0.85, 2, 1},
        {"quality above 1", S::evenDistribution, 5, 2, 12, 1568, 7, 2, 320},
        {"quality below 0", S::evenDistribution, 5, 2, 12, 1568, -2, 2, 320},
        {"endless quality", S::evenDistribution, 5, 2, 12, 1568, -inf, 2, 320},
    };
    for (const char* file : {"twin.mp4", "twin.mkv"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(file) + ", " + c.name);
            SamplingConfig config = samplingConfig(c.strategy, c.maxFrames, c.evenCount);
            config.intervalSeconds = c.interval;
            config.maxEdgePixels = c.maxEdge;
            config.jpegQuality = c.quality;
            const Extraction extraction = extractChecked(fixture(file), config);
            ASSERT_EQ(extraction.result.frames.size(), c.frames);
            for (const auto& frame : extraction.result.frames) {
                EXPECT_EQ(frame.width, c.width);
            }
        }
    }
    // A quality outside 0 ... 1 is taken as the nearer end.
    const Picture picture =
        *jpeg::decode(FrameExtractor().extract(fixture("twin.mp4"), SamplingConfig{}).frames[0].jpegData);
    const std::pair<double, double> qualities[] = {{7, 1}, {inf, 1}, {-2, 0}, {-inf, 0}};
    for (const auto& [outside, end] : qualities) {
        EXPECT_EQ(FrameExtractor::jpegData(picture, outside), FrameExtractor::jpegData(picture, end)) << outside;
    }
    EXPECT_NE(FrameExtractor::jpegData(picture, 1), FrameExtractor::jpegData(picture, 0.85));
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
        const char* twin = nullptr; // the same stream in a file read in-process
    };
    const Case cases[] = {
        {"clip.mp4", 100, 100, 56},
        {"clip.mp4", 1568, 640, 360},
        {"rotated.mp4", 1568, 360, 640},
        {"rotated.mp4", 320, 180, 320},
        {"clip.webm", 160, 160, 120},
        // Lines that end off every alignment (996 bytes of RGB), from two decoders: the scaler's
        // vector code writes past the end of the last one.
        {"odd.mp4", 1568, 332, 198},
        {"odd.mov", 1568, 332, 198},
        // Through the ffmpeg program, pictures of whole pages (H.264 and VP9) scaled down: the
        // scaler reads a little past the end of the last row of the picture it is given.
        {"page1440.mkv", 1568, 1568, 882, "page1440.mp4"},
        {"page1440.mkv", 512, 512, 288, "page1440.mp4"},
        {"page1152.webm", 1568, 1568, 882, "page1152.mp4"},
        {"page1152.webm", 1216, 1216, 684, "page1152.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.maxEdge));
        SamplingConfig config = samplingConfig(SamplingStrategy::evenDistribution, 2, 2);
        config.maxEdgePixels = c.maxEdge;
        const Extraction extraction = extractChecked(fixture(c.file), config);
        ASSERT_EQ(extraction.result.frames.size(), 2u);
        EXPECT_EQ(extraction.result.frames[0].width, c.width);
        EXPECT_EQ(extraction.result.frames[0].height, c.height);
        if (c.twin != nullptr) {
            // The same pictures as the in-process road makes of the same stream, up to JPEG noise.
            const Extraction inProcess = extractChecked(fixture(c.twin), config);
            ASSERT_EQ(inProcess.result.frames.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(inProcess.times[i], extraction.times[i]);
                EXPECT_EQ(inProcess.result.frames[i].width, c.width);
                const auto a = FrameExtractor::perceptualHash(*jpeg::decode(inProcess.result.frames[i].jpegData));
                const auto b = FrameExtractor::perceptualHash(*jpeg::decode(extraction.result.frames[i].jpegData));
                EXPECT_LE(std::popcount(a ^ b), 4) << "frame " << i;
            }
        }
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

// Keeps the calling thread, and the threads it starts, on one processor while it lives.
class OnOneProcessor {
public:
    OnOneProcessor() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    cpu_set_t before_{};
};

// Frames, and the decoders' pictures, are made in the buffers the caller (the description queue)
// hands in, taken again from frame to frame and from job to job: on one processor (one decoding
// lane) a job makes the same few buffers whatever its number of frames, a second job makes none, and
// frames made in buffers used before are the frames made in new ones. The ffmpeg program's road runs two grabs at once.
TEST(FrameExtractor, FramesAreMadeInTheBuffersHandedInAgainAndAgain) {
    struct Case {
        const char* file;
        SamplingStrategy strategy;
        std::int64_t frames;
        // The most buffers a job makes for its frames, whatever their number: a picture and the
        // encoder's output, a turned or hashed picture, and one made anew where the first of a size
        // was too small.
        std::size_t mostMade;
    };
    // On top of those, what one decoder holds at once: up to 16 reference pictures, the one being
    // made and the one being handed out. Made for every frame, 24 frames alone would take 48.
    constexpr std::size_t decoderPictures = 18;
    const Case cases[] = {
        {"clip.mp4", SamplingStrategy::evenDistribution, 4, 2 + decoderPictures},
        {"clip.mp4", SamplingStrategy::evenDistribution, 24, 2 + decoderPictures},
        {"rotated.mp4", SamplingStrategy::evenDistribution, 24, 4 + decoderPictures},
        {"twin.mp4", SamplingStrategy::adaptive, 4, 4 + decoderPictures}, // 14 pictures hashed, 4 kept
        {"clip.mkv", SamplingStrategy::evenDistribution, 12, 8},
    };
    const OnOneProcessor oneProcessor;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(c.frames) + " frames");
        const SamplingConfig config = samplingConfig(c.strategy, c.frames, c.frames);
        FrameBuffers buffers;
        const auto first = FrameExtractor().extract(fixture(c.file), config, {}, {}, {}, &buffers).frames;
        ASSERT_EQ(first.size(), static_cast<std::size_t>(c.frames));
        const std::size_t made = buffers.made();
        EXPECT_GE(made, 2u);
        EXPECT_LE(made, c.mostMade);
        EXPECT_GT(buffers.heldBytes(), 0u) << "the buffers are kept for the next job";

        const auto second = FrameExtractor().extract(fixture(c.file), config, {}, {}, {}, &buffers).frames;
        EXPECT_EQ(second, first);
        if (!FFmpegRouter::requiresFFmpeg(fixture(c.file))) {
            EXPECT_EQ(buffers.made(), made) << "the second job made buffers of its own";
        }
        EXPECT_EQ(FrameExtractor().extract(fixture(c.file), config).frames, first);
        buffers.empty();
        EXPECT_EQ(buffers.heldBytes(), 0u);
    }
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

// A named pipe named like a video, with no writer, must reach no open that waits for one: not the
// in-process reader, not ffprobe or ffmpeg (which would wait until their time-out of five minutes),
// not the audio conversion. Each fails at once, naming the file.
TEST(FrameExtractor, ANamedPipeFailsAtOnceOnEitherRoad) {
    TemporaryFolder folder;
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    for (const char* name : {"pipe.mp4", "pipe.mkv"}) {
        test::NamedPipe pipe(folder / name);
        const std::pair<const char*, std::function<void(std::stop_token)>> openers[] = {
            {"frames",
             [&](std::stop_token stop) { FrameExtractor().extract(pipe.path(), SamplingConfig{}, {}, stop); }},
            {"audio", [&](std::stop_token stop) { AudioExtractor().extract(pipe.path(), stop); }},
            {"ffprobe", [&](std::stop_token stop) { bridge.probe(pipe.path(), stop); }},
            {"ffmpeg", [&](std::stop_token stop) { bridge.extractFrame(1.0, pipe.path(), stop); }},
        };
        for (const auto& [opener, open] : openers) {
            SCOPED_TRACE(std::string(name) + " through " + opener);
            EXPECT_TRUE(test::endsWithin(std::chrono::seconds(20), pipe, [&](std::stop_token stop) {
                try {
                    open(stop);
                    ADD_FAILURE() << "no error";
                } catch (const std::exception& error) {
                    EXPECT_EQ(errorMessage(error), std::string(name) + ": Not a regular file");
                }
            })) << "it waited for a writer";
        }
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

TEST(FrameExtractor, AStopTerminatesTheFFmpegChildrenAtOnce) {
    const std::string sleeper = "echo $$ >> \"$DIR/pids\"\nexec sleep 30";
    const std::string probeAnswer = R"(cat <<'JSON'
{"streams":[{"codec_type":"video","codec_name":"h264","width":320,"height":240}],"format":{"duration":"4.0"}}
JSON)";
    struct Case {
        const char* name;
        std::string ffmpeg, ffprobe;
        SamplingStrategy strategy;
    };
    const Case cases[] = {
        {"while probing", "exit 1", sleeper, SamplingStrategy::evenDistribution},
        {"while grabbing frames", sleeper, probeAnswer, SamplingStrategy::evenDistribution},
        {"while hashing for adaptive sampling", sleeper, probeAnswer, SamplingStrategy::adaptive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeTools tools(c.ffmpeg, c.ffprobe);
        std::stop_source stop;
        std::jthread stopper([&] {
            if (testing::appears(tools.folder / "pids")) {
                stop.request_stop();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(FrameExtractor({tools.folder.path()})
                         .extract(tools.folder / "clip.mkv", samplingConfig(c.strategy, 2, 8), {}, stop.get_token()),
                     CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        const auto pids = testing::lines(test::readFile(tools.folder / "pids"));
        ASSERT_FALSE(pids.empty());
        for (const auto& pid : pids) {
            EXPECT_TRUE(testing::gone(pid)) << "child " << pid << " is left behind";
        }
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
