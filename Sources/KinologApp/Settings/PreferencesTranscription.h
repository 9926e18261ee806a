#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

namespace kl {

class AppState;

class TranscriptionPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit TranscriptionPrefs(AppState&, QWidget* parent = nullptr);
};

} // namespace kl
