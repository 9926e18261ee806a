#include "KLCore/Cancellation.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/LibavMedia.h"
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture;
using Budget = FrameExtractor::DecoderBudget;

constexpr std::int64_t MB = 1 << 20;

// What an extraction came to: its error, or the time and size of each frame.
struct Outcome {
    std::string error;
    std::vector<std::string> frames;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << (outcome.error.empty() ? "described:" : "failed: " + outcome.error);
    for (const auto& frame : outcome.frames) {
        out << " " << frame;
    }
    return out;
}

Outcome outcomeOf(const fs::path& video) {
    Outcome outcome;
    try {
        for (const ExtractedFrame& frame : FrameExtractor().extract(video, SamplingConfig{}).frames) {
            outcome.frames.push_back(std::to_string(frame.timecode.seconds) + "@" + std::to_string(frame.width) + "x" +
                                     std::to_string(frame.height));
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// damaged422.mov is a stream libav decodes with errors, and which of its pictures fail depends on the
// decoder's thread count. Extracted beside other extractions (copies of itself and a clean clip), it
// ends as it does alone: described with the same frames, or failed with the same error.
TEST(FrameExtractorLanes, ADamagedClipEndsAsItDoesAloneWhileOthersExtract) {
    const fs::path damaged = fixture("damaged422.mov");
    const Outcome alone = outcomeOf(damaged);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Outcome> beside(4);
        Outcome clean;
        {
            std::vector<std::jthread> extractions;
            for (Outcome& outcome : beside) {
                extractions.emplace_back([&] { outcome = outcomeOf(damaged); });
            }
            extractions.emplace_back([&] { clean = outcomeOf(fixture("clip.mp4")); });
        }
        for (const Outcome& outcome : beside) {
            EXPECT_EQ(outcome, alone);
        }
        EXPECT_TRUE(clean.error.empty()) << clean;
    }
}

TEST(FrameExtractorLanes, PicturesAreCountedInTheirOwnSampleFormat) {
    struct Case {
        int format;
        std::int64_t width, height, bytes;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 1920, 1080, 1920 * 1080 * 3 / 2},
        {AV_PIX_FMT_YUV420P10LE, 3840, 2160, 3840 * 2160 * 3},
        {AV_PIX_FMT_YUV422P10LE, 1280, 720, 1280 * 720 * 4},
        {AV_PIX_FMT_YUV444P12LE, 640, 360, 640 * 360 * 6},
        {AV_PIX_FMT_NONE, 640, 360, 640 * 360 * 6}, // unknown: as much as 16-bit 4:4:4 takes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(libav::pictureBytesOf(c.format, c.width, c.height), c.bytes) << c.format;
    }
    // The walk learns the format from the stream, not from a header that leaves it out.
    const std::vector<double> times = {0.5, 2.5, 4.5};
    EXPECT_EQ(libav::planWalk(fixture("clip.mp4"), times, {}).pictureBytes, 640 * 360 * 3 / 2);
    const auto damaged = libav::planWalk(fixture("damaged422.mov"), times, {});
    EXPECT_EQ(damaged.pictureBytes, 1280 * 720 * 4);
    EXPECT_EQ(damaged.runs.size(), 3u);
}

// The pictures a stream keeps for reference follow its codec's level and its picture size, as the
// decoded picture buffer of each level allows; 16, the most either codec allows, where the level says
// nothing.
TEST(FrameExtractorLanes, ReferencePicturesFollowTheStreamsLevel) {
    struct Case {
        AVCodecID codec;
        int level;
        std::int64_t width, height;
        int references;
    };
    const Case cases[] = {
        {AV_CODEC_ID_H264, 51, 3840, 2160, 5}, // 4K cameras' H.264, 4:2:2 10-bit among them
        {AV_CODEC_ID_H264, 51, 4096, 2304, 5},
        {AV_CODEC_ID_H264, 51, 1920, 1080, 16}, // 22 fit, 16 at most
        {AV_CODEC_ID_H264, 40, 1920, 1080, 4},
        {AV_CODEC_ID_H264, 31, 1280, 720, 5},
        {AV_CODEC_ID_H264, 30, 640, 360, 8},
        {AV_CODEC_ID_H264, 30, 3840, 2160, 16},  // a level too low for the picture says nothing
        {AV_CODEC_ID_H264, -99, 3840, 2160, 16}, // no level known
        {AV_CODEC_ID_HEVC, 153, 3840, 2160, 6},
        {AV_CODEC_ID_HEVC, 150, 2560, 1440, 12},
        {AV_CODEC_ID_HEVC, 153, 1920, 1080, 16},
        {AV_CODEC_ID_HEVC, 123, 1920, 1080, 6},
        {AV_CODEC_ID_HEVC, 183, 3840, 2160, 16}, // level 6: sixteen 4K pictures
        {AV_CODEC_ID_HEVC, 183, 7680, 4320, 6},
        {AV_CODEC_ID_HEVC, 0, 3840, 2160, 16},
        {AV_CODEC_ID_VP9, 51, 3840, 2160, 16}, // other codecs
        {AV_CODEC_ID_H264, 51, 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + " level " + std::to_string(c.level) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        EXPECT_EQ(libav::referencePictures(c.codec, c.level, c.width, c.height), c.references);
    }
    // The walk takes the level from the stream: clip.mp4 is 640x360 H.264 of level 3.0, whose buffer
    // holds 8100 macroblocks, 8 pictures of 40 x 23.
    const std::vector<double> times = {0.5, 2.5, 4.5};
    EXPECT_EQ(libav::planWalk(fixture("clip.mp4"), times, {}).references, 8);
}

// A walk's shape follows its runs, its pictures' bytes, its stream's reference pictures and the
// processors, and nothing else. Its decoders' threads never outnumber the processors, and its
// pictures stay within the budget unless one lane of one thread alone is more; a lone lane leaves
// room for a small walk beside it.
TEST(FrameExtractorLanes, AWalksShapeFollowsTheClipAndTheMachine) {
    const std::int64_t p1080 = 1920 * 1080 * 3 / 2;
    const std::int64_t p1080x10 = 2 * p1080;
    const std::int64_t p4k = 3840 * 2160 * 3 / 2;
    const std::int64_t p4kx10 = 2 * p4k;
    const std::int64_t p4k422x10 = 3840 * 2160 * 4;
    const std::int64_t dci422x10 = 4096 * 2304 * 4;
    const std::int64_t p4k444x10 = 3840 * 2160 * 6;
    const std::int64_t p8kx10 = 4 * p4kx10;
    struct Case {
        std::size_t runs;
        std::int64_t picture;
        int references;
        long processors;
        std::size_t lanes;
        int threads;
    };
    const Case cases[] = {
        {60, p1080, 16, 8, 8, 1},             // eight decoders of one thread
        {60, p1080x10, 16, 8, 3, 2},          // 10-bit samples: fewer lanes
        {3, 1280 * 720 * 4, 16, 8, 3, 2},     // fewer runs than processors
        {1, 1280 * 720 * 3 / 2, 16, 8, 1, 4}, // up to 1080p, at most four threads a decoder
        {6, p4k, 16, 8, 1, 8},                // 4K: one decoder of eight threads
        {6, p4kx10, 6, 8, 1, 5},              // 10-bit 4K HEVC of level 5.1: five threads leave room
        {1, p4kx10, 16, 8, 1, 1},             // of a level not known: one thread, within the budget
        {6, p4kx10, 16, 32, 1, 1},
        {4, p4k422x10, 5, 8, 1, 3}, // 10-bit 4:2:2 4K H.264 of level 5.1
        {4, dci422x10, 5, 8, 1, 2},
        {4, p4k444x10, 5, 8, 1, 1}, // 10-bit 4:4:4 4K
        {4, p4k444x10, 6, 8, 1, 1},
        {4, p4k422x10, 16, 8, 1, 1}, // more than the budget even with one thread: runs alone
        {1, p8kx10, 6, 8, 1, 1},
        {60, p1080, 16, 32, 6, 4}, // more processors: threads per decoder, lanes while the budget holds
        {1, p4k, 16, 64, 1, 8},    // at most eight threads a decoder
        {10, p1080, 16, 1, 1, 1},
        {10, p1080, 16, 0, 1, 1}, // no processor known counts as one
        {0, p1080, 16, 8, 0, 1},  // nothing to decode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs of " + std::to_string(c.picture) + " bytes, " +
                     std::to_string(c.references) + " references, on " + std::to_string(c.processors));
        const auto shape = FrameExtractor::laneShape(c.runs, c.picture, c.processors, c.references);
        EXPECT_EQ(shape.lanes, c.lanes);
        EXPECT_EQ(shape.decoderThreads, c.threads);
        EXPECT_LE(static_cast<long>(shape.lanes) * shape.decoderThreads, std::max(c.processors, 1L));
        const std::int64_t perLane = (c.references + 2 * shape.decoderThreads + 2) * c.picture;
        EXPECT_EQ(shape.pictureBytes, perLane * static_cast<std::int64_t>(shape.lanes));
        const bool aloneOverTheBudget = shape.lanes == 1 && shape.decoderThreads == 1 &&
                                        (c.references + 2 + 2) * c.picture > FrameExtractor::pictureBudget;
        EXPECT_TRUE(shape.pictureBytes <= FrameExtractor::pictureBudget || aloneOverTheBudget);
        if (shape.lanes == 1 && shape.decoderThreads > 1) {
            EXPECT_LE(shape.pictureBytes, FrameExtractor::pictureBudget - FrameExtractor::smallWalkRoom);
        }
    }
}

// Waits up to two seconds for `taken` to become ready; false if it did not.
bool startsSoon(std::future<Budget::Hold>& taken) { return taken.wait_for(2s) == std::future_status::ready; }
// True when `taken` is still waiting a tenth of a second later.
bool stillWaits(std::future<Budget::Hold>& taken) { return taken.wait_for(100ms) == std::future_status::timeout; }

TEST(FrameExtractorLanes, WalksTakeTheirShapeFromOneBudgetInTheOrderTheyAsk) {
    const Budget::Amount capacity{8, 100 * MB};
    Budget budget;
    const auto take = [&](Budget::Amount amount, std::stop_token stop = {}) {
        return std::async(std::launch::async,
                          [&budget, amount, capacity, stop] { return budget.take(amount, capacity, stop); });
    };
    {
        // Walks that fit beside each other start at once.
        auto a = budget.take({4, 40 * MB}, capacity, {});
        auto b = budget.take({4, 40 * MB}, capacity, {});
        EXPECT_EQ(budget.taken().threads, 8);
        EXPECT_EQ(budget.taken().bytes, 80 * MB);
        // Threads run out first, then bytes.
        auto threads = take({1, 1 * MB});
        EXPECT_TRUE(stillWaits(threads));
        { const Budget::Hold gone = std::move(a); }
        ASSERT_TRUE(startsSoon(threads));
        auto bytes = take({1, 61 * MB});
        EXPECT_TRUE(stillWaits(bytes));
        // A walk that asked later and fits goes past one that waits for walks started before it.
        auto later = take({1, 1 * MB});
        EXPECT_TRUE(startsSoon(later));
        { const Budget::Hold gone = threads.get(); }
        { const Budget::Hold gone = std::move(b); }
        ASSERT_TRUE(startsSoon(bytes));
        EXPECT_EQ(budget.taken().threads, 2);
        EXPECT_EQ(budget.taken().bytes, 62 * MB);
    }
    EXPECT_EQ(budget.taken().threads, 0) << "every hold gave back what it took";
    EXPECT_EQ(budget.taken().bytes, 0);

    // A walk larger than the whole budget waits until nothing is taken, then runs alone.
    auto small = budget.take({1, MB}, capacity, {});
    auto large = take({16, 200 * MB});
    EXPECT_TRUE(stillWaits(large));
    { const Budget::Hold gone = std::move(small); }
    ASSERT_TRUE(startsSoon(large));
    auto afterLarge = take({1, MB});
    EXPECT_TRUE(stillWaits(afterLarge));
    { const Budget::Hold gone = large.get(); }
    ASSERT_TRUE(startsSoon(afterLarge));
    afterLarge.get();

    // A stop ends a wait with CancellationError, and the walk behind it is not held up by it.
    auto full = budget.take({8, MB}, capacity, {});
    std::stop_source stop;
    auto stopped = take({8, MB}, stop.get_token());
    auto behind = take({1, MB});
    EXPECT_TRUE(stillWaits(stopped));
    stop.request_stop();
    ASSERT_TRUE(startsSoon(stopped));
    EXPECT_THROW(stopped.get(), CancellationError);
    EXPECT_TRUE(stillWaits(behind));
    { const Budget::Hold gone = std::move(full); }
    ASSERT_TRUE(startsSoon(behind));
    behind.get();
    EXPECT_EQ(budget.taken().threads, 0);
}

// Asks without waiting: a hold when the walk may start now, none when it would have to wait.
std::optional<Budget::Hold> startsNow(Budget& budget, Budget::Amount amount, Budget::Amount capacity) {
    std::stop_source stopped;
    stopped.request_stop();
    try {
        return budget.take(amount, capacity, stopped.get_token());
    } catch (const CancellationError&) {
        return std::nullopt;
    }
}

void untilWaiting(const Budget& budget, std::size_t walks) {
    while (budget.waiting() != walks) {
        std::this_thread::yield();
    }
}

// A 10-bit 4K walk waits while another holds most of the budget: the walks of small clips go past
// it and start beside the running one, one after another. Once the walk it waited for has ended,
// no new walk goes past it, and it starts as soon as the one that went past ends.
TEST(FrameExtractorLanes, SmallWalksGoPastALargeOneThatWaitsWithoutStarvingIt) {
    const Budget::Amount capacity{16, 512 * MB};
    const Budget::Amount large{3, 510 * MB};
    const Budget::Amount small{4, 8 * MB};
    Budget budget;
    std::future<Budget::Hold> waiting; // waited for last, once the holds below are given back
    std::optional<Budget::Hold> running = budget.take({3, 500 * MB}, capacity, {});
    waiting = std::async(std::launch::async, [&] { return budget.take(large, capacity, {}); });
    untilWaiting(budget, 1);
    for (int walk = 0; walk < 5; ++walk) {
        SCOPED_TRACE("small walk " + std::to_string(walk));
        EXPECT_TRUE(startsNow(budget, small, capacity));
    }
    std::optional<Budget::Hold> passed = startsNow(budget, small, capacity);
    ASSERT_TRUE(passed);
    EXPECT_FALSE(startsNow(budget, small, capacity)) << "no second one fits beside them";
    running.reset();
    // Only the walk that went past holds the large one up now; small walks that fit wait behind it.
    for (int walk = 0; walk < 5; ++walk) {
        SCOPED_TRACE("small walk after " + std::to_string(walk));
        EXPECT_FALSE(startsNow(budget, small, capacity));
    }
    EXPECT_EQ(budget.waiting(), 1u);
    passed.reset();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    {
        const Budget::Hold started = waiting.get();
        EXPECT_EQ(budget.taken().bytes, large.bytes);
    }
    EXPECT_EQ(budget.taken().threads, 0);
    EXPECT_EQ(budget.taken().bytes, 0);
}

// Whether a walk that asks while an earlier one waits starts at once: only when it fits beside the
// walks running and the earlier one is held up by walks that started before it asked.
TEST(FrameExtractorLanes, AWalkGoesPastAWaitingOneOnlyWhileThatOneWaitsForEarlierWalks) {
    const Budget::Amount capacity{16, 100 * MB};
    const Budget::Amount none{};
    struct Case {
        const char* what;
        Budget::Amount earlier; // running when the waiting walk asks
        Budget::Amount waits;
        Budget::Amount passed; // went past the waiting walk
        bool earlierEnded;     // before the new walk asks
        Budget::Amount asks;
        bool starts;
    };
    const Case cases[] = {
        {"bytes held by an earlier walk", {4, 60 * MB}, {4, 60 * MB}, none, false, {4, 30 * MB}, true},
        {"threads held by an earlier walk", {12, 10 * MB}, {8, 10 * MB}, none, false, {4, 10 * MB}, true},
        {"larger than the budget, an earlier walk running", {1, MB}, {8, 200 * MB}, none, false, {1, MB}, true},
        {"a second walk goes past too", {4, 60 * MB}, {4, 60 * MB}, {4, 20 * MB}, false, {4, 20 * MB}, true},
        {"the new walk does not fit", {4, 60 * MB}, {4, 60 * MB}, none, false, {4, 50 * MB}, false},
        {"held up only by a walk that went past", {4, 50 * MB}, {4, 60 * MB}, {4, 45 * MB}, true, {4, 5 * MB}, false},
        {"larger than the budget, held up only by a walk that went past",
         {1, MB},
         {8, 200 * MB},
         {1, MB},
         true,
         {1, MB},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Budget budget;
        std::future<Budget::Hold> waiting; // waited for last, once the holds below are given back
        std::optional<Budget::Hold> earlier = budget.take(c.earlier, capacity, {});
        waiting = std::async(std::launch::async, [&] { return budget.take(c.waits, capacity, {}); });
        untilWaiting(budget, 1);
        const bool goesPast = c.passed.threads > 0;
        std::optional<Budget::Hold> passed =
            goesPast ? startsNow(budget, c.passed, capacity) : std::optional<Budget::Hold>{};
        ASSERT_EQ(passed.has_value(), goesPast);
        if (c.earlierEnded) {
            earlier.reset();
        }
        EXPECT_EQ(startsNow(budget, c.asks, capacity).has_value(), c.starts);
        EXPECT_EQ(budget.waiting(), 1u);
        earlier.reset();
        passed.reset();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        waiting.get();
        EXPECT_EQ(budget.taken().threads, 0);
    }
}

// Walks of small clips with a key frame each second (4 to 6 runs) that ask while a lone lane of a 4K
// clip decodes start at once, beside it: with all their lanes where they fit, else with fewer, down
// to one, which decode the same runs. Nothing held, they get all their lanes.
TEST(FrameExtractorLanes, SmallWalksStartAtOnceBesideALone4KLane) {
    constexpr long processors = 8;
    const Budget::Amount capacity{FrameExtractor::decoderThreadCapacity(processors), FrameExtractor::pictureBudget};
    struct Large {
        const char* what;
        std::int64_t picture;
        int references;
    };
    const Large larges[] = {
        {"10-bit 4:2:0 3840x2160 HEVC of level 5.1", 3840 * 2160 * 3, 6},
        {"10-bit 4:2:0 3840x2160 of a level not known", 3840 * 2160 * 3, 16},
        {"10-bit 4:2:2 3840x2160 H.264 of level 5.1", 3840 * 2160 * 4, 5},
        {"10-bit 4:2:2 4096x2304 H.264 of level 5.1", 4096 * 2304 * 4, 5},
        {"10-bit 4:4:4 3840x2160 HEVC of level 5.1", 3840 * 2160 * 6, 6},
    };
    struct Small {
        std::int64_t width, height;
        int level; // H.264's, as x264 chooses it for 30 frames a second; 0 when not known
        std::size_t runs;
    };
    const Small smalls[] = {
        {640, 360, 30, 4},  {640, 360, 30, 5}, {640, 360, 0, 6},  {1280, 720, 31, 4},
        {1280, 720, 31, 6}, {1280, 720, 0, 4}, {1280, 720, 0, 5}, {1280, 720, 0, 6},
    };
    for (const Large& large : larges) {
        SCOPED_TRACE(large.what);
        const auto lane = FrameExtractor::laneShape(6, large.picture, processors, large.references);
        ASSERT_EQ(lane.lanes, 1u);
        for (const Small& small : smalls) {
            SCOPED_TRACE(std::to_string(small.width) + "x" + std::to_string(small.height) + " level " +
                         std::to_string(small.level) + ", " + std::to_string(small.runs) + " runs");
            const std::int64_t picture = small.width * small.height * 3 / 2;
            const int references = libav::referencePictures(AV_CODEC_ID_H264, small.level, small.width, small.height);
            const auto shape = FrameExtractor::laneShape(small.runs, picture, processors, references);
            ASSERT_EQ(shape.lanes, small.runs);
            const Budget::Amount perLane{shape.decoderThreads,
                                         shape.pictureBytes / static_cast<std::int64_t>(shape.lanes)};
            Budget budget;
            const Budget::Hold running = budget.take({lane.decoderThreads, lane.pictureBytes}, capacity, {});
            std::stop_source stopped;
            stopped.request_stop();
            std::optional<Budget::Hold> walk;
            try {
                walk.emplace(budget.take(perLane, shape.lanes, capacity, stopped.get_token()));
            } catch (const CancellationError&) {
            }
            ASSERT_TRUE(walk) << "waited beside " << lane.pictureBytes << " bytes for lanes of " << perLane.bytes;
            EXPECT_GE(walk->lanes(), 1u);
            EXPECT_LE(walk->lanes(), shape.lanes);
            EXPECT_LE(budget.taken().bytes, FrameExtractor::pictureBudget);
            EXPECT_LE(budget.taken().threads, capacity.threads);
            EXPECT_EQ(budget.taken().bytes,
                      lane.pictureBytes + perLane.bytes * static_cast<std::int64_t>(walk->lanes()));
        }
    }
    // A walk takes as many of its lanes as fit (bytes or threads), all of them when nothing is held.
    Budget budget;
    {
        const Budget::Hold all = budget.take({2, 10 * MB}, 4, {16, 100 * MB}, {});
        EXPECT_EQ(all.lanes(), 4u);
        const Budget::Hold byBytes = budget.take({1, 25 * MB}, 4, {16, 100 * MB}, {});
        EXPECT_EQ(byBytes.lanes(), 2u) << "60 MB left";
        const Budget::Hold byThreads = budget.take({4, 1 * MB}, 4, {16, 100 * MB}, {});
        EXPECT_EQ(byThreads.lanes(), 1u) << "6 threads left";
        EXPECT_EQ(budget.taken().threads, 14);
        EXPECT_EQ(budget.taken().bytes, 91 * MB);
    }
    const Budget::Hold alone = budget.take({2, 200 * MB}, 3, {16, 100 * MB}, {});
    EXPECT_EQ(alone.lanes(), 3u) << "nothing held: larger than the budget, it runs alone";
}

// Extraction draws on the budget every extraction of the process shares: while it is all taken, an
// extraction decodes nothing, and a stop ends its wait.
TEST(FrameExtractorLanes, ExtractionWaitsForTheSharedBudget) {
    const long processors = FrameExtractor::activeProcessorCount();
    auto all = std::make_optional(Budget::shared().take({FrameExtractor::decoderThreadCapacity(processors), FrameExtractor::pictureBudget},
                                                        {FrameExtractor::decoderThreadCapacity(processors), FrameExtractor::pictureBudget}, {}));
    std::atomic<int> frames{0};
    auto extraction = std::async(std::launch::async, [&] {
        return FrameExtractor().extract(fixture("clip.mp4"), SamplingConfig{}, [&](double) { ++frames; }).frames.size();
    });
    EXPECT_EQ(extraction.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(frames, 0);
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] {
        return FrameExtractor().extract(fixture("clip.mp4"), SamplingConfig{}, {}, stop.get_token()).frames.size();
    });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_THROW(stopped.get(), CancellationError);
    all.reset();
    ASSERT_EQ(extraction.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(extraction.get(), 10u);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(Budget::shared().taken().threads, 0);
}

} // namespace
} // namespace kl
