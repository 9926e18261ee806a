#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

namespace kl {

class AppState;

class SemanticPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit SemanticPrefs(AppState&, QWidget* parent = nullptr);
};

} // namespace kl
