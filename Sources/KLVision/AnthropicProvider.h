#pragma once

#include "KLCore/DefaultModels.h"
#include "KLCore/Json.h"
#include "KLVision/URLSession.h"
#include "KLVision/VisionProvider.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kl {

// The vision client for servers that speak the Anthropic Messages API. One call is one POST with
// every frame as a base64 JPEG image block followed by the user prompt as a text block. Holds only
// its configuration; an empty API key sends no key header.
class AnthropicProvider final : public VisionProvider {
public:
    static constexpr std::string_view defaultModel = DefaultModels::anthropicVision;
    static constexpr std::string_view defaultBaseURL = "https://api.anthropic.com/v1";

    AnthropicProvider(std::string apiKey, std::string modelId, std::string baseURL, std::string providerId,
                      std::map<std::string, std::string> extraHeaders, double timeoutSeconds,
                      std::shared_ptr<const URLSession> urlSession);

    std::string providerId() const override { return providerId_; }
    std::string modelId() const override { return modelId_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::map<std::string, std::string>& extraHeaders() const { return extraHeaders_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    const std::shared_ptr<const URLSession>& urlSession() const { return urlSession_; }

    VisionResponse describe(const VisionRequest& request, std::stop_token stopToken) const override;

    // The messages endpoint: ".../v1/messages" whether or not the base already ends in "/v1".
    static std::string messagesURL(std::string_view base);
    json::Value buildBody(const VisionRequest& request) const;
    // The text blocks of the answer joined with line feeds, the model and the token counts.
    VisionResponse parseResponse(std::string_view data) const;
    // The transport-error text for a time-out or a cancellation.
    std::string describe(const URLError& urlError) const;

private:
    std::string providerId_;
    std::string modelId_;
    std::string apiKey_;
    std::string baseURL_;
    std::map<std::string, std::string> extraHeaders_;
    double timeoutSeconds_;
    std::shared_ptr<const URLSession> urlSession_;
};

} // namespace kl
