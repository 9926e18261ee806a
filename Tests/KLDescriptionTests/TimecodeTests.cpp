/*
 * Checks the arithmetic between seconds, frame counts, timecode labels and FCPXML rational times,
 * using tables of inputs with expected results. Each loop names its row through a scoped trace, so
 * a failure in one row is identifiable and the rows after it still run. The tables cover ordinary
 * frame rates as well as zero, negative, NaN, infinite and huge input, for which the functions
 * must return a defined value. The last test also holds the exporter's rational times against the
 * same frame durations.
 */
#include "KLDescription/Export/FCPXMLExporter.h"
#include "KLDescription/Export/Timecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl::testing {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Expected frame count wherever seconds times rate does not fit a 64-bit integer.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

TEST(Timecode, SecondsToFramesAndSMPTEAtTheCommonRates) {
    struct Case {
        double seconds, rate;
        std::int64_t frames;
        std::string smpte;
    };
    // Frames are seconds times the actual rate, rounded; the label then divides by the nominal
    // whole rate. So 60 s at 29.97 is 1798.2, counted as 1798, and 1798 = 59 * 30 + 28 reads
    // 00:00:59:28. Likewise 3661.5 s at 25 is 91537.5, which rounds up to 91538 and leaves 13
    // frames after 3661 whole seconds.
    const Case cases[] = {
        {3661.5, 25, 91538, "01:01:01:13"},  {10, 29.97, 300, "00:00:10:00"},
        {60, 29.97, 1798, "00:00:59:28"}, // the actual rate counts, the nominal one labels
        {60, 23.976, 1439, "00:00:59:23"},   {1, 24, 24, "00:00:01:00"},
        {90000, 25, 2250000, "25:00:00:00"}, // hours do not wrap
        {0.02, 25, 1, "00:00:00:01"},        // 0.5 frame rounds up
        {1.5, 30, 45, "00:00:01:15"},        {2, 50, 100, "00:00:02:00"},
        {59.94, 59.94, 3593, "00:00:59:53"}, {1, 60, 60, "00:00:01:00"},
        {-3, 25, 0, "00:00:00:00"},  // negative seconds count as none
        {nan, 25, 0, "00:00:00:00"}, // as does a NaN
        {10, 0, 0, "00:00:00:00"},   // a rate that is not positive counts nothing
        {10, -25, 0, "00:00:00:00"},         {10, nan, 0, "00:00:00:00"},
        {infinity, 25, int64Max, ""}, // saturates; its fields are checked below
        {1e300, 25, int64Max, ""},           {1, infinity, int64Max, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.rate));
        EXPECT_EQ(Timecode::frames(c.seconds, c.rate), c.frames);
        const SMPTETimecode code = Timecode::smpte(c.seconds, c.rate);
        // Rows that saturate carry no expected label; for them it is enough that hours and frames
        // have not overflowed into negative numbers.
        if (!c.smpte.empty()) {
            EXPECT_EQ(code.formatted(), c.smpte);
        } else {
            EXPECT_GE(code.hours, 0);
            EXPECT_GE(code.frames, 0);
        }
    }
}

TEST(Timecode, SecondsOfATimecode) {
    // 3661 * 25 + 13 = 91538 frames, divided by 25. The 3661.5 s of the table above thus come back
    // as 3661.52, because a timecode holds whole frames only.
    EXPECT_DOUBLE_EQ(Timecode::seconds({1, 1, 1, 13}, 25), 3661.52);
    // The label is read at the nominal rate, 59 * 30 + 28 = 1798 frames, and the division uses the
    // actual one.
    EXPECT_DOUBLE_EQ(Timecode::seconds({0, 0, 59, 28}, 29.97), 1798 / 29.97);
    EXPECT_EQ(Timecode::seconds({1, 0, 0, 0}, 0), 0);
    // The rate 0.4 rounds to a nominal 0, so the hour adds no frames and the 5 frames alone give
    // 12.5 s.
    EXPECT_DOUBLE_EQ(Timecode::seconds({1, 0, 0, 5}, 0.4), 5 / 0.4) << "a nominal rate of 0 counts only frames";
    // Adding up fields this large in 64-bit integers would overflow, so the result only has to
    // stay finite.
    EXPECT_TRUE(std::isfinite(Timecode::seconds({int64Max, int64Max, int64Max, int64Max}, 25)));
}

TEST(Timecode, ShotTimecodesOfADescription) {
    // An empty optional means the text is refused. Minutes may exceed 59, as 90 minutes give 5400
    // s, and the fraction is optional, but a digit must stand on both sides of its point.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"00:01:02.500", 62.5},
        {" 1:02:03\t", 3723},
        {"00:90:00", 5400},
        {"+1:00:00", 3600},
        {"00:00:05.25", 5.25},
        {"00:00:5", 5},
        {"00:00:05:10", std::nullopt}, // four fields
        {"00::05", std::nullopt},
        {"00:-1:00", std::nullopt},
        {"00:00:-5", std::nullopt},
        {"00:00:.5", std::nullopt},
        {"-0:00:01", 1},
        {"", std::nullopt},
        {"00:00", std::nullopt},
        {"a:00:00", std::nullopt},
        {"00:00:inf", std::nullopt},
        {"00:00:nan", std::nullopt},
        {"00:00:1e300", std::nullopt}, // too large to count in frames
        {"99999999999999999999:00:00", std::nullopt},
        {"00:00:05.x", std::nullopt},
        // Tabs and space separators are trimmed; other white space is not.
        {" 00:01:02.5\t", 62.5},
        {"\u00A000:01:02\u2003", 62},
        {"\t\u300000:00:01\u1680 ", 1},
        {"00:00:05\n", std::nullopt},
        {"\v00:01:02", std::nullopt},
        {"00:01:02\f", std::nullopt},
        {"\r00:01:02", std::nullopt},
        {"\u200B00:01:02", std::nullopt}, // a zero-width space is no space separator
        {"\u202800:01:02", std::nullopt}, // nor is a line separator
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Timecode::secondsFromSidecarTimecode(text), seconds);
    }
}

TEST(Timecode, FCPXMLFrameDurations) {
    // The rates near 23.976, 29.97 and 59.94 get a 1001 numerator, and rates close to a whole
    // number get 1/n. Other rates become 100 over the rate times 100, rounded: 47.952 gives 4795.
    // The step lies between 24.009, still 1/24s, and 24.01, which is 100/2401s. Rates that are not
    // positive end at a denominator of 1, never 0.
    const std::pair<double, std::string> cases[] = {
        {23.976, "1001/24000s"}, {23.98, "1001/24000s"}, {24000.0 / 1001, "1001/24000s"},
        {24, "1/24s"},           {24.009, "1/24s"},      {24.01, "100/2401s"},
        {25, "1/25s"},           {29.97, "1001/30000s"}, {30, "1/30s"},
        {50, "1/50s"},           {59.94, "1001/60000s"}, {60, "1/60s"},
        {12.5, "100/1250s"},     {47.952, "100/4795s"},  {0, "100/1s"},
        {-5, "100/1s"},          {nan, "100/1s"},
    };
    for (const auto& [rate, text] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(Timecode::fcpxmlFrameDuration(rate), text);
    }
    EXPECT_EQ(FCPXMLExporter::rationalTime(10, 25), "250/25s");
    // 10 s at 24000/1001 are 239.76 frames, rounded to 240; 240 * 1001 = 240240 keeps the time on
    // a frame boundary.
    EXPECT_EQ(FCPXMLExporter::rationalTime(10, 23.976), "240240/24000s");
    EXPECT_EQ(FCPXMLExporter::rationalTime(0, 25), "0/25s");
    EXPECT_EQ(FCPXMLExporter::frameDurationRational(29.97), (std::pair<std::int64_t, std::int64_t>(1001, 30000)));
    EXPECT_EQ(FCPXMLExporter::rationalTime(1e300, 23.976), std::to_string(int64Max) + "/24000s") << "saturates";
}

} // namespace
} // namespace kl::testing
