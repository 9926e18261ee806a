#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

namespace kl {

class AppState;

class SamplingPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit SamplingPrefs(AppState&, QWidget* parent = nullptr);
};

} // namespace kl
