/*
 * Keeps a copy of the updater's automatic-check flag for the switch and passes changes and check
 * requests on to the updater's controller. The copy is refreshed only by appear() and
 * setAutoCheck().
 */
#include "KinologApp/Settings/PreferencesUpdatesModel.h"

#include "KinologApp/Updates/UpdaterController.h"

namespace kl {

UpdatesPrefsModel::UpdatesPrefsModel(UpdaterViewModel& updater, QObject* parent) : QObject(parent), updater_(updater) {
    connect(&updater_, &UpdaterViewModel::canCheckForUpdatesChanged, this, &UpdatesPrefsModel::changed);
}

void UpdatesPrefsModel::setAutoCheck(bool value) {
    // Setting the value already held does nothing, so it causes no updater call and no signal.
    if (!autoCheckAvailable() || value == autoCheck_) {
        return;
    }
    autoCheck_ = value;
    updater_.controller().setAutomaticallyChecksForUpdates(value);
    Q_EMIT changed();
}

bool UpdatesPrefsModel::autoCheckAvailable() const { return updater_.controller().supportsAutomaticChecks(); }

bool UpdatesPrefsModel::canCheckForUpdates() const { return updater_.canCheckForUpdates(); }

void UpdatesPrefsModel::checkNow() {
    if (canCheckForUpdates()) {
        updater_.controller().checkForUpdates();
    }
}

void UpdatesPrefsModel::appear() {
    autoCheck_ = updater_.controller().automaticallyChecksForUpdates();
    Q_EMIT changed();
}

} // namespace kl
