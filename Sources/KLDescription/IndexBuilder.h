#pragma once

#include "KLCore/Date.h"
#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLDescription/LibraryModel.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kl {

// One clip of a folder index.
struct IndexedClip {
    std::string filename;
    double durationSeconds = 0;
    std::string summary;
    std::optional<std::string> oneLine;
    TextList primarySubjects;
    TextList themes;
    TextList searchKeywords;
    TextList suggestedUseCases;
    TextList dominantPalette;
    std::optional<GPS> gps;
    bool flagged = false;
    bool reviewFlag = false;
    std::optional<std::string> reviewReason;
    bool hasTranscript = false;

    // The clip of a description: absent lists become empty, absent flags false, and a transcript
    // counts only when its text is not empty.
    static IndexedClip from(const DescriptionResult& result);

    friend bool operator==(const IndexedClip&, const IndexedClip&) = default;
    auto fields() const {
        return std::tie(filename, durationSeconds, summary, oneLine, primarySubjects, themes, searchKeywords,
                        suggestedUseCases, dominantPalette, gps, flagged, reviewFlag, reviewReason, hasTranscript);
    }
    static auto jsonFields() {
        return std::make_tuple(
            json::field("filename", &IndexedClip::filename),
            json::field("duration_seconds", &IndexedClip::durationSeconds),
            json::field("summary", &IndexedClip::summary), json::field("one_line", &IndexedClip::oneLine),
            json::field("primary_subjects", &IndexedClip::primarySubjects), json::field("themes", &IndexedClip::themes),
            json::field("search_keywords", &IndexedClip::searchKeywords),
            json::field("suggested_use_cases", &IndexedClip::suggestedUseCases),
            json::field("dominant_palette", &IndexedClip::dominantPalette), json::field("gps", &IndexedClip::gps),
            json::field("flagged", &IndexedClip::flagged), json::field("review_flag", &IndexedClip::reviewFlag),
            json::field("review_reason", &IndexedClip::reviewReason),
            json::field("has_transcript", &IndexedClip::hasTranscript));
    }
};

// A summary of a described folder, stored beside its clips as "_INDEX.json" and "_INDEX.md" for
// people and tools that browse the folder without the application.
struct FolderIndex {
    struct TopCount {
        std::string name;
        std::int64_t count = 0;

        friend bool operator==(const TopCount&, const TopCount&) = default;
        auto fields() const { return std::tie(name, count); }
        static auto jsonFields() {
            return std::make_tuple(json::field("name", &TopCount::name), json::field("count", &TopCount::count));
        }
    };

    std::string schemaVersion;
    std::string folder;
    Date generatedAt;
    std::int64_t totalClips = 0;
    double totalDurationSeconds = 0;
    std::int64_t flaggedCount = 0;
    std::int64_t reviewCount = 0;
    std::vector<TopCount> themesTop;
    std::vector<IndexedClip> clips;

    friend bool operator==(const FolderIndex&, const FolderIndex&) = default;
    auto fields() const {
        return std::tie(schemaVersion, folder, generatedAt, totalClips, totalDurationSeconds, flaggedCount, reviewCount,
                        themesTop, clips);
    }
    static auto jsonFields() {
        return std::make_tuple(
            json::field("schema_version", &FolderIndex::schemaVersion), json::field("folder", &FolderIndex::folder),
            json::field("generated_at", &FolderIndex::generatedAt),
            json::field("total_clips", &FolderIndex::totalClips),
            json::field("total_duration_seconds", &FolderIndex::totalDurationSeconds),
            json::field("flagged_count", &FolderIndex::flaggedCount),
            json::field("review_count", &FolderIndex::reviewCount), json::field("themes_top", &FolderIndex::themesTop),
            json::field("clips", &FolderIndex::clips));
    }
};

namespace IndexBuilder {

// The index of `folder`: the clips sorted by file name (Unicode scalar order of the composed forms,
// equal names in input order), the totals, and the ten most used themes. Themes count as written,
// except that spellings with one composed form count as one theme, shown as first met. Never fails.
FolderIndex build(const std::filesystem::path& folder, const std::vector<DescriptionResult>& descriptions,
                  Date generatedAt);
// The same for the descriptions of loaded sidecars, read in place.
FolderIndex buildForSidecars(const std::filesystem::path& folder, const std::vector<LoadedSidecar>& sidecars,
                             Date generatedAt);

// The bytes of "_INDEX.json", written like a JSON sidecar. Throws json::EncodeError for a number
// that is not finite, a text that is not UTF-8 or a date that is not finite.
std::string renderJSON(const FolderIndex& index);

// The text of "_INDEX.md". Throws std::domain_error only for a generation date that is not finite.
std::string renderMarkdown(const FolderIndex& index);

} // namespace IndexBuilder

} // namespace kl
