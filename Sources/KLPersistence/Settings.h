#pragma once

#include "KLCore/DefaultModels.h"
#include "KLCore/Hashing.h"
#include "KLCore/Json.h"
#include "KLCore/Models/Configuration.h"
#include "KLPersistence/AppSupportPaths.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

namespace json {

// A settings key: always written; on reading, a missing or null key keeps the member's default,
// while a value of the wrong type fails the whole record.
template <class Owner, class Member>
struct SettingsField {
    std::string_view key;
    Member Owner::*member;

    void encodeInto(Value& object, const Owner& owner) const {
        object[std::string(key)] = Coder<Member>::encode(owner.*member);
    }

    void decodeInto(Owner& owner, const Value& object, std::string_view path) const {
        const auto it = object.find(key);
        if (it != object.end() && !it->is_null()) {
            owner.*member = Coder<Member>::decode(*it, childPath(path, key));
        }
    }
};

template <class Owner, class Member>
constexpr auto settingsField(std::string_view key, Member Owner::*member) {
    return SettingsField<Owner, Member>{key, member};
}

} // namespace json

// The user's settings. Every field has a default; nothing is validated or clamped here, the readers
// apply their own rules.
struct AppSettings {
    std::string providerId = "anthropic";
    std::string modelId = std::string(DefaultModels::anthropicVision);
    std::string anthropicBaseURL = "https://api.anthropic.com/v1";
    std::string openaiBaseURL = "https://api.openai.com";
    SamplingConfig sampling = SamplingConfig::defaultConfig;
    OutputConfig output = OutputConfig{OutputFormat::both, ConflictPolicy::skipExisting, std::nullopt};
    std::int64_t maxConcurrentJobs = 2;
    PromptProfile promptProfile = PromptProfile::standard;
    double requestTimeoutSeconds = 600.0;
    std::int64_t maxOutputTokens = 16384;
    bool transcriptionEnabled = false;
    std::string transcriptionProviderId = "openai-whisper";
    std::string transcriptionModel = std::string(DefaultModels::whisperOpenAI);
    std::string transcriptionCustomBaseURL;
    std::string transcriptionLanguage;
    bool geocodingEnabled = false;
    bool faceDetectionEnabled = false;
    bool ocrEnabled = false;
    bool embeddingsEnabled = false;
    std::string embeddingProviderId = "ollama";
    std::string embeddingModel = "nomic-embed-text";
    std::string embeddingBaseURL = "http://localhost:11434";
    bool watchFoldersEnabled = false;
    std::vector<std::string> watchedFolderPaths;
    std::vector<std::string> watchExclusionGlobs;

    // The record with every default, built once.
    static const AppSettings& defaultSettings();

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
    auto fields() const {
        return std::tie(providerId, modelId, anthropicBaseURL, openaiBaseURL, sampling, output, maxConcurrentJobs,
                        promptProfile, requestTimeoutSeconds, maxOutputTokens, transcriptionEnabled,
                        transcriptionProviderId, transcriptionModel, transcriptionCustomBaseURL, transcriptionLanguage,
                        geocodingEnabled, faceDetectionEnabled, ocrEnabled, embeddingsEnabled, embeddingProviderId,
                        embeddingModel, embeddingBaseURL, watchFoldersEnabled, watchedFolderPaths, watchExclusionGlobs);
    }
    static auto jsonFields() {
        using json::settingsField;
        return std::make_tuple(
            settingsField("providerId", &AppSettings::providerId), settingsField("modelId", &AppSettings::modelId),
            settingsField("anthropicBaseURL", &AppSettings::anthropicBaseURL),
            settingsField("openaiBaseURL", &AppSettings::openaiBaseURL),
            settingsField("sampling", &AppSettings::sampling), settingsField("output", &AppSettings::output),
            settingsField("maxConcurrentJobs", &AppSettings::maxConcurrentJobs),
            settingsField("promptProfile", &AppSettings::promptProfile),
            settingsField("requestTimeoutSeconds", &AppSettings::requestTimeoutSeconds),
            settingsField("maxOutputTokens", &AppSettings::maxOutputTokens),
            settingsField("transcriptionEnabled", &AppSettings::transcriptionEnabled),
            settingsField("transcriptionProviderId", &AppSettings::transcriptionProviderId),
            settingsField("transcriptionModel", &AppSettings::transcriptionModel),
            settingsField("transcriptionCustomBaseURL", &AppSettings::transcriptionCustomBaseURL),
            settingsField("transcriptionLanguage", &AppSettings::transcriptionLanguage),
            settingsField("geocodingEnabled", &AppSettings::geocodingEnabled),
            settingsField("faceDetectionEnabled", &AppSettings::faceDetectionEnabled),
            settingsField("ocrEnabled", &AppSettings::ocrEnabled),
            settingsField("embeddingsEnabled", &AppSettings::embeddingsEnabled),
            settingsField("embeddingProviderId", &AppSettings::embeddingProviderId),
            settingsField("embeddingModel", &AppSettings::embeddingModel),
            settingsField("embeddingBaseURL", &AppSettings::embeddingBaseURL),
            settingsField("watchFoldersEnabled", &AppSettings::watchFoldersEnabled),
            settingsField("watchedFolderPaths", &AppSettings::watchedFolderPaths),
            settingsField("watchExclusionGlobs", &AppSettings::watchExclusionGlobs));
    }
};

// Reads and writes the settings as "settings.json" in the per-user folder under `baseDirectory`.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path baseDirectory = AppSupportPaths::userBaseDirectory())
        : baseDirectory_(std::move(baseDirectory)) {}

    // The saved settings; the defaults when the file is missing, unreadable, not JSON or holds a
    // value of the wrong type under any key. Creates the per-user folder, never the file.
    AppSettings load() const;

    // Replaces the file atomically with all 25 keys, owner read and write only. Throws the encoding
    // or writing error; the previous file then stays as it was.
    void save(const AppSettings& settings) const;

private:
    std::filesystem::path baseDirectory_;
};

} // namespace kl
