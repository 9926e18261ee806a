#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// A stretch of a clip to mark, list or cut, in seconds from the clip's start.
struct ExportRange {
    double startSeconds = 0;
    double endSeconds = 0;
    std::optional<std::string> name;

    // End minus start, or 0 when that is negative.
    double durationSeconds() const;

    friend bool operator==(const ExportRange&, const ExportRange&) = default;
};

// One described clip with the ranges an export works on.
struct ExportItem {
    std::filesystem::path mediaURL;
    DescriptionResult result;
    std::vector<ExportRange> ranges;

    // The description's frame rate when it is positive, else 25: the rate of every export.
    double frameRate() const;
    double durationSeconds() const { return result.source.durationSeconds; }

    // One range per timed shot, from its time to the next shot's (the last to the clip's end), named
    // by the shot's framing notes, else its first tag, else the clip's one-line summary; the whole clip
    // when asked, or when the shots give fewer than two times or no range of positive length.
    static ExportItem make(std::filesystem::path mediaURL, const DescriptionResult& result, bool wholeClip);

    friend bool operator==(const ExportItem&, const ExportItem&) = default;
};

} // namespace kl
