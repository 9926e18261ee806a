#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// An instant, as seconds since 2001-01-01T00:00:00Z.
struct Date {
    double secondsSinceReferenceDate = 0;

    // Seconds between the Unix epoch and the reference date.
    static constexpr double unixEpochOffset = 978307200.0;

    static Date now();
    static Date fromUnixSeconds(double seconds) { return Date{seconds - unixEpochOffset}; }
    double unixSeconds() const { return secondsSinceReferenceDate + unixEpochOffset; }

    // "YYYY-MM-DDTHH:MM:SSZ" in UTC; a fraction of a second is dropped. Throws std::domain_error for
    // a date that is not finite.
    std::string iso8601() const;

    // Reads an ISO 8601 internet date and time: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset
    // "+HH:MM" / "-HH:MM". No fraction of a second. Absent for any other text.
    static std::optional<Date> parseISO8601(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

} // namespace kl
