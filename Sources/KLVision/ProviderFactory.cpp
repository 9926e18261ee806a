/*
 * Splits a base URL into scheme and host and decides from them whether an empty key is acceptable
 * and whether to warn about cleartext. The make functions for network clients run the key check
 * before they construct anything, so a missing key surfaces as an exception and not as a failed
 * request. Vision and transcription take opposite defaults for an unknown host: vision demands a
 * key unless the host is local, transcription demands one only for the listed services. The
 * functions keep no state between calls; the network clients are all handed URLSession::shared().
 */
#include "KLVision/ProviderFactory.h"

#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/DeepgramProvider.h"
#include "KLVision/LocalSpeechTranscriptionProvider.h"
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"

#include <algorithm>
#include <array>

namespace kl::ProviderFactory {

namespace {

constexpr std::array<std::string_view, 4> loopbackHosts = {"localhost", "127.0.0.1", "::1", "[::1]"};

// Hosted OpenAI-compatible speech service, the OpenAI API, the Deepgram API.
constexpr std::array<std::string_view, 3> hostedTranscriptionDomains = {"api.groq.com", "api.openai.com",
                                                                        "api.deepgram.com"};

// Both views point into the text given to partsOf, so that text must outlive them.
struct URLParts {
    std::string_view scheme; // empty when the text has none
    std::string_view host;   // empty when the text has none; an IPv6 address keeps its brackets
};

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

URLParts partsOf(std::string_view url) {
    URLParts parts;
    std::string_view rest = url;
    if (const std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
        const std::string_view candidate = url.substr(0, colon);
        bool valid = true;
        for (std::size_t i = 0; i < candidate.size() && valid; ++i) {
            valid = isSchemeCharacter(candidate[i], i == 0);
        }
        // In "//nas.local:8080" the text before the colon is no scheme because of its slashes, so
        // the whole text is kept and the host is still found.
        if (valid) {
            parts.scheme = candidate;
            rest = url.substr(colon + 1);
        }
    }
    if (!rest.starts_with("//")) {
        return parts;
    }
    // Without a path, query or fragment the search gives npos; the count is then far too large and
    // substr cuts it to the end of the text.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 address contains colons itself, so it must end at its bracket; cutting at the first
    // colon would leave only "[".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        parts.host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    } else {
        parts.host = authority.substr(0, authority.find(':'));
    }
    return parts;
}

// Expects lower case, since both comparisons are exact. An empty host is not local, and neither is
// a numeric LAN address.
bool isLocalHost(const std::string& lowercasedHost) {
    return std::find(loopbackHosts.begin(), loopbackHosts.end(), lowercasedHost) != loopbackHosts.end() ||
           lowercasedHost.ends_with(".local");
}

} // namespace

bool hostLikelyRequiresAPIKey(std::string_view baseURL) {
    return !isLocalHost(text::lowercased(partsOf(baseURL).host));
}

std::optional<std::string> insecureBaseURLWarning(std::string_view baseURL) {
    const URLParts parts = partsOf(baseURL);
    if (parts.scheme.empty() || text::lowercased(parts.scheme) == "https") {
        return std::nullopt;
    }
    const std::string host = text::lowercased(parts.host);
    if (isLocalHost(host)) {
        return std::nullopt;
    }
    // The host can be empty here, as for "http:8080", which has a scheme but no "//"; the text
    // then uses a general phrase.
    return std::string(baseURL) + " is not HTTPS \u2014 your API key would be sent in cleartext to " +
           (host.empty() ? std::string("the configured host") : host) +
           " and is visible to anyone on the network path. Use https:// unless this is a trusted local/LAN server.";
}

AnthropicProvider makeAnthropic(const std::string& apiKey, const std::optional<std::string>& modelId,
                                const std::string& baseURL, double timeoutSeconds) {
    // An empty key passes for a local host, and the client is then built with that empty key.
    if (apiKey.empty() && hostLikelyRequiresAPIKey(baseURL)) {
        throw KLError::apiKeyMissing("anthropic");
    }
    return AnthropicProvider(apiKey, modelId.value_or(std::string(AnthropicProvider::defaultModel)), baseURL,
                             "anthropic", {}, timeoutSeconds, URLSession::shared());
}

OpenAIProvider makeOpenAI(const std::string& apiKey, const std::optional<std::string>& modelId,
                          const std::string& baseURL, double timeoutSeconds) {
    if (apiKey.empty() && hostLikelyRequiresAPIKey(baseURL)) {
        throw KLError::apiKeyMissing("openai");
    }
    return OpenAIProvider(apiKey, modelId.value_or(std::string(OpenAIProvider::defaultModel)), baseURL, "openai", {},
                          true, timeoutSeconds, URLSession::shared());
}

// A host outside the list, such as a self-hosted server, is accepted without a key.
bool transcriptionRequiresKey(std::string_view baseURL) {
    const std::string_view host = partsOf(baseURL).host;
    return std::any_of(hostedTranscriptionDomains.begin(), hostedTranscriptionDomains.end(),
                       [host](std::string_view domain) { return host.find(domain) != std::string_view::npos; });
}

std::unique_ptr<TranscriptionProvider> makeTranscription(TranscriptionPreset preset, const std::string& apiKey,
                                                         const std::string& modelId, const std::string& baseURL,
                                                         const std::string& providerId, double timeoutSeconds) {
    // Comes before the key check because this client uses neither key, base URL nor timeout.
    if (preset == TranscriptionPreset::localSpeech) {
        return std::make_unique<LocalSpeechTranscriptionProvider>(modelId, std::nullopt);
    }
    // Depends on the host, not on the preset: a custom preset pointed at a listed service needs a
    // key as well.
    if (apiKey.empty() && transcriptionRequiresKey(baseURL)) {
        throw KLError::apiKeyMissing(providerId);
    }
    if (preset == TranscriptionPreset::deepgram) {
        return std::make_unique<DeepgramTranscriptionProvider>(apiKey, modelId, baseURL, timeoutSeconds,
                                                               URLSession::shared());
    }
    // Reached by the openai and custom presets, which differ here only in the values the caller
    // passes.
    return std::make_unique<OpenAICompatibleTranscriptionProvider>(apiKey, modelId, baseURL, providerId, timeoutSeconds,
                                                                   URLSession::shared());
}

} // namespace kl::ProviderFactory
