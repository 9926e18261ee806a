/*
 * Maps each vision profile to its label, default model and key page, and a stored id back to its
 * profile. The model ids come from the client classes' own constants, the same ones the provider
 * factory falls back to for Anthropic and OpenAI. The switches have no default branch, so a
 * compiler can warn when a new profile is left out; the return after each serves only values
 * outside the enumeration.
 */
#include "KLVision/ProviderProfile.h"

#include "KLVision/AnthropicProvider.h"
#include "KLVision/MockProvider.h"
#include "KLVision/OpenAIProvider.h"

namespace kl {

ProviderProfile providerProfile(std::string_view providerId) {
    return fromRawValue<ProviderProfile>(providerId).value_or(ProviderProfile::anthropic);
}

std::string_view displayName(ProviderProfile profile) {
    switch (profile) {
    case ProviderProfile::anthropic:
        return "Anthropic-compatible";
    case ProviderProfile::openai:
        return "OpenAI-compatible";
    case ProviderProfile::mock:
        return "Mock (no API call)";
    }
    return {};
}

std::string_view defaultModelId(ProviderProfile profile) {
    switch (profile) {
    case ProviderProfile::anthropic:
        return AnthropicProvider::defaultModel;
    case ProviderProfile::openai:
        return OpenAIProvider::defaultModel;
    case ProviderProfile::mock:
        return MockProvider::mockModelId;
    }
    return {};
}

std::optional<std::string> keyConsoleURL(ProviderProfile profile) {
    switch (profile) {
    case ProviderProfile::anthropic:
        return "https://console.anthropic.com/settings/keys";
    case ProviderProfile::openai:
        return "https://platform.openai.com/api-keys";
    case ProviderProfile::mock:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kl
