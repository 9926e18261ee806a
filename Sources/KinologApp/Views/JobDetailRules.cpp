/*
 * Decides from a job, or just its status, what the detail pane shows: texts, colours, the header's
 * progress sign and which content page is on top. The functions hold no state and touch no widget,
 * and the current time comes in as a parameter. An absent optional tells the caller to hide that
 * part, while the text functions hand back a line to show.
 */
#include "KinologApp/Views/JobDetailRules.h"

#include "KLCore/Json.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace kl::JobDetailRules {
namespace {

// Puts the separator before every part but the first and does not skip empty parts: "a", "" and
// "c" give two separators with nothing between them.
std::string joinedWithDots(std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (const std::string_view part : parts) {
        if (!first) {
            text += " · ";
        }
        text += part;
        first = false;
    }
    return text;
}

} // namespace

std::optional<std::string> engineSubtitle(const Job& job) {
    // The snapshot wins even when a result is there too.
    if (job.engineSnapshot) {
        const EngineSnapshot& snapshot = *job.engineSnapshot;
        return joinedWithDots(
            {snapshot.providerDisplay, snapshot.modelId, snapshot.promptProfile, snapshot.samplingStrategy});
    }
    if (job.result) {
        const EngineMetadata& engine = job.result->engine;
        return joinedWithDots({engine.provider, engine.model, engine.samplingStrategy});
    }
    return std::nullopt;
}

ColorRole statusBadgeColor(JobStatus status) {
    switch (status) {
    case JobStatus::done:
        return ColorRole::green;
    case JobStatus::failed:
        return ColorRole::red;
    case JobStatus::cancelled:
        return ColorRole::secondary;
    default:
        return ColorRole::primary;
    }
}

HeaderProgress headerProgress(JobStatus status) {
    switch (status) {
    case JobStatus::extracting:
    case JobStatus::writing:
        return HeaderProgress::bar;
    case JobStatus::calling:
        return HeaderProgress::spinner;
    default:
        return HeaderProgress::none;
    }
}

std::optional<std::string> headerError(const Job& job) {
    if (job.error && !job.error->empty()) {
        return job.error;
    }
    return std::nullopt;
}

Content content(const Job& job) {
    // The result is tested before the status, so a failed or cancelled job that still carries a
    // result shows its tabs.
    if (job.result) {
        return Content::tabs;
    }
    if (job.status == JobStatus::failed || job.status == JobStatus::cancelled) {
        return Content::errorView;
    }
    return Content::progressView;
}

std::string_view stageText(JobStatus status) {
    switch (status) {
    case JobStatus::queued:
        return "Waiting in queue…";
    case JobStatus::extracting:
        return "Extracting frames…";
    case JobStatus::calling:
        return "Asking the vision model…";
    case JobStatus::writing:
        return "Writing sidecar files…";
    default:
        return "";
    }
}

std::string elapsedText(Date createdAt, Date now) {
    const double interval = now.secondsSinceReferenceDate - createdAt.secondsSinceReferenceDate;
    // 2^63: the first whole number outside the signed 64-bit range.
    constexpr double limit = 9223372036854775808.0;
    // The cast below is undefined for NaN, infinity or a value of 2^63 and more, so these leave
    // here. Large negative spans need no check, since they become 0 before any cast.
    if (!std::isfinite(interval) || interval >= limit) {
        return "(--:-- elapsed)";
    }
    const double truncated = std::trunc(interval);
    // 125.9 seconds become 125 and print as 2:05; 3725 seconds print as 62:05.
    const std::int64_t seconds = truncated < 0 ? 0 : static_cast<std::int64_t>(truncated);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "(%" PRId64 ":%02d elapsed)", seconds / 60, static_cast<int>(seconds % 60));
    return buffer;
}

std::string elapsedLine(Date createdAt, Date now) {
    return std::string(stageText(JobStatus::calling)) + " " + elapsedText(createdAt, now);
}

std::string prettyJSON(const DescriptionResult& result) {
    try {
        return json::encodeText(result);
    } catch (const std::exception&) {
        return std::string(jsonFailureText);
    }
}

// Only a missing error gets the fallback; one that is present but empty stays empty.
std::string errorViewText(const Job& job) { return job.error.value_or("Unknown error"); }

std::optional<std::string> rawResponseSection(const Job& job) {
    if (job.rawResponse && !job.rawResponse->empty()) {
        return job.rawResponse;
    }
    return std::nullopt;
}

} // namespace kl::JobDetailRules
