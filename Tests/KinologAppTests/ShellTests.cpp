#include "AppTestSupport.h"

#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLPersistence/PendingIntakeStore.h"
#include "KinologApp/KinologApp.h"
#include "KinologApp/Library/LibraryActionRow.h"
#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/MainWindow.h"
#include "KinologApp/RootView.h"
#include "KinologApp/Settings/OnboardingView.h"
#include "KinologApp/Settings/PreferencesAPI.h"
#include "KinologApp/SettingsWindow.h"
#include "KinologApp/Views/ContentView.h"
#include "Support/TemporaryFolder.h"

#include <QLineEdit>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>

#include <thread>

namespace kl::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

class ShellTest : public AppStateTest {
protected:
    void launch(const std::string& providerId = "mock") {
        AppSettings settings;
        settings.providerId = providerId;
        saveSettings(settings);
        app = std::make_unique<KinologApp>(services(), std::make_unique<NullUpdater>(),
                                           LauncherBadge(QDBusConnection(QStringLiteral("no bus"))));
    }

    // The menu item with the given text, and its menu.
    std::pair<QAction*, QMenu*> command(const QString& text) const {
        for (QAction* menuAction : app->mainWindow().menuBar()->actions()) {
            for (QAction* item : menuAction->menu()->actions()) {
                if (item->text() == text) {
                    return {item, menuAction->menu()};
                }
            }
        }
        return {nullptr, nullptr};
    }

    void trigger(const QString& text) const {
        QAction* item = command(text).first;
        ASSERT_NE(item, nullptr) << text.toStdString();
        item->trigger();
    }

    // Launches the program with a library folder of one described clip, harbour.mov (a video ffmpeg
    // cannot read), and shows it in the library; the screen, once it lists the clip, is in `view`.
    void showHarbourLibrary(LibraryView*& view) {
        const fs::path library = makeFile("library/harbour.mov").parent_path();
        DescriptionResult clip;
        clip.schemaVersion = "1.0";
        clip.source.filename = "harbour.mov";
        clip.source.durationSeconds = 6;
        clip.summary = "Boats in the harbour";
        Shot shot;
        shot.timecode = "00:00:00.000";
        clip.shots.push_back(shot);
        test::writeFileMakingFolders(library / "harbour.description.json", json::encodeText(clip));

        launch();
        app->showMainWindow();
        settle();
        UIState ui = app->appState().uiState();
        ui.lastLibraryFolderPath = library.string();
        app->appState().setUIState(ui);
        trigger(QStringLiteral("Show Library"));
        view = qobject_cast<LibraryView*>(content().library());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading() && view->model().sidecars().size() == 1; }));
    }

    ContentView& content() const { return *static_cast<ContentView*>(app->mainWindow().rootView().content()); }

    std::unique_ptr<KinologApp> app;
    std::atomic<bool> stoppedBeforeWalkEnded = false;
};

TEST_F(ShellTest, TheMainWindowAndItsMenuCommands) {
    launch();
    const MainWindow& window = app->mainWindow();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("kinolog"));
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    EXPECT_GE(window.minimumWidth(), 980);
    EXPECT_GE(window.minimumHeight(), 600);

    struct Expected {
        QString text;
        QString menu;
        QKeySequence shortcut;
    };
    const std::vector<Expected> commands = {
        {"Open Video…", "&File", QKeySequence(QStringLiteral("Ctrl+O"))},
        {"Settings…", "&File", QKeySequence(QStringLiteral("Ctrl+,"))},
        {"Quit", "&File", QKeySequence(QStringLiteral("Ctrl+Q"))},
        {"Find", "&Edit", QKeySequence(QStringLiteral("Ctrl+F"))},
        {"Show Queue", "&View", QKeySequence(QStringLiteral("Ctrl+1"))},
        {"Show Library", "&View", QKeySequence(QStringLiteral("Ctrl+2"))},
        {"Check for Updates…", "&Help", QKeySequence()},
    };
    for (const Expected& expected : commands) {
        SCOPED_TRACE(expected.text.toStdString());
        const auto [item, menu] = command(expected.text);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(menu->title(), expected.menu);
        EXPECT_EQ(item->shortcut(), expected.shortcut);
    }
    EXPECT_FALSE(command(QStringLiteral("Check for Updates…")).first->isEnabled())
        << "the system's package manager brings updates";
    const auto [view, viewMenu] = command(QStringLiteral("Show Queue"));
    const QList<QAction*> viewItems = viewMenu->actions();
    EXPECT_EQ(viewItems.indexOf(view) + 1, viewItems.indexOf(command(QStringLiteral("Show Library")).first));

    trigger(QStringLiteral("Settings…"));
    const SettingsWindow& settingsWindow = app->settingsWindow();
    EXPECT_TRUE(settingsWindow.isVisible());
    EXPECT_GE(settingsWindow.minimumWidth(), 560);
    EXPECT_GE(settingsWindow.minimumHeight(), 500);
    EXPECT_EQ(settingsWindow.size(), QSize(640, 680));
}

TEST_F(ShellTest, ModeCommandsSaveTheWindowStateAndFindAsksForSearchFocus) {
    launch();
    AppState& state = app->appState();
    const auto savedMode = [&] { return UIStateStore(base.path()).load().contentMode; };

    trigger(QStringLiteral("Show Library"));
    EXPECT_EQ(state.uiState().contentMode, "Library");
    EXPECT_EQ(savedMode(), "Library");
    EXPECT_FALSE(state.pendingSearchFocus());

    trigger(QStringLiteral("Show Queue"));
    EXPECT_EQ(savedMode(), "Queue");
    EXPECT_FALSE(state.pendingSearchFocus());

    // The library takes the request at once: it focuses its search field and clears the flag.
    QSignalSpy focus(&state, &AppState::pendingSearchFocusChanged);
    trigger(QStringLiteral("Find"));
    EXPECT_EQ(savedMode(), "Library");
    EXPECT_FALSE(state.pendingSearchFocus());
    ASSERT_GE(focus.count(), 2);
    EXPECT_TRUE(focus.at(0).at(0).toBool()) << "asked";
    EXPECT_FALSE(focus.last().at(0).toBool()) << "taken";

    focus.clear();
    trigger(QStringLiteral("Find"));
    EXPECT_FALSE(state.pendingSearchFocus());
    EXPECT_EQ(focus.count(), 2) << "asked and taken again in library mode";
}

// Files handed over before the window is up wait for the start-up step and are queued after the saved
// queue has been restored, so that nothing is handed to the orchestrator twice.
TEST_F(ShellTest, FilesHandedOverAtLaunchAreQueuedAfterTheSavedQueue) {
    const Job saved(Uuid::random(), "/videos/saved.mov", JobStatus::queued, 0);
    QueueStore(queueFile()).save({saved});
    launch();
    const fs::path clip = makeFile("clip.mp4");
    app->open({clip});
    settle();
    EXPECT_TRUE(app->appState().jobs().empty()) << "nothing before the window is on screen";

    app->showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return app->appState().jobs().size() == 2; }));
    settle(app->appState());
    EXPECT_THAT(sourcesOf(app->appState().jobs()), ElementsAre("/videos/saved.mov", clip));
    ASSERT_EQ(runner->added.size(), 2u);
    EXPECT_EQ(runner->added[0].size(), 1u);
    EXPECT_EQ(runner->added[0][0].id(), saved.id());
    EXPECT_EQ(runner->added[1][0].sourceURL, clip);
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre("/videos/saved.mov", clip));

    // Closing the window leaves the program running; showing it again starts nothing anew.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    app->mainWindow().close();
    EXPECT_FALSE(app->mainWindow().isVisible());
    app->showMainWindow();
    const fs::path later = makeFile("later.mp4");
    app->open({later});
    ASSERT_TRUE(waitUntil([&] { return app->appState().jobs().size() == 3; }));
    settle(app->appState());
    EXPECT_EQ(runner->added.size(), 3u);
}

TEST_F(ShellTest, TheWindowShowsTheOnboardingOnceStartUpFindsNoProviderReady) {
    launch("anthropic");
    const RootView& root = app->mainWindow().rootView();
    app->showMainWindow();
    EXPECT_EQ(root.currentWidget(), root.content()) << "the main content first";
    ASSERT_TRUE(waitUntil([&] { return root.currentWidget() == root.onboarding(); }));
    app->appState().setNeedsOnboarding(false);
    EXPECT_EQ(root.currentWidget(), root.content());
}

TEST_F(ShellTest, GettingStartedStoresTheKeyPrivatelyAndShowsTheContent) {
    launch("anthropic");
    const RootView& root = app->mainWindow().rootView();
    app->showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return root.onboarding() != nullptr && root.currentWidget() == root.onboarding(); }));
    OnboardingView* onboarding = root.onboarding();
    onboarding->forwardButton()->click();
    QTest::keyClicks(onboarding->keyField(), "sk-ant-test");
    onboarding->forwardButton()->click();
    EXPECT_EQ(root.currentWidget(), root.content());
    const fs::path secrets = appFolder() / "secrets.json";
    EXPECT_EQ(SecretsStore(secrets).get(SecretAccounts::anthropicAPIKey), "sk-ant-test");
    EXPECT_EQ(fs::status(secrets).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SettingsStore(base.path()).load().providerId, "anthropic");
    settle();
    EXPECT_EQ(root.onboarding(), nullptr);

    // A later need builds a new onboarding, at its first step.
    app->appState().setNeedsOnboarding(true);
    ASSERT_NE(root.onboarding(), nullptr);
    EXPECT_EQ(root.onboarding()->model().step(), 0);
    EXPECT_TRUE(root.onboarding()->keyField()->text().isEmpty());
}

TEST_F(ShellTest, AnErrorWhileTheOnboardingShowsIsShownOnceThenByTheContent) {
    launch("anthropic");
    const RootView& root = app->mainWindow().rootView();
    app->showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return root.onboarding() != nullptr && root.currentWidget() == root.onboarding(); }));
    app->appState().setLastError("Could not save settings: disk full");
    EXPECT_NE(root.onboarding()->errorAlert(), nullptr);
    EXPECT_EQ(root.content()->errorAlert(), nullptr);
    // The onboarding ends while its alert is up: the content's alert takes the same error over.
    app->appState().setNeedsOnboarding(false);
    ASSERT_NE(root.content()->errorAlert(), nullptr);
    EXPECT_EQ(root.content()->errorAlert()->text(), QStringLiteral("Could not save settings: disk full"));
    EXPECT_EQ(app->appState().lastError(), "Could not save settings: disk full");
}

TEST_F(ShellTest, TheSettingsWindowIsBuiltAnewAtEachOpeningAndAKeyErrorRaisesTheMainWindow) {
    launch();
    app->showMainWindow();
    settle();
    SettingsWindow& settings = app->settingsWindow();
    trigger(QStringLiteral("Settings…"));
    ASSERT_TRUE(settings.isVisible());
    auto* api = static_cast<APIPrefs*>(settings.preferences()->tab(PrefTab::api));
    api->saveButton()->click();
    EXPECT_TRUE(api->savedLabel()->isVisible());
    settings.close();
    trigger(QStringLiteral("Settings…"));
    api = static_cast<APIPrefs*>(settings.preferences()->tab(PrefTab::api));
    EXPECT_FALSE(api->savedLabel()->isVisible()) << "a new tab at each opening";

    app->mainWindow().hide();
    test::writeFileMakingFolders(appFolder() / "secrets.json", "not json");
    api->saveButton()->click();
    ASSERT_TRUE(app->appState().lastError().has_value());
    EXPECT_TRUE(app->mainWindow().isVisible());
    auto* content = static_cast<ContentView*>(app->mainWindow().rootView().content());
    ASSERT_NE(content->errorAlert(), nullptr);
    EXPECT_TRUE(content->errorAlert()->text().startsWith(QStringLiteral("Could not save the API key: ")));
    EXPECT_TRUE(settings.isVisible());
}

TEST(QuitAlert, TextsButtonsAndDefault) {
    EXPECT_EQ(AppDelegate::quitMessage(1), QStringLiteral("1 job is still processing."));
    EXPECT_EQ(AppDelegate::quitMessage(3), QStringLiteral("3 jobs are still processing."));
    const auto alert = AppDelegate::makeQuitAlert(2, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("2 jobs are still processing."));
    EXPECT_EQ(
        alert->informativeText(),
        QStringLiteral("Quitting now will stop it early; it will resume from the start next time you open kinolog."));
    const QList<QAbstractButton*> buttons = alert->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(alert->defaultButton()->text(), QStringLiteral("Cancel"));

    alert->show();
    QTest::keyClick(alert.get(), Qt::Key_Return);
    ASSERT_NE(alert->clickedButton(), nullptr);
    EXPECT_EQ(alert->clickedButton()->text(), QStringLiteral("Cancel")) << "Return keeps the program running";
}

// Asking before quitting: only jobs that extract, call or write count.
TEST_F(ShellTest, QuittingAsksOnlyWhileJobsRun) {
    struct Case {
        std::vector<JobStatus> statuses;
        QString question; // empty: no question
        QString answer;
        bool quits;
    };
    const std::vector<Case> cases = {
        {{JobStatus::queued, JobStatus::done, JobStatus::failed, JobStatus::cancelled}, {}, {}, true},
        {{JobStatus::calling, JobStatus::queued, JobStatus::queued}, "1 job is still processing.", "Quit", true},
        {{JobStatus::extracting, JobStatus::calling, JobStatus::writing},
         "3 jobs are still processing.",
         "Cancel",
         false},
    };
    launch();
    app->showMainWindow();
    settle(); // the start-up step, which installs the quit question
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question.toStdString());
        AppState& state = app->appState();
        for (const Job& job : state.jobs()) {
            Job finished = job;
            finished.status = JobStatus::done;
            runner->onUpdate(finished);
        }
        settle(state);
        state.removeCompleted();
        for (const JobStatus status : c.statuses) {
            runner->onUpdate(Job(Uuid::random(), "/videos/x.mov", status, 0));
        }
        settle(state);

        QString asked;
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            asked = box->text();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == c.answer) {
                    button->click();
                }
            }
        });
        answerer.start(10);
        QSignalSpy quit(app.get(), &KinologApp::quitConfirmed);
        trigger(QStringLiteral("Quit"));
        answerer.stop();
        EXPECT_EQ(asked, c.question);
        EXPECT_EQ(quit.count(), c.quits ? 1 : 0);
    }
}

// Quitting while a handed-over folder is still walked asks nothing, as no job runs yet, and the
// folder's videos are in the saved queue once the program has ended.
TEST_F(ShellTest, FilesInIntakeAtQuitAreSavedBeforeTheProgramEnds) {
    const Job saved(Uuid::random(), "/videos/saved.mov", JobStatus::failed, 0);
    QueueStore(queueFile()).save({saved});
    const fs::path folder = makeFile("drop/b.mp4").parent_path();
    makeFile("drop/a.mov");
    launch();
    app->showMainWindow();
    settle();

    walks.close();
    app->open({folder});
    ASSERT_TRUE(walks.waitForArrivals(1));
    QString asked;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            asked = box->text();
            box->reject();
        }
    });
    answerer.start(10);
    QSignalSpy quit(app.get(), &KinologApp::quitConfirmed);
    trigger(QStringLiteral("Quit"));
    answerer.stop();
    EXPECT_EQ(asked, QString());
    ASSERT_EQ(quit.count(), 1);

    // The program ends: the walk goes on to its end first.
    walks.open();
    app.reset();
    const std::vector<Job> queue = savedQueue();
    EXPECT_THAT(sourcesOf(queue), ElementsAre("/videos/saved.mov", folder / "a.mov", folder / "b.mp4"));
    for (std::size_t i = 1; i < queue.size(); ++i) {
        EXPECT_EQ(queue[i].status, JobStatus::queued);
    }
}

// Files handed over before the start-up step has run are saved after the saved queue when the
// program ends before it; the watched folders are not listed for that, nor anything handed to the
// orchestrator.
TEST_F(ShellTest, FilesHandedOverBeforeStartUpAreSavedWhenTheProgramEnds) {
    const Job saved(Uuid::random(), "/videos/saved.mov", JobStatus::queued, 0);
    QueueStore(queueFile()).save({saved});
    AppSettings settings;
    settings.providerId = "mock";
    settings.watchFoldersEnabled = true;
    settings.watchedFolderPaths = {media.path().string()};
    saveSettings(settings);
    app = std::make_unique<KinologApp>(services(), std::make_unique<NullUpdater>(),
                                       LauncherBadge(QDBusConnection(QStringLiteral("no bus"))));
    const fs::path clip = makeFile("clip.mp4");
    app->open({clip});
    app.reset();
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre("/videos/saved.mov", clip));
    EXPECT_TRUE(watchers.empty()) << "a watcher was made at the end";
    EXPECT_TRUE(runner->added.empty());
}

// A later launch's files are on disk from the moment they are confirmed: a crash before their jobs
// are saved (the per-user folder as it is then) leaves them for the next start, which queues them
// after the saved queue. Once the jobs are saved the kept files go, and nothing is queued twice.
TEST_F(ShellTest, AHandOverIsOnDiskFromItsConfirmationUntilItsJobsAreSaved) {
    const Job saved(Uuid::random(), "/videos/saved.mov", JobStatus::failed, 0);
    QueueStore(queueFile()).save({saved});
    const fs::path folder = makeFile("drop/b.mp4").parent_path();
    makeFile("drop/a.mov");
    const fs::path clip = makeFile("clip.mp4");
    launch();
    app->open({clip}); // the program's own file, given at its launch
    walks.close();
    ASSERT_TRUE(app->takeHandOver({folder})) << "confirmed before the start-up step";
    app->showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return walks.waitForArrivals(1, 0ms); })) << "the start-up step ran";
    const test::TemporaryFolder crashedBeforeSave{"kl-app-crashed"};
    fs::copy(base.path(), crashedBeforeSave.path(), fs::copy_options::recursive);

    walks.open();
    ASSERT_TRUE(waitUntil([&] { return app->appState().jobs().size() == 4; }));
    settle(app->appState());
    const std::vector<fs::path> expected = {"/videos/saved.mov", clip, folder / "a.mov", folder / "b.mp4"};
    EXPECT_EQ(sourcesOf(app->appState().jobs()), expected);
    EXPECT_EQ(sourcesOf(savedQueue()), expected);
    EXPECT_TRUE(PendingIntakeStore(AppSupportPaths::pendingIntakeDirectory(base.path())).load().empty());
    const test::TemporaryFolder crashedAfterSave{"kl-app-crashed"};
    fs::copy(base.path(), crashedAfterSave.path(), fs::copy_options::recursive);

    // The next start on the folder as each crash left it.
    for (const auto& [crashed, sources] :
         {std::pair(crashedBeforeSave.path(),
                    std::vector<fs::path>{"/videos/saved.mov", folder / "a.mov", folder / "b.mp4"}),
          std::pair(crashedAfterSave.path(), expected)}) {
        AppStateServices restarted = services();
        restarted.baseDirectory = crashed;
        AppState next(restarted);
        next.bootstrap();
        ASSERT_TRUE(waitUntil([&] { return next.jobs().size() >= sources.size(); }));
        settle(next);
        EXPECT_EQ(sourcesOf(next.jobs()), sources);
        EXPECT_EQ(sourcesOf(QueueStore(AppSupportPaths::queueURL(crashed)).load()), sources);
        EXPECT_TRUE(PendingIntakeStore(AppSupportPaths::pendingIntakeDirectory(crashed)).load().empty());
    }
}

// Files that cannot be kept are not confirmed to the launch; they are queued all the same, and the
// main window says why.
TEST_F(ShellTest, AHandOverThatCannotBeKeptIsQueuedButNotConfirmed) {
    launch();
    app->showMainWindow();
    settle();
    test::writeFile(AppSupportPaths::pendingIntakeDirectory(base.path()), "a file where the folder goes");
    const fs::path clip = makeFile("clip.mp4");
    EXPECT_FALSE(app->takeHandOver({clip}));
    ASSERT_TRUE(waitUntil([&] { return app->appState().lastError().has_value(); })) << "the error is posted";
    EXPECT_THAT(app->appState().lastError(), Optional(StartsWith("Could not save the queue: ")));
    ASSERT_TRUE(waitUntil([&] { return app->appState().jobs().size() == 1; }));
    EXPECT_EQ(app->appState().jobs()[0].sourceURL, clip);
    EXPECT_TRUE(app->takeHandOver({})) << "a launch that only asks for the window has nothing to keep";
}

// At the end the orchestrator stops first: no job runs on while a large folder is still walked,
// what it reported before it stopped is kept, and the walked files are saved without being started.
TEST_F(ShellTest, TheEndStopsTheRunnerBeforeWaitingForIntake) {
    const Job finishing(Uuid::random(), "/videos/finishing.mov", JobStatus::queued, 0);
    const Job running(Uuid::random(), "/videos/running.mov", JobStatus::queued, 0);
    QueueStore(queueFile()).save({finishing, running});
    const fs::path folder = makeFile("drop/a.mp4").parent_path();
    launch();
    app->showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return runner->added.size() == 1; }));
    for (Job job : {finishing, running}) {
        job.status = JobStatus::writing;
        runner->onUpdate(job);
    }
    settle();
    // Stopping, the runner lets the job past its last point of cancellation end: its update comes
    // in while it stops. The other stops without a word.
    runner->onStop = [&] {
        Job done = finishing;
        done.status = JobStatus::done;
        runner->onUpdate(done);
    };

    walks.close();
    app->open({folder});
    ASSERT_TRUE(walks.waitForArrivals(1));
    // The walk ends once the runner has stopped, or after a while if nothing stops it.
    std::thread opener([&] {
        for (int i = 0; i < 500 && !runner->stopped; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stoppedBeforeWalkEnded = runner->stopped.load();
        walks.open();
    });
    app.reset();
    opener.join();
    EXPECT_TRUE(stoppedBeforeWalkEnded);
    EXPECT_EQ(runner->added.size(), 1u) << "the walked files are not handed to the orchestrator";
    const std::vector<Job> queue = savedQueue();
    EXPECT_THAT(sourcesOf(queue), ElementsAre("/videos/running.mov", folder / "a.mp4"));
    for (const Job& job : queue) {
        EXPECT_EQ(job.status, JobStatus::queued);
    }
}

// A save that fails at the end reaches standard error: no window is left to show it.
TEST_F(ShellTest, AQueueThatCannotBeSavedAtTheEndIsReportedOnStandardError) {
    launch();
    app->open({makeFile("clip.mp4")});
    const fs::path folder = appFolder();
    fs::remove_all(folder);
    test::writeFile(folder, "not a folder"); // every write into it fails
    ::testing::internal::CaptureStderr();
    app.reset();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(printed, HasSubstr("Could not save the queue: "));
}

// A trim started in the library goes on when the window switches to the queue; when it fails there,
// the main window's alert shows why.
TEST_F(ShellTest, ATrimThatFailsAfterTheLibraryIsLeftShowsInTheAlert) {
    // One described clip whose video ffmpeg cannot read, and a folder for the cuts.
    fs::create_directories(media.path() / "trims");
    LibraryView* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(showHarbourLibrary(view));
    AppState& state = app->appState();
    ContentView* content = &this->content();

    // "Trim Here" on the folder for the cuts, then at once to the queue.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->selectFile(QString::fromStdString((media.path() / "trims").string()));
            static_cast<QDialog*>(dialog)->accept(); // as its "Trim Here" button does
        }
    });
    answerer.start(10);
    view->actionRow()->exportMenu()->actions().back()->trigger();
    answerer.stop();
    ASSERT_THAT(view->model().statusMessage(), Optional(std::string("Trimming 1 clip…")));
    trigger(QStringLiteral("Show Queue"));
    ASSERT_EQ(content->library(), nullptr);

    ASSERT_TRUE(waitUntil([&] { return content->errorAlert() != nullptr; }, 30s));
    EXPECT_THAT(state.lastError(),
                Optional(AllOf(StartsWith("Clip trim failed: "), HasSubstr("ffmpeg trim of harbour.mov"))));
    EXPECT_EQ(content->errorAlert()->text().toStdString(), state.lastError().value_or(""));
}

// An export whose text is still being made when the window switches to the queue is not saved, and
// the main window's alert says so.
TEST_F(ShellTest, AnExportLeftBeforeItsFileIsAskedForShowsInTheAlert) {
    LibraryView* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(showHarbourLibrary(view));
    AppState& state = app->appState();
    ContentView* content = &this->content();

    // "CSV Markers…", then at once to the queue, before the text is ready.
    int dialogs = 0;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            ++dialogs;
            dialog->reject();
        }
    });
    watcher.start(10);
    view->actionRow()->exportMenu()->actions().at(2)->trigger();
    trigger(QStringLiteral("Show Queue"));
    ASSERT_EQ(content->library(), nullptr);

    ASSERT_TRUE(waitUntil([&] { return content->errorAlert() != nullptr; }, 30s));
    watcher.stop();
    EXPECT_EQ(dialogs, 0);
    EXPECT_THAT(state.lastError(), Optional(StartsWith("Export not saved: ")));
    EXPECT_EQ(content->errorAlert()->text().toStdString(), state.lastError().value_or(""));
    settle();
    fs::create_directories(KINOLOG_SCREENSHOT_DIR);
    app->mainWindow().grab().save(QStringLiteral(KINOLOG_SCREENSHOT_DIR "/shell-export-not-saved.png"));
    content->errorAlert()->grab().save(QStringLiteral(KINOLOG_SCREENSHOT_DIR "/shell-export-not-saved-alert.png"));
}

} // namespace
} // namespace kl::testing
