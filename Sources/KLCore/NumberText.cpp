/*
 * Converts doubles to text and back with std::to_chars and std::from_chars, which do not consult
 * the locale. fixedText falls back on shortestText for whatever it cannot write in fixed notation.
 */
#include "KLCore/NumberText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kl::number {

std::string shortestText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // A whole number such as 3 arrives here as "3" and becomes "3.0"; "1e+21" already has an
    // exponent and is left alone.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string fixedText(double value, int decimals) {
    if (!std::isfinite(value)) {
        return shortestText(value);
    }
    // The largest double has 309 digits before the point, which with sign and point leaves room
    // for 89 decimals.
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) {
        return shortestText(value);
    }
    return {buffer.data(), result.ptr};
}

std::optional<double> parseDouble(std::string_view text) {
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        return std::nullopt;
    }
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last) {
        return std::nullopt;
    }
    return value;
}

} // namespace kl::number
