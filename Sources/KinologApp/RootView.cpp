/*
 * Switches the main window between the content page, built once and kept, and an onboarding page
 * made on demand. The application state drives it: its signal calls showCurrent(), which also
 * hands the error alert to the page on screen. A finished onboarding is forgotten first and
 * deleted later, from the event loop.
 */
#include "KinologApp/RootView.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/OpenPanel.h"
#include "KinologApp/Settings/OnboardingView.h"
#include "KinologApp/Views/ContentView.h"

namespace kl {

RootView::RootView(AppState& appState, QWidget* parent) : QStackedWidget(parent), appState_(appState) {
    ContentActions actions;
    // window() is asked when the panel opens, since at construction this view may not sit in its
    // window yet.
    actions.presentOpenPanel = [&appState, this] { presentOpenPanel(appState, window()); };
    actions.makeLibrary = [&appState](QWidget* page) {
        return new LibraryView(appState, LibraryViewActions::real(), {}, page);
    };
    content_ = new ContentView(appState, std::move(actions), this);
    addWidget(content_);
    // The signal tells only of later changes, so the starting page is chosen here.
    showCurrent(appState.needsOnboarding());
    connect(&appState, &AppState::needsOnboardingChanged, this, &RootView::showCurrent);
}

OnboardingView* RootView::onboarding() const { return onboarding_; }

void RootView::showCurrent(bool needsOnboarding) {
    // Only the page on screen shows the application's error alert.
    if (!needsOnboarding) {
        setCurrentWidget(content_);
        if (OnboardingView* finished = onboarding_) {
            // It may be the sender of this change (its "Get Started"): it goes once that has returned.
            onboarding_ = nullptr;
            finished->setShowsErrors(false);
            finished->deleteLater();
        }
        content_->setShowsErrors(true);
        return;
    }
    content_->setShowsErrors(false);
    // A repeated request keeps the page already there, with what was typed in it.
    if (onboarding_ == nullptr) {
        onboarding_ = new OnboardingView(appState_, this);
        addWidget(onboarding_);
    }
    setCurrentWidget(onboarding_);
}

} // namespace kl
