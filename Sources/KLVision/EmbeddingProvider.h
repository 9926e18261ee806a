#pragma once

#include "KLDescription/TextEmbedder.h"
#include "KLVision/URLSession.h"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Turns texts into embedding vectors by asking an Ollama server (one request per text, sent one
// after another) or a server with the OpenAI-compatible embeddings endpoint (one request for all
// texts). Holds only its configuration; every request goes through the shared HTTP transport with
// 3 attempts and a 0.8 s back-off base. An empty API key sends no authorization header.
class EmbeddingProvider final : public TextEmbedder {
public:
    enum class Backend { ollama, openAICompatible };

    // Plain HTTP to an Ollama server on this computer.
    static constexpr std::string_view defaultOllamaBaseURL = "http://localhost:11434";
    static constexpr std::string_view defaultModel = "nomic-embed-text";

    EmbeddingProvider(Backend backend, std::string baseURL, std::string model, std::string apiKey,
                      double timeoutSeconds, std::shared_ptr<const URLSession> session);

    Backend backend() const { return backend_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::string& model() const { return model_; }
    const std::string& apiKey() const { return apiKey_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    const std::shared_ptr<const URLSession>& session() const { return session_; }

    // One vector per text, in order; an empty list makes no request. Throws the transport's
    // KLError values, the JSON parser's error for an answer that is not JSON, and
    // KLError::providerDecodeFailure for an answer of the wrong shape. No partial result.
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                          std::stop_token stop = {}) const override;
    // The vector of one text.
    std::vector<float> embed(const std::string& text, std::stop_token stop = {}) const;

    // The OpenAI-compatible endpoint: "…/v1/embeddings" whether or not the base ends in "/v1".
    static std::string embeddingsURL(std::string_view base);
    // The Ollama endpoint: the base with "api/embeddings" appended.
    static std::string ollamaURL(std::string_view base);

private:
    std::vector<float> embedOneOllama(const std::string& text, std::stop_token stop) const;
    std::vector<std::vector<float>> embedBatchOpenAI(const std::vector<std::string>& texts, std::stop_token stop) const;
    std::string send(HTTPRequest request, std::stop_token stop) const;

    Backend backend_;
    std::string baseURL_;
    std::string model_;
    std::string apiKey_;
    double timeoutSeconds_;
    std::shared_ptr<const URLSession> session_;
};

} // namespace kl
