/*
 * Buffers file paths until a receiver is installed, then passes them straight on, and decides
 * whether quitting needs the user's consent. Without hooks, paths accumulate and quitting is
 * allowed at once.
 */
#include "KinologApp/AppDelegate.h"

#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace kl {

void AppDelegate::installHooks(OpenURLs onOpenURLs, ActiveJobCount activeJobCount) {
    onOpenURLs_ = std::move(onOpenURLs);
    activeJobCount_ = std::move(activeJobCount);
    if (onOpenURLs_ && !keptURLs_.empty()) {
        // The list is emptied before the hook runs, so a nested call cannot deliver the same paths
        // twice. With an empty hook they stay kept.
        onOpenURLs_(std::exchange(keptURLs_, {}));
    }
}

void AppDelegate::openURLs(std::vector<std::filesystem::path> urls) {
    if (onOpenURLs_) {
        onOpenURLs_(urls);
    } else {
        keptURLs_.insert(keptURLs_.end(), urls.begin(), urls.end());
    }
}

QString AppDelegate::quitMessage(std::int64_t activeJobs) {
    if (activeJobs == 1) {
        return QStringLiteral("1 job is still processing.");
    }
    return QString::number(activeJobs) + QStringLiteral(" jobs are still processing.");
}

QString AppDelegate::quitButtonText() { return QStringLiteral("Quit"); }

std::unique_ptr<QMessageBox> AppDelegate::makeQuitAlert(std::int64_t activeJobs, QWidget* parent) {
    auto alert = std::make_unique<QMessageBox>(parent);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(quitMessage(activeJobs));
    alert->setInformativeText(
        QStringLiteral("Quitting now will stop it early; it will resume from the start next time you open kinolog."));
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->addButton(quitButtonText(), QMessageBox::AcceptRole);
    // Enter and Escape both lead to Cancel, so a reflexive key press never stops running jobs.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

bool AppDelegate::shouldTerminate(QWidget* parent) const {
    if (!activeJobCount_) {
        return true;
    }
    const std::int64_t count = activeJobCount_();
    if (count < 1) {
        return true;
    }
    // The count was read once; the alert's number stays as it is while the alert is open.
    const auto alert = makeQuitAlert(count, parent);
    alert->exec();
    QAbstractButton* clicked = alert->clickedButton();
    // Decided by role, not by label; no clicked button counts as a refusal.
    return clicked != nullptr && alert->buttonRole(clicked) == QMessageBox::AcceptRole;
}

} // namespace kl
