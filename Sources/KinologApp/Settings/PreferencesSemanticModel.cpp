/*
 * Keeps the semantic search choices in the live settings and the embeddings key in a member, apart
 * from them. Setters change the working state at once, while save writes the key and then the
 * settings. Switching the backend may also replace the base URL.
 */
#include "KinologApp/Settings/PreferencesSemanticModel.h"

#include "KLCore/FileURL.h"
#include "KLPersistence/SecretsStore.h"
#include "KLVision/ProviderFactory.h"

#include <QString>
#include <QUrl>

#include <string>

namespace kl {
namespace {

QUrl defaultURL(const std::string& text) { return QUrl(QString::fromStdString(text)); }

// "localhost:11434": what marks a base URL as the local default.
std::string localDefaultHostAndPort() {
    const QUrl local = defaultURL(AppSettings{}.embeddingBaseURL);
    const std::string host = local.host().toStdString();
    // QUrl gives a port of -1 when the URL names none; the host then stands alone.
    return local.port() < 0 ? host : host + ":" + std::to_string(local.port());
}

std::string hostedDefaultHost() { return defaultURL(AppSettings{}.openaiBaseURL).host().toStdString(); }

} // namespace

std::string_view displayName(SemanticPrefsModel::Backend backend) {
    switch (backend) {
    case SemanticPrefsModel::Backend::ollama:
        return "Ollama (local)";
    case SemanticPrefsModel::Backend::openai:
        return "OpenAI-compatible";
    }
    return {};
}

SemanticPrefsModel::SemanticPrefsModel(AppState& appState, QObject* parent) : PreferencesTabModel(appState, parent) {
    // The backend is left out: only a choice in the picker clears `saved` for it.
    trackValues([this] { return std::make_tuple(enabled(), model(), baseURL(), key_); });
}

void SemanticPrefsModel::setEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.embeddingsEnabled = enabled; });
}

SemanticPrefsModel::Backend SemanticPrefsModel::backend() const {
    return settings().embeddingProviderId == rawValue(Backend::openai) ? Backend::openai : Backend::ollama;
}

void SemanticPrefsModel::setBackend(Backend backend) {
    editSettings([&](AppSettings& s) {
        s.embeddingProviderId = std::string(rawValue(backend));
        const std::string url = s.embeddingBaseURL;
        if (backend == Backend::openai && url.find(localDefaultHostAndPort()) != std::string::npos) {
            s.embeddingBaseURL = AppSettings{}.openaiBaseURL;
        } else if (backend == Backend::ollama && url.find(hostedDefaultHost()) != std::string::npos) {
            s.embeddingBaseURL = AppSettings{}.embeddingBaseURL;
        }
    });
    // Needed because the backend is not among the tracked values: a switch that keeps a custom URL
    // changes none of them.
    setSaved(false);
}

void SemanticPrefsModel::setModel(const std::string& model) {
    editSettings([&](AppSettings& s) { s.embeddingModel = model; });
}

void SemanticPrefsModel::setBaseURL(const std::string& url) {
    editSettings([&](AppSettings& s) { s.embeddingBaseURL = url; });
}

std::optional<std::string> SemanticPrefsModel::baseURLWarning() const {
    // A half-typed address that does not parse yet gives no warning.
    if (backend() != Backend::openai || !url::parsesAsURL(baseURL())) {
        return std::nullopt;
    }
    return ProviderFactory::insecureBaseURLWarning(baseURL());
}

void SemanticPrefsModel::setKey(const std::string& key) {
    key_ = key;
    // The key bypasses editSettings, so its change has to be noted here.
    noteLocalChange();
}

void SemanticPrefsModel::appear() {
    // Replaces whatever was typed but not saved with the stored key.
    key_ = readKey(SecretAccounts::embeddingAPIKey);
    noteLocalChange();
}

void SemanticPrefsModel::save() {
    // The key goes first: if writing it fails, the settings are not saved and the tab is not
    // marked as saved.
    if (!writeKeys({{SecretAccounts::embeddingAPIKey, key_}})) {
        return;
    }
    saveSettingsAndMarkSaved();
}

} // namespace kl
