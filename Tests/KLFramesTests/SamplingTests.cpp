/*
 * Checks which moments of a video are chosen as frames, for the fixed, even and adaptive
 * strategies, using durations, settings and hashes alone. The tests go from the whole choice of
 * times down to its parts: the grid of adaptive candidates, the selection by hash, and the evenly
 * spaced subset. The video path used does not exist, so the expected times must come from
 * arithmetic or from the fallback for pictures that cannot be read.
 */
#include "KLFrames/FrameExtractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace kl {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::Pointwise;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The numbers are passed for each strategy, even where it has no use for them, so a case can set
// one to an extreme value and leave the rest ordinary.
SamplingConfig configFor(SamplingStrategy strategy, double interval, std::int64_t evenCount, std::int64_t maxFrames) {
    SamplingConfig config;
    config.strategy = strategy;
    config.intervalSeconds = interval;
    config.evenFrameCount = evenCount;
    config.maxFrames = maxFrames;
    return config;
}

TEST(SampleTimes, FollowTheStrategyRules) {
    using S = SamplingStrategy;
    struct Case {
        const char* name;
        SamplingConfig config;
        double duration;
        std::vector<double> expected;
    };
    // Fixed times start half an interval in: 2.5, then every 5 s. Even times split the duration
    // into one part more than there are frames, so 90 s in 8 gives 90 / 9 = 10 s steps and neither
    // end is used. A duration that is zero, negative or not a number gives the single time 0. When
    // a usable duration yields no time, the middle is taken: an interval of 10 s would start at 5,
    // past the end of a 4 s video, so the result is 2.
    const Case cases[] = {
        {"fixed, zero duration", configFor(S::fixedInterval, 5, 8, 12), 0, {0.0}},
        {"even, duration not a number", configFor(S::evenDistribution, 5, 8, 12), nan, {0.0}},
        {"adaptive, negative duration", configFor(S::adaptive, 5, 8, 12), -3, {0.0}},
        {"fixed, 30 s every 5 s", configFor(S::fixedInterval, 5, 8, 12), 30, {2.5, 7.5, 12.5, 17.5, 22.5, 27.5}},
        {"fixed, capped by maxFrames", configFor(S::fixedInterval, 5, 8, 3), 30, {2.5, 7.5, 12.5}},
        {"fixed, interval raised to 0.5 s", configFor(S::fixedInterval, 0.1, 8, 12), 2, {0.25, 0.75, 1.25, 1.75}},
        {"fixed, interval not a number", configFor(S::fixedInterval, nan, 8, 12), 1, {0.25, 0.75}},
        {"fixed, maxFrames 0 falls back to the middle", configFor(S::fixedInterval, 5, 8, 0), 30, {15.0}},
        {"fixed, first time past the end", configFor(S::fixedInterval, 10, 8, 12), 4, {2.0}},
        {"even, 90 s in 8", configFor(S::evenDistribution, 5, 8, 12), 90, {10, 20, 30, 40, 50, 60, 70, 80}},
        {"even, capped by maxFrames", configFor(S::evenDistribution, 5, 8, 2), 30, {10, 20}},
        {"even, maxFrames 1", configFor(S::evenDistribution, 5, 8, 1), 30, {15.0}},
        {"even, one frame", configFor(S::evenDistribution, 5, 1, 12), 30, {15.0}},
        {"adaptive, fewer candidates than the budget",
         configFor(S::adaptive, 5, 8, 12),
         10,
         {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}},
        {"adaptive, no candidate", configFor(S::adaptive, 5, 8, 12), 0.5, {0.25}},
        {"adaptive, one candidate", configFor(S::adaptive, 5, 8, 12), 0.6, {0.5}},
        // More candidates than the budget, but no picture can be read: the middle of the video.
        {"adaptive, unreadable", configFor(S::adaptive, 5, 8, 12), 120, {60.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Times are compared as doubles within a few units in the last place, in order, and the
        // two lists must have equal length.
        EXPECT_THAT(FrameExtractor::sampleTimes("/nonexistent/clip.mp4", c.duration, c.config, nullptr),
                    Pointwise(DoubleEq(), c.expected));
    }
}

TEST(SampleTimes, StayWithinTheFrameLimitWhateverTheSettingsSay) {
    using S = SamplingStrategy;
    // Counts this large test the order of the arithmetic: adding one to the count as a 64-bit
    // integer, before capping it, would overflow.
    constexpr auto huge = std::numeric_limits<std::int64_t>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto limit = static_cast<std::size_t>(FrameExtractor::frameLimit);
    // 1, 2, ... 100 for 101 s; 0.25, 0.75, ... 99.75 every half second.
    std::vector<double> even(limit);
    // The even list fits a limit of 100: 101 s divided into 101 parts gives whole seconds. A
    // different limit would need another duration in the case below.
    std::vector<double> halves(limit);
    for (std::size_t i = 0; i < limit; ++i) {
        even[i] = static_cast<double>(i + 1);
        halves[i] = 0.25 + 0.5 * static_cast<double>(i);
    }
    struct Case {
        const char* name;
        SamplingConfig config;
        double duration;
        std::vector<double> expected;
    };
    // The interval of 0 is raised to 0.5 s, and 1e300 s would then hold about 2e300 times, far
    // beyond any 64-bit integer, so the count has to be bounded before it is converted. An
    // infinite duration has no middle and is treated like an unusable one, giving 0.
    const Case cases[] = {
        {"even, counts at the integer limit", configFor(S::evenDistribution, 5, huge, huge), 101, even},
        {"even, count at the limit, maximum within it", configFor(S::evenDistribution, 5, huge, 2), 30, {10, 20}},
        {"fixed, maximum at the limit on a very long video", configFor(S::fixedInterval, 0, 8, huge), 1e300, halves},
        {"fixed, endless video", configFor(S::fixedInterval, 0.5, 8, huge), inf, {0.0}},
        {"even, endless video", configFor(S::evenDistribution, 5, 8, 12), inf, {0.0}},
        {"adaptive, endless video", configFor(S::adaptive, 5, 8, huge), inf, {0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(FrameExtractor::sampleTimes("/nonexistent/clip.mp4", c.duration, c.config, nullptr),
                    Pointwise(DoubleEq(), c.expected));
    }
    // The grid never holds more than about sixty candidates, so a budget at the limit takes them all
    // without reading a picture.
    EXPECT_EQ(
        FrameExtractor::sampleTimes("/nonexistent/clip.mp4", 1e300, configFor(S::adaptive, 5, 8, huge), nullptr).size(),
        60u);
}

TEST(AdaptiveSampling, LaysAGridOfSixtyOrOneASecond) {
    // The step is the duration over sixty but at least one second, and the first candidate lies
    // half a step in. For 120 s the step is 2, giving 1, 3, ... 119. For 3.2 s it is 1, and 3.5
    // would be past the end. At 0.5 s the first candidate would fall on the end itself, so there
    // is none.
    const auto long120 = FrameExtractor::adaptiveCandidates(120);
    ASSERT_EQ(long120.size(), 60u);
    EXPECT_DOUBLE_EQ(long120.front(), 1);
    EXPECT_DOUBLE_EQ(long120[1], 3);
    EXPECT_DOUBLE_EQ(long120.back(), 119);
    EXPECT_THAT(FrameExtractor::adaptiveCandidates(3.2), ElementsAre(0.5, 1.5, 2.5));
    EXPECT_TRUE(FrameExtractor::adaptiveCandidates(0.5).empty());
}

// Entry i gets the time i + 0.5, so an expected time shows which entry was chosen: 4.5 is entry 4.
std::vector<FrameExtractor::HashedCandidate> entries(const std::vector<std::uint64_t>& hashes) {
    std::vector<FrameExtractor::HashedCandidate> out;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        out.push_back({static_cast<double>(i) + 0.5, hashes[i]});
    }
    return out;
}

TEST(AdaptiveSampling, KeepsChangesThenThinsOrFills) {
    const std::uint64_t ones = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::vector<std::uint64_t> hashes;
        std::int64_t maxFrames;
        std::vector<double> expected;
    };
    // Neighbours differ in all 64 bits, so each of the thirteen entries counts as a change.
    std::vector<std::uint64_t> alternating;
    for (int i = 0; i < 13; ++i) {
        alternating.push_back(i % 2 == 0 ? 0 : ones);
    }
    const Case cases[] = {
        // 11 bits from the first are not a change; 12 are. Each entry is compared with the last kept
        // one: 0xFFE differs from 0xFFF (kept) in one bit although it differs from 0 in eleven.
        {"compared with the last kept", {0, 0x7FF, 0xFFF, 0xFFE, 0}, 3, {0.5, 2.5, 4.5}},
        // A static shot keeps only its first picture and is filled at a stride of 19 / 4 = 4 over
        // the other entries (1, 5, 9, 13), then sorted.
        {"static shot filled", std::vector<std::uint64_t>(20, 0x1234), 5, {0.5, 1.5, 5.5, 9.5, 13.5}},
        // Fewer entries than the budget: filled up to all of them.
        {"filled to the entry count", {0, 0, 0}, 12, {0.5, 1.5, 2.5}},
        // Thirteen changes for twelve places: the evenly spaced subset drops index 11.
        {"thinned", alternating, 12, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 12.5}},
        {"budget of zero", {0, ones}, 0, {}},
        {"nothing could be hashed", {}, 12, {50.0}},
    };
    // The duration of 100 shows only when there are no entries, where its middle, 50, is returned.
    // A budget of zero gives an empty list here; the fallback to the middle seen in the fixed case
    // above is not made at this step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(FrameExtractor::selectAdaptive(entries(c.hashes), 100, c.maxFrames),
                    Pointwise(DoubleEq(), c.expected));
    }
}

TEST(EvenlySpacedSubset, IncludesBothEndsAndTruncatesIndices) {
    std::vector<int> sixty(60);
    std::iota(sixty.begin(), sixty.end(), 0);
    // Index i of the subset is i * 59 / 11 cut to a whole number: i = 3 gives 16.09, so 16, and i
    // = 11 gives exactly 59. Rounding to the nearest would turn 5.36 * 2 = 10.73 into 11 instead
    // of 10.
    EXPECT_THAT(FrameExtractor::evenlySpacedSubset(sixty, 12),
                ElementsAre(0, 5, 10, 16, 21, 26, 32, 37, 42, 48, 53, 59));
    std::vector<int> thirteen(sixty.begin(), sixty.begin() + 13);
    // Here the step is 12 / 11: i = 10 gives 10.9, cut to 10, and i = 11 gives 12, so 11 is the
    // one left out.
    EXPECT_THAT(FrameExtractor::evenlySpacedSubset(thirteen, 12), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12));
    // A count of 1 needs its own answer, the first element, since the step would divide by zero. A
    // count at or above the size returns the whole list, with nothing repeated to fill it up.
    EXPECT_THAT(FrameExtractor::evenlySpacedSubset(thirteen, 1), ElementsAre(0));
    EXPECT_EQ(FrameExtractor::evenlySpacedSubset(thirteen, 13), thirteen);
    EXPECT_EQ(FrameExtractor::evenlySpacedSubset(thirteen, 40), thirteen);
    EXPECT_TRUE(FrameExtractor::evenlySpacedSubset(thirteen, 0).empty());
    EXPECT_TRUE(FrameExtractor::evenlySpacedSubset(thirteen, -2).empty());
}

} // namespace
} // namespace kl
