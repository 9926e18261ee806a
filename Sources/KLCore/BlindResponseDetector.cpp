/*
 * Judges a description by elimination. looksBlind first lets through the results it must not call
 * blind, then searches the prose for phrases saying that no image was there, and last looks
 * through the global lists and the shots for one value that says something. The text checks share
 * isMeaningful, so a placeholder counts as little in a list as in a single field.
 */
#include "KLCore/BlindResponseDetector.h"

#include "KLCore/TextUtilities.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kl::BlindResponseDetector {
namespace {

// Answers that say nothing; "unclear" and "unknown" are the catch-alls of the prompt's word lists.
const std::unordered_set<std::string>& contentlessTokens() {
    // Entries must be lowercase and without outer blanks, since isMeaningful normalises a value
    // before looking it up here.
    static const std::unordered_set<std::string> tokens{"unclear", "unknown", "unprocessable",
                                                        "n/a",     "none",    "not available"};
    return tokens;
}

// Matched as lowercase substrings. The size must equal the number of entries: a forgotten one
// would be an empty view, which find meets in any text, so each result reaching the check would be
// called blind.
constexpr std::array<std::string_view, 9> noImagePhrases = {
    "frame data not provided",  "frame data not available", "no frames provided",
    "no image provided",        "no images provided",       "cannot analyze visual content",
    "unable to view the image", "cannot see the image",     "without access to the frames",
};

// The whole value is compared: " Unknown " becomes "unknown" and says nothing, while "unknown
// street" counts as content.
bool isMeaningful(std::string_view value) {
    const std::string normalized = text::lowercased(text::trimmedWhitespace(value));
    return !normalized.empty() && !contentlessTokens().contains(normalized);
}

bool isMeaningful(const Boxed<Text>& value) { return value && isMeaningful(std::string_view(*value)); }

bool hasSignal(const std::optional<TextList>& values) {
    if (!values) {
        return false;
    }
    for (const Text& value : *values) {
        if (isMeaningful(std::string_view(value))) {
            return true;
        }
    }
    return false;
}

bool mentionsMissingImages(const DescriptionResult& result) {
    const std::string joined =
        text::lowercased(result.summary + " " + result.global.overallSummaryOneLine.value_or("") + " " +
                         result.reviewReason.value_or(""));
    for (const std::string_view phrase : noImagePhrases) {
        if (joined.find(phrase) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool hasVisualContent(const Shot& shot) {
    if (isMeaningful(shot.shotType) || isMeaningful(shot.overallMood) || hasSignal(shot.tags)) {
        return true;
    }
    if (shot.colorPalette && isMeaningful(shot.colorPalette->description)) {
        return true;
    }
    if (const auto& s = shot.setting) {
        if (isMeaningful(s->locationType) || isMeaningful(s->environment) || isMeaningful(s->timeOfDay) ||
            isMeaningful(s->weather) || isMeaningful(s->lighting)) {
            return true;
        }
    }
    return shot.peopleCount.value_or(0) >= 1;
}

} // namespace

bool looksBlind(const DescriptionResult& result) {
    if (result.engine.framesAnalyzed < 1) {
        return false;
    }
    if (result.flagged.value_or(false)) {
        return false;
    }
    // Asked before the fields, so a phrase found here answers true whatever the lists and shots
    // hold.
    if (mentionsMissingImages(result)) {
        return true;
    }
    // Summary prose is not counted as content: without a meaningful list entry or shot value the
    // result is blind.
    const GlobalSummary& global = result.global;
    if (hasSignal(global.primarySubjects) || hasSignal(global.themes) || hasSignal(global.searchKeywords) ||
        hasSignal(global.suggestedUseCases)) {
        return false;
    }
    for (const Shot& shot : result.shots) {
        if (hasVisualContent(shot)) {
            return false;
        }
    }
    // No shots at all, or none with visual content.
    return true;
}

} // namespace kl::BlindResponseDetector
