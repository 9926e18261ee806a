/*
 * Gives the Output tab its values and texts on top of the live settings. Nothing is cached here:
 * getters read the settings, and setters pass a small change to editSettings. Only the job count
 * is given bounds on its way in; the time-out and token limit are stored as they arrive.
 */
#include "KinologApp/Settings/PreferencesOutputModel.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <tuple>

namespace kl {

OutputPrefsModel::OutputPrefsModel(AppState& appState, QObject* parent) : PreferencesTabModel(appState, parent) {
    // Lists the six settings this tab edits. A new control needs its field added here too.
    trackValues([this] {
        const AppSettings& s = settings();
        return std::make_tuple(s.output.format, s.output.conflictPolicy, s.maxConcurrentJobs, s.requestTimeoutSeconds,
                               s.maxOutputTokens, s.promptProfile);
    });
}

void OutputPrefsModel::setFormat(OutputFormat format) {
    editSettings([&](AppSettings& s) { s.output.format = format; });
}

std::string OutputPrefsModel::formatLabel(OutputFormat format) {
    std::string label(rawValue(format));
    if (!label.empty()) {
        // toupper is undefined for negative values other than EOF, and char may be signed, hence
        // the cast to unsigned char first.
        label.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(label.front())));
    }
    return label;
}

void OutputPrefsModel::setConflictPolicy(ConflictPolicy policy) {
    editSettings([&](AppSettings& s) { s.output.conflictPolicy = policy; });
}

void OutputPrefsModel::stepMaxConcurrentJobs(int direction) {
    editSettings([&](AppSettings& s) {
        // Steps by 1 with the bounds 1 and 8.
        s.maxConcurrentJobs =
            steppedValue(s.maxConcurrentJobs, direction, minConcurrentJobs, maxConcurrentJobsLimit, 1);
    });
}

std::string OutputPrefsModel::maxConcurrentJobsText() const {
    return "Max concurrent jobs: " + std::to_string(maxConcurrentJobs());
}

void OutputPrefsModel::setRequestTimeoutSeconds(double seconds) {
    editSettings([&](AppSettings& s) { s.requestTimeoutSeconds = seconds; });
}

std::optional<std::int64_t> OutputPrefsModel::wholeMinutes(double seconds) {
    // Part minutes are dropped: 90 seconds give 1.5 and so 1, and 59 seconds give 0.
    return saturatedInteger(std::trunc(seconds / 60.0));
}

std::string OutputPrefsModel::minutesText() const {
    const std::optional<std::int64_t> minutes = wholeMinutes(requestTimeoutSeconds());
    // Appended in place: GCC 12 warns (-Wrestrict) about "(" + a string temporary at -O3.
    std::string text = "(";
    // A time-out without a minute count shows a dash, as in "(– min)".
    text += minutes ? std::to_string(*minutes) : std::string("–");
    text += " min)";
    return text;
}

void OutputPrefsModel::setMaxOutputTokens(std::int64_t tokens) {
    editSettings([&](AppSettings& s) { s.maxOutputTokens = tokens; });
}

void OutputPrefsModel::setPromptProfile(PromptProfile profile) {
    editSettings([&](AppSettings& s) { s.promptProfile = profile; });
}

} // namespace kl
