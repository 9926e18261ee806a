/*
 * Turns one description result into display rows in a fixed order, adding an optional row only
 * when its data is present, so a caller sees no blank placeholders for those.
 */
#include "KLDescription/SourceTabFormatter.h"

#include "KLCore/NumberText.h"
#include "KLDescription/GPSText.h"

#include <cstddef>
#include <optional>

namespace kl {
namespace {

// A refusal is tested first and hides any review flag; an unset flag counts as false, and no value
// means no Status row.
std::optional<std::string> statusText(const DescriptionResult& result) {
    if (result.flagged.value_or(false)) {
        return "Refused by model";
    }
    if (!result.reviewFlag.value_or(false)) {
        return std::nullopt;
    }
    // A missing and an empty reason are treated alike, so the text never ends in a dangling dash.
    if (!result.reviewReason || result.reviewReason->empty()) {
        return "Needs review";
    }
    return "Needs review \u2014 " + std::string(*result.reviewReason);
}

} // namespace

std::vector<SourceTabFormatter::Row> SourceTabFormatter::rows(const DescriptionResult& result,
                                                              const std::filesystem::path& sourceURL) {
    std::vector<Row> rows{
        {"File", sourceURL.string()},
        {"Provider", std::string(result.engine.provider)},
        {"Model", std::string(result.engine.model)},
        {"Frames analyzed", std::to_string(result.engine.framesAnalyzed)},
        {"Sampling", std::string(result.engine.samplingStrategy)},
        {"Duration", number::fixedText(result.source.durationSeconds, 2) + "s"},
        {"Resolution", std::string(result.source.resolution)},
        {"Codec", std::string(result.source.codec)},
    };
    if (result.source.gps) {
        rows.push_back({"GPS", gpsText(*result.source.gps)});
    }
    if (const auto& transcript = result.transcript) {
        std::string value = std::string(transcript->provider) + "/" + transcript->model;
        // Provider "p", model "m" and language "en" give "p/m (en)"; without a language the value
        // stays "p/m".
        if (transcript->language && !transcript->language->empty()) {
            value += " (" + *transcript->language + ")";
        }
        rows.push_back({"Transcript", value});
    }
    if (auto status = statusText(result)) {
        rows.push_back({"Status", *status});
    }
    // Kept apart from the sum so that empty lists still give a row with "0", while no lists at all
    // give none. Lists of 2 and 1 faces plus a shot without one give "3".
    bool anyFaceList = false;
    std::size_t faces = 0;
    for (const auto& shot : result.shots) {
        if (shot.faces) {
            anyFaceList = true;
            faces += shot.faces->size();
        }
    }
    if (anyFaceList) {
        rows.push_back({"Faces detected", std::to_string(faces)});
    }
    return rows;
}

} // namespace kl
