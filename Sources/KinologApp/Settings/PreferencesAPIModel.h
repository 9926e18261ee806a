#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#ifndef Q_MOC_RUN
#include "KLVision/ProviderProfile.h"
#endif

#include <optional>
#include <string>

namespace kl {

// The API tab: the vision provider's kind, model, base URL and the two API keys. Choosing a provider
// writes its id and default model at once; the keys stay in the tab until Save writes both.
class APIPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    explicit APIPrefsModel(AppState& appState, QObject* parent = nullptr);

    ProviderProfile profile() const { return profile_; }
    // The picker's choice. Ignored while the keys load; a choice of the configured provider changes
    // nothing; any other writes the provider id and its default model.
    void setProfile(ProviderProfile profile);
    bool isLoading() const { return isLoading_; }

    // "Point this at any endpoint that speaks the … request/response shape …".
    std::string caption() const;

    const std::string& modelId() const { return settings().modelId; }
    void setModelId(const std::string& modelId);

    // The base URL of the provider shown; empty (and not editable) for the mock.
    std::string baseURL() const;
    void setBaseURL(const std::string& baseURL);
    // The insecure-URL warning for the base URL shown, when it parses as a URL.
    std::optional<std::string> baseURLWarning() const;

    // The key of the provider shown; empty for the mock.
    std::string key() const;
    void setKey(const std::string& key);
    const std::string& anthropicKey() const { return anthropicKey_; }
    const std::string& openaiKey() const { return openaiKey_; }

    // "… API Key (leave blank for a keyless local server)".
    std::string keyLabel() const;
    // "Get a key from <host> →" and the address; absent for the mock.
    std::optional<std::pair<std::string, std::string>> keyLink() const;

    // Reads both keys and shows the configured provider; changes no setting and leaves `saved`.
    void appear() override;
    // Writes the Anthropic key, then the OpenAI key, then the settings.
    void save() override;

private:
    ProviderProfile profile_ = ProviderProfile::anthropic;
    std::string anthropicKey_;
    std::string openaiKey_;
    bool isLoading_ = true;
};

inline constexpr std::string_view noConfigurationText = "No configuration required.";

// "Get a key from " + the host of the address (or "the console") + " →".
std::string keyLinkText(std::string_view url);

} // namespace kl
