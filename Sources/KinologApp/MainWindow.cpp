/*
 * Builds the main window around one root view and fills its menu bar. Menu commands act in two
 * ways: those that change what is shown write to the shared application state, while Settings and
 * Quit only emit signals and leave the action to whoever is connected. The constructor sets the
 * central view first, then adds the menus.
 */
#include "KinologApp/MainWindow.h"

#include "KinologApp/AppMode.h"
#include "KinologApp/AppState.h"
#include "KinologApp/OpenPanel.h"
#include "KinologApp/RootView.h"
#include "KinologApp/Updates/CheckForUpdatesAction.h"

#include <QAction>
#include <QMenuBar>

namespace kl {
namespace {

// The menu is the connection's context object, so Qt drops the handler with the menu, and a
// captured window pointer is not used after that.
template <class Handler>
QAction* addCommand(QMenu* menu, const QString& text, const QKeySequence& shortcut, Handler handler) {
    QAction* action = menu->addAction(text);
    action->setShortcut(shortcut);
    QObject::connect(action, &QAction::triggered, menu, handler);
    return action;
}

// Changes a copy of the whole UI state and sets it back, so the fields other than the mode keep
// their values.
void showMode(AppState& appState, AppMode mode) {
    UIState state = appState.uiState();
    state.contentMode = std::string(rawValue(mode));
    appState.setUIState(std::move(state));
}

} // namespace

MainWindow::MainWindow(AppState& appState, UpdaterViewModel& updater, QWidget* parent)
    : QMainWindow(parent), appState_(appState), rootView_(new RootView(appState, this)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("kinolog"));
    setMinimumSize(leastWidth, leastHeight);
    setCentralWidget(rootView_);
    addMenus(updater);
}

void MainWindow::addMenus(UpdaterViewModel& updater) {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    addCommand(file, QStringLiteral("Open Video…"), QKeySequence(Qt::CTRL | Qt::Key_O),
               [this] { presentOpenPanel(appState_, this); });
    file->addSeparator();
    addCommand(file, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
               [this] { Q_EMIT settingsRequested(); });
    file->addSeparator();
    addCommand(file, QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { Q_EMIT quitRequested(); });

    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    addCommand(edit, QStringLiteral("Find"), QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        showMode(appState_, AppMode::library);
        // The search field belongs to the library, so the focus request is left in the state
        // beside the mode switch.
        appState_.setPendingSearchFocus(true);
    });

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    addCommand(view, QStringLiteral("Show Queue"), QKeySequence(Qt::CTRL | Qt::Key_1),
               [this] { showMode(appState_, AppMode::queue); });
    addCommand(view, QStringLiteral("Show Library"), QKeySequence(Qt::CTRL | Qt::Key_2),
               [this] { showMode(appState_, AppMode::library); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(makeCheckForUpdatesAction(updater, help));
}

void MainWindow::showEvent(QShowEvent* event) {
    // Qt also sends this event when a minimized window is restored, so receivers must accept
    // repeated signals.
    QMainWindow::showEvent(event);
    Q_EMIT shown();
}

} // namespace kl
