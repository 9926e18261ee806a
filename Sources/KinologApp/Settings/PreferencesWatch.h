#pragma once

#include "KinologApp/Settings/PreferencesTab.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace kl {

class AppState;

class WatchPrefs final : public PreferencesTab {
    Q_OBJECT

public:
    using ChooseFolders = std::function<std::vector<std::filesystem::path>(QWidget* parent)>;

    WatchPrefs(AppState& appState, ChooseFolders chooseFolders, QWidget* parent = nullptr);
};

} // namespace kl
