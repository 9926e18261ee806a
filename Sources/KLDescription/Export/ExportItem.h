#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <filesystem>
#include <memory>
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

// One described clip with the ranges an export works on. The description is never changed through
// an item, so items share it: an item made from the loaded list reads the list's description in
// place and keeps it alive, instead of holding a copy of its own.
struct ExportItem {
    // With a copy of the description.
    ExportItem(std::filesystem::path url, DescriptionResult description, std::vector<ExportRange> itemRanges);
    // Sharing the description; a null one stands for an empty description.
    ExportItem(std::filesystem::path url, std::shared_ptr<const DescriptionResult> description,
               std::vector<ExportRange> itemRanges);

    std::filesystem::path mediaURL;
    std::vector<ExportRange> ranges;

    const DescriptionResult& result() const { return *result_; }
    const std::shared_ptr<const DescriptionResult>& sharedResult() const { return result_; }

    // The description's frame rate when it is positive, else 25: the rate of every export.
    double frameRate() const;
    double durationSeconds() const { return result_->source.durationSeconds; }

    // One range per timed shot, from its time to the next shot's (the last to the clip's end), named
    // by the shot's framing notes, else its first tag, else the clip's one-line summary; the whole clip
    // when asked, or when the shots give fewer than two times or no range of positive length. The
    // first form copies the description, the second shares it.
    static ExportItem make(std::filesystem::path mediaURL, const DescriptionResult& result, bool wholeClip);
    static ExportItem make(std::filesystem::path mediaURL, std::shared_ptr<const DescriptionResult> result,
                           bool wholeClip);

    // The same video, the same description (whether shared or not) and the same ranges.
    friend bool operator==(const ExportItem& a, const ExportItem& b) {
        return a.mediaURL == b.mediaURL && (a.result_ == b.result_ || *a.result_ == *b.result_) && a.ranges == b.ranges;
    }

private:
    std::shared_ptr<const DescriptionResult> result_; // never null
};

} // namespace kl
