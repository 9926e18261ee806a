/*
 * Turns the descriptions of a folder into one sorted index with totals, and writes such an index
 * as JSON or Markdown. Both build functions hand a count and an accessor to one shared routine,
 * which sorts positions rather than descriptions, then makes the clips and gathers totals and
 * theme counts in a single pass. The renderers read only the finished index and leave it
 * unchanged, so one index can be written in both forms. No state is kept between calls.
 */
#include "KLDescription/IndexBuilder.h"

#include "KLCore/TextUtilities.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <string_view>

namespace kl {

IndexedClip IndexedClip::from(const DescriptionResult& result) {
    const GlobalSummary& global = result.global;
    IndexedClip clip;
    clip.filename = result.source.filename;
    clip.durationSeconds = result.source.durationSeconds;
    clip.summary = result.summary;
    clip.oneLine = global.overallSummaryOneLine;
    clip.primarySubjects = global.primarySubjects.value_or(TextList{});
    clip.themes = global.themes.value_or(TextList{});
    clip.searchKeywords = global.searchKeywords.value_or(TextList{});
    clip.suggestedUseCases = global.suggestedUseCases.value_or(TextList{});
    clip.dominantPalette = global.dominantPalette.value_or(TextList{});
    clip.gps = result.source.gps;
    clip.flagged = result.flagged.value_or(false);
    clip.reviewFlag = result.reviewFlag.value_or(false);
    clip.reviewReason = result.reviewReason;
    clip.hasTranscript = result.transcript.has_value() && !result.transcript->text.empty();
    return clip;
}

namespace IndexBuilder {
namespace {

constexpr std::size_t topThemeCount = 10;
constexpr std::size_t summaryCharacters = 80;

// Plain text order: Unicode scalars of the composed forms, which UTF-8 byte order follows.
std::string sortKey(const std::string& text) {
    // ASCII text is already in composed form, so it skips the normalising.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text : text::nfc(text);
}

// A path as text without trailing "/", the root excepted.
std::string pathText(const std::filesystem::path& folder) {
    std::string text = folder.string();
    // The size check spares the root: "/a//" becomes "/a", while "//" stops at "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string lastPathComponent(const std::string& path) {
    // The root has nothing behind its slash and would give an empty name, so it is returned whole.
    if (path == "/") {
        return path;
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "m:ss" below an hour, "h:mm:ss" from there on.
std::string formatDuration(double seconds) {
    // Past this a whole number of seconds no longer fits the formatter's integers.
    constexpr double limit = 9.0e18;
    // Tested before the cast below, because converting a NaN, an infinity or a value out of range
    // to an integer is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= limit) {
        return "--:--";
    }
    // Rounding comes before the split into units so that it carries over: 59.6 becomes 60 and
    // reads "1:00", and 3599.5 becomes 3600 and reads "1:00:00".
    const auto t = static_cast<std::int64_t>(std::round(seconds));
    const std::int64_t h = t / 3600;
    const std::int64_t m = (t % 3600) / 60;
    const std::int64_t s = t % 60;
    // Below the limit the hours stay under 2.5e15, 16 digits, so the text fits with room to spare.
    char text[80];
    if (t < 3600) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, m, s);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
    }
    return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text: the replacement for "|" contains "|" itself,
    // and searching from the same place would never end. For the same reason `from` must not be
    // empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A table cell: "|" escaped, line feeds made blanks.
std::string cell(std::string text) {
    // A bare "|" would begin another column and a line feed would end the table row.
    replaceAll(text, "|", "\\|");
    replaceAll(text, "\n", " ");
    return text;
}

std::string summaryText(const IndexedClip& clip) {
    // A one-line summary is taken whole, whatever its length; the cut below applies only to the
    // full summary.
    if (clip.oneLine) {
        return *clip.oneLine;
    }
    // Counted in graphemes, so that the cut does not split a character a reader sees as one. A
    // summary of 80 stays as it is; one of 81 becomes its first 80 and the ellipsis.
    if (text::graphemeCount(clip.summary) <= summaryCharacters) {
        return clip.summary;
    }
    return text::graphemePrefix(clip.summary, summaryCharacters) + "…";
}

std::string joined(const TextList& parts, std::size_t count, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < std::min(count, parts.size()); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

// The index of `count` descriptions, the i-th of which `description(i)` gives.
template <class Description>
FolderIndex buildFrom(const std::filesystem::path& folder, std::size_t count, Description&& description,
                      Date generatedAt) {
    // Made once per description, so that the comparisons of the sort need no normalising.
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(sortKey(std::string(description(i).source.filename)));
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only the positions in `order` move. `keys` stays in input order, so keys[a] remains the key
    // of description(a).
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    FolderIndex index;
    index.schemaVersion = std::string(SchemaVersion::current);
    index.folder = pathText(folder);
    index.generatedAt = generatedAt;
    index.clips.reserve(count);
    // Keyed by the composed form, so that two spellings of one theme count together; the name shown
    // is the spelling met first.
    struct ThemeCount {
        std::string name;
        std::int64_t count = 0;
    };
    std::map<std::string, ThemeCount> themeCounts;
    // Walking in sorted order makes the theme spelling met first that of the earliest file name,
    // not of the earliest input.
    for (const std::size_t i : order) {
        IndexedClip clip = IndexedClip::from(description(i));
        index.totalDurationSeconds += clip.durationSeconds;
        index.flaggedCount += clip.flagged ? 1 : 0;
        index.reviewCount += clip.reviewFlag ? 1 : 0;
        // Every mention counts: a theme that one clip lists twice adds two.
        for (const Text& theme : clip.themes) {
            if (!theme.empty()) {
                ThemeCount& counted = themeCounts[sortKey(std::string(theme))];
                // A new entry starts at 0, so only the first mention sets the name, and later
                // spellings just raise the count.
                if (counted.count++ == 0) {
                    counted.name = theme;
                }
            }
        }
        // Moved last, because the loop above still reads the themes of the clip.
        index.clips.push_back(std::move(clip));
    }
    index.totalClips = static_cast<std::int64_t>(index.clips.size());

    struct Ranked {
        std::string key;
        FolderIndex::TopCount entry;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(themeCounts.size());
    for (auto& [key, counted] : themeCounts) {
        // The map's key is const and gets copied. The name is moved out, so `themeCounts` must not
        // be read after this loop.
        ranked.push_back({key, {std::move(counted.name), counted.count}});
    }
    // Higher counts come first and ties go by key: "sea" with 5, then "fog" and "rain" with 3
    // each.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.entry.count != b.entry.count ? a.entry.count > b.entry.count : a.key < b.key;
    });
    // Cut only after the sort, so a tie around the tenth place is settled by key as well.
    for (std::size_t i = 0; i < std::min(ranked.size(), topThemeCount); ++i) {
        index.themesTop.push_back(std::move(ranked[i].entry));
    }
    return index;
}

} // namespace

FolderIndex build(const std::filesystem::path& folder, const std::vector<DescriptionResult>& descriptions,
                  Date generatedAt) {
    // The stated return type matters: without it the lambda would return a copy of the
    // description, and it is called twice for each clip, once for the key and once for the clip.
    return buildFrom(
        folder, descriptions.size(), [&](std::size_t i) -> const DescriptionResult& { return descriptions[i]; },
        generatedAt);
}

FolderIndex buildForSidecars(const std::filesystem::path& folder, const std::vector<LoadedSidecar>& sidecars,
                             Date generatedAt) {
    return buildFrom(
        folder, sidecars.size(), [&](std::size_t i) -> const DescriptionResult& { return sidecars[i].result(); },
        generatedAt);
}

std::string renderJSON(const FolderIndex& index) { return json::encodeText(index); }

std::string renderMarkdown(const FolderIndex& index) {
    // The title relies on a folder text without a trailing "/", as the build functions leave it;
    // with one, the name would come out empty.
    std::string md = "# Index — " + lastPathComponent(index.folder) + "\n\n";

    md += std::to_string(index.totalClips) + (index.totalClips == 1 ? " clip" : " clips");
    md += " · " + formatDuration(index.totalDurationSeconds) + " total";
    if (index.flaggedCount >= 1) {
        md += " · ⚠️ " + std::to_string(index.flaggedCount) + " flagged";
    }
    if (index.reviewCount >= 1) {
        md += " · 👀 " + std::to_string(index.reviewCount) + " need review";
    }
    md += "\n\n";

    md += "> Generated " + index.generatedAt.iso8601() + "\n\n";

    if (!index.themesTop.empty()) {
        md += "## Top themes\n\n";
        for (const FolderIndex::TopCount& top : index.themesTop) {
            md += "- **" + top.name + "** — " + std::to_string(top.count) + "\n";
        }
        md += "\n";
    }

    md += "## Clips\n\n| File | Duration | Subjects | Summary |\n|---|---|---|---|\n";
    for (const IndexedClip& clip : index.clips) {
        md += "| `" + cell(clip.filename) + "`";
        // The marks follow the closing backtick, so they do not read as part of the file name.
        if (clip.flagged) {
            md += " ⚠️";
        }
        if (clip.reviewFlag) {
            md += " 👀";
        }
        // Joined first and escaped after, so a "|" or a line feed within a subject is covered too.
        // Subjects past the third are dropped without a mark.
        md += " | " + formatDuration(clip.durationSeconds) + " | " + cell(joined(clip.primarySubjects, 3, ", ")) +
              " | " + cell(summaryText(clip)) + " |\n";
    }
    return md;
}

} // namespace IndexBuilder

} // namespace kl
