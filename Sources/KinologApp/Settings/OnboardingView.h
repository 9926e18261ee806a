#pragma once

#include "KinologApp/Settings/OnboardingModel.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace kl {

class AppState;
class LastErrorAlert;
class LinkLabel;
class SegmentedControl;

// The first-run guide in the main window, shown in place of the content while no provider is ready:
// the welcome, then the provider and its key. It shows the application's errors in an alert of its
// own, since the content's is not on screen meanwhile.
class OnboardingView final : public QWidget {
    Q_OBJECT

public:
    explicit OnboardingView(AppState& appState, QWidget* parent = nullptr);

    OnboardingModel& model() { return model_; }
    QLabel* title() const;
    QPushButton* backButton() const { return back_; }
    QPushButton* forwardButton() const { return forward_; }
    SegmentedControl* providerPicker() const { return provider_; }
    QLineEdit* keyField() const { return key_; }
    LinkLabel* keyLink() const { return link_; }
    QMessageBox* errorAlert() const;
    // Once the onboarding has ended, its alert closes and the content's shows the error.
    void setShowsErrors(bool shows);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();

    OnboardingModel model_;
    QWidget* welcome_;
    QWidget* keyStep_;
    QLabel* welcomeTitle_;
    QLabel* keyTitle_;
    SegmentedControl* provider_;
    QLineEdit* key_;
    LinkLabel* link_;
    QPushButton* back_;
    QPushButton* forward_;
    LastErrorAlert* errorAlert_;
};

} // namespace kl
