#include "KinologApp/Settings/PreferencesTranscription.h"

namespace kl {

TranscriptionPrefs::TranscriptionPrefs(AppState&, QWidget* parent) : PreferencesTab(parent) {}

} // namespace kl
