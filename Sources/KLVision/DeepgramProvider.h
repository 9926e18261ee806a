#pragma once

#include "KLVision/TranscriptionProvider.h"
#include "KLVision/URLSession.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// The transcription client for the Deepgram listen API. It posts the raw audio file with speaker
// separation switched on, through the shared transport (retries, back-off, a deadline per attempt),
// and folds the per-word speaker labels of the answer into speaker turns. An empty API key sends no
// authorization header.
class DeepgramTranscriptionProvider final : public TranscriptionProvider {
public:
    static constexpr std::string_view deepgramProviderId = "deepgram";
    static constexpr std::string_view deepgramBaseURL = "https://api.deepgram.com";

    // The transcript and the speaker turns of one answer.
    struct ParsedResponse {
        std::string text;
        std::vector<TranscriptSpeakerTurn> speakers;
    };

    DeepgramTranscriptionProvider(std::string apiKey, std::string modelId, std::string baseURL, double timeoutSeconds,
                                  std::shared_ptr<const URLSession> urlSession);

    std::string providerId() const override { return std::string(deepgramProviderId); }
    std::string modelId() const override { return modelId_; }
    const std::string& baseURL() const { return baseURL_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    const std::shared_ptr<const URLSession>& urlSession() const { return urlSession_; }

    // Throws the file's read error before anything is sent, the transport's errors, and KLError for
    // an answer without results.
    TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token stopToken) const override;

    // The base without one trailing "/", then "/v1/listen", with the query model, diarize,
    // punctuate, smart_format and (when given and not empty) language, percent-encoded.
    static std::string listenURL(std::string_view base, std::string_view model,
                                 const std::optional<std::string>& language);
    static ParsedResponse parseResponse(std::string_view data);

private:
    std::string modelId_;
    std::string apiKey_;
    std::string baseURL_;
    double timeoutSeconds_;
    std::shared_ptr<const URLSession> urlSession_;
};

} // namespace kl
