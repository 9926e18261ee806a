#include "KinologApp/KinologApp.h"

#include "KinologApp/MainWindow.h"
#include "KinologApp/SettingsWindow.h"

#include <QApplication>
#include <QScreen>

#include <algorithm>

namespace kl {

KinologApp::KinologApp(AppStateServices services, std::unique_ptr<SoftwareUpdater> updater, LauncherBadge badge,
                       QObject* parent)
    : QObject(parent), appState_(std::make_unique<AppState>(std::move(services))),
      updater_(std::make_unique<UpdaterViewModel>(std::move(updater))), badge_(std::move(badge)),
      mainWindow_(std::make_unique<MainWindow>(*appState_, *updater_)),
      settingsWindow_(std::make_unique<SettingsWindow>(*appState_, *updater_)) {
    QApplication::setQuitOnLastWindowClosed(false);
    connect(mainWindow_.get(), &MainWindow::shown, this, &KinologApp::mainWindowShown);
    connect(mainWindow_.get(), &MainWindow::quitRequested, this, &KinologApp::requestQuit);
    connect(mainWindow_.get(), &MainWindow::settingsRequested, this, [this] { settingsWindow_->open(); });
    // A failed save in the settings window shows in the main window's alert: the main window comes to
    // the front with it.
    connect(appState_.get(), &AppState::lastErrorChanged, this, [this] {
        if (appState_->lastError() && settingsWindow_->isVisible()) {
            showMainWindow();
        }
    });
    connect(appState_.get(), &AppState::dockBadgeChanged, this, [this] { badge_.show(appState_->dockBadge()); });
}

KinologApp::~KinologApp() {
    // The windows go first: they refer to the application state.
    settingsWindow_.reset();
    mainWindow_.reset();
    appState_->disconnect(this); // what follows changes nothing on screen
    // No job starts once the end has begun, and none runs on while intake is waited for: a job that
    // ran on unrecorded would run again at the next start.
    appState_->stopRunner();
    // Hand-overs confirmed before the end are queued: those the main thread had not yet got to as well.
    takeHandedOver();
    // The files handed over so far become saved jobs, which the next start resumes: those kept for
    // the start-up step (after the saved queue, as always) and those whose folders are still walked.
    // A program that never started up needs only its saved queue for that, not its watcher.
    if (!started_ && (delegate_.keepsURLs() || !keptBeforeStartUp_.empty())) {
        appState_->restoreForEnd();
        started_ = true;
        installHooks();
    }
    appState_->finishIntake();
}

void KinologApp::showMainWindow() {
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), mainWindow_->sizeHint().expandedTo(mainWindow_->minimumSize()));
            frame.moveCenter(screen->availableGeometry().center());
            mainWindow_->setGeometry(frame);
        }
    }
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

void KinologApp::open(std::vector<std::filesystem::path> files) { delegate_.openURLs(std::move(files)); }

bool KinologApp::takeHandOver(std::vector<std::filesystem::path> files) {
    if (files.empty()) {
        return true; // nothing to keep: the launch only asks for the window
    }
    std::optional<AppState::KeptHandOver> kept = appState_->keepHandOver(files);
    const bool wasKept = kept.has_value();
    {
        const std::lock_guard lock(handedOverMutex_);
        handedOver_.emplace_back(std::move(files), std::move(kept));
    }
    QMetaObject::invokeMethod(
        this, [this] { takeHandedOver(); }, Qt::QueuedConnection);
    return wasKept;
}

void KinologApp::takeHandedOver() {
    std::deque<std::pair<std::vector<std::filesystem::path>, std::optional<AppState::KeptHandOver>>> arrived;
    {
        const std::lock_guard lock(handedOverMutex_);
        arrived.swap(handedOver_);
    }
    for (auto& [files, kept] : arrived) {
        if (!kept) {
            open(std::move(files));
        } else if (started_) {
            appState_->enqueue(std::move(files), *kept);
        } else {
            keptBeforeStartUp_.emplace_back(std::move(files), std::move(*kept));
        }
    }
}

void KinologApp::requestQuit() {
    if (delegate_.shouldTerminate(mainWindow_.get())) {
        Q_EMIT quitConfirmed();
    }
}

void KinologApp::mainWindowShown() {
    if (started_) {
        installHooks();
        return;
    }
    if (startupScheduled_) {
        return;
    }
    // The start-up step runs once, after the window is on screen; files handed over before then are
    // queued after the saved queue has been restored.
    startupScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { startUp(); }, Qt::QueuedConnection);
}

void KinologApp::startUp() {
    appState_->bootstrap();
    started_ = true;
    installHooks();
}

void KinologApp::installHooks() {
    delegate_.installHooks([this](const std::vector<std::filesystem::path>& urls) { appState_->enqueue(urls); },
                           [this] {
                               const auto& jobs = appState_->jobs();
                               return std::count_if(jobs.begin(), jobs.end(), [](const Job& job) {
                                   return job.status != JobStatus::queued && !isTerminal(job.status);
                               });
                           });
    for (auto& [files, kept] : std::exchange(keptBeforeStartUp_, {})) {
        appState_->enqueue(std::move(files), kept);
    }
}

} // namespace kl
