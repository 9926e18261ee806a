#pragma once

#include "ViewTestSupport.h"

#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "Support/TemporaryFolder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// A description of a clip for the library's tests: a file name, a summary, themes and the
// first shot's facets.
struct ClipSpec {
    ClipSpec(std::string filename_, std::string summary_, std::vector<std::string> themes_,
             std::optional<std::string> timeOfDay_ = std::nullopt,
             std::optional<std::string> environment_ = std::nullopt, bool flagged_ = false, bool review_ = false,
             double duration_ = 10)
        : filename(std::move(filename_)), summary(std::move(summary_)), themes(std::move(themes_)),
          timeOfDay(std::move(timeOfDay_)), environment(std::move(environment_)), flagged(flagged_), review(review_),
          duration(duration_) {}

    std::string filename;
    std::string summary;
    std::vector<std::string> themes;
    std::optional<std::string> timeOfDay;
    std::optional<std::string> environment;
    bool flagged = false;
    bool review = false;
    double duration = 10;
};

inline DescriptionResult descriptionOf(const ClipSpec& spec) {
    DescriptionResult result = sampleResult(spec.filename);
    result.summary = spec.summary;
    result.global.overallSummaryOneLine = spec.summary;
    result.global.themes = spec.themes;
    result.source.durationSeconds = spec.duration;
    if (spec.timeOfDay || spec.environment) {
        Setting setting;
        setting.timeOfDay = spec.timeOfDay;
        setting.environment = spec.environment;
        result.shots.front().setting = setting;
    }
    if (spec.flagged) {
        result.flagged = true;
    }
    if (spec.review) {
        result.reviewFlag = true;
        result.reviewReason = "check the faces";
    }
    return result;
}

// Writes the clip's sidecar "<stem>.description.json" into the folder; returns its path.
inline std::filesystem::path writeSidecar(const std::filesystem::path& folder, const ClipSpec& spec) {
    const std::filesystem::path file =
        folder / (std::filesystem::path(spec.filename).stem().string() + ".description.json");
    writeFileMakingFolders(file, json::encodeText(descriptionOf(spec)));
    return file;
}

} // namespace kl::test
