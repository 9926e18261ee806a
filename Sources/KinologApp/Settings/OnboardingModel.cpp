/*
 * Holds the step, the typed key and the chosen provider of the first-run guide, and tells its view
 * of each change through changed(). forward() moves from step 0 to step 1 and from there runs
 * getStarted(), which writes the key and then the settings through the application state. The
 * onboarding ends only when the key could be stored.
 */
#include "KinologApp/Settings/OnboardingModel.h"

#include "KLCore/Errors.h"
#include "KLPersistence/SecretsStore.h"
#include "KLVision/AnthropicProvider.h"
#include "KLVision/OpenAIProvider.h"
#include "KLVision/ProviderProfile.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Settings/PreferencesAPIModel.h"

namespace kl {

OnboardingModel::OnboardingModel(AppState& appState, QObject* parent) : QObject(parent), appState_(appState) {}

void OnboardingModel::setAPIKey(std::string key) {
    apiKey_ = std::move(key);
    Q_EMIT changed();
}

void OnboardingModel::setProviderChoice(std::string providerId) {
    providerChoice_ = std::move(providerId);
    Q_EMIT changed();
}

std::string OnboardingModel::keyFieldLabel() const {
    return providerChoice_ == "anthropic" ? "Anthropic API key" : "OpenAI API key";
}

std::optional<std::pair<std::string, std::string>> OnboardingModel::keyLink() const {
    const std::optional<std::string> url = keyConsoleURL(providerProfile(providerChoice_));
    if (!url) {
        return std::nullopt;
    }
    return std::make_pair(keyLinkText(*url), *url);
}

std::string_view OnboardingModel::forwardTitle() const { return step_ == 0 ? continueTitle : getStartedTitle; }

// The welcome can always be left; the key step needs at least one character in the key.
bool OnboardingModel::canGoForward() const { return step_ == 0 || !apiKey_.empty(); }

void OnboardingModel::forward() {
    // Checked here as well as by the button's state, so that no caller can store an empty key.
    if (!canGoForward()) {
        return;
    }
    if (step_ == 0) {
        step_ = 1;
        Q_EMIT changed();
        return;
    }
    getStarted();
}

void OnboardingModel::back() {
    if (step_ > 0) {
        --step_;
        Q_EMIT changed();
    }
}

void OnboardingModel::getStarted() {
    const bool anthropic = providerChoice_ == "anthropic";
    try {
        // The key is written first: when that throws, the settings are unchanged and the
        // onboarding stays open.
        SecretsStore(appState_.secretsFileURL())
            .set(apiKey_, anthropic ? SecretAccounts::anthropicAPIKey : SecretAccounts::openaiAPIKey);
    } catch (const std::exception& error) {
        // The user stays on this step with everything as typed and may try again.
        appState_.setLastError(std::string(PreferencesText::keySaveFailed) + errorMessage(error));
        return;
    }
    // A copy is changed and handed back, so the settings other than provider and model keep their
    // values.
    AppSettings settings = appState_.settings();
    settings.providerId = providerChoice_;
    settings.modelId = std::string(anthropic ? AnthropicProvider::defaultModel : OpenAIProvider::defaultModel);
    appState_.setSettings(std::move(settings));
    appState_.saveSettings();
    // Comes last: the root view answers this change by scheduling the deletion of the page that
    // owns this model, while this call is still running.
    appState_.setNeedsOnboarding(false);
}

} // namespace kl
