#include "KinologApp/RootView.h"

#include "KinologApp/AppState.h"

namespace kl {

RootView::RootView(AppState& appState, QWidget* parent)
    : QStackedWidget(parent), content_(new QWidget(this)), onboarding_(new QWidget(this)) {
    addWidget(content_);
    addWidget(onboarding_);
    const auto showCurrent = [this](bool needsOnboarding) {
        setCurrentWidget(needsOnboarding ? onboarding_ : content_);
    };
    showCurrent(appState.needsOnboarding());
    connect(&appState, &AppState::needsOnboardingChanged, this, showCurrent);
}

} // namespace kl
