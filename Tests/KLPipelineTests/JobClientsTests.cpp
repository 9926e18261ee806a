/*
 * Checks which clients JobEnrichment builds from the settings and the stored keys, and how a
 * transcription run uses the client it gets. Each test works on a secrets store of its own, which
 * starts without keys, so a builder that needs a key throws until the test stores one. The builder
 * tests judge the outcome by the provider id or by the KLError thrown. The transcription test
 * swaps its own functions into a PipelineServices, calls runTranscription, and then compares the
 * transcript with the calls those functions recorded.
 */
#include "KLPipeline/JobEnrichment.h"
#include "KLVision/TranscriptionProvider.h"

#include "PipelineFakes.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace testing;

// GoogleTest constructs this fixture anew for each test, so a key stored by one test is not there
// for the next.
class JobClients : public ::testing::Test {
protected:
    // Declared before the store because the store's path is built from it; members are initialised
    // in this order and destroyed in reverse.
    test::TemporaryFolder folder{"kinolog-clients"};
    SecretsStore secrets{folder / "secrets.json"};
};

TEST_F(JobClients, TheVisionClientIsTheOneTheSettingsName) {
    AppSettings settings;
    settings.modelId = "vision-9";
    struct Case {
        std::string providerId;
        std::string anthropicBase;
        std::optional<std::string> expectedProvider; // absent: apiKeyMissing
        // The id the apiKeyMissing error must carry; read when expectedProvider is absent, and
        // left empty in the other rows.
        std::string missingKeyFor;
    };
    // The rows rely on an empty store. An unknown id such as "gemini" or the capitalised
    // "Anthropic" is not refused as unknown: it ends in a missing key reported under the id
    // exactly as the settings spell it.
    const std::vector<Case> cases = {
        {"mock", "", "mock", ""},
        {"anthropic", "https://api.anthropic.com/v1", std::nullopt, "anthropic"},
        {"anthropic", "http://127.0.0.1:8080/v1", "anthropic", ""},    // a local server needs no key
        {"anthropic", "not a url", std::nullopt, "anthropic"},         // falls back to the hosted default
        {"openai", "", std::nullopt, "openai"},
        {"Anthropic", "", std::nullopt, "Anthropic"},                  // ids compare exactly
        {"gemini", "", std::nullopt, "gemini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.providerId + " " + c.anthropicBase);
        // One settings object serves all the rows, so both fields are overwritten each time and
        // nothing carries over from the row before.
        settings.providerId = c.providerId;
        settings.anthropicBaseURL = c.anthropicBase;
        if (c.expectedProvider) {
            const auto provider = JobEnrichment::buildProvider(settings, secrets);
            EXPECT_EQ(provider->providerId(), *c.expectedProvider);
        } else {
            try {
                (void)JobEnrichment::buildProvider(settings, secrets);
                ADD_FAILURE() << "built a client without a key";
            } catch (const KLError& error) {
                EXPECT_EQ(error, KLError::apiKeyMissing(c.missingKeyFor));
            }
        }
    }
    // Stored after the loop on purpose: with this key present, the "openai" row above would build
    // a client instead of throwing.
    secrets.set("sk-test", SecretAccounts::openaiAPIKey);
    settings.providerId = "openai";
    const auto openai = JobEnrichment::buildProvider(settings, secrets);
    EXPECT_EQ(openai->providerId(), "openai");
    EXPECT_EQ(openai->modelId(), "vision-9");
}

TEST_F(JobClients, TheTranscriptionClientFollowsThePreset) {
    AppSettings settings;
    settings.transcriptionModel = "whisper-large-v3";
    settings.transcriptionProviderId = "custom-whisper";
    settings.transcriptionCustomBaseURL = "";
    // No usable custom URL: the hosted default, which needs a key.
    EXPECT_EQ(
        [&] {
            // Both outcomes become a string, so a client built without a key shows up as "built"
            // against the expected message instead of passing unnoticed.
            try {
                (void)JobEnrichment::buildTranscriptionProvider(settings, secrets);
            } catch (const KLError& error) {
                return error.message();
            }
            return std::string("built");
        }(),
        KLError::apiKeyMissing("custom-whisper").message());
    // The store is still empty: a local address is what lets the same preset build without a key.
    settings.transcriptionCustomBaseURL = "http://localhost:9000";
    EXPECT_EQ(JobEnrichment::buildTranscriptionProvider(settings, secrets)->providerId(), "custom-whisper");
    settings.transcriptionProviderId = "local-speech";
    EXPECT_EQ(JobEnrichment::buildTranscriptionProvider(settings, secrets)->providerId(), "local-speech");
}

// A transcription client that records its request and answers or fails as told.
class RecordingTranscriber final : public TranscriptionProvider {
public:
    explicit RecordingTranscriber(bool fail, std::optional<std::string> language)
        : fail_(fail), language_(std::move(language)) {}
    std::string providerId() const override { return "openai-whisper"; }
    std::string modelId() const override { return "whisper-1"; }
    TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token) const override {
        // Recorded before the failure is thrown, so the failing case can still check what was
        // sent.
        requests.push_back(request);
        if (fail_) {
            throw KLError::providerHTTPError(500, "busy");
        }
        return {"hello there", "whisper-1", language_, std::nullopt};
    }
    // Mutable because transcribe is const. There is no lock: the test reads the list after
    // runTranscription has returned.
    mutable std::vector<TranscriptionRequest> requests;

private:
    bool fail_;
    std::optional<std::string> language_;
};

TEST_F(JobClients, TranscriptionRunsOnlyWhenEverythingItNeedsIsThere) {
    struct Case {
        const char* name;
        bool enabled;
        bool hasAudio;
        bool fail;
        std::string languageSetting;
        std::optional<std::string> responseLanguage;
        std::optional<TranscriptInfo> expected;
        // Two layers: an empty outer value means no request, while an outer value holding an empty
        // inner one means a request that names no language.
        std::optional<std::optional<std::string>> sentLanguage; // absent: no request sent
        bool extracted;
    };
    // In the rows, std::nullopt empties the outer layer of sentLanguage, whereas
    // std::optional<std::string>() fills it with an empty inner value; swapping them would change
    // the expected request count from 1 to 0. The last two rows also fix where the transcript's
    // language comes from: with an empty setting it is the response's "en", and with no language
    // in the response it is the setting's " fr", blank included.
    const std::vector<Case> cases = {
        {"off", false, true, false, "", std::nullopt, std::nullopt, std::nullopt, false},
        {"no audio track", true, false, false, "", std::nullopt, std::nullopt, std::nullopt, false},
        {"service fails", true, true, true, "de", std::nullopt, std::nullopt, std::optional<std::string>("de"), true},
        {"empty language sends none", true, true, false, "", "en",
         TranscriptInfo{"hello there", "openai-whisper", "whisper-1", "en", std::nullopt},
         std::optional<std::string>(), true},
        {"language kept with its blank", true, true, false, " fr", std::nullopt,
         TranscriptInfo{"hello there", "openai-whisper", "whisper-1", " fr", std::nullopt},
         std::optional<std::string>(" fr"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fakes;
        PipelineServices services = fakes.make();
        auto transcriber = std::make_shared<RecordingTranscriber>(c.fail, c.responseLanguage);
        services.buildTranscriptionProvider = [&](const AppSettings&, const SecretsStore&) {
            return std::shared_ptr<const TranscriptionProvider>(transcriber);
        };
        services.hasAudioTrack = [&](const std::filesystem::path&, std::stop_token) { return c.hasAudio; };
        int extracted = 0;
        std::vector<std::filesystem::path> cleaned;
        // Hands back a fixed path without creating a file; the counter shows whether the run got
        // as far as extraction.
        services.extractAudio = [&](const std::filesystem::path&, std::stop_token) {
            ++extracted;
            return std::filesystem::path("/tmp/kinolog-audio-X.m4a");
        };
        services.cleanupAudio = [&](const std::filesystem::path& audio) { cleaned.push_back(audio); };
        AppSettings settings;
        settings.transcriptionEnabled = c.enabled;
        settings.transcriptionLanguage = c.languageSetting;

        // The "service fails" row expects an empty transcript, so the client's HTTP error must be
        // absorbed in here; if it escaped, the test would fail with an exception.
        const auto transcript = JobEnrichment::runTranscription("/videos/a.mov", settings, secrets, services, {});
        EXPECT_EQ(transcript, c.expected);
        EXPECT_EQ(extracted, c.extracted ? 1 : 0);
        EXPECT_EQ(cleaned.size(), c.extracted ? 1u : 0u) << "the temporary audio file must always be removed";
        // An assertion that ends the test, because the checks below index requests[0].
        ASSERT_EQ(transcriber->requests.size(), c.sentLanguage ? 1u : 0u);
        if (c.sentLanguage) {
            EXPECT_EQ(transcriber->requests[0].language, *c.sentLanguage);
            EXPECT_EQ(transcriber->requests[0].mimeType, "audio/m4a");
            EXPECT_EQ(transcriber->requests[0].audioURL, "/tmp/kinolog-audio-X.m4a");
            EXPECT_FALSE(transcriber->requests[0].prompt.has_value());
        }
    }
}

} // namespace
} // namespace kl
