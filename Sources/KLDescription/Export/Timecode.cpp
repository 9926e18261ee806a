/*
 * Converts between seconds, frame counts, timecode fields and the duration text used in FCPXML,
 * and reads shot times from text. smpte() splits the count that frames() returns, and seconds()
 * reverses that split. Conversions from double to integer go through saturated(), so that unusual
 * rates and times stay within 64 bits. The functions keep no changing state between calls.
 */
#include "KLDescription/Export/Timecode.h"

#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace kl::Timecode {
namespace {

constexpr double int64Limit = 9223372036854775808.0; // 2^63, exact as a double

// A double already rounded to a whole number, as a 64-bit integer; NaN counts as 0.
std::int64_t saturated(double whole) {
    // Casting NaN or an out-of-range double to an integer is undefined, so those cases must be
    // settled before the cast.
    if (std::isnan(whole)) {
        return 0;
    }
    // The upper test includes equality because 2^63 is one more than the largest value. The lower
    // test is strict because -2^63 itself fits.
    if (whole >= int64Limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (whole < -int64Limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(whole);
}

// Rounding with halves away from zero.
std::int64_t rounded(double value) { return saturated(std::round(value)); }

bool positive(double rate) { return rate > 0; } // false for NaN too

// A whole decimal integer with an optional sign; none for anything else or beyond 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars does not accept a plus sign, so it is removed here. The second sign check keeps
    // "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A whole decimal floating-point number, read without the process locale.
std::optional<double> parseFloat(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const std::optional<double> value = number::parseDouble(text);
    if (!value || std::isnan(*value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::int64_t frames(double seconds, double frameRate) {
    if (!positive(frameRate)) {
        return 0;
    }
    // Zero seconds at an infinite rate would multiply to NaN, which saturated() turns into 0. An
    // ordinary half goes up: 1.5 seconds at 25 is 37.5, counted as 38.
    const double from = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
    return saturated(std::floor(from * frameRate + 0.5));
}

SMPTETimecode smpte(double seconds, double frameRate) {
    if (!positive(frameRate)) {
        return {};
    }
    // Rates below 0.5 round to 0, which would divide by zero below, so the nominal rate is at
    // least 1.
    const std::int64_t nominal = std::max<std::int64_t>(rounded(frameRate), 1);
    const std::int64_t total = frames(seconds, frameRate);
    const std::int64_t wholeSeconds = total / nominal;
    // At 29.97 one hour is 107892 frames; divided by the nominal 30 that is 3596 seconds and 12
    // frames, or 00:59:56:12. The fields therefore drift from clock time at fractional rates.
    return SMPTETimecode{wholeSeconds / 3600, (wholeSeconds % 3600) / 60, wholeSeconds % 60, total % nominal};
}

double seconds(const SMPTETimecode& timecode, double frameRate) {
    if (!positive(frameRate)) {
        return 0;
    }
    // In doubles: fields read from anywhere cannot overflow an integer sum.
    const double nominal = static_cast<double>(rounded(frameRate));
    const double wholeSeconds = static_cast<double>(timecode.hours) * 3600 +
                                static_cast<double>(timecode.minutes) * 60 + static_cast<double>(timecode.seconds);
    // Fields are expanded at the nominal rate and divided by the actual one: 00:59:56:12 at 29.97
    // is 107892 frames and gives back 3600 seconds.
    return (wholeSeconds * nominal + static_cast<double>(timecode.frames)) / frameRate;
}

std::optional<double> secondsFromSidecarTimecode(std::string_view untrimmed) {
    const std::string trimmed = text::trimmedSpacesAndTabs(untrimmed);
    const std::string_view text = trimmed;
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so "1::2" still splits into three and is refused when the empty
    // minutes fail to parse.
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (pieces.size() != 3) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> hours = parseInteger(pieces[0]);
    const std::optional<std::int64_t> minutes = parseInteger(pieces[1]);
    // Minutes have no upper bound: "0:90:05" reads as 5405 seconds.
    if (!hours || !minutes || *hours < 0 || *minutes < 0) {
        return std::nullopt;
    }
    double wholeSeconds = 0;
    const std::string_view secondsText = pieces[2];
    if (const std::size_t point = secondsText.find('.'); point == std::string_view::npos) {
        const std::optional<double> value = parseFloat(secondsText);
        if (!value || *value < 0) {
            return std::nullopt;
        }
        wholeSeconds = *value;
    } else {
        const std::optional<std::int64_t> whole = parseInteger(secondsText.substr(0, point));
        // The digits after the point are read behind "0.", so "05.250" becomes 5 plus 0.25. The
        // whole part needs a digit of its own, and ".5" is refused.
        const std::optional<double> fraction = parseFloat("0." + std::string(secondsText.substr(point + 1)));
        if (!whole || *whole < 0 || !fraction) {
            return std::nullopt;
        }
        wholeSeconds = static_cast<double>(*whole) + *fraction;
    }
    const double result = static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + wholeSeconds;
    if (!std::isfinite(result) || result > maxSidecarSeconds) {
        return std::nullopt;
    }
    return result;
}

std::string fcpxmlFrameDuration(double frameRate) {
    static const std::array<std::pair<double, const char*>, 11> standard = {{
        {24000.0 / 1001.0, "1001/24000s"},
        {23.976, "1001/24000s"},
        {24, "1/24s"},
        {25, "1/25s"},
        {30000.0 / 1001.0, "1001/30000s"},
        {29.97, "1001/30000s"},
        {30, "1/30s"},
        {50, "1/50s"},
        {60000.0 / 1001.0, "1001/60000s"},
        {59.94, "1001/60000s"},
        {60, "1/60s"},
    }};
    for (const auto& [rate, text] : standard) {
        // The closest rates with different texts, 23.976 and 24, lie 0.024 apart, so a tolerance
        // of 0.01 cannot match both.
        if (std::fabs(frameRate - rate) < 0.01) {
            return text;
        }
    }
    // A rate of 12.5 gives "100/1250s", which is 0.08 seconds. Zero, negative and NaN rates end at
    // 1, keeping the denominator positive.
    const std::int64_t hundredths = std::max<std::int64_t>(rounded(frameRate * 100), 1);
    return "100/" + std::to_string(hundredths) + "s";
}

} // namespace kl::Timecode

namespace kl {

std::string SMPTETimecode::formatted() const {
    // A 64-bit field prints at most 20 characters, so four fields, three colons and the terminator
    // need 84.
    char text[96];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds), static_cast<long long>(frames));
    return text;
}

} // namespace kl
