#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>

class QWidget;

namespace kl {

class AppState;

// The alert of the application's last error over a page of the main window: titled with the error
// (or "Something went wrong"), one "OK" that clears the error. Only the page on screen shows it, so
// that one error never shows twice; a page that stops showing errors closes its alert and leaves the
// error for the page that takes over.
class LastErrorAlert final : public QObject {
    Q_OBJECT

public:
    LastErrorAlert(AppState& appState, QWidget* host);
    ~LastErrorAlert() override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled_; }
    // The alert while it is shown.
    QMessageBox* alert() const { return alert_; }

private:
    void update();
    void closeWithoutClearing();

    AppState& appState_;
    QWidget* host_;
    bool enabled_ = true;
    QPointer<QMessageBox> alert_;
};

} // namespace kl
