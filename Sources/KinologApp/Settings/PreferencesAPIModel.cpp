/*
 * Holds the state behind the API tab: the provider being shown and two keys kept in memory, apart
 * from the live settings. appear() loads the keys and the configured provider, after which the
 * base URL, key, label and link all answer for profile_. The model id and base URL are edited in
 * the settings straight away, while typed keys wait here for save().
 */
#include "KinologApp/Settings/PreferencesAPIModel.h"

#include "KLCore/FileURL.h"
#include "KLPersistence/SecretsStore.h"
#include "KLVision/ProviderFactory.h"

#include <QString>
#include <QUrl>

namespace kl {

std::string keyLinkText(std::string_view url) {
    // The length is passed along because a string_view need not end in a null. An address without
    // a scheme parses as a path and has no host, so the text then names "the console".
    const QString host = QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))).host();
    return "Get a key from " + (host.isEmpty() ? std::string("the console") : host.toStdString()) + " →";
}

APIPrefsModel::APIPrefsModel(AppState& appState, QObject* parent) : PreferencesTabModel(appState, parent) {
    // baseURL() and key() depend on profile_, so switching the provider can change this tuple
    // although no text was edited.
    trackValues([this] { return std::make_tuple(modelId(), baseURL(), key()); });
}

void APIPrefsModel::setProfile(ProviderProfile profile) {
    // isLoading_ starts out true, so a choice made before the first appear() is dropped as well.
    if (isLoading_ || profile == profile_) {
        return;
    }
    profile_ = profile;
    const std::string id(rawValue(profile));
    // The settings may already name this provider although another one was shown. Their model id
    // is then kept instead of being replaced by the default.
    if (id != settings().providerId) {
        editSettings([&](AppSettings& s) {
            s.providerId = id;
            s.modelId = std::string(defaultModelId(profile));
        });
        setSaved(false);
    }
    noteLocalChange();
}

std::string APIPrefsModel::caption() const {
    return "Point this at any endpoint that speaks the " + std::string(displayName(profile_)) +
           " request/response shape — no vendor list to pick from, just a model id, base URL, and API key.";
}

void APIPrefsModel::setModelId(const std::string& modelId) {
    editSettings([&](AppSettings& s) { s.modelId = modelId; });
}

std::string APIPrefsModel::baseURL() const {
    // There is no default case, so a compiler can point out a provider left unhandled. The return
    // after the switch covers values outside the enumeration.
    switch (profile_) {
    case ProviderProfile::anthropic:
        return settings().anthropicBaseURL;
    case ProviderProfile::openai:
        return settings().openaiBaseURL;
    case ProviderProfile::mock:
        return {};
    }
    return {};
}

void APIPrefsModel::setBaseURL(const std::string& baseURL) {
    // The mock has no base URL. Without this return the choice below would write the text into the
    // Anthropic URL.
    if (profile_ == ProviderProfile::mock) {
        return;
    }
    editSettings([&](AppSettings& s) {
        (profile_ == ProviderProfile::openai ? s.openaiBaseURL : s.anthropicBaseURL) = baseURL;
    });
}

std::optional<std::string> APIPrefsModel::baseURLWarning() const {
    const std::string url = baseURL();
    // Text that does not parse as a URL yet, such as a half-typed one, gives no warning.
    if (profile_ == ProviderProfile::mock || !url::parsesAsURL(url)) {
        return std::nullopt;
    }
    return ProviderFactory::insecureBaseURLWarning(url);
}

std::string APIPrefsModel::key() const {
    switch (profile_) {
    case ProviderProfile::anthropic:
        return anthropicKey_;
    case ProviderProfile::openai:
        return openaiKey_;
    case ProviderProfile::mock:
        return {};
    }
    return {};
}

void APIPrefsModel::setKey(const std::string& key) {
    // Without this return a key entered for the mock would overwrite the Anthropic key.
    if (profile_ == ProviderProfile::mock) {
        return;
    }
    (profile_ == ProviderProfile::openai ? openaiKey_ : anthropicKey_) = key;
    noteLocalChange();
}

std::string APIPrefsModel::keyLabel() const {
    return std::string(displayName(profile_)) + " API Key (leave blank for a keyless local server)";
}

std::optional<std::pair<std::string, std::string>> APIPrefsModel::keyLink() const {
    const std::optional<std::string> url = keyConsoleURL(profile_);
    if (!url) {
        return std::nullopt;
    }
    return std::make_pair(keyLinkText(*url), *url);
}

void APIPrefsModel::appear() {
    isLoading_ = true;
    // Both keys are read whichever provider is shown, and they replace anything typed but not
    // saved.
    anthropicKey_ = readKey(SecretAccounts::anthropicAPIKey);
    openaiKey_ = readKey(SecretAccounts::openaiAPIKey);
    // Showing the configured provider is not a change of the provider.
    profile_ = providerProfile(settings().providerId);
    isLoading_ = false;
    // Comes after isLoading_ is cleared, so that code reacting to the change finds the loading
    // finished.
    noteLocalChange();
}

void APIPrefsModel::save() {
    // Both keys are written, not just the one shown. If that fails, the settings are not saved and
    // the tab is not marked as saved.
    if (!writeKeys({{SecretAccounts::anthropicAPIKey, anthropicKey_}, {SecretAccounts::openaiAPIKey, openaiKey_}})) {
        return;
    }
    saveSettingsAndMarkSaved();
}

} // namespace kl
