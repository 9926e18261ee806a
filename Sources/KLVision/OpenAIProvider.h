#pragma once

#include "KLCore/Json.h"
#include "KLVision/URLSession.h"
#include "KLVision/VisionProvider.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The vision client for the OpenAI chat-completions API and servers that imitate it. One call is
// one POST with a system message and a user message holding the user prompt followed by one
// data-URL JPEG per frame. An answer without usable content becomes a diagnostic built from the
// finish reason. Holds only its configuration; an empty API key sends no authorization header.
class OpenAIProvider final : public VisionProvider {
public:
    static constexpr std::string_view openAIBaseURL = "https://api.openai.com";
    static constexpr std::string_view defaultModel = "gpt-4o";

    OpenAIProvider(std::string apiKey, std::string modelId, std::string baseURL, std::string providerId,
                   std::map<std::string, std::string> extraHeaders, bool useJSONResponseFormat, double timeoutSeconds,
                   std::shared_ptr<const URLSession> urlSession);

    std::string providerId() const override { return providerId_; }
    std::string modelId() const override { return modelId_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::map<std::string, std::string>& extraHeaders() const { return extraHeaders_; }
    bool useJSONResponseFormat() const { return useJSONResponseFormat_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    const std::shared_ptr<const URLSession>& urlSession() const { return urlSession_; }

    VisionResponse describe(const VisionRequest& request, std::stop_token stopToken) const override;

    // The chat-completions endpoint: ".../v1/chat/completions" whether or not the base ends in "/v1".
    static std::string chatCompletionsURL(std::string_view base);
    json::Value buildBody(const VisionRequest& request) const;
    // The first choice's message content, the model and the token counts.
    VisionResponse parseResponse(std::string_view data) const;
    // What went wrong when an answer has no usable content.
    static std::string refusalDiagnostic(const std::optional<std::string>& finishReason, std::string_view suffix);
    // The error-body hook of the transport call.
    static std::string annotate(std::int64_t status, const std::string& body);
    // The transport-error text for a time-out or a cancellation.
    std::string describe(const URLError& urlError) const;

private:
    std::string providerId_;
    std::string modelId_;
    std::string apiKey_;
    std::string baseURL_;
    std::map<std::string, std::string> extraHeaders_;
    bool useJSONResponseFormat_;
    double timeoutSeconds_;
    std::shared_ptr<const URLSession> urlSession_;
};

} // namespace kl
