#pragma once

#include "KLVision/AnthropicProvider.h"
#include "KLVision/OpenAIProvider.h"
#include "KLVision/TranscriptionProvider.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Turns settings values and a stored key into a ready client, and decides from a base URL whether a
// key is needed at all: servers on this computer or the local network work without one, a hosted
// service does not get a client without one.
namespace kl::ProviderFactory {

// False when the URL's host (in lower case) is "localhost", "127.0.0.1", "::1" or "[::1]" or ends in
// ".local"; true otherwise, also for a URL without a host.
bool hostLikelyRequiresAPIKey(std::string_view baseURL);

// The warning shown under a base URL whose scheme is not HTTPS and whose host is not on this
// computer or the local network; absent for HTTPS, a URL without a scheme, and local hosts.
std::optional<std::string> insecureBaseURLWarning(std::string_view baseURL);

// Throw KLError::apiKeyMissing ("anthropic" / "openai") when the host needs a key and `apiKey` is
// empty. An absent model id becomes the client's default; an empty one is kept.
AnthropicProvider makeAnthropic(const std::string& apiKey, const std::optional<std::string>& modelId,
                                const std::string& baseURL, double timeoutSeconds);
OpenAIProvider makeOpenAI(const std::string& apiKey, const std::optional<std::string>& modelId,
                          const std::string& baseURL, double timeoutSeconds);

// True when the URL's host, as written, contains the domain of a hosted transcription service.
bool transcriptionRequiresKey(std::string_view baseURL);

// The client of a transcription preset. The on-device recogniser needs no key; any other preset
// throws KLError::apiKeyMissing with `providerId` when the host needs a key and `apiKey` is empty.
// The Deepgram client always reports "deepgram"; the model id is passed on unchanged.
std::unique_ptr<TranscriptionProvider> makeTranscription(TranscriptionPreset preset, const std::string& apiKey,
                                                         const std::string& modelId, const std::string& baseURL,
                                                         const std::string& providerId, double timeoutSeconds);

} // namespace kl::ProviderFactory
