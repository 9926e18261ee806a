/*
 * Ties a menu action to the updater's view model: the enabled state is read once, since the signal
 * tells only of later changes, then follows that signal.
 */
#include "KinologApp/Updates/CheckForUpdatesAction.h"

#include <QAction>

namespace kl {

QAction* makeCheckForUpdatesAction(UpdaterViewModel& updater, QObject* parent) {
    auto* action = new QAction(QStringLiteral("Check for Updates…"), parent);
    action->setEnabled(updater.canCheckForUpdates());
    QObject::connect(&updater, &UpdaterViewModel::canCheckForUpdatesChanged, action, &QAction::setEnabled);
    QObject::connect(action, &QAction::triggered, &updater, [&updater] { updater.controller().checkForUpdates(); });
    return action;
}

} // namespace kl
