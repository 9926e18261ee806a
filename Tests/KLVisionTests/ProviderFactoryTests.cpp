#include "KLVision/ProviderFactory.h"

#include "ClientTestSupport.h"
#include "KLVision/DeepgramProvider.h"
#include "KLVision/LocalSpeechTranscriptionProvider.h"
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// Not a real key; the tests still check that it never shows in an error.
const std::string apiKey = "sk-test-factory-55555";

void expectMissingKey(const std::function<void()>& build, const std::string& provider) {
    const auto error = test::thrownBy<KLError>(build);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), KLError::Case::apiKeyMissing);
    EXPECT_EQ(error->message(), "API key for " + provider + " is not configured. Set it in Preferences.");
}

TEST(ProviderFactory, OnlyHostsOnThisComputerOrTheLocalNetworkNeedNoKey) {
    const std::pair<std::string, bool> cases[] = {
        {"http://localhost:11434/v1", false},
        {"http://LOCALHOST", false},
        {"https://127.0.0.1", false},
        {"http://127.0.0.1:8080/openai/v1/", false},
        {"http://[::1]:8000/v1", false},
        {"http://[::1]", false},
        {"http://studio-mac.local:1234", false},
        {"http://user:secret@localhost:9000", false},
        {"https://api.anthropic.com/v1", true},
        {"https://localhost.evil.example", true},
        {"http://127.0.0.2", true},
        {"http://evil.example/localhost", true},
        {"http://localhost@evil.example", true},
        {"localhost:8080", true}, // the scheme is "localhost"; there is no host
        {"/v1/messages", true},
        {"", true},
    };
    for (const auto& [url, needsKey] : cases) {
        EXPECT_EQ(ProviderFactory::hostLikelyRequiresAPIKey(url), needsKey) << url;
    }
}

TEST(ProviderFactory, WarnsAboutCleartextOnlyForRemoteHosts) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://api.example.com", std::nullopt},
        {"HTTPS://api.example.com", std::nullopt},
        {"api.example.com/v1", std::nullopt},
        {"http://localhost:11434", std::nullopt},
        {"http://[::1]:8080/v1", std::nullopt},
        {"http://box.local/v1", std::nullopt},
        {"http://gpu-box.example:8000/v1",
         "http://gpu-box.example:8000/v1 is not HTTPS \u2014 your API key would be sent in cleartext to "
         "gpu-box.example and is visible to anyone on the network path. Use https:// unless this is a trusted "
         "local/LAN server."},
        {"ws://Relay.Example/x",
         "ws://Relay.Example/x is not HTTPS \u2014 your API key would be sent in cleartext to relay.example and is "
         "visible to anyone on the network path. Use https:// unless this is a trusted local/LAN server."},
        {"http:relative",
         "http:relative is not HTTPS \u2014 your API key would be sent in cleartext to the configured host and is "
         "visible to anyone on the network path. Use https:// unless this is a trusted local/LAN server."},
    };
    for (const auto& [url, warning] : cases) {
        EXPECT_EQ(ProviderFactory::insecureBaseURLWarning(url), warning) << url;
    }
}

TEST(ProviderFactory, VisionClientsNeedAKeyForHostedServicesOnly) {
    expectMissingKey([] { ProviderFactory::makeAnthropic("", std::nullopt, "https://api.anthropic.com/v1", 600); },
                     "anthropic");
    expectMissingKey([] { ProviderFactory::makeOpenAI("", "gpt-4o", "https://api.openai.com", 600); }, "openai");
    expectMissingKey([] { ProviderFactory::makeOpenAI("", "m", "", 600); }, "openai");

    const AnthropicProvider anthropic =
        ProviderFactory::makeAnthropic(apiKey, std::nullopt, "https://api.anthropic.com/v1", 120);
    EXPECT_EQ(anthropic.providerId(), "anthropic");
    EXPECT_EQ(anthropic.modelId(), AnthropicProvider::defaultModel);
    EXPECT_EQ(anthropic.baseURL(), "https://api.anthropic.com/v1");
    EXPECT_EQ(anthropic.timeoutSeconds(), 120);
    EXPECT_TRUE(anthropic.extraHeaders().empty());
    EXPECT_EQ(anthropic.urlSession(), URLSession::shared());

    const OpenAIProvider local = ProviderFactory::makeOpenAI("", "", "http://localhost:11434", 30);
    EXPECT_EQ(local.providerId(), "openai");
    EXPECT_EQ(local.modelId(), "") << "a given empty model id stays";
    EXPECT_TRUE(local.useJSONResponseFormat());
    EXPECT_TRUE(local.extraHeaders().empty());
    EXPECT_EQ(ProviderFactory::makeOpenAI(apiKey, std::nullopt, "https://api.openai.com", 30).modelId(), "gpt-4o");
    EXPECT_EQ(ProviderFactory::makeAnthropic("", "claude-x", "http://[::1]:9000", 30).modelId(), "claude-x");
}

TEST(ProviderFactory, TranscriptionNeedsAKeyOnlyForTheHostedServices) {
    const std::pair<std::string, bool> cases[] = {
        {"https://api.openai.com", true},
        {"https://api.deepgram.com", true},
        {"https://api.groq.com/openai/v1", true},
        {"https://API.OPENAI.COM", false}, // matched as written
        {"http://whisper.lan:9000", false},
        {"http://localhost:8000/v1", false},
        {"https://example.com/api.openai.com", false},
    };
    for (const auto& [url, needsKey] : cases) {
        EXPECT_EQ(ProviderFactory::transcriptionRequiresKey(url), needsKey) << url;
    }

    expectMissingKey(
        [] {
            ProviderFactory::makeTranscription(TranscriptionPreset::openai, "", "whisper-1", "https://api.openai.com",
                                               "openai-whisper", 600);
        },
        "openai-whisper");
    expectMissingKey(
        [] {
            ProviderFactory::makeTranscription(TranscriptionPreset::deepgram, "", "nova-3", "https://api.deepgram.com",
                                               "deepgram", 600);
        },
        "deepgram");

    const auto selfHosted = ProviderFactory::makeTranscription(TranscriptionPreset::custom, "", "whisper-large-v3",
                                                               "http://whisper.lan:9000", "custom-whisper", 45);
    const auto* openAICompatible = dynamic_cast<const OpenAICompatibleTranscriptionProvider*>(selfHosted.get());
    ASSERT_NE(openAICompatible, nullptr);
    EXPECT_EQ(openAICompatible->providerId(), "custom-whisper");
    EXPECT_EQ(openAICompatible->modelId(), "whisper-large-v3");
    EXPECT_EQ(openAICompatible->baseURL(), "http://whisper.lan:9000");
    EXPECT_EQ(openAICompatible->timeoutSeconds(), 45);

    // The deepgram preset reports "deepgram" whatever id the settings hold.
    const auto deepgram = ProviderFactory::makeTranscription(TranscriptionPreset::deepgram, apiKey, "",
                                                             "https://api.deepgram.com", "something-else", 600);
    ASSERT_NE(dynamic_cast<const DeepgramTranscriptionProvider*>(deepgram.get()), nullptr);
    EXPECT_EQ(deepgram->providerId(), "deepgram");
    EXPECT_EQ(deepgram->modelId(), "") << "no default is put in";

    // On-device needs no key, whatever the base URL.
    const auto onDevice = ProviderFactory::makeTranscription(TranscriptionPreset::localSpeech, "", "local-speech",
                                                             "https://api.openai.com", "local-speech", 600);
    const auto* local = dynamic_cast<const LocalSpeechTranscriptionProvider*>(onDevice.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->providerId(), "local-speech");
    EXPECT_EQ(local->modelId(), "local-speech");
    EXPECT_FALSE(local->localeIdentifier().has_value());
}

} // namespace
} // namespace kl
