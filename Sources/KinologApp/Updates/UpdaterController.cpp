/*
 * Feeds the updater's flag into the view model, which stores it and passes it on as a Qt signal.
 */
#include "KinologApp/Updates/UpdaterController.h"

#include <QPointer>

namespace kl {

void NullUpdater::observeCanCheckForUpdates(Observer observer) { observer(false); }

UpdaterViewModel::UpdaterViewModel(std::unique_ptr<SoftwareUpdater> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
    // NullUpdater calls back within this very call, before anyone can connect to the signal. The
    // guard makes a call after the view model is gone do nothing.
    controller_->observeCanCheckForUpdates([guard = QPointer<UpdaterViewModel>(this)](bool value) {
        if (UpdaterViewModel* self = guard.data()) {
            self->canCheckForUpdates_ = value;
            Q_EMIT self->canCheckForUpdatesChanged(value);
        }
    });
}

} // namespace kl
