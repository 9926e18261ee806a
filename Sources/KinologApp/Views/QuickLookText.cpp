/*
 * Turns a video's length and byte count into short display texts, with no state kept between
 * calls.
 */
#include "KinologApp/Views/QuickLookText.h"

#include "KLCore/NumberText.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kl::QuickLookText {

std::string durationText(double seconds) {
    // Ten thousand years: anything longer is a damaged header, not a video.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3.2e11) {
        return "—";
    }
    // Rounding comes before the split, so 59.6 gives 60 and "1:00", not "0:60"; 3599.5 becomes
    // "1:00:00".
    const auto total = static_cast<std::int64_t>(std::llround(seconds));
    const std::int64_t hours = total / 3600;
    const int minutes = static_cast<int>(total / 60 % 60);
    const int secs = static_cast<int>(total % 60);
    char buffer[64];
    if (hours > 0) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d:%02d", hours, minutes, secs);
    } else {
        std::snprintf(buffer, sizeof buffer, "%d:%02d", minutes, secs);
    }
    return buffer;
}

std::string fileSizeText(std::int64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    constexpr std::array<std::string_view, 3> units = {"kB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95 because one decimal would round it to "1000.0": 999950 bytes read "1.0
    // MB". GB is the last unit, so larger sizes stay in it.
    while (value >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    return number::fixedText(value, 1) + " " + std::string(units[unit]);
}

} // namespace kl::QuickLookText
