#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

namespace kl {

class AppState;

class OutputPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit OutputPrefs(AppState&, QWidget* parent = nullptr);
};

} // namespace kl
