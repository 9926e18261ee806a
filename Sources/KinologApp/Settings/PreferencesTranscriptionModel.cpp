/*
 * Writes the tab's choices into the live settings and derives the key link, cost note and URL
 * warning from the stored provider id. The key takes a separate path: appear() reads it from the
 * secrets file into key_, setKey() changes it in memory, and only save() writes it back.
 */
#include "KinologApp/Settings/PreferencesTranscriptionModel.h"

#include "KLCore/FileURL.h"
#include "KLPersistence/SecretsStore.h"
#include "KLVision/ProviderFactory.h"
#include "KinologApp/Settings/PreferencesAPIModel.h"

namespace kl {

std::optional<std::string> transcriptionKeyPage(TranscriptionPreset preset) {
    switch (preset) {
    case TranscriptionPreset::openai:
        return "https://platform.openai.com/api-keys";
    case TranscriptionPreset::deepgram:
        return "https://console.deepgram.com/";
    case TranscriptionPreset::custom:
    case TranscriptionPreset::localSpeech:
        return std::nullopt;
    }
    // Reached only by a value outside the enumerators, since each named case returns above.
    return std::nullopt;
}

TranscriptionPrefsModel::TranscriptionPrefsModel(AppState& appState, QObject* parent)
    : PreferencesTabModel(appState, parent) {
    // The preset is left out: only a choice in the picker clears `saved` for it.
    trackValues([this] { return std::make_tuple(enabled(), model(), customBaseURL(), language(), key_); });
}

void TranscriptionPrefsModel::setEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.transcriptionEnabled = enabled; });
}

TranscriptionPreset TranscriptionPrefsModel::preset() const {
    return transcriptionPreset(settings().transcriptionProviderId);
}

void TranscriptionPrefsModel::setPreset(TranscriptionPreset preset) {
    // isLoading_ starts out true, so a choice made before the first appear() is dropped.
    if (isLoading_) {
        return;
    }
    // Provider and model change in one edit, so the state never holds the new provider with the
    // old one's model name.
    editSettings([&](AppSettings& s) {
        s.transcriptionProviderId = std::string(providerId(preset));
        s.transcriptionModel = std::string(defaultModel(preset));
    });
    // Needed because the preset is not tracked: choosing the shown preset again with its default
    // model changes no setting, yet still clears `saved`.
    setSaved(false);
}

void TranscriptionPrefsModel::setModel(const std::string& model) {
    editSettings([&](AppSettings& s) { s.transcriptionModel = model; });
}

void TranscriptionPrefsModel::setCustomBaseURL(const std::string& url) {
    editSettings([&](AppSettings& s) { s.transcriptionCustomBaseURL = url; });
}

std::optional<std::string> TranscriptionPrefsModel::customBaseURLWarning() const {
    // Text that does not parse as a URL, such as a half-typed address, gives no warning.
    if (preset() != TranscriptionPreset::custom || !url::parsesAsURL(customBaseURL())) {
        return std::nullopt;
    }
    return ProviderFactory::insecureBaseURLWarning(customBaseURL());
}

void TranscriptionPrefsModel::setLanguage(const std::string& language) {
    editSettings([&](AppSettings& s) { s.transcriptionLanguage = language; });
}

void TranscriptionPrefsModel::setKey(const std::string& key) {
    key_ = key;
    // The key is not part of the settings, so no settings signal would report this change.
    noteLocalChange();
}

std::optional<std::pair<std::string, std::string>> TranscriptionPrefsModel::keyLink() const {
    const std::optional<std::string> url = transcriptionKeyPage(preset());
    if (!url) {
        return std::nullopt;
    }
    return std::make_pair(keyLinkText(*url), *url);
}

std::optional<std::string_view> TranscriptionPrefsModel::costNote() const {
    switch (preset()) {
    case TranscriptionPreset::openai:
    // The shared note also covers self-hosted endpoints.
    case TranscriptionPreset::custom:
        return TranscriptionPrefsText::openaiCostNote;
    case TranscriptionPreset::deepgram:
        return TranscriptionPrefsText::deepgramCostNote;
    case TranscriptionPreset::localSpeech:
        return std::nullopt;
    }
    return std::nullopt;
}

void TranscriptionPrefsModel::appear() {
    isLoading_ = true;
    key_ = readKey(SecretAccounts::transcriptionAPIKey);
    isLoading_ = false;
    // Reading back an unchanged key leaves the tracked values equal, so `saved` survives a return
    // to the tab; a different key clears it.
    noteLocalChange();
}

void TranscriptionPrefsModel::save() {
    // On failure the settings stay unsaved and `saved` is left alone; writeKeys() has already set
    // the last error.
    if (!writeKeys({{SecretAccounts::transcriptionAPIKey, key_}})) {
        return;
    }
    saveSettingsAndMarkSaved();
}

} // namespace kl
