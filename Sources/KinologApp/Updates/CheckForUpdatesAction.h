#pragma once

#include "KinologApp/Updates/UpdaterController.h"

class QAction;
class QObject;

namespace kl {

// The menu item "Check for Updates…": asks the updater for a check now, and is disabled while the
// updater says a check cannot start.
QAction* makeCheckForUpdatesAction(UpdaterViewModel& updater, QObject* parent);

} // namespace kl
