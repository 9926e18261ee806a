#pragma once

#include "KLCore/Json.h"
#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/Models/Job.h"
#include "KLVision/URLSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Everything one vision-model call needs: both prompts, the sampled frames in chronological order,
// the facts about the source file, and the request settings.
struct VisionRequest {
    std::string systemPrompt;
    std::string userPrompt;
    std::vector<ExtractedFrame> frames;
    SourceMetadata sourceContext;
    SamplingStrategy samplingStrategy;
    std::int64_t maxTokens;
    double temperature;
};

// The model's answer text, unparsed, with the model that answered and the token counts the
// service reported (absent when it reported none).
struct VisionResponse {
    std::string rawText;
    std::string modelId;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
};

// The one way the job pipeline reaches a vision model.
class VisionProvider {
public:
    virtual ~VisionProvider() = default;

    // The provider id the client was built with ("anthropic", "openai" or "mock").
    virtual std::string providerId() const = 0;
    // The model id the client sends to the service.
    virtual std::string modelId() const = 0;
    // One model call with both prompts and all frames. Blocks; a triggered stop token ends the
    // network exchange or a back-off wait early. Throws KLError for service and transport failures,
    // or the error of the step that failed (a JSON parse error, CancellationError).
    virtual VisionResponse describe(const VisionRequest& request, std::stop_token stopToken) const = 0;
};

// Sends a vision client's request through a transport with 3 attempts and a 0.8 s back-off base. An
// error body has the API key redacted and gets the bad-request hint where it applies; a time-out or a
// cancellation is described by `describeTransportError`.
std::string sendVisionRequest(const HTTPRequest& request, const std::shared_ptr<const URLSession>& session,
                              std::string_view apiKey,
                              const std::function<std::string(const URLError&)>& describeTransportError,
                              std::stop_token stopToken);

// The answer body as a JSON object; throws the parser's error for a body that is not JSON and
// KLError::providerDecodeFailure("response not JSON object") for any other value.
json::Value parseAnswerObject(std::string_view data);

// The transport-error text both HTTP vision clients give for a time-out or a cancellation.
std::string describeVisionURLError(const URLError& urlError, double timeoutSeconds);

// The text with every occurrence of `secret` replaced by "<redacted>"; unchanged for an empty secret.
// Error bodies pass through it, since some services echo the key they refused.
std::string redactingSecret(std::string text, std::string_view secret);

} // namespace kl
