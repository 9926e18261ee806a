#include "KinologApp/Settings/PreferencesOutput.h"

namespace kl {

OutputPrefs::OutputPrefs(AppState&, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
