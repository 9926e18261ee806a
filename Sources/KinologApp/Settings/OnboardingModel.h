#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kl {

class AppState;

// The first-run guide's state: a welcome, then the choice of a hosted provider and its key. Getting
// started stores the key, makes the provider and its default model the configured ones, saves the
// settings and ends the onboarding. A new model starts at the welcome with an empty key.
class OnboardingModel final : public QObject {
    Q_OBJECT

public:
    static constexpr std::string_view welcomeTitle = "Welcome to kinolog";
    static constexpr std::string_view welcomeText =
        "Describe video files with AI vision. Drop a clip; get a searchable Markdown + JSON sidecar.";
    static constexpr std::string_view keyTitle = "Bring your own API key";
    static constexpr std::string_view keyText =
        "kinolog sends frames to a vision model. You use your own API key — frames never touch our servers.";
    static constexpr std::string_view switchLaterText =
        "You can switch providers (or use a local Ollama / LM Studio server) later in Preferences.";
    static constexpr std::string_view providerLabel = "Provider";
    static constexpr std::string_view backTitle = "Back";
    static constexpr std::string_view continueTitle = "Continue";
    static constexpr std::string_view getStartedTitle = "Get Started";

    // The provider choices, in order: their values and labels.
    static constexpr std::pair<std::string_view, std::string_view> providerChoices[] = {
        {"anthropic", "Anthropic Claude"}, {"openai", "OpenAI"}};

    explicit OnboardingModel(AppState& appState, QObject* parent = nullptr);

    int step() const { return step_; }
    const std::string& apiKey() const { return apiKey_; }
    const std::string& providerChoice() const { return providerChoice_; }

    void setAPIKey(std::string key);
    void setProviderChoice(std::string providerId);

    // "Anthropic API key" or "OpenAI API key".
    std::string keyFieldLabel() const;
    // "Get a key from <host> →" and the key page of the chosen provider; absent when it has none.
    std::optional<std::pair<std::string, std::string>> keyLink() const;

    // The forward button: "Continue" on the welcome, "Get Started" on the key step.
    std::string_view forwardTitle() const;
    // Get Started needs a key; it is not trimmed, so a key of spaces counts.
    bool canGoForward() const;
    bool canGoBack() const { return step_ > 0; }

    // Continue on the welcome, Get Started on the key step; nothing while the button is disabled.
    void forward();
    void back();

Q_SIGNALS:
    void changed();

private:
    void getStarted();

    AppState& appState_;
    int step_ = 0;
    std::string apiKey_;
    std::string providerChoice_ = "anthropic";
};

} // namespace kl
