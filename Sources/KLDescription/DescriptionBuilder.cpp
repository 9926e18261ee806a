/*
 * Turns a model's raw answer into a DescriptionResult. build refuses text that is not UTF-8, lets
 * stripFences cut away Markdown fences and prose around the JSON object, decodes the rest into
 * PartialResult and checks the required fields. Only then are the fields moved into the result,
 * beside the source, engine and transcript given by the caller. Bad text or JSON is reported as a
 * KLError for decoding, absent or empty fields as one for validation.
 */
#include "KLDescription/DescriptionBuilder.h"

#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"

namespace kl {
namespace {

// The model's answer as decoded, before validation. Every key is optional; any other key is ignored.
struct PartialResult {
    std::optional<std::string> schemaVersion;
    std::optional<std::string> summary;
    std::optional<std::vector<Shot>> shots;
    std::optional<GlobalSummary> global;
    std::optional<bool> flagged;
    std::optional<bool> reviewFlag;
    std::optional<std::string> reviewReason;

    static auto jsonFields() {
        return std::make_tuple(
            json::field("schema_version", &PartialResult::schemaVersion),
            json::field("summary", &PartialResult::summary), json::field("shots", &PartialResult::shots),
            json::field("global", &PartialResult::global), json::field("flagged", &PartialResult::flagged),
            json::field("review_flag", &PartialResult::reviewFlag),
            json::field("review_reason", &PartialResult::reviewReason));
    }
};

constexpr std::string_view fence = "```";

} // namespace

std::string DescriptionBuilder::stripFences(std::string_view text) {
    std::string s = text::trimmedWhitespace(text);
    if (s.starts_with(fence)) {
        if (const auto newline = s.find('\n'); newline != std::string::npos) {
            // The whole opening line goes, language tag included, and before the closing fence is
            // sought, so that rfind does not take the opening fence for it. "```json", {"a":1} and
            // "```" on three lines end as {"a":1}.
            s.erase(0, newline + 1);
        }
        if (const auto closing = s.rfind(fence); closing != std::string::npos) {
            s.erase(closing);
        }
    }
    // Prose around the object is dropped, here before it and below after it: "Sure: {...} Done"
    // becomes "{...}". Text without braces is left as it is for the decoder.
    if (const auto open = s.find('{'); open != std::string::npos && open > 0) {
        s.erase(0, open);
    }
    if (const auto close = s.rfind('}'); close != std::string::npos) {
        s.erase(close + 1);
    }
    return text::trimmedWhitespace(s);
}

DescriptionResult DescriptionBuilder::build(std::string_view rawText, const SourceMetadata& source,
                                            const EngineMetadata& engine,
                                            const std::optional<TranscriptInfo>& transcript) {
    // Checked before any trimming, which would replace a broken sequence instead of refusing it.
    if (!text::isValidUTF8(rawText)) {
        throw KLError::providerDecodeFailure("response not UTF-8");
    }
    const std::string text = stripFences(rawText);

    PartialResult partial;
    try {
        partial = json::decodeText<PartialResult>(text);
    } catch (const json::DecodeError& error) {
        throw KLError::providerDecodeFailure(std::string("could not decode JSON: ") + error.what());
    }

    // These checks come before the dereferences below, and the first field that fails names the
    // error.
    if (!partial.summary || partial.summary->empty()) {
        throw KLError::schemaValidationFailed("missing 'summary'");
    }
    if (!partial.shots || partial.shots->empty()) {
        throw KLError::schemaValidationFailed("missing or empty 'shots'");
    }
    if (!partial.global) {
        throw KLError::schemaValidationFailed("missing 'global'");
    }

    DescriptionResult result;
    // An answer that names no version gets the current one.
    result.schemaVersion = partial.schemaVersion.value_or(std::string(SchemaVersion::current));
    result.source = source;
    result.engine = engine;
    result.summary = std::move(*partial.summary);
    result.shots = std::move(*partial.shots);
    result.global = std::move(*partial.global);
    // The flags and the reason are passed on unchecked, so an answer without these keys is still
    // accepted.
    result.flagged = partial.flagged;
    result.reviewFlag = partial.reviewFlag;
    result.reviewReason = std::move(partial.reviewReason);
    result.transcript = transcript;
    return result;
}

} // namespace kl
