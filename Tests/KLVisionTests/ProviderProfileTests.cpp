/*
 * Pins the fixed facts of the provider profiles: their ids, order, display names, default models
 * and key pages. It also sets two lookups side by side: providerProfile falls back to a default
 * for an unknown id, while fromRawValue reports that there is no match.
 */
#include "KLVision/ProviderProfile.h"

#include "KLVision/AnthropicProvider.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(ProviderProfile, StoredProviderIdsMapExactlyAndEverythingElseIsAnthropic) {
    // The columns are the id, the result with fallback and the strict result. Matching is exact:
    // "OpenAI" and " openai" differ only in case or by a space, yet both end up as anthropic in
    // one lookup and as nullopt in the other.
    const std::tuple<std::string, ProviderProfile, std::optional<ProviderProfile>> cases[] = {
        {"anthropic", ProviderProfile::anthropic, ProviderProfile::anthropic},
        {"openai", ProviderProfile::openai, ProviderProfile::openai},
        {"mock", ProviderProfile::mock, ProviderProfile::mock},
        {"OpenAI", ProviderProfile::anthropic, std::nullopt},
        {" openai", ProviderProfile::anthropic, std::nullopt},
        {"", ProviderProfile::anthropic, std::nullopt},
    };
    for (const auto& [id, profile, strict] : cases) {
        SCOPED_TRACE("\"" + id + "\"");
        EXPECT_EQ(providerProfile(id), profile);
        EXPECT_EQ(fromRawValue<ProviderProfile>(id), strict);
    }
}

TEST(ProviderProfile, NamesModelsAndKeyPages) {
    const auto cases = allCases<ProviderProfile>();
    // Must hold before the three indexed checks below.
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(cases[0], ProviderProfile::anthropic);
    EXPECT_EQ(cases[1], ProviderProfile::openai);
    EXPECT_EQ(cases[2], ProviderProfile::mock);

    EXPECT_EQ(displayName(ProviderProfile::anthropic), "Anthropic-compatible");
    EXPECT_EQ(displayName(ProviderProfile::openai), "OpenAI-compatible");
    EXPECT_EQ(displayName(ProviderProfile::mock), "Mock (no API call)");
    // Compared with the provider's constant and then with the literal, so the two can't drift
    // apart and a changed default is noticed.
    EXPECT_EQ(defaultModelId(ProviderProfile::anthropic), AnthropicProvider::defaultModel);
    EXPECT_EQ(defaultModelId(ProviderProfile::anthropic), "claude-sonnet-4-5");
    EXPECT_EQ(defaultModelId(ProviderProfile::openai), "gpt-4o");
    EXPECT_EQ(defaultModelId(ProviderProfile::mock), "mock-v1");

    EXPECT_EQ(keyConsoleURL(ProviderProfile::anthropic), "https://console.anthropic.com/settings/keys");
    EXPECT_EQ(keyConsoleURL(ProviderProfile::openai), "https://platform.openai.com/api-keys");
    EXPECT_FALSE(keyConsoleURL(ProviderProfile::mock).has_value());
}

} // namespace
} // namespace kl
