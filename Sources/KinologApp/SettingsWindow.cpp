/*
 * Holds the settings tabs in a top-level window that outlives its content. open() replaces the
 * tabs if the window is hidden, then brings it to the front either way.
 */
#include "KinologApp/SettingsWindow.h"

#include <QVBoxLayout>

namespace kl {

SettingsWindow::SettingsWindow(AppState& appState, UpdaterViewModel& updater, PreferencesActions actions,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), appState_(appState), updater_(updater), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumSize(leastWidth, leastHeight);
    resize(idealWidth, idealHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void SettingsWindow::open() {
    if (!isVisible()) {
        // Deleted directly, so the old view has left the layout before the new one joins it. At
        // the first opening the pointer is null and this does nothing.
        delete preferences_.data();
        preferences_ = new PreferencesView(appState_, updater_, actions_, this);
        layout()->addWidget(preferences_);
    }
    show();
    raise();
    activateWindow();
}

} // namespace kl
