/*
 * Turns a job into what a sidebar row shows and offers: its section, colours, badge, model, second
 * line and menu entries. The small source helpers choose what to show and point into the job
 * without copying. row() copies their choice into a Row that can outlive the job, while rowShows()
 * holds the same choice against an existing Row. The two must change together: a field added to
 * one alone makes rows miss changes or be rebuilt for nothing.
 */
#include "KinologApp/Views/QueueRules.h"

#include "KinologApp/Views/ContentRules.h"

#include <algorithm>
#include <cmath>

namespace kl::QueueRules {
namespace {

// What a row's badge and second line are made of, pointing into the job.
struct BadgeSource {
    JobBadge::Kind kind = JobBadge::Kind::none;
    const std::optional<Text>* reason = nullptr;
};

// Being flagged outranks a wish for review, so a result with both marks shows as refused and its
// review reason is dropped. row() takes its badge from job.badge() instead, and rowShows() can
// only match if both pick the same badge.
BadgeSource badgeSource(const Job& job) {
    if (!job.result) {
        return {};
    }
    if (job.result->flagged.value_or(false)) {
        return {JobBadge::Kind::refused, nullptr};
    }
    if (job.result->reviewFlag.value_or(false)) {
        return {JobBadge::Kind::needsReview, &job.result->reviewReason};
    }
    return {};
}

struct DetailSource {
    RowDetail::Kind kind = RowDetail::Kind::none;
    std::optional<std::string_view> text;
};

// The order decides: a running job shows progress even if it still holds an error, and an error
// outranks a summary. The text is a view into the job, so it must not outlive it.
DetailSource detailSource(const Job& job) {
    if (isRunning(job.status)) {
        return {RowDetail::Kind::progress, std::nullopt};
    }
    if (job.error && !job.error->empty()) {
        return {RowDetail::Kind::error, std::string_view(*job.error)};
    }
    if (job.status == JobStatus::done && job.result && job.result->global.overallSummaryOneLine) {
        return {RowDetail::Kind::summary, std::string_view(*job.result->global.overallSummaryOneLine)};
    }
    return {};
}

// An empty id counts as no model, so callers need only test the pointer, which points into the
// job.
const std::string* modelSource(const Job& job) {
    if (job.engineSnapshot && !job.engineSnapshot->modelId.empty()) {
        return &job.engineSnapshot->modelId;
    }
    return nullptr;
}

} // namespace

std::size_t sectionOf(JobStatus status) {
    switch (status) {
    case JobStatus::extracting:
    case JobStatus::calling:
    case JobStatus::writing:
        return 0;
    case JobStatus::queued:
        return 1;
    case JobStatus::done:
        return 2;
    case JobStatus::failed:
    case JobStatus::cancelled:
        return 3;
    }
    // Reached only by a value outside the enum; the result must stay a valid index, since
    // sections() uses it unchecked.
    return 3;
}

std::array<Section, 4> sections(const std::vector<Job>& jobs) {
    std::array<Section, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].title = sectionTitles[i];
    }
    // Jobs that are queued, done, queued give Queued the positions 0 and 2, and Done the position
    // 1.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        out[sectionOf(jobs[i].status)].jobIndices.push_back(i);
    }
    return out;
}

ColorRole statusColor(JobStatus status) {
    switch (status) {
    case JobStatus::queued:
    case JobStatus::cancelled:
        return ColorRole::secondary;
    case JobStatus::extracting:
    case JobStatus::calling:
    case JobStatus::writing:
        return ColorRole::blue;
    case JobStatus::done:
        return ColorRole::green;
    case JobStatus::failed:
        return ColorRole::red;
    }
    return ColorRole::primary;
}

std::string_view actionTitle(Action action) {
    switch (action) {
    case Action::retry:
        return "Retry";
    case Action::cancel:
        return "Cancel";
    case Action::quickLook:
        return "Quick Look";
    case Action::showInFileManager:
        return "Show in File Manager";
    }
    return {};
}

std::vector<Action> contextMenuActions(JobStatus status) {
    std::vector<Action> actions;
    if (status == JobStatus::failed || status == JobStatus::cancelled) {
        actions.push_back(Action::retry);
    }
    if (status == JobStatus::queued || isRunning(status)) {
        actions.push_back(Action::cancel);
    }
    actions.push_back(Action::quickLook);
    actions.push_back(Action::showInFileManager);
    return actions;
}

std::string reviewHelp(const std::optional<std::string>& reason) {
    if (!reason || reason->empty()) {
        return "Needs review";
    }
    return "Needs review — " + *reason;
}

std::optional<BadgeLook> badgeLook(const JobBadge& badge) {
    switch (badge.kind) {
    case JobBadge::Kind::none:
        return std::nullopt;
    case JobBadge::Kind::refused:
        return BadgeLook{"xmark.octagon.fill", ColorRole::red, "Model refused"};
    case JobBadge::Kind::needsReview:
        return BadgeLook{"eye.fill", ColorRole::orange, reviewHelp(badge.reason)};
    }
    return std::nullopt;
}

std::string Row::fileName() const { return sourceURL.filename().string(); }

Row row(const Job& job) {
    Row out;
    out.id = job.id();
    out.sourceURL = job.sourceURL;
    out.status = job.status;
    out.progress = job.progress;
    out.badge = job.badge();
    if (const std::string* model = modelSource(job)) {
        out.model = *model;
    }
    const DetailSource detail = detailSource(job);
    out.detail.kind = detail.kind;
    if (detail.text) {
        out.detail.text = std::string(*detail.text);
    }
    return out;
}

bool rowShows(const Row& shown, const Job& job) {
    // The cheap fields come first, and the paths are compared as plain strings, not component by
    // component.
    if (shown.id != job.id() || shown.status != job.status || shown.sourceURL.native() != job.sourceURL.native()) {
        return false;
    }
    // Compared as the record compares them, so that a progress that is not a number never matches.
    if (!(shown.progress == job.progress)) {
        return false;
    }
    const BadgeSource badge = badgeSource(job);
    if (shown.badge.kind != badge.kind) {
        return false;
    }
    // A missing pointer and an empty optional both mean that no reason is given. A reason that is
    // present but empty still counts as given, as it does in the row.
    const bool reasonGiven = badge.reason != nullptr && badge.reason->has_value();
    if (shown.badge.reason.has_value() != reasonGiven ||
        (reasonGiven && *shown.badge.reason != std::string_view(**badge.reason))) {
        return false;
    }
    const std::string* model = modelSource(job);
    if (model == nullptr ? shown.model.has_value() : (!shown.model || *shown.model != *model)) {
        return false;
    }
    const DetailSource detail = detailSource(job);
    if (shown.detail.kind != detail.kind) {
        return false;
    }
    // A kind without text, such as progress, leaves the row's string empty, so that is what must
    // be found here.
    return !detail.text ? shown.detail.text.empty() : shown.detail.text == *detail.text;
}

std::string accessibleText(const Row& row) {
    std::string text = std::string(statusPresentation(row.status).label) + ", " + row.fileName();
    if (const auto badge = badgeLook(row.badge)) {
        text += ", " + badge->help;
    }
    if (row.model) {
        text += ", " + *row.model;
    }
    switch (row.detail.kind) {
    case RowDetail::Kind::none:
        break;
    case RowDetail::Kind::progress: {
        // Infinity and not-a-number read as 0%, because rounding them to an integer has no defined
        // result. A progress of 0.426 is read as 43%, and 1.7 as 100%.
        const double fraction = std::isfinite(row.progress) ? std::clamp(row.progress, 0.0, 1.0) : 0.0;
        text += ", " + std::to_string(static_cast<int>(std::lround(fraction * 100))) + "%";
        break;
    }
    case RowDetail::Kind::error:
    case RowDetail::Kind::summary:
        text += ", " + row.detail.text;
        break;
    }
    return text;
}

std::optional<std::filesystem::path> toggledQuickLook(const std::optional<std::filesystem::path>& current,
                                                      const std::vector<Job>& jobs,
                                                      const std::optional<Uuid>& selectedJobID) {
    const Job* job = ContentRules::detailJob(jobs, selectedJobID);
    if (job == nullptr) {
        return current;
    }
    // An empty current never equals a path, so the first press opens the video and a second one on
    // the same job closes it.
    if (current == job->sourceURL) {
        return std::nullopt;
    }
    return job->sourceURL;
}

} // namespace kl::QueueRules
