#include "KLCore/Errors.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameBuffers.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/LibavMedia.h"
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kl {
namespace {

using testing::fixture;

constexpr const char* notEnoughMemory = "Not enough memory: the system refused the memory this work needed.";

// What libav may allocate in one block is bounded for the scope, as when the system refuses more.
class LibavAllocationLimit {
public:
    explicit LibavAllocationLimit(std::size_t bytes) { av_max_alloc(bytes); }
    ~LibavAllocationLimit() { av_max_alloc(INT_MAX); }
    LibavAllocationLimit(const LibavAllocationLimit&) = delete;
    LibavAllocationLimit& operator=(const LibavAllocationLimit&) = delete;
};

std::vector<std::vector<std::uint8_t>> jpegsOf(const std::vector<ExtractedFrame>& frames) {
    std::vector<std::vector<std::uint8_t>> jpegs;
    for (const ExtractedFrame& frame : frames) {
        jpegs.push_back(frame.jpegData);
    }
    return jpegs;
}

// silent.mp4 has a key frame each second; every time below lies most of a second past one, so that the
// pictures decoded before it are references of the next. A decoder picture refused anywhere in the
// walk either fails the extraction saying memory ran short, or every frame handed on is the clip's own.
TEST(MemoryRefusal, ARefusedDecoderPictureFailsTheBatchOrCostsNoFrame) {
    const auto clip = fixture("silent.mp4");
    const std::vector<double> times{0.9, 1.9, 2.9, 3.9};
    const auto own = jpegsOf(FrameExtractor::extractFramesLibavBatch(clip, times, 640, 0.8, {}));
    ASSERT_EQ(own.size(), times.size());
    int failed = 0;
    for (std::uint64_t nth = 2; nth <= 30; ++nth) {
        SCOPED_TRACE("decoder picture " + std::to_string(nth) + " refused");
        FrameBuffers pool;
        pool.refuseDecoderTake(nth);
        try {
            const auto frames =
                FrameExtractor::extractFramesLibavBatch(clip, times, 640, 0.8, {}, {}, nullptr, {}, &pool);
            EXPECT_TRUE(jpegsOf(frames) == own) << "a frame unlike the clip's own was handed on";
        } catch (const std::exception& error) {
            EXPECT_EQ(errorMessage(error), notEnoughMemory);
            ++failed;
        }
    }
    EXPECT_GT(failed, 0) << "no refusal reached a picture the frames needed";
}

// The hash pass of the adaptive strategy skips a candidate whose picture cannot be had; a refusal of
// memory is not such a candidate, and reaches the job on either road.
TEST(MemoryRefusal, TheAdaptivePassHandsARefusalOn) {
    struct Case {
        const char* name;
        const char* clip;
        bool throughFFmpeg;
    };
    const Case cases[] = {{"in-process", "silent.mp4", false}, {"ffmpeg program", "clip.mkv", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FFmpegBridge> bridge;
        if (c.throughFFmpeg) {
            bridge.emplace(std::nullopt, std::nullopt, 300.0);
        }
        FrameBuffers pool;
        pool.refuseBeyond(0);
        EXPECT_THROW(
            FrameExtractor::adaptiveSample(fixture(c.clip), 4.0, 2, bridge ? &*bridge : nullptr, {}, nullptr, &pool),
            std::bad_alloc);
    }
}

// A scaler that cannot be made, or that scales nothing, fails the frame: a picture is never handed on
// at its full size in place of the size asked for.
TEST(MemoryRefusal, DownscalingThatCannotBeDoneFails) {
    const auto grey = [] {
        Picture picture{1920, 1080, PooledBytes(std::size_t{1920} * 1080 * 3)};
        std::fill(picture.rgb.begin(), picture.rgb.end(), std::uint8_t{90});
        return picture;
    };
    const Picture scaled = FrameExtractor::downscale(grey(), 1568);
    EXPECT_EQ(scaled.width, 1568);
    EXPECT_EQ(scaled.height, 882);
    Picture picture = grey();
    const LibavAllocationLimit limit(1024);
    EXPECT_THROW(FrameExtractor::downscale(std::move(picture), 1568), std::bad_alloc);
}

// A scaler that is not made is put down to memory only where nothing else can stop it: a file whose
// pictures no scaler takes still fails as a picture that cannot be converted.
TEST(MemoryRefusal, OnlyAScalerThatWouldBeMadeIsPutDownToMemory) {
    struct Case {
        AVPixelFormat format;
        int fromWidth, fromHeight, toWidth, toHeight;
        bool memory;
    };
    const Case cases[] = {
        {AV_PIX_FMT_RGB24, 1920, 1080, 1568, 882, true}, {AV_PIX_FMT_YUV420P10LE, 3840, 2160, 144, 128, true},
        {AV_PIX_FMT_YUV420P, 640, 360, 640, 360, true},  {AV_PIX_FMT_RGB24, 65536, 4, 1, 1, false},
        {AV_PIX_FMT_NONE, 640, 360, 640, 360, false},    {AV_PIX_FMT_RGB24, 0, 360, 640, 360, false},
        {AV_PIX_FMT_RGB24, 640, 360, 0, 360, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) +
                     " to " + std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight));
        EXPECT_EQ(libav::onlyMemoryStopsScaling(c.format, c.fromWidth, c.fromHeight, c.toWidth, c.toHeight), c.memory);
        if (c.memory) {
            // Given its memory, such a scaler is made.
            SwsContext* scaler = sws_getContext(c.fromWidth, c.fromHeight, c.format, c.toWidth, c.toHeight,
                                                AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
            EXPECT_NE(scaler, nullptr);
            sws_freeContext(scaler);
        }
    }
}

// The ffmpeg programs say on their standard error why they stopped: memory or a thread refused to
// them fails as a refusal, anything else with the exact message it had.
TEST(MemoryRefusal, AnFFmpegProgramRefusedMemoryFailsAsARefusal) {
    struct Case {
        const char* standardError;
        int exitStatus;
        const char* grabMessage;  // empty: a refusal
        const char* probeMessage; // empty: a refusal
    };
    const Case cases[] = {
        {"Error while opening decoder for input stream #0:0 : Cannot allocate memory", 1, "", ""},
        {"[h264 @ 0x55] Error initializing frame threads: Resource temporarily unavailable", 1, "", ""},
        {"ffmpeg: error while loading shared libraries: libavdevice.so.59: failed to map segment from shared object",
         127, "", ""},
        {"clip.mkv: Invalid data found when processing input", 1,
         "Frame extraction failed: ffmpeg frame extract at 1.0s exit 1, 0 bytes",
         "Frame extraction failed: ffprobe exit status 1"},
        {"", 1, "Frame extraction failed: ffmpeg frame extract at 1.0s exit 1, 0 bytes",
         "Frame extraction failed: ffprobe exit status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standardError);
        const std::string body =
            "echo '" + std::string(c.standardError) + "' >&2; exit " + std::to_string(c.exitStatus);
        const testing::FakeTools tools(body, body);
        const FFmpegBridge bridge = tools.bridge();
        const auto messageOf = [](const auto& run) {
            try {
                run();
            } catch (const std::bad_alloc&) {
                return std::string();
            } catch (const std::exception& error) {
                return errorMessage(error);
            }
            return std::string("no error");
        };
        EXPECT_EQ(messageOf([&] { bridge.extractFrame(1.0, fixture("clip.mkv")); }), c.grabMessage);
        EXPECT_EQ(messageOf([&] { bridge.probe(fixture("clip.mkv")); }), c.probeMessage);
    }
}

// A decoder that cannot open for want of memory says so, rather than "<file>: Cannot allocate memory".
TEST(MemoryRefusal, ADecoderRefusedItsMemoryOnOpeningSaysMemoryRanShort) {
    libav::MediaFile file(fixture("silent.mp4"), {});
    const LibavAllocationLimit limit(1024);
    try {
        libav::VideoDecoder decoder(file, 2);
        ADD_FAILURE() << "opened with 1 KiB blocks";
    } catch (const std::exception& error) {
        EXPECT_EQ(errorMessage(error), notEnoughMemory);
    }
}

} // namespace
} // namespace kl
