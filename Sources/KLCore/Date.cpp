/*
 * Converts between instants, held as seconds since 2001, and ISO 8601 text, without the C
 * library's time zone functions. Both directions go through a whole day count relative to
 * 1970-01-01: writing splits the seconds into days and time of day and turns the days into a civil
 * date, and reading checks each field before it does the reverse. The two day conversions share
 * one internal calendar whose year starts on 1 March.
 */
#include "KLCore/Date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace kl {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, which puts a leap day at
    // the very end of the counted year.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first to get a floor; this
    // keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2001-01-01, y is 2000, era 5, yoe 0 and doy 306, so the result is 730485 + 306 - 719468
    // = 11323 days, or 978307200 seconds.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1
// January, and the year 369 + 1600 + 1 = 1970.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table unchecked.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, unsigned& out) {
    if (pos + width > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

} // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::string Date::iso8601() const {
    const double unixTime = std::floor(unixSeconds());
    // Beyond about 292 billion years the day count would overflow; no instant of a real clip is there.
    if (!std::isfinite(unixTime) || std::fabs(unixTime) > 9.0e15) {
        throw std::domain_error("Cannot write a date that is not a finite instant");
    }
    const auto total = static_cast<std::int64_t>(unixTime);
    std::int64_t days = total / 86400;
    std::int64_t secondsOfDay = total % 86400;
    // The remainder has the sign of the total: -1 gives day 0 and -1 second, corrected here to day
    // -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (secondsOfDay < 0) {
        secondsOfDay += 86400;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(c.year),
                  c.month, c.day, static_cast<long long>(secondsOfDay / 3600),
                  static_cast<long long>(secondsOfDay % 3600 / 60), static_cast<long long>(secondsOfDay % 60));
    return buffer;
}

std::optional<Date> Date::parseISO8601(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes first because the separators are then read by fixed index; 20 is the
    // 19 characters up to the seconds plus at least "Z".
    if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // The month range is tested before daysInMonth runs. A leap second, written as 60, is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        unsigned oh = 0, om = 0;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is local time minus UTC, so it is subtracted below: 12:00:00+02:00 gives 7200
        // and becomes 10:00:00Z.
        offsetSeconds = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t unixTime = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                              offsetSeconds;
    return fromUnixSeconds(static_cast<double>(unixTime));
}

} // namespace kl
