#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KinologApp/Views/JobStatusPresentation.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the queue sidebar lists and offers, apart from how it is drawn.
namespace kl::QueueRules {

inline constexpr std::array<std::string_view, 4> sectionTitles = {"Running", "Queued", "Done", "Failed"};

// The position in sectionTitles of the section that lists a job of this status.
std::size_t sectionOf(JobStatus status);

struct Section {
    std::string_view title;
    std::vector<std::size_t> jobIndices; // positions in the job list, in list order
};

// The four sections in order, each with its jobs in the order of the list; empty ones included.
std::array<Section, 4> sections(const std::vector<Job>& jobs);

// The colour of a row's status symbol.
ColorRole statusColor(JobStatus status);

enum class Action { retry, cancel, quickLook, showInFileManager };

std::string_view actionTitle(Action action);

// The row's context menu, top to bottom: "Retry" for failed and cancelled jobs, "Cancel" for
// queued and running ones, then "Quick Look" and "Show in File Manager" always.
std::vector<Action> contextMenuActions(JobStatus status);

// "Needs review", or "Needs review — " and the reason when there is a reason that is not empty.
std::string reviewHelp(const std::optional<std::string>& reason);

struct BadgeLook {
    std::string_view symbol;
    ColorRole color;
    std::string help; // the tooltip, also the accessible label

    friend bool operator==(const BadgeLook&, const BadgeLook&) = default;
};

// Nothing for the badge none.
std::optional<BadgeLook> badgeLook(const JobBadge& badge);

// The row's second line.
struct RowDetail {
    enum class Kind { none, progress, error, summary };
    Kind kind = Kind::none;
    std::string text; // the error or the one-line summary

    friend bool operator==(const RowDetail&, const RowDetail&) = default;
};

// Everything a queue row shows of a job.
struct Row {
    Uuid id;
    std::filesystem::path sourceURL;
    JobStatus status = JobStatus::queued;
    double progress = 0;
    JobBadge badge;
    std::optional<std::string> model; // the engine snapshot's model id, when there is one that is not empty
    RowDetail detail;

    // The last path component of the source.
    std::string fileName() const;

    friend bool operator==(const Row&, const Row&) = default;
};

Row row(const Job& job);

// True when the row already shows the job as it is now, that is row(job) == shown. Compares in
// place, without building a row, so that a list can find its changed rows quickly.
bool rowShows(const Row& shown, const Job& job);

// The row read as one element: status, file name, badge, model and second line.
std::string accessibleText(const Row& row);

// The Quick Look file after a press of the space key: unchanged when no listed job is selected,
// none when the selected job's video is the one shown, else that video.
std::optional<std::filesystem::path> toggledQuickLook(const std::optional<std::filesystem::path>& current,
                                                      const std::vector<Job>& jobs,
                                                      const std::optional<Uuid>& selectedJobID);

} // namespace kl::QueueRules
