// The main window's content: modes, toolbar, drops, the detail column and the error alert.
#include "KinologApp/Views/ContentView.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/JobDetailView.h"
#include "KinologApp/Views/QueueSidebar.h"
#include "ViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using test::makeJob;
using test::waitUntil;

// Each test gets its own shown ContentView over the harness's app state. The two callbacks handed
// to the view record their calls instead of opening a panel or a file manager, so tests can count
// and compare them.
class ContentViewTest : public testing::Test {
protected:
    void SetUp() override {
        ContentActions actions;
        actions.presentOpenPanel = [this] { ++openPanelCalls; };
        actions.showInFileManager = [this](const std::filesystem::path& file) { revealed.push_back(file); };
        actions.refreshIntervalMs = 0;
        view = std::make_unique<ContentView>(harness.appState(), actions);
        view->resize(1100, 700);
        view->show();
        // The window must really be on screen, because the tests check isVisible() and send mouse
        // clicks. A fatal failure in SetUp() skips the test body, so no test runs on a window that
        // was not exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Lists the queued jobs in queue order, as paths relative to the harness's folder, so
    // expectations don't depend on where that folder lies: a file in a subfolder reads
    // "drop/sub/f.MKV".
    std::vector<std::string> jobNames() {
        std::vector<std::string> names;
        for (const Job& job : harness.appState().jobs()) {
            names.push_back(job.sourceURL.lexically_relative(harness.folder().path()).string());
        }
        return names;
    }

    // Plays a drag onto the queue by sending the enter and drop events straight to the split view.
    // sendEvent() returns after the event is handled, so the drop zone's highlight can be checked
    // between the two. The jobs may appear later, so callers wait for the job count before reading
    // names.
    void drop(const QList<QUrl>& urls) {
        QueueSplitView* split = view->queue();
        ASSERT_NE(split, nullptr);
        QMimeData data;
        data.setUrls(urls);
        // The drop event takes this floating-point position, while the enter event takes a
        // whole-pixel one, hence toPoint() below.
        const QPointF point(split->width() / 2.0, split->height() / 2.0);
        QDragEnterEvent enter(point.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(split, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_TRUE(split->dropZone()->isTargeted());
        QDropEvent dropped(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(split, &dropped);
        EXPECT_FALSE(split->dropZone()->isTargeted());
    }

    // Declared before the view: members are destroyed in reverse order, so the view goes before
    // the app state it was built on.
    test::ViewHarness harness;
    int openPanelCalls = 0;
    std::vector<std::filesystem::path> revealed;
    std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewTest, EmptyWindowShowsTheDropZoneAndTheQueueToolbar) {
    ASSERT_NE(view->queue(), nullptr);
    EXPECT_EQ(view->queue()->detail(), nullptr);
    EXPECT_TRUE(view->queue()->dropZone()->isVisible());
    EXPECT_EQ(view->mode(), AppMode::queue);
    EXPECT_EQ(view->modePicker()->currentIndex(), 0);
    EXPECT_EQ(view->modePicker()->accessibleName(), "Mode");
    EXPECT_EQ(view->openVideoButton()->text(), "Open Video…");
    EXPECT_FALSE(view->clearCompletedButton()->isEnabled());
    EXPECT_EQ(view->queue()->sidebar()->model()->rowCount(), 0);
    test::saveScreenshot(*view, "empty-window");

    // The toolbar button and the button inside the drop zone share one callback, so a click on
    // each makes two calls.
    QTest::mouseClick(view->openVideoButton(), Qt::LeftButton);
    QTest::mouseClick(view->queue()->dropZone()->findChild<QPushButton*>("chooseFiles"), Qt::LeftButton);
    EXPECT_EQ(openPanelCalls, 2);
}

TEST_F(ContentViewTest, DroppedFolderQueuesItsVideosSortedAndSkipsTheRest) {
    const test::TemporaryFolder& folder = harness.folder();
    const std::filesystem::path videos = folder / "drop";
    // Three of these six are expected in the queue. notes.txt is no video, .c.mov is hidden, and
    // d.mp4 lies in a hidden folder. f.MKV shows that subfolders are searched and that the case of
    // the extension doesn't matter.
    for (const char* name : {"B.mp4", "a.mov", "notes.txt", ".c.mov", "sub/f.MKV", ".hidden/d.mp4"}) {
        test::writeFileMakingFolders(videos / name, "not really a video");
    }
    // A link to a video is skipped too. If it were followed, B.mp4 would be queued twice and the
    // count would reach 4.
    std::filesystem::create_symlink(videos / "B.mp4", videos / "link.mp4");

    drop({QUrl::fromLocalFile(QString::fromStdString(videos.string()))});
    ASSERT_TRUE(waitUntil([&] { return harness.appState().jobs().size() == 3; }));
    // The order is by character code, not alphabetical: capital "B" sorts before small "a".
    EXPECT_THAT(jobNames(), testing::ElementsAre("drop/B.mp4", "drop/a.mov", "drop/sub/f.MKV"));
    // The first new job is selected and shown.
    ASSERT_NE(view->queue()->detail(), nullptr);
    EXPECT_EQ(view->queue()->detail()->job().sourceURL, videos / "B.mp4");
}

TEST_F(ContentViewTest, DroppedFilesAreQueuedInTheirOrderAndOtherURLsAreLeftOut) {
    const test::TemporaryFolder& folder = harness.folder();
    for (const char* name : {"z.mp4", "m.mkv", "readme.txt"}) {
        test::writeFile(folder / name, "x");
    }
    const auto local = [&](const char* name) {
        return QUrl::fromLocalFile(QString::fromStdString((folder / name).string()));
    };
    // Files dropped one by one keep the order of the drop, so z.mp4 stays before m.mkv, unlike the
    // sorted contents of a folder. The web address is left out even though it ends in .mp4.
    drop({local("z.mp4"), QUrl(QStringLiteral("https://example.com/remote.mp4")), local("readme.txt"), local("m.mkv")});
    ASSERT_TRUE(waitUntil([&] { return harness.appState().jobs().size() == 2; }));
    EXPECT_THAT(jobNames(), testing::ElementsAre("z.mp4", "m.mkv"));
}

TEST_F(ContentViewTest, DragWithoutLocalFilesIsRefused) {
    QMimeData data;
    data.setUrls({QUrl(QStringLiteral("https://example.com/remote.mp4"))});
    // Sent by hand because drop() expects the enter event to be accepted. The refusal has to come
    // at this first event, before the drop zone lights up.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->queue(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(view->queue()->dropZone()->isTargeted());
}

TEST_F(ContentViewTest, ModePickerSwitchesToTheLibraryAndRemembersIt) {
    QTest::mouseClick(view->modePicker()->button(1), Qt::LeftButton);
    QCoreApplication::processEvents(); // the toolbar lays out its buttons
    EXPECT_EQ(view->mode(), AppMode::library);
    EXPECT_EQ(view->queue(), nullptr); // the queue and its drop target are gone
    EXPECT_TRUE(view->library()->isVisible());
    EXPECT_FALSE(view->library()->acceptDrops());
    EXPECT_FALSE(view->openVideoButton()->isVisible());
    EXPECT_FALSE(view->clearCompletedButton()->isVisible());
    // The choice is on disk as soon as the click has been handled; no later save is waited for.
    EXPECT_THAT(test::readFile(harness.kinologFolder() / "ui-state.json"),
                testing::HasSubstr("\"contentMode\": \"Library\""));

    // The menu commands write the same field; the window follows.
    UIState state = harness.appState().uiState();
    state.contentMode = "Queue";
    harness.appState().setUIState(state);
    QCoreApplication::processEvents();
    // The queue is asked for anew, since switching to the library removed the earlier one.
    ASSERT_NE(view->queue(), nullptr);
    EXPECT_TRUE(view->openVideoButton()->isVisible());
    EXPECT_EQ(view->modePicker()->currentIndex(), 0);
}

TEST_F(ContentViewTest, ModeChangesEvenWhenTheWindowStateCannotBeSaved) {
    // A folder standing where the state file belongs makes writing that file fail. The mode must
    // change all the same, and the failure must not turn into an error alert.
    std::filesystem::create_directories(harness.kinologFolder() / "ui-state.json");
    view->setMode(AppMode::library);
    EXPECT_EQ(view->mode(), AppMode::library);
    EXPECT_EQ(view->queue(), nullptr);
    EXPECT_EQ(harness.appState().lastError(), std::nullopt);
}

TEST_F(ContentViewTest, ClearCompletedIsEnabledByADoneJobAndRemovesTheShownJob) {
    // None of these four statuses counts as completed, so the button stays disabled until the done
    // job arrives.
    for (const JobStatus status : {JobStatus::queued, JobStatus::calling, JobStatus::failed, JobStatus::cancelled}) {
        harness.report(makeJob(status, std::string(rawValue(status)) + ".mp4"));
    }
    EXPECT_FALSE(view->clearCompletedButton()->isEnabled());
    const Job done = makeJob(JobStatus::done, "done.mp4");
    harness.report(done);
    EXPECT_TRUE(view->clearCompletedButton()->isEnabled());

    // Selecting the done job puts it in the detail column, so clearing has a shown job to take
    // away.
    harness.appState().setSelectedJobID(done.id());
    ASSERT_NE(view->queue()->detail(), nullptr);
    QTest::mouseClick(view->clearCompletedButton(), Qt::LeftButton);
    EXPECT_EQ(harness.appState().jobs().size(), 4u);
    // The selection still holds the id of the removed job. With no such job in the list, the
    // window shows the drop zone instead of a detail.
    EXPECT_EQ(harness.appState().selectedJobID(), done.id());
    EXPECT_EQ(view->queue()->detail(), nullptr);
    EXPECT_TRUE(view->queue()->dropZone()->isVisible());
    EXPECT_FALSE(view->clearCompletedButton()->isEnabled());
}

TEST_F(ContentViewTest, LastErrorShowsAnAlertWhoseOKClearsIt) {
    harness.appState().setLastError("Could not save settings: No space left on device");
    QMessageBox* alert = view->errorAlert();
    ASSERT_NE(alert, nullptr);
    // The alert exists as soon as the error is set, but may become visible later, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), "Could not save settings: No space left on device");
    EXPECT_TRUE(alert->informativeText().isEmpty());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), "OK");

    // OK clears the error in the app state, and the alert goes with it, so the pointer is not used
    // after this click.
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
    EXPECT_EQ(harness.appState().lastError(), std::nullopt);
    EXPECT_EQ(view->errorAlert(), nullptr);

    // The next error shows again; an error cleared elsewhere closes its alert.
    harness.appState().setLastError("Could not save the queue: x");
    ASSERT_NE(view->errorAlert(), nullptr);
    harness.appState().setLastError(std::nullopt);
    EXPECT_EQ(view->errorAlert(), nullptr);
}

} // namespace
} // namespace kl
