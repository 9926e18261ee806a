/*
 * Keeps one message box in step with the application's last error. A change of the error or of the
 * enabled flag leads to update, which opens the box, retitles it or closes it. alert_ tells the
 * two ways of closing apart: the user's dismissal clears the error, a closing from here leaves it.
 */
#include "KinologApp/Views/LastErrorAlert.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Views/ContentRules.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractButton>
#include <QWidget>

namespace kl {

using ViewStyle::qs;

LastErrorAlert::LastErrorAlert(AppState& appState, QWidget* host) : QObject(host), appState_(appState), host_(host) {
    connect(&appState_, &AppState::lastErrorChanged, this, &LastErrorAlert::update);
    update();
}

LastErrorAlert::~LastErrorAlert() { closeWithoutClearing(); }

void LastErrorAlert::setEnabled(bool enabled) {
    enabled_ = enabled;
    update();
}

void LastErrorAlert::closeWithoutClearing() {
    if (QMessageBox* alert = alert_) {
        alert_ = nullptr; // its closing clears nothing now
        alert->disconnect(this);
        alert->close();
    }
}

void LastErrorAlert::update() {
    const std::optional<std::string>& lastError = appState_.lastError();
    if (!lastError || !enabled_) {
        closeWithoutClearing();
        return;
    }
    // Error texts come from outside (a file system, a server): never read as rich text.
    if (alert_ != nullptr) {
        alert_->setText(qs(ContentRules::errorAlertTitle(lastError)));
        return;
    }
    auto* alert = new QMessageBox(host_);
    alert->setObjectName(QStringLiteral("errorAlert"));
    alert->setWindowTitle(QStringLiteral("kinolog"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->addButton(qs(ContentRules::errorAlertButton), QMessageBox::RejectRole);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this, alert] {
        // A box that closeWithoutClearing has let go no longer matches. alert_ is emptied before
        // the error is cleared, so an update set off by that finds no box to close.
        if (alert_ == alert) {
            alert_ = nullptr;
            appState_.setLastError(std::nullopt);
        }
    });
    alert_ = alert;
    alert->setText(qs(ContentRules::errorAlertTitle(lastError)));
    alert->open();
}

} // namespace kl
