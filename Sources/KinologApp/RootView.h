#pragma once

#include <QStackedWidget>

namespace kl {

class AppState;

// The root of the main window: the first-run onboarding while the application state asks for it,
// the main content otherwise.
class RootView final : public QStackedWidget {
    Q_OBJECT

public:
    explicit RootView(AppState& appState, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    QWidget* onboarding() const { return onboarding_; }

private:
    QWidget* content_;
    QWidget* onboarding_;
};

} // namespace kl
