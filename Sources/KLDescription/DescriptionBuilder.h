#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Turns a vision model's answer into a description. The answer may be wrapped in a Markdown code
// fence or in prose; the facts the model cannot know (source, engine, transcript) come from the
// caller and never from the answer.
class DescriptionBuilder {
public:
    DescriptionBuilder() = delete;

    // Throws KLError::providerDecodeFailure when the answer is not UTF-8 or holds no JSON object of
    // the expected shape, and KLError::schemaValidationFailed when the summary, the shots or the
    // global summary is missing.
    static DescriptionResult build(std::string_view rawText, const SourceMetadata& source, const EngineMetadata& engine,
                                   const std::optional<TranscriptInfo>& transcript);

private:
    // The text from the first "{" to the last "}", after removing a surrounding code fence.
    static std::string stripFences(std::string_view text);
};

} // namespace kl
