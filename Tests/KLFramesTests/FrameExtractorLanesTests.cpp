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

// A walk's shape follows its runs, its pictures' bytes and the processors, and nothing else. Its
// decoders' threads never outnumber the processors, and its pictures stay within the budget unless
// one lane of one thread alone is more.
TEST(FrameExtractorLanes, AWalksShapeFollowsTheClipAndTheMachine) {
    const std::int64_t p1080 = 1920 * 1080 * 3 / 2;
    const std::int64_t p1080x10 = 2 * p1080;
    const std::int64_t p4k = 3840 * 2160 * 3 / 2;
    const std::int64_t p4kx10 = 2 * p4k;
    const std::int64_t p8kx10 = 4 * p4kx10;
    struct Case {
        std::size_t runs;
        std::int64_t picture;
        long processors;
        std::size_t lanes;
        int threads;
    };
    const Case cases[] = {
        {60, p1080, 8, 8, 1},             // eight decoders of one thread
        {60, p1080x10, 8, 4, 2},          // 10-bit samples: half the lanes
        {3, 1280 * 720 * 4, 8, 3, 2},     // fewer runs than processors
        {1, 1280 * 720 * 3 / 2, 8, 1, 4}, // up to 1080p, at most four threads a decoder
        {6, p4k, 8, 1, 8},                // 4K: one decoder of eight threads
        {1, p4kx10, 8, 1, 3},             // eight threads would be more than the budget: three fit
        {6, p4kx10, 32, 1, 3},
        {1, p8kx10, 8, 1, 8},  // more than the budget even with one thread: runs alone
        {60, p1080, 32, 7, 4}, // more processors: threads per decoder, lanes while the budget holds
        {1, p4k, 64, 1, 8},    // at most eight threads a decoder
        {10, p1080, 1, 1, 1},
        {10, p1080, 0, 1, 1}, // no processor known counts as one
        {0, p1080, 8, 0, 1},  // nothing to decode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs of " + std::to_string(c.picture) + " bytes on " +
                     std::to_string(c.processors));
        const auto shape = FrameExtractor::laneShape(c.runs, c.picture, c.processors);
        EXPECT_EQ(shape.lanes, c.lanes);
        EXPECT_EQ(shape.decoderThreads, c.threads);
        EXPECT_LE(static_cast<long>(shape.lanes) * shape.decoderThreads, std::max(c.processors, 1L));
        const std::int64_t perLane = (16 + shape.decoderThreads + 2) * c.picture;
        EXPECT_EQ(shape.pictureBytes, perLane * static_cast<std::int64_t>(shape.lanes));
        EXPECT_TRUE(shape.pictureBytes <= FrameExtractor::pictureBudget ||
                    (shape.lanes == 1 && (16 + 1 + 2) * c.picture > FrameExtractor::pictureBudget));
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
