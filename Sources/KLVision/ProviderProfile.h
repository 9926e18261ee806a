#pragma once

#include "KLCore/RawEnum.h"

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The kinds of vision client the user can choose. The settings store the choice as the raw value,
// which is also the provider id the clients report.
enum class ProviderProfile { anthropic, openai, mock };

template <>
struct RawEnumTraits<ProviderProfile> {
    static constexpr std::array cases = {
        std::pair{ProviderProfile::anthropic, std::string_view("anthropic")},
        std::pair{ProviderProfile::openai, std::string_view("openai")},
        std::pair{ProviderProfile::mock, std::string_view("mock")},
    };
};

// The profile of a stored provider id: "openai" and "mock" exactly; every other text, the empty one
// included, gives anthropic. (fromRawValue<ProviderProfile> is the strict reading.)
ProviderProfile providerProfile(std::string_view providerId);

std::string_view displayName(ProviderProfile profile);
std::string_view defaultModelId(ProviderProfile profile);
// The web page where the user creates an API key; absent for the mock.
std::optional<std::string> keyConsoleURL(ProviderProfile profile);

} // namespace kl
