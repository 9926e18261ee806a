#pragma once

#include "KLVision/TranscriptionProvider.h"
#include "KLVision/URLSession.h"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace kl {

// The transcription client for the OpenAI audio-transcriptions API and servers that imitate it. One
// call uploads the whole audio file as one multipart/form-data POST, in a single attempt without
// retries and without a deadline, and reads the transcript from the JSON answer. The time-out is an
// idle time: it ends the exchange only when no data has moved for that long. An empty API key sends
// no authorization header.
class OpenAICompatibleTranscriptionProvider final : public TranscriptionProvider {
public:
    static constexpr std::string_view openAIBaseURL = "https://api.openai.com";

    OpenAICompatibleTranscriptionProvider(std::string apiKey, std::string modelId, std::string baseURL,
                                          std::string providerId, double timeoutSeconds,
                                          std::shared_ptr<const URLSession> urlSession);

    std::string providerId() const override { return providerId_; }
    std::string modelId() const override { return modelId_; }
    const std::string& baseURL() const { return baseURL_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    const std::shared_ptr<const URLSession>& urlSession() const { return urlSession_; }

    // Throws the file's read error before anything is sent; a network failure or time-out of the
    // upload as the session's URLError and a cancellation as CancellationError; KLError for a
    // non-HTTP URL, an answer outside 2xx and an answer without a transcript.
    TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token stopToken) const override;

    // ".../v1/audio/transcriptions" whether or not the base already ends in "/v1".
    static std::string transcriptionsURL(std::string_view base);
    // The form fields model, response_format, language and prompt (the last two only when given and
    // not empty), then the audio file as the part "file", then the closing boundary line. The file
    // is read with the size bound maxTranscriptionAudioBytes.
    std::string buildMultipartBody(std::string_view boundary, const TranscriptionRequest& request) const;
    // The answer's "text", trimmed, and its "language" when it is a text.
    TranscriptionResponse parseResponse(std::string_view data) const;

private:
    std::string providerId_;
    std::string modelId_;
    std::string apiKey_;
    std::string baseURL_;
    double timeoutSeconds_;
    std::shared_ptr<const URLSession> urlSession_;
};

} // namespace kl
