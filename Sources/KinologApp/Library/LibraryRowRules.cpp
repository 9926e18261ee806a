/*
 * Turns one loaded sidecar into the plain values that a library row shows, and answers which menu
 * actions the clip offers and what they open. `content` is the centre: it runs the duration, tag,
 * palette and colour functions over the sidecar's description and gathers their results in a
 * `RowContent`. `accessibleText` then reads such a row back as one sentence. Nothing here keeps
 * state between calls, so the functions can be called in any order.
 */
#include "KinologApp/Library/LibraryRowRules.h"

#include "KLCore/TextUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kl::LibraryRowRules {
namespace {

// A template so that it takes any optional-like holder of text; presence is tested first because
// an absent value must not be dereferenced.
template <class OptionalText>
bool usable(const OptionalText& value) {
    return value && !value->empty();
}

// The ranges are compared directly, so the locale has no say and a negative `char` from a
// non-ASCII byte simply matches none of them.
std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

} // namespace

std::string formatDuration(double seconds) {
    // 2^63 is the first value that no longer fits; -2^63 still does.
    constexpr double limit = 9223372036854775808.0;
    // Tested before the cast, since converting a double out of range to an integer is undefined.
    // Doubles of this size are whole already, so the rounding below cannot push a value past the
    // limit.
    if (!std::isfinite(seconds) || seconds >= limit || seconds < -limit) {
        return std::string(unknownDuration);
    }
    // Rounded before it is split, so a carry reaches every part: 59.6 gives 60 and "1:00", 3599.5
    // gives 3600 and "1:00:00".
    const auto total = static_cast<long long>(std::round(seconds));
    const long long minutes = (total % 3600) / 60;
    const long long rest = total % 60;
    char text[64];
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, minutes, rest);
    }
    return text;
}

std::vector<std::string> chips(const DescriptionResult& result) {
    std::vector<std::string> found;
    if (!result.shots.empty()) {
        const Shot& first = result.shots.front();
        if (usable(first.shotType)) {
            found.emplace_back(*first.shotType);
        }
        if (first.setting) {
            if (usable(first.setting->timeOfDay)) {
                found.emplace_back(*first.setting->timeOfDay);
            }
            const Boxed<Text>& place =
                first.setting->environment ? first.setting->environment : first.setting->locationType;
            if (usable(place)) {
                found.emplace_back(*place);
            }
        }
    }
    // Only the first theme is looked at: when it is empty, later themes are not tried and the row
    // has no tags.
    if (found.empty() && result.global.themes && !result.global.themes->empty() &&
        !result.global.themes->front().empty()) {
        found.emplace_back(result.global.themes->front());
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (std::string& chip : found) {
        // The lower-cased copy is only the key for comparison; the chip itself moves on with its
        // own spelling, so "Day" followed by "day" leaves "Day".
        if (seen.insert(text::lowercased(chip)).second) {
            unique.push_back(std::move(chip));
        }
    }
    if (unique.size() > 3) {
        unique.resize(3);
    }
    return unique;
}

std::vector<std::string> palette(const DescriptionResult& result) {
    // Points into `result`, so that nothing but the codes returned is copied.
    const TextList* source = nullptr;
    if (result.global.dominantPalette && !result.global.dominantPalette->empty()) {
        source = &*result.global.dominantPalette;
    } else if (!result.shots.empty() && result.shots.front().colorPalette) {
        source = &result.shots.front().colorPalette->dominant;
    }
    if (source == nullptr) {
        return {};
    }
    return {source->begin(), source->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(source->size(), 5))};
}

std::optional<SwatchColor> colorFromHex(std::string_view hexString) {
    // Kept in a named string because `digits` and `magnitude` are views into it.
    const std::string trimmed = text::trimmedWhitespace(hexString);
    std::string_view digits = trimmed;
    if (digits.starts_with('#')) {
        digits.remove_prefix(1);
    }
    // Counts characters rather than bytes, with a sign included. A non-ASCII character may pass
    // here but fails in `hexDigit`, so an accepted value has at most eight digits and fits 32
    // bits.
    const std::size_t length = text::graphemeCount(digits);
    if (length != 6 && length != 8) {
        return std::nullopt;
    }
    bool negative = false;
    std::string_view magnitude = digits;
    if (magnitude.front() == '+' || magnitude.front() == '-') {
        negative = magnitude.front() == '-';
        magnitude.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : magnitude) {
        const std::optional<int> digit = hexDigit(c);
        if (!digit) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(*digit);
    }
    // "-00000" is therefore black, while "-00001" gives no colour.
    if (negative && value != 0) {
        return std::nullopt;
    }
    const auto byte = [&](int shift) { return static_cast<std::uint8_t>((value >> shift) & 0xFF); };
    // The length with its sign picks the layout: "+12345" counts as six and reads as 0x012345,
    // which is red 1, green 35, blue 69.
    if (length == 6) {
        return SwatchColor{byte(16), byte(8), byte(0), 1.0};
    }
    // The lowest byte is the opacity: "FF000080" is red 255 with 128 / 255, about 0.5.
    return SwatchColor{byte(24), byte(16), byte(8), byte(0) / 255.0};
}

std::string matchText(int percent) { return std::to_string(percent) + "% match"; }

std::string thumbnailLabel(std::string_view durationText) { return "Thumbnail, duration " + std::string(durationText); }

// The delegate compares the whole `RowContent` to decide whether a drawn row can be used again, so
// a value added here also decides when rows are drawn anew.
RowContent content(const LoadedSidecar& sidecar, std::optional<int> matchPercent) {
    const DescriptionResult& result = sidecar.result();
    RowContent row;
    row.fileName = result.source.filename;
    row.durationText = formatDuration(result.source.durationSeconds);
    if (matchPercent) {
        row.matchText = matchText(*matchPercent);
    }
    if (result.flagged.value_or(false)) {
        row.markers.push_back(refusedMarker);
    }
    if (result.reviewFlag.value_or(false)) {
        row.markers.push_back(reviewMarker);
    }
    if (usable(result.global.overallSummaryOneLine)) {
        row.summary = plainText(result.global.overallSummaryOneLine);
    }
    row.chips = chips(result);
    // The palette is cut to five before its codes are parsed, so a bad code leaves one swatch
    // fewer and does not bring in a sixth code.
    for (const std::string& code : palette(result)) {
        if (const auto color = colorFromHex(code)) {
            row.swatches.push_back(*color);
        }
    }
    row.posterURL = sidecar.posterURL();
    row.sourceVideoURL = sidecar.sourceVideoURL();
    return row;
}

std::string accessibleText(const RowContent& row) {
    std::vector<std::string> parts = {thumbnailLabel(row.durationText), row.fileName};
    if (row.matchText) {
        parts.push_back(*row.matchText);
    }
    for (const Marker& marker : row.markers) {
        parts.emplace_back(marker.help);
    }
    if (row.summary) {
        parts.push_back(*row.summary);
    }
    parts.insert(parts.end(), row.chips.begin(), row.chips.end());
    std::string joined;
    for (const std::string& part : parts) {
        // Skipping empty parts, such as an empty file name, keeps separators from doubling.
        if (part.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += part;
    }
    return joined;
}

std::string_view actionTitle(Action action) {
    switch (action) {
    case Action::quickLook:
        return quickLookTitle;
    case Action::showInFileManager:
        return showInFileManagerTitle;
    }
    // Reached only by a value outside the enumeration; with no `default` above, compilers can warn
    // when a new action is not handled.
    return {};
}

std::vector<Action> contextMenuActions(const LoadedSidecar& sidecar) {
    std::vector<Action> actions;
    // The same test decides whether `actionTarget` has a path for Quick Look, so an action listed
    // here has a target.
    if (sidecar.sourceVideoURL()) {
        actions.push_back(Action::quickLook);
    }
    actions.push_back(Action::showInFileManager);
    return actions;
}

std::optional<std::filesystem::path> actionTarget(Action action, const LoadedSidecar& sidecar) {
    switch (action) {
    case Action::quickLook:
        return sidecar.sourceVideoURL();
    case Action::showInFileManager:
        return sidecar.sidecarURL;
    }
    return std::nullopt;
}

} // namespace kl::LibraryRowRules
