/*
 * Derives what the main window shows from the values passed in, without keeping any state.
 */
#include "KinologApp/Views/ContentRules.h"

#include <algorithm>

namespace kl::ContentRules {

AppMode appMode(const std::optional<std::string>& contentMode) {
    // Both fallbacks are needed: the inner one for absent text, the outer one for text that
    // matches no mode.
    return fromRawValue<AppMode>(contentMode.value_or(std::string())).value_or(AppMode::queue);
}

bool canClearCompleted(const std::vector<Job>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.status == JobStatus::done; });
}

const Job* detailJob(const std::vector<Job>& jobs, const std::optional<Uuid>& selectedJobID) {
    if (!selectedJobID) {
        return nullptr;
    }
    const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id() == *selectedJobID; });
    // The pointer leads into the caller's vector, so it holds only until that vector is destroyed
    // or reallocates.
    return it == jobs.end() ? nullptr : &*it;
}

std::string errorAlertTitle(const std::optional<std::string>& lastError) {
    return lastError.value_or("Something went wrong");
}

} // namespace kl::ContentRules
