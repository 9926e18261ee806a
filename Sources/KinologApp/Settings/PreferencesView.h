#pragma once

#include "KinologApp/Settings/PrefTab.h"

#include <QTabWidget>

#include <filesystem>
#include <functional>
#include <vector>

namespace kl {

class AppState;
class PreferencesTab;
class UpdaterViewModel;

// What the settings tabs ask of the desktop around them.
struct PreferencesActions {
    // The folder dialog of the Watch tab: the chosen folders, none when the user cancelled.
    std::function<std::vector<std::filesystem::path>(QWidget* parent)> chooseFolders;

    // Qt's folder dialog.
    static PreferencesActions real();
};

// The settings window's content: one tab per PrefTab, opening on the tab shown last (the window state
// remembers its title) and remembering every change of tab. Ctrl+S saves the tab shown.
class PreferencesView final : public QTabWidget {
    Q_OBJECT

public:
    PreferencesView(AppState& appState, UpdaterViewModel& updater,
                    PreferencesActions actions = PreferencesActions::real(), QWidget* parent = nullptr);

    PrefTab selection() const;
    void setSelection(PrefTab tab);
    PreferencesTab* tab(PrefTab tab) const;

    // Ctrl+S: saves the tab shown.
    void saveShownTab();

private:
    AppState& appState_;
};

} // namespace kl
