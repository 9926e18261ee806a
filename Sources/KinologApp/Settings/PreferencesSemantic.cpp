#include "KinologApp/Settings/PreferencesSemantic.h"

namespace kl {

SemanticPrefs::SemanticPrefs(AppState&, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
