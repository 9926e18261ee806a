#pragma once

#include "KLCore/Date.h"
#include "KLCore/Models/Job.h"
#include "KLCore/RawEnum.h"
#include "KinologApp/Views/JobStatusPresentation.h"

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The views of a job's result, in the order of the picker; the raw values are the segment titles.
enum class DetailTab { markdown, json, raw };

template <>
struct RawEnumTraits<DetailTab> {
    static constexpr std::array cases = {
        std::pair{DetailTab::markdown, std::string_view("Markdown")},
        std::pair{DetailTab::json, std::string_view("JSON")},
        std::pair{DetailTab::raw, std::string_view("Source")},
    };
};

// What the job detail shows of one job, apart from how it is drawn.
namespace JobDetailRules {

inline constexpr std::string_view tabPickerLabel = "View";
inline constexpr std::string_view showInFileManagerTitle = "Show in File Manager";
inline constexpr std::string_view rawResponseTitle = "Raw model response";
inline constexpr std::string_view rawResponseCaption =
    "This is what the model actually returned. If it looks truncated, increase max_tokens. If it looks like a "
    "refusal, the model declined to describe this content.";
inline constexpr std::string_view jsonFailureText = "<could not render JSON>";

// The snapshot's provider name, model, prompt profile and sampling strategy joined with " · ";
// without a snapshot the result's provider, model and sampling strategy; nothing without either.
std::optional<std::string> engineSubtitle(const Job& job);

// The status label's colour: green for done, red for failed, secondary for cancelled, the
// default colour otherwise.
ColorRole statusBadgeColor(JobStatus status);

// What stands beside the status label in the header.
enum class HeaderProgress { none, bar, spinner };
HeaderProgress headerProgress(JobStatus status);

// The error in red in the header: present when the job has an error text that is not empty.
std::optional<std::string> headerError(const Job& job);

// The content area: the selected tab of the result when there is one, else the error view for a
// failed or cancelled job, else the progress view.
enum class Content { tabs, errorView, progressView };
Content content(const Job& job);

// The progress view's line: "Waiting in queue…", "Extracting frames…", "Asking the vision model…",
// "Writing sidecar files…"; empty for a finished job.
std::string_view stageText(JobStatus status);

// "(m:ss elapsed)" for the whole seconds from the creation time to `now` (minutes not wrapped into
// hours; a creation time in the future counts as 0). A span that is not a finite number or does not
// fit 64 bits gives "(--:-- elapsed)".
std::string elapsedText(Date createdAt, Date now);

// The calling stage's line: the stage text, a blank and the elapsed text.
std::string elapsedLine(Date createdAt, Date now);

// The result as its JSON sidecar writes it, or "<could not render JSON>" when it cannot be encoded.
std::string prettyJSON(const DescriptionResult& result);

// The error view's text: the job's error as it is, or "Unknown error" when it has none.
std::string errorViewText(const Job& job);

// The raw model answer shown under the error, when there is one that is not empty.
std::optional<std::string> rawResponseSection(const Job& job);

} // namespace JobDetailRules
} // namespace kl
