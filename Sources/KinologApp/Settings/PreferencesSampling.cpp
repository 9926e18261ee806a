#include "KinologApp/Settings/PreferencesSampling.h"

namespace kl {

SamplingPrefs::SamplingPrefs(AppState&, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
