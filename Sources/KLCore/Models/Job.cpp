/*
 * Builds a Job from its parts, derives the badge shown for its result, and formats a time in
 * seconds as hours, minutes, seconds and milliseconds.
 */
#include "KLCore/Models/Job.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kl {

// Members are initialized in the order the class declares them, not the order written here; that
// is harmless because each initializer reads only its own parameter.
Job::Job(Uuid id, std::filesystem::path sourceURL_, JobStatus status_, double progress_,
         std::optional<std::string> error_, std::optional<DescriptionResult> result_,
         std::optional<std::string> rawResponse_, std::optional<std::vector<ExtractedFrame>> frames_,
         std::optional<EngineSnapshot> engineSnapshot_, Date createdAt_, std::optional<OutputConfig> outputOverride_)
    : sourceURL(std::move(sourceURL_)), status(status_), progress(progress_), error(std::move(error_)),
      result(std::move(result_)), rawResponse(std::move(rawResponse_)), frames(std::move(frames_)),
      engineSnapshot(std::move(engineSnapshot_)), createdAt(createdAt_), outputOverride(std::move(outputOverride_)),
      id_(id) {}

JobBadge Job::badge() const {
    if (!result) {
        return JobBadge::none();
    }
    // Tested before the review flag, so a result with both set is shown as refused and its review
    // reason is not used.
    if (result->flagged.value_or(false)) {
        return JobBadge::refused();
    }
    if (result->reviewFlag.value_or(false)) {
        return JobBadge::needsReview(plainText(result->reviewReason));
    }
    return JobBadge::none();
}

std::string CMTimecode::formatted() const {
    if (!std::isfinite(seconds)) {
        return "--:--:--.---";
    }
    // Rounding to whole milliseconds before splitting lets carries spread: 59.9996 becomes 60000
    // ms and prints 00:01:00.000, never 60 seconds.
    const double scaled = std::round(std::fabs(seconds) * 1000.0); // halves away from zero
    constexpr double limit = 9223372036854775807.0;                // 2^63, the first value out of range
    // Converting a double outside the integer's range is undefined, so such values are capped
    // first.
    const std::int64_t ms =
        scaled >= limit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(scaled);
    // A value that rounds to zero loses its sign: -0.0004 prints as 00:00:00.000.
    const bool negative = seconds < 0 && ms != 0;
    // Two digits is only a minimum for the hours. The capped maximum has 13 hour digits, 24
    // characters with a sign, which fits.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms % 3600000 / 60000),
                  static_cast<long long>(ms % 60000 / 1000), static_cast<long long>(ms % 1000));
    return buffer;
}

} // namespace kl
