#pragma once

#include "KinologApp/AppDelegate.h"
#include "KinologApp/AppState.h"
#include "KinologApp/LauncherBadge.h"
#include "KinologApp/Updates/UpdaterController.h"

#include <QObject>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kl {

class MainWindow;
class SettingsWindow;

// The application: the one application state and updater of the process, the delegate, the main
// window and the settings window. Closing the windows leaves it running; it ends on "Quit" (after
// asking while jobs run) or on a termination signal. Files handed over before it ends are in the
// saved queue when it has ended, also those whose folders were still being walked.
class KinologApp final : public QObject {
    Q_OBJECT

public:
    explicit KinologApp(AppStateServices services = AppStateServices::real(),
                        std::unique_ptr<SoftwareUpdater> updater = std::make_unique<NullUpdater>(),
                        LauncherBadge badge = LauncherBadge(), QObject* parent = nullptr);
    ~KinologApp() override;

    AppState& appState() const { return *appState_; }
    UpdaterViewModel& updater() const { return *updater_; }
    AppDelegate& delegate() { return delegate_; }
    MainWindow& mainWindow() const { return *mainWindow_; }
    SettingsWindow& settingsWindow() const { return *settingsWindow_; }

    // Shows the main window and brings it to the front: at launch, and when a later launch asks.
    void showMainWindow();
    // Files handed over on the command line. They are queued once the application state has started
    // up.
    void open(std::vector<std::filesystem::path> files);
    // Files a later launch handed over: kept on disk at once, so that they can be confirmed to it, and
    // queued like open() (after those given before) once the main thread gets to them, in the order
    // they arrived. False when they could not be kept: they are queued all the same, and the main
    // window shows why. Callable from any thread while this object exists (the program calls it on
    // the thread that serves later launches); the paths are moved on, never copied.
    bool takeHandOver(std::vector<std::filesystem::path> files);
    // Ends the program unless jobs run and the user keeps them running.
    void requestQuit();

Q_SIGNALS:
    // The program should end now.
    void quitConfirmed();

private:
    void mainWindowShown();
    void startUp();
    void installHooks();
    // On the main thread: queues the hand-overs that takeHandOver() has kept so far.
    void takeHandedOver();

    std::unique_ptr<AppState> appState_;
    std::unique_ptr<UpdaterViewModel> updater_;
    AppDelegate delegate_;
    LauncherBadge badge_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    // Hand-overs that takeHandOver() has kept (or could not keep) and the main thread has not taken
    // yet, in the order they arrived.
    std::mutex handedOverMutex_;
    std::deque<std::pair<std::vector<std::filesystem::path>, std::optional<AppState::KeptHandOver>>> handedOver_;
    // Kept hand-overs that arrived before the start-up step, in order.
    std::vector<std::pair<std::vector<std::filesystem::path>, AppState::KeptHandOver>> keptBeforeStartUp_;
    bool placed_ = false;
    bool startupScheduled_ = false;
    bool started_ = false;
};

} // namespace kl
