#pragma once

#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <optional>
#include <string>

// The two prompts of every vision request. They are the program's protocol with the model: the
// description builder expects exactly the JSON object the user prompt asks for.
namespace kl::PromptBuilder {

// The chosen profile's role and rules, then the input-safety block and the controlled vocabularies.
std::string systemPrompt(PromptProfile profile);

// Facts about the source file, the transcript fenced as untrusted data (trimmed; cut after 12,000
// user-perceived characters), and the schema of the answer. Of `source` only the file name,
// duration, resolution, frame rate and codec are used.
std::string userPrompt(std::int64_t frameCount, const SourceMetadata& source,
                       const std::optional<std::string>& transcript);

} // namespace kl::PromptBuilder
