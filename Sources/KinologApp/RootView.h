#pragma once

#include <QPointer>
#include <QStackedWidget>

namespace kl {

class AppState;
class ContentView;
class OnboardingView;

// The root of the main window: the first-run onboarding while the application state asks for it,
// the main content otherwise. The onboarding is built anew each time it comes back.
class RootView final : public QStackedWidget {
    Q_OBJECT

public:
    explicit RootView(AppState& appState, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }
    // The onboarding while it is shown, else null.
    OnboardingView* onboarding() const;

private:
    void showCurrent(bool needsOnboarding);

    AppState& appState_;
    ContentView* content_;
    QPointer<OnboardingView> onboarding_;
};

} // namespace kl
