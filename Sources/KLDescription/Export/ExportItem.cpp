/*
 * Turns a described media file into the time ranges to export. The shots' timecodes are parsed and
 * sorted, and each shot then runs to the start of the next, the last one to the end of the clip.
 * When that yields no range, or the whole clip is asked for, a single range covers the full
 * duration.
 */
#include "KLDescription/Export/ExportItem.h"

#include "KLDescription/Export/Timecode.h"

#include <algorithm>
#include <cmath>

namespace kl {

double ExportRange::durationSeconds() const {
    // A reversed range or a NaN end fails the comparison below and counts as 0 seconds.
    const double length = endSeconds - startSeconds;
    return length > 0 ? length : 0;
}

ExportItem::ExportItem(std::filesystem::path url, DescriptionResult description, std::vector<ExportRange> itemRanges)
    : mediaURL(std::move(url)), ranges(std::move(itemRanges)),
      result_(std::make_shared<const DescriptionResult>(std::move(description))) {}

// A null description is replaced by a default one, so the other methods can dereference the
// pointer without a check.
ExportItem::ExportItem(std::filesystem::path url, std::shared_ptr<const DescriptionResult> description,
                       std::vector<ExportRange> itemRanges)
    : mediaURL(std::move(url)), ranges(std::move(itemRanges)),
      result_(description ? std::move(description) : std::make_shared<const DescriptionResult>()) {}

double ExportItem::frameRate() const {
    // A rate of zero, a negative one or NaN fails the test and gives 25.
    const double stored = result_->source.frameRate;
    return stored > 0 ? stored : 25.0;
}

ExportItem ExportItem::make(std::filesystem::path mediaURL, const DescriptionResult& result, bool wholeClip) {
    return make(std::move(mediaURL), std::make_shared<const DescriptionResult>(result), wholeClip);
}

ExportItem ExportItem::make(std::filesystem::path mediaURL, std::shared_ptr<const DescriptionResult> shared,
                            bool wholeClip) {
    ExportItem item(std::move(mediaURL), std::move(shared), {});
    const DescriptionResult& result = item.result();
    const double stored = result.source.durationSeconds;
    const double duration = stored > 0 ? stored : 0; // a negative (or NaN) duration counts as 0
    const std::optional<std::string> fallbackName = plainText(result.global.overallSummaryOneLine);
    const ExportRange whole{0, duration, fallbackName};
    if (wholeClip) {
        item.ranges = {whole};
        return item;
    }

    // Points into the shots of the description that the item holds, so the pointers stay good
    // while the list is in use.
    struct TimedShot {
        double seconds;
        const Shot* shot;
    };
    std::vector<TimedShot> timed;
    for (const Shot& shot : result.shots) {
        if (!shot.timecode) {
            continue;
        }
        if (const std::optional<double> seconds = Timecode::secondsFromSidecarTimecode(*shot.timecode)) {
            timed.push_back({*seconds, &shot});
        }
    }
    // The stable sort keeps shots with the same time in the order of the description, so the last
    // of them is the one that gets the range.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TimedShot& a, const TimedShot& b) { return a.seconds < b.seconds; });
    // One timed shot alone marks no cut between shots, so the whole clip is used.
    if (timed.size() >= 2) {
        for (std::size_t i = 0; i < timed.size(); ++i) {
            const double start = timed[i].seconds;
            const double end = i + 1 < timed.size() ? timed[i + 1].seconds : duration;
            // Drops empty and reversed ranges. Shots at 0, 4 and 4 in a 10 second clip give 0 to 4
            // and 4 to 10; a last shot at or past the duration gives nothing.
            if (!(start < end)) {
                continue;
            }
            const Shot& shot = *timed[i].shot;
            std::optional<std::string> name = fallbackName;
            // The framing notes come first, then the first tag, and the clip's one-line summary
            // stays when both are missing or empty.
            if (shot.framingNotes && !shot.framingNotes->empty()) {
                name = plainText(shot.framingNotes);
            } else if (shot.tags && !shot.tags->empty() && !shot.tags->front().empty()) {
                name = shot.tags->front();
            }
            item.ranges.push_back(ExportRange{start, end, std::move(name)});
        }
    }
    if (item.ranges.empty()) {
        item.ranges = {whole};
    }
    return item;
}

} // namespace kl
