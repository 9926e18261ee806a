#include "KinologApp/Settings/PreferencesUpdates.h"

namespace kl {

UpdatesPrefs::UpdatesPrefs(UpdaterViewModel&, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
