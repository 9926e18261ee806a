#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

namespace kl {

class UpdaterViewModel;

class UpdatesPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    explicit UpdatesPrefs(UpdaterViewModel&, QWidget* parent = nullptr);
};

} // namespace kl
