#include "KinologApp/Settings/PreferencesWatch.h"

namespace kl {

WatchPrefs::WatchPrefs(AppState&, ChooseFolders, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
