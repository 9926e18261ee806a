#include "KinologApp/RootView.h"

#include "KinologApp/AppState.h"
#include "KinologApp/OpenPanel.h"
#include "KinologApp/Views/ContentView.h"

namespace kl {

RootView::RootView(AppState& appState, QWidget* parent)
    : QStackedWidget(parent), onboarding_(new QWidget(this)) {
    ContentActions actions;
    actions.presentOpenPanel = [&appState, this] { presentOpenPanel(appState, window()); };
    content_ = new ContentView(appState, std::move(actions), this);
    addWidget(content_);
    addWidget(onboarding_);
    const auto showCurrent = [this](bool needsOnboarding) {
        setCurrentWidget(needsOnboarding ? onboarding_ : content_);
    };
    showCurrent(appState.needsOnboarding());
    connect(&appState, &AppState::needsOnboardingChanged, this, showCurrent);
}

} // namespace kl
