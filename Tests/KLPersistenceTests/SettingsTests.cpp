#include "KLPersistence/Settings.h"
#include "PersistenceTestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::PersistenceTest {
protected:
    fs::path file() const { return folder / "settings.json"; }
    AppSettings loadFrom(std::string_view text) {
        writeText(file(), text);
        return SettingsStore(base).load();
    }
};

// Every field differs from its default.
AppSettings changedSettings() {
    AppSettings s;
    s.providerId = "openai";
    s.modelId = "gpt-vision";
    s.anthropicBaseURL = "https://proxy.example/v1";
    s.openaiBaseURL = "http://127.0.0.1:8080";
    s.sampling = SamplingConfig{SamplingStrategy::evenDistribution, 2.5, 10, 20, 1024, 0.7};
    s.output = OutputConfig{OutputFormat::json, ConflictPolicy::suffix, fs::path("/clips/side cars")};
    s.maxConcurrentJobs = -3;
    s.promptProfile = PromptProfile::unrestricted;
    s.requestTimeoutSeconds = 42.5;
    s.maxOutputTokens = 100;
    s.transcriptionEnabled = true;
    s.transcriptionProviderId = "deepgram";
    s.transcriptionModel = "nova";
    s.transcriptionCustomBaseURL = "http://asr.local";
    s.transcriptionLanguage = "de";
    s.geocodingEnabled = true;
    s.faceDetectionEnabled = true;
    s.ocrEnabled = true;
    s.embeddingsEnabled = true;
    s.embeddingProviderId = "openai";
    s.embeddingModel = "text-embed";
    s.embeddingBaseURL = "not a url";
    s.watchFoldersEnabled = true;
    s.watchedFolderPaths = {"/media/in", "/home/me/Vid\u00e9os"};
    s.watchExclusionGlobs = {"*.part"};
    return s;
}

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndCreatesOnlyTheFolder) {
    EXPECT_EQ(SettingsStore(base).load(), AppSettings::defaultSettings());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, DefaultsAreWrittenWithAll25Keys) {
    SettingsStore(base).save(AppSettings::defaultSettings());
    const json::Value expected = json::parse(R"({
        "anthropicBaseURL": "https://api.anthropic.com/v1",
        "embeddingBaseURL": "http://localhost:11434",
        "embeddingModel": "nomic-embed-text",
        "embeddingProviderId": "ollama",
        "embeddingsEnabled": false,
        "faceDetectionEnabled": false,
        "geocodingEnabled": false,
        "maxConcurrentJobs": 2,
        "maxOutputTokens": 16384,
        "modelId": "claude-sonnet-4-5",
        "ocrEnabled": false,
        "openaiBaseURL": "https://api.openai.com",
        "output": {"conflictPolicy": "skip-existing", "format": "both"},
        "promptProfile": "standard",
        "providerId": "anthropic",
        "requestTimeoutSeconds": 600.0,
        "sampling": {"evenFrameCount": 8, "intervalSeconds": 5.0, "jpegQuality": 0.85, "maxEdgePixels": 1568,
                     "maxFrames": 12, "strategy": "adaptive"},
        "transcriptionCustomBaseURL": "",
        "transcriptionEnabled": false,
        "transcriptionLanguage": "",
        "transcriptionModel": "whisper-1",
        "transcriptionProviderId": "openai-whisper",
        "watchExclusionGlobs": [],
        "watchFoldersEnabled": false,
        "watchedFolderPaths": []
    })");
    const std::string text = readText(file());
    EXPECT_EQ(json::parse(text), expected);
    EXPECT_EQ(json::parse(text).size(), 25U);
    EXPECT_EQ(text, json::serialize(expected)); // pretty-printed with sorted keys
    EXPECT_EQ(modeOf(file()), 0600U);
}

TEST_F(SettingsTest, EveryFieldSurvivesASaveAndLoad) {
    const AppSettings changed = changedSettings();
    SettingsStore(base).save(changed);
    const AppSettings loaded = SettingsStore(base).load();
    EXPECT_EQ(loaded, changed);
    EXPECT_EQ(hashValue(loaded), hashValue(changed));
    EXPECT_NE(loaded, AppSettings::defaultSettings());
}

TEST_F(SettingsTest, MissingAndNullKeysTakeTheirDefaults) {
    EXPECT_EQ(loadFrom("{}"), AppSettings::defaultSettings());

    AppSettings expected = AppSettings::defaultSettings();
    expected.maxConcurrentJobs = 4;
    EXPECT_EQ(loadFrom(R"({"maxConcurrentJobs": 4})"), expected);
    expected.maxConcurrentJobs = 0;
    EXPECT_EQ(loadFrom(R"({"maxConcurrentJobs": 0.0})"), expected);

    expected = AppSettings::defaultSettings();
    expected.providerId = "mock";
    expected.ocrEnabled = true;
    EXPECT_EQ(loadFrom(R"({"sampling": null, "providerId": "mock", "ocrEnabled": true, "output": null})"), expected);
}

TEST_F(SettingsTest, OneMistypedValueResetsTheWholeRecord) {
    const char* files[] = {
        R"({"providerId": "openai", "maxConcurrentJobs": "4"})",
        R"({"providerId": "openai", "maxConcurrentJobs": 2.5})",
        R"({"providerId": "openai", "promptProfile": "Standard"})",
        R"({"providerId": "openai", "sampling": {"strategy": "adaptive"}})",
        R"({"providerId": "openai", "output": {"format": "pdf", "conflictPolicy": "overwrite"}})",
        R"({"providerId": "openai", "watchedFolderPaths": ["/a", 7]})",
        R"({"providerId": "openai", "ocrEnabled": 1})",
        R"({"providerId": 5})",
        R"(["providerId"])",
        R"({"providerId": "openai",)",
        "",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        EXPECT_EQ(loadFrom(text), AppSettings::defaultSettings());
        EXPECT_EQ(readText(file()), text); // the file is left as it was
    }
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(SettingsStore(base).load(), AppSettings::defaultSettings());
}

TEST_F(SettingsTest, UnknownKeysAreGoneAfterTheNextSave) {
    AppSettings loaded = loadFrom(R"({"providerId": "mock", "legacyFlag": true, "theme": {"dark": 1}})");
    EXPECT_EQ(loaded.providerId, "mock");
    SettingsStore(base).save(loaded);
    const json::Value saved = json::parse(readText(file()));
    EXPECT_FALSE(saved.contains("legacyFlag"));
    EXPECT_FALSE(saved.contains("theme"));
    EXPECT_EQ(saved.size(), 25U);
}

TEST_F(SettingsTest, AFailedSaveThrowsAndKeepsThePreviousFile) {
    SettingsStore(base).save(changedSettings());
    const std::string before = readText(file());

    AppSettings unwritable = changedSettings();
    unwritable.requestTimeoutSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(SettingsStore(base).save(unwritable), json::EncodeError);
    unwritable = changedSettings();
    unwritable.modelId = "\xff\xfe";
    EXPECT_THROW(SettingsStore(base).save(unwritable), json::EncodeError);
    EXPECT_EQ(readText(file()), before);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"settings.json"}); // no temporary file left

    // A file where the per-user folder should be: the write itself fails.
    const fs::path blocked = base / "blocked";
    writeText(blocked / "kinolog", "not a folder");
    EXPECT_THROW(SettingsStore(blocked).save(changedSettings()), PlatformError);
    EXPECT_EQ(readText(blocked / "kinolog"), "not a folder");
    EXPECT_EQ(SettingsStore(blocked).load(), AppSettings::defaultSettings());
}

} // namespace
} // namespace kl
