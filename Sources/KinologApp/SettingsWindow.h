#pragma once

#include "KinologApp/Settings/PreferencesView.h"

#include <QPointer>
#include <QWidget>

namespace kl {

class AppState;
class UpdaterViewModel;

// The settings window, opened from the menu; it hides when closed. Its content is built anew at each
// opening, so every tab starts with "Saved" hidden and reads its keys again; unsaved edits of the
// settings stay in the application state as they are.
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int leastWidth = 560;
    static constexpr int leastHeight = 500;
    static constexpr int idealWidth = 640;
    static constexpr int idealHeight = 680;

    SettingsWindow(AppState& appState, UpdaterViewModel& updater,
                   PreferencesActions actions = PreferencesActions::real(), QWidget* parent = nullptr);

    // Shows the window in front, with new content when it was not on screen.
    void open();
    // The content; null before the first opening.
    PreferencesView* preferences() const { return preferences_; }

private:
    AppState& appState_;
    UpdaterViewModel& updater_;
    PreferencesActions actions_;
    QPointer<PreferencesView> preferences_;
};

} // namespace kl
