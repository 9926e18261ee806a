#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KinologApp/AppMode.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the main window shows and allows, apart from how it is drawn.
namespace kl::ContentRules {

inline constexpr std::string_view modePickerLabel = "Mode";
inline constexpr std::string_view openVideoTitle = "Open Video…";
inline constexpr std::string_view clearCompletedTitle = "Clear Completed";
inline constexpr std::string_view dropZoneTitle = "Drop video files anywhere in this window";
inline constexpr std::string_view dropZoneOr = "or";
inline constexpr std::string_view chooseFilesTitle = "Choose Files…";
inline constexpr std::string_view errorAlertButton = "OK";

// The mode whose raw value the stored text is exactly; queue for an absent or any other text.
AppMode appMode(const std::optional<std::string>& contentMode);

// "Clear Completed" is enabled while at least one job is done.
bool canClearCompleted(const std::vector<Job>& jobs);

// The first job with the selected id; null when nothing is selected or the id is not listed.
const Job* detailJob(const std::vector<Job>& jobs, const std::optional<Uuid>& selectedJobID);

// The error alert's title: the error text, or "Something went wrong" when there is none.
std::string errorAlertTitle(const std::optional<std::string>& lastError);

} // namespace kl::ContentRules
