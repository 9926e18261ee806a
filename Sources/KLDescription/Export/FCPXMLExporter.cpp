/*
 * Builds one XML document in memory from export items and their ranges. Formats get their
 * identifiers first and assets continue the same counter, so the clips in the spine can refer back
 * to both by identifier. Tags are assembled as plain strings: element() and closing() must be
 * called in matching pairs, and free text has to pass through escaped() before it becomes an
 * attribute value. Times are written as frame counts multiplied by a frame duration, and that
 * fraction is read from the same Timecode text that the format elements carry, so the two agree.
 */
#include "KLDescription/Export/FCPXMLExporter.h"

#include "KLCore/FileURL.h"
#include "KLDescription/Export/Timecode.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

namespace kl::FCPXMLExporter {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `text` that XML 1.0 allows, or 0.
std::size_t allowedSequence(std::string_view text) {
    // The cast is needed because char may be signed; a byte such as 0xE2 would then be negative
    // and miss the range tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read without a length check, so the text must not be empty; escaped() calls this only inside
    // its loop over remaining text.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only begin overlong two-byte forms. Starting at 0xC2 is why the overlong
    // test further down has no two-byte case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end when the text stops in
    // the middle of a sequence.
    if (text.size() < length) {
        return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, grows to 0x82 and ends as
    // 0x20AC.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (past the last code point).
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    const bool notACharacter = codePoint == 0xFFFE || codePoint == 0xFFFF || codePoint > 0x10FFFF;
    return overlong || surrogate || notACharacter ? 0 : length;
}

// Values are placed between double quotes exactly as given. With hasChildren the tag is left open,
// and the caller must later add closing() with the same name and indent; without it the tag closes
// itself.
std::string element(int indent, std::string_view name,
                    const std::vector<std::pair<std::string_view, std::string>>& attributes, bool hasChildren) {
    std::string line(static_cast<std::size_t>(indent), ' ');
    line += '<';
    line += name;
    for (const auto& [attribute, value] : attributes) {
        line += ' ';
        line += attribute;
        line += "=\"";
        line += value;
        line += '"';
    }
    line += hasChildren ? ">\n" : "/>\n";
    return line;
}

std::string closing(int indent, std::string_view name) {
    return std::string(static_cast<std::size_t>(indent), ' ') + "</" + std::string(name) + ">\n";
}

// from_chars stops at the first character it cannot use, so the end pointer is compared too: "25x"
// gives no value instead of 25.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "r" and the counter. Appended in place: GCC 12 warns (-Wrestrict) about "r" + a temporary at -O3.
std::string identifier(int counter) {
    std::string id = "r";
    id += std::to_string(counter);
    return id;
}

// a x b, held at the ends of the 64-bit range.
std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    // The builtin reports the overflow, where a plain signed multiplication would be undefined.
    // The true product is negative exactly when the signs differ, which picks the end to hold.
    if (__builtin_mul_overflow(a, b, &product)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return product;
}

} // namespace

// Plain ASCII is handled byte by byte and longer sequences whole. The output may outgrow the
// reserved size, which is only a first estimate.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const char c = text.front();
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // Written as references because an XML parser turns a literal tab or line break inside an
        // attribute value into a space.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                out += replacement; // XML 1.0 cannot hold other control characters at all
                break;
            }
            // The whole sequence is consumed here, so continue has to skip the one-byte step at
            // the end of the loop.
            if (const std::size_t length = allowedSequence(text); length > 0) {
                out += text.substr(0, length);
                text.remove_prefix(length);
                continue;
            }
            // Only one byte is given up, and the next is tested afresh. A stray C3 before "A"
            // gives one replacement and keeps the "A"; a cut-off E2 82 gives two replacements.
            out += replacement;
            break;
        }
        text.remove_prefix(1);
    }
    return out;
}

// Parses the text form back into numbers instead of keeping a second table of rates: 29.97 gives
// "1001/30000s" and so {1001, 30000}.
std::pair<std::int64_t, std::int64_t> frameDurationRational(double frameRate) {
    const std::string duration = Timecode::fcpxmlFrameDuration(frameRate);
    std::string_view text = duration;
    if (text.ends_with('s')) {
        text.remove_suffix(1);
    }
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        // An empty piece, as from a leading or doubled slash, is dropped and does not count
        // towards the two that are expected.
        const std::size_t slash = text.find('/');
        if (slash != 0) {
            pieces.push_back(text.substr(0, slash));
        }
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    if (pieces.size() == 2) {
        const auto numerator = parseInteger(pieces[0]);
        const auto denominator = parseInteger(pieces[1]);
        if (numerator && denominator && *denominator != 0) {
            return {*numerator, *denominator};
        }
    }
    return {1, 25};
}

// Rounds to whole frames first, so the result lies on a frame boundary: 10 seconds at 29.97 are
// 300 frames, written as "300300/30000s".
std::string rationalTime(double seconds, double frameRate) {
    const auto [numerator, denominator] = frameDurationRational(frameRate);
    return std::to_string(saturatedProduct(Timecode::frames(seconds, frameRate), numerator)) + "/" +
           std::to_string(denominator) + "s";
}

std::string exportItems(const std::vector<ExportItem>& items, std::string_view projectName) {
    // Formats take the first identifiers, in the order their frame durations first appear.
    int counter = 1;
    std::vector<std::pair<std::string, std::string>> formats; // (frame duration, id)
    std::vector<std::string> formatOfItem;
    for (const ExportItem& item : items) {
        const std::string duration = Timecode::fcpxmlFrameDuration(item.frameRate());
        // Compared by text, not by rate, so 29.97 and 30000/1001 share one format. The linear
        // search keeps the order of first appearance.
        auto found = std::find_if(formats.begin(), formats.end(), [&](const auto& f) { return f.first == duration; });
        if (found == formats.end()) {
            formats.emplace_back(duration, identifier(counter++));
            // Set again because emplace_back may have moved the vector's storage and invalidated
            // the old iterator.
            found = formats.end() - 1;
        }
        formatOfItem.push_back(found->second);
    }
    std::vector<std::string> assetOfItem;
    // The counter runs on from the formats, so identifiers never collide: after formats r1 and r2
    // the first asset is r3. assetOfItem and formatOfItem are both indexed like items.
    for (std::size_t i = 0; i < items.size(); ++i) {
        assetOfItem.push_back(identifier(counter++));
    }

    const std::string project = escaped(projectName);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n";
    text += element(0, "fcpxml", {{"version", "1.10"}}, true);
    text += element(2, "resources", {}, true);
    for (const auto& [duration, id] : formats) {
        text += element(4, "format", {{"id", id}, {"name", "FFVideoFormat"}, {"frameDuration", duration}}, false);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        // The comparison is false for NaN as well, so that duration is written as zero like a
        // negative one.
        const double duration = item.durationSeconds() > 0 ? item.durationSeconds() : 0;
        text += element(4, "asset",
                        {{"id", assetOfItem[i]},
                         {"name", escaped(item.result().source.filename)},
                         {"start", "0s"},
                         {"duration", rationalTime(duration, item.frameRate())},
                         {"hasVideo", "1"},
                         {"format", formatOfItem[i]}},
                        true);
        text += element(6, "media-rep", {{"kind", "original-media"}, {"src", escaped(url::fileURLText(item.mediaURL))}},
                        false);
        text += closing(4, "asset");
    }
    text += closing(2, "resources");
    text += element(2, "library", {}, true);
    text += element(4, "event", {{"name", project}}, true);
    text += element(6, "project", {{"name", project}}, true);

    // The sequence runs at the first item's rate, and offsets are counted in it. A clip's start
    // and duration use its own item's rate.
    const double timelineRate = items.empty() ? 25.0 : items.front().frameRate();
    // Kept in unrounded seconds and rounded only when written, so rounding errors do not add up
    // from clip to clip.
    double position = 0;
    // Collected apart from the main text because the sequence tag comes before the clips but
    // carries their total duration, known only after this loop.
    std::string clips;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        for (const ExportRange& range : item.ranges) {
            const double length = range.durationSeconds();
            clips += element(10, "asset-clip",
                             {{"ref", assetOfItem[i]},
                              {"offset", rationalTime(position, timelineRate)},
                              {"name", escaped(range.name.value_or(std::string(item.result().source.filename)))},
                              {"start", rationalTime(range.startSeconds, item.frameRate())},
                              {"duration", rationalTime(length, item.frameRate())},
                              {"format", formatOfItem[i]}},
                             false);
            position += length;
        }
    }
    text += element(8, "sequence",
                    {{"format", formats.empty() ? std::string("r1") : formats.front().second},
                     {"duration", rationalTime(position, timelineRate)}},
                    true);
    text += element(10, "spine", {}, true);
    text += clips;
    text += closing(10, "spine");
    text += closing(8, "sequence");
    text += closing(6, "project");
    text += closing(4, "event");
    text += closing(2, "library");
    text += closing(0, "fcpxml");
    return text;
}

} // namespace kl::FCPXMLExporter
