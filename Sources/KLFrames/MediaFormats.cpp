/*
 * Reads a position from text by cutting it at its plus and minus signs and parsing the pieces in
 * order as latitude, longitude and optional altitude.
 */
#include "KLFrames/MediaFormats.h"

#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"

#include <cmath>
#include <string>
#include <vector>

namespace kl::MediaFormats {

std::optional<GPS> parseISO6709(std::string_view input) {
    std::string trimmed = text::trimmedWhitespace(input);
    if (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::vector<std::string> tokens;
    std::string current;
    for (char c : trimmed) {
        // A sign closes the number gathered so far, so "+37.7749-122.4194+010.5" gives "+37.7749",
        // "-122.4194" and "+010.5"; the first sign closes nothing.
        if ((c == '+' || c == '-') && !current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
        current.push_back(c);
    }
    if (!current.empty()) {
        tokens.push_back(std::move(current));
    }
    if (tokens.size() < 2) {
        return std::nullopt;
    }
    auto decimal = [](std::string_view token) -> std::optional<double> {
        if (!token.empty() && token.front() == '+') {
            token.remove_prefix(1);
        }
        const auto value = number::parseDouble(token);
        // NaN would slip through the range comparisons below, and altitude has no range check, so
        // non-finite values must be dropped here.
        return value && std::isfinite(*value) ? value : std::nullopt;
    };
    const auto latitude = decimal(tokens[0]);
    const auto longitude = decimal(tokens[1]);
    if (!latitude || *latitude < -90 || *latitude > 90 || !longitude || *longitude < -180 || *longitude > 180) {
        return std::nullopt;
    }
    GPS gps;
    gps.latitude = *latitude;
    gps.longitude = *longitude;
    if (tokens.size() >= 3) {
        // An altitude that does not parse stays absent without costing the caller the position.
        gps.altitudeMeters = decimal(tokens[2]);
    }
    return gps;
}

} // namespace kl::MediaFormats
