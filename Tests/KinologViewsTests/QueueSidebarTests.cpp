// The queue sidebar: sections, rows, selection, context menus, Quick Look and dragging out.
#include "KinologApp/Views/QueueSidebar.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentView.h"
#include "KinologApp/Views/JobDetailView.h"
#include "KinologApp/Views/QuickLookText.h"
#include "KinologApp/Views/QuickLookWindow.h"
#include "KinologApp/Views/ViewStyle.h"
#include "ViewTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using test::makeJob;
using test::waitUntil;
using testing::ElementsAre;

// Shows a sidebar fed by the harness. The harness is declared before the sidebar and so outlives
// it, which matters because the sidebar is built on the harness's application state.
class QueueSidebarTest : public testing::Test {
protected:
    void SetUp() override {
        // Paths sent to the file manager are collected instead of opened. The 0 at the end is the
        // refresh interval: reports reach the list at once, so tests can check it without waiting.
        sidebar = std::make_unique<QueueSidebar>(
            harness.appState(), [this](const std::filesystem::path& file) { revealed.push_back(file); }, 0);
        sidebar->resize(320, 500);
        sidebar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
    }

    // The list as text: "# Title" for a header, the file name for a job.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        QueueListModel* model = sidebar->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            // A header has no job behind it, so isHeader has to be asked before the job row is
            // used.
            out.push_back(model->isHeader(row) ? "# " + model->headerTitle(row).toStdString()
                                               : model->jobRow(row)->fileName());
        }
        return out;
    }

    // Builds the menu without opening it and returns its titles from top to bottom. A separator
    // would appear as an empty title, so the expected lists also say that there is none.
    std::vector<std::string> menuTitles(const Job& job) {
        std::vector<std::string> titles;
        const auto menu = sidebar->rowContextMenu(job);
        for (QAction* action : menu->actions()) {
            titles.push_back(action->text().toStdString());
        }
        return titles;
    }

    // Runs the first item with exactly this title from a newly built menu, which stays alive until
    // the action has returned. A title that is not there is recorded as a failure, and the test
    // goes on.
    void trigger(const Job& job, const QString& title) {
        const auto menu = sidebar->rowContextMenu(job);
        for (QAction* action : menu->actions()) {
            if (action->text() == title) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no menu item " << title.toStdString();
    }

    // The key goes to the list itself, since that is where the focus is when a user presses it.
    void pressSpace() { QTest::keyClick(sidebar->list(), Qt::Key_Space); }

    test::ViewHarness harness;
    std::vector<std::filesystem::path> revealed;
    std::unique_ptr<QueueSidebar> sidebar;
};

TEST_F(QueueSidebarTest, SectionsInOrderWithOnlyTheirJobs) {
    EXPECT_EQ(sidebar->model()->rowCount(), 0);
    // A cancelled job has no section of its own: it belongs under "Failed", with its error text as
    // the second line.
    Job cancelled = makeJob(JobStatus::cancelled, "cancelled.mp4");
    cancelled.error = "Cancelled";
    for (const Job& job : {makeJob(JobStatus::done, "done.mp4"), cancelled, makeJob(JobStatus::queued, "queued.mp4"),
                           makeJob(JobStatus::writing, "writing.mp4"), makeJob(JobStatus::failed, "failed.mp4")}) {
        harness.report(job);
    }
    // A writing job counts as running. Within "Failed" the cancelled job comes first because it
    // was reported first.
    EXPECT_THAT(listed(), ElementsAre("# Running", "writing.mp4", "# Queued", "queued.mp4", "# Done", "done.mp4",
                                      "# Failed", "cancelled.mp4", "failed.mp4"));
    // Counting from 0, the four headers are rows 0, 2, 4 and 6, so row 7 is the cancelled job.
    const QueueRules::Row* row = sidebar->model()->jobRow(7);
    EXPECT_EQ(row->detail, (QueueRules::RowDetail{QueueRules::RowDetail::Kind::error, "Cancelled"}));
    // Without flags a header can be neither selected nor dragged. It also counts as disabled,
    // which affects the colours a view picks for it.
    EXPECT_EQ(sidebar->model()->flags(sidebar->model()->index(0)), Qt::NoItemFlags);
}

// Finishes B, then C, then A, and expects A, B, C. A report for a known job updates it where it
// stands instead of adding it at the end.
TEST_F(QueueSidebarTest, DoneSectionFollowsTheListOrderNotTheFinishingOrder) {
    std::vector<Job> jobs = {makeJob(JobStatus::calling, "A.mp4"), makeJob(JobStatus::calling, "B.mp4"),
                             makeJob(JobStatus::calling, "C.mp4")};
    for (const Job& job : jobs) {
        harness.report(job);
    }
    jobs[1].status = JobStatus::done;
    harness.report(jobs[1]);
    EXPECT_THAT(listed(), ElementsAre("# Running", "A.mp4", "C.mp4", "# Done", "B.mp4"));
    jobs[2].status = JobStatus::done;
    harness.report(jobs[2]);
    jobs[0].status = JobStatus::done;
    harness.report(jobs[0]);
    // The "Running" header goes away together with the last job in its section.
    EXPECT_THAT(listed(), ElementsAre("# Done", "A.mp4", "B.mp4", "C.mp4"));
}

TEST_F(QueueSidebarTest, ProgressRepaintsOneRowAndKeepsSelectionAndScrollPosition) {
    std::vector<Job> jobs;
    // All sixty jobs are in one section, so job i sits in row i + 1, below the header.
    for (int i = 0; i < 60; ++i) {
        jobs.push_back(makeJob(JobStatus::extracting, "clip" + std::to_string(100 + i) + ".mp4", 0.1));
        harness.report(jobs.back());
    }
    harness.appState().setSelectedJobID(jobs[30].id());
    QScrollBar* scroll = sidebar->list()->verticalScrollBar();
    // The list must be longer than its view, otherwise the position would be 0 throughout and the
    // scroll checks would mean nothing.
    ASSERT_GT(scroll->maximum(), 0);
    // Set after the selection, so that any scrolling caused by selecting is over before the
    // position is noted.
    scroll->setValue(scroll->maximum() / 2);
    const int position = scroll->value();

    // The spies are created after the setup, so they count only what the next reports cause.
    QSignalSpy changed(sidebar->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy layout(sidebar->model(), &QAbstractItemModel::layoutChanged);
    QSignalSpy reset(sidebar->model(), &QAbstractItemModel::modelReset);
    jobs[45].progress = 0.3;
    harness.report(jobs[45]);
    // One signal for one row. A layout change or a reset here would make the view work through the
    // whole list for each bit of progress.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).toModelIndex().row(), 46); // after the header "Running"
    EXPECT_EQ(sidebar->model()->jobRow(46)->progress, 0.3);
    EXPECT_EQ(layout.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(scroll->value(), position);
    EXPECT_EQ(sidebar->list()->selectionModel()->selectedIndexes().front().row(), 31);

    // A job that moves to another section keeps the selection on the selected job and the scroll
    // position where it was.
    jobs[2].status = JobStatus::done;
    harness.report(jobs[2]);
    // Moving between sections is announced as a layout change. A reset would make the view forget
    // its selection.
    EXPECT_EQ(layout.count(), 1);
    EXPECT_EQ(scroll->value(), position);
    const QModelIndexList selected = sidebar->list()->selectionModel()->selectedIndexes();
    ASSERT_EQ(selected.size(), 1);
    // Job 2 has left the rows above, so the selected job has moved up from row 31 to row 30. That
    // is why the id is compared and not the row number.
    EXPECT_EQ(sidebar->model()->jobRow(selected.front().row())->id, jobs[30].id());
    EXPECT_EQ(harness.appState().selectedJobID(), jobs[30].id());
}

TEST_F(QueueSidebarTest, SelectionIsBoundToTheApplicationState) {
    const Job a = makeJob(JobStatus::done, "a.mp4");
    const Job b = makeJob(JobStatus::failed, "b.mp4");
    harness.report(a);
    harness.report(b);

    const QModelIndex rowOfB = sidebar->model()->indexOf(b.id());
    // visualRect is in viewport coordinates, so the click has to go to the viewport and not to the
    // list around it.
    QTest::mouseClick(sidebar->list()->viewport(), Qt::LeftButton, {}, sidebar->list()->visualRect(rowOfB).center());
    EXPECT_EQ(harness.appState().selectedJobID(), b.id());

    harness.appState().setSelectedJobID(a.id());
    // The other direction: a selection made in the state has to show up in the list.
    EXPECT_TRUE(sidebar->list()->selectionModel()->isSelected(sidebar->model()->indexOf(a.id())));

    // Arrow keys skip the section headers.
    QTest::keyClick(sidebar->list(), Qt::Key_Down);
    // The rows are the Done header, a, the Failed header and b, so one key press goes from row 1
    // to row 3.
    EXPECT_EQ(harness.appState().selectedJobID(), b.id());

    // A selected job that leaves the list stays selected in the state, with no row highlighted.
    harness.appState().setSelectedJobID(a.id());
    // Takes the finished job a off the list while it is the selected one.
    harness.appState().removeCompleted();
    EXPECT_FALSE(sidebar->list()->selectionModel()->hasSelection());
    EXPECT_EQ(harness.appState().selectedJobID(), a.id());
}

// Builds each menu from the job passed in, with nothing selected, so the actions cannot be relying
// on the selection.
TEST_F(QueueSidebarTest, ContextMenusOfferTheActionsOfTheStatusAndActOnTheirJob) {
    Job failed = makeJob(JobStatus::failed, "failed.mp4");
    failed.error = "boom";
    const Job running = makeJob(JobStatus::calling, "running.mp4");
    const Job done = makeJob(JobStatus::done, "done.mp4");
    for (const Job& job : {failed, running, done}) {
        harness.report(job);
    }
    EXPECT_THAT(menuTitles(running), ElementsAre("Cancel", "Quick Look", "Show in File Manager"));
    EXPECT_THAT(menuTitles(failed), ElementsAre("Retry", "Quick Look", "Show in File Manager"));
    EXPECT_THAT(menuTitles(done), ElementsAre("Quick Look", "Show in File Manager"));

    // The state marks the job as queued within this call, while the runner hears of it later. The
    // list is therefore checked at once and the runner only after a wait.
    trigger(failed, QStringLiteral("Retry"));
    // The failed job was reported first, so it is at index 0 and stays there when it is retried.
    EXPECT_EQ(harness.appState().jobs()[0].status, JobStatus::queued);
    EXPECT_THAT(listed(), ElementsAre("# Running", "running.mp4", "# Queued", "failed.mp4", "# Done", "done.mp4"));
    ASSERT_TRUE(waitUntil([&] { return !harness.runs().added.empty(); }));
    // Jobs reach the runner in batches; this looks at the first job of the latest one.
    EXPECT_EQ(harness.runs().added.back().front().id(), failed.id());

    trigger(running, QStringLiteral("Cancel"));
    ASSERT_TRUE(waitUntil([&] { return !harness.runs().cancelled.empty(); }));
    EXPECT_THAT(harness.runs().cancelled, ElementsAre(running.id()));

    trigger(done, QStringLiteral("Show in File Manager"));
    EXPECT_THAT(revealed, ElementsAre(done.sourceURL));

    trigger(done, QStringLiteral("Quick Look"));
    // The preview follows the job the menu was built for, although no job is selected.
    EXPECT_EQ(sidebar->quickLookURL(), done.sourceURL);
}

TEST_F(QueueSidebarTest, SpaceTogglesQuickLookOfTheSelectedJob) {
    const Job a = makeJob(JobStatus::done, "a.mp4");
    const Job b = makeJob(JobStatus::done, "b.mp4");
    harness.report(a);
    harness.report(b);
    sidebar->list()->setFocus();

    pressSpace(); // nothing selected
    EXPECT_EQ(sidebar->quickLookURL(), std::nullopt);
    // The window is created with the first preview, so at this point there is none.
    EXPECT_EQ(sidebar->quickLookWindow(), nullptr);

    harness.appState().setSelectedJobID(a.id());
    pressSpace();
    EXPECT_EQ(sidebar->quickLookURL(), a.sourceURL);
    ASSERT_NE(sidebar->quickLookWindow(), nullptr);
    EXPECT_TRUE(sidebar->quickLookWindow()->isVisible());
    // A second press on the job being previewed closes the preview. The window object is kept and
    // only hidden, which the checks below rely on.
    pressSpace();
    EXPECT_EQ(sidebar->quickLookURL(), std::nullopt);
    EXPECT_FALSE(sidebar->quickLookWindow()->isVisible());

    pressSpace();
    // Selecting b leaves the preview on a, so the next press switches to b instead of closing.
    // Space closes only when the preview already shows the selected job.
    harness.appState().setSelectedJobID(b.id());
    pressSpace();
    EXPECT_EQ(sidebar->quickLookURL(), b.sourceURL);
    EXPECT_EQ(sidebar->quickLookWindow()->nameText(), "b.mp4");

    // "Quick Look" from the menu of a job that is not selected, then space with another selected.
    trigger(a, QStringLiteral("Quick Look"));
    EXPECT_EQ(sidebar->quickLookURL(), a.sourceURL);
    // b is still selected while a is previewed, so this press switches back to b.
    pressSpace();
    EXPECT_EQ(sidebar->quickLookURL(), b.sourceURL);

    // Closing the window clears the preview.
    sidebar->quickLookWindow()->close();
    // Closing by hand must clear the path too, or the next press of space would take the preview
    // for open and close it again.
    EXPECT_EQ(sidebar->quickLookURL(), std::nullopt);
}

// A right-click, delivered as the platform does (the press, then the menu's own event), opens the
// row's menu and leaves the selection, and so the detail, where it was.
TEST_F(QueueSidebarTest, ARightClickOpensTheMenuWithoutSelectingTheRow) {
    const Job a = makeJob(JobStatus::done, "a.mp4");
    const Job b = makeJob(JobStatus::done, "b.mp4");
    harness.report(a);
    harness.report(b);
    harness.appState().setSelectedJobID(a.id());
    sidebar->list()->setFocus();

    std::vector<std::string> menu;
    std::optional<Uuid> selectedWhileOpen;
    // An open menu can run its own event loop and hold up the click until it is closed. A timer
    // keeps firing in such a loop, so the choice is made from there.
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The menu is not open yet; the timer tries again 10 ms later.
        if (popup == nullptr) {
            return;
        }
        // Taken while the menu is open, because a selection that changed and was then put back
        // would not show afterwards.
        selectedWhileOpen = harness.appState().selectedJobID();
        for (QAction* action : popup->actions()) {
            menu.push_back(action->text().toStdString());
        }
        // A second pass, so that all titles have been noted before an action runs and the menu
        // closes.
        for (QAction* action : popup->actions()) {
            if (action->text() == QStringLiteral("Quick Look")) {
                action->trigger();
                popup->close();
                return;
            }
        }
    });
    chooser.start(10);
    QTreeView* list = sidebar->list();
    // The click goes to the window, not to the list, so the row's centre has to be converted from
    // viewport to window coordinates.
    const QPoint onB =
        list->viewport()->mapTo(sidebar.get(), list->visualRect(sidebar->model()->indexOf(b.id())).center());
    QTest::mouseClick(sidebar->windowHandle(), Qt::RightButton, {}, onB);
    ASSERT_TRUE(waitUntil([&] { return !menu.empty(); }));
    chooser.stop();

    EXPECT_THAT(menu, ElementsAre("Quick Look", "Show in File Manager"));
    EXPECT_EQ(selectedWhileOpen, a.id()) << "the detail stays on the selected job";
    EXPECT_EQ(harness.appState().selectedJobID(), a.id());
    EXPECT_TRUE(list->selectionModel()->isSelected(sidebar->model()->indexOf(a.id())));
    EXPECT_EQ(sidebar->quickLookURL(), b.sourceURL) << "the job of the menu is previewed";
    pressSpace();
    // The menu's preview of b did not change the selection, so space finds a selected but not
    // shown and switches to it.
    EXPECT_EQ(sidebar->quickLookURL(), a.sourceURL) << "space switches to the selected job";
}

// Two points above and below the first line; a second line only for a running job's progress, an
// error text or a done job's one-line summary.
TEST_F(QueueSidebarTest, ARowHasASecondLineOnlyWhenItShowsSomething) {
    Job queued = makeJob(JobStatus::queued, "queued.mp4");
    Job running = makeJob(JobStatus::calling, "running.mp4", 0.4);
    Job failed = makeJob(JobStatus::failed, "failed.mp4");
    failed.error = "Could not read the video";
    Job silentFailure = makeJob(JobStatus::failed, "silent.mp4");
    // An error that is present but empty has nothing to show and must not take up a second line.
    silentFailure.error = "";
    Job summarised = makeJob(JobStatus::done, "summarised.mp4");
    summarised.result = test::sampleResult();
    Job unsummarised = makeJob(JobStatus::done, "unsummarised.mp4");
    unsummarised.result = test::sampleResult();
    // The sample result has a one-line summary; without it a finished job needs a single line.
    unsummarised.result->global.overallSummaryOneLine.reset();
    for (const Job& job : {queued, running, failed, silentFailure, summarised, unsummarised}) {
        harness.report(job);
    }
    const auto height = [&](const Job& job) {
        return sidebar->list()->visualRect(sidebar->model()->indexOf(job.id())).height();
    };

    // The pill's font has to match the one the row is drawn with, since its height can decide the
    // height of the first line.
    QFont pill = ViewStyle::font(ViewStyle::TextStyle::body, true);
    pill.setPointSizeF(10);
    // The tallest of the file name, the pill with one pixel above and below, and 14 pixels. With a
    // list font 17 high and a pill font 14 high this is max(17, 16, 14) = 17.
    const int firstLine = std::max({sidebar->list()->fontMetrics().height(), QFontMetrics(pill).height() + 2 * 1, 14});
    const int secondLine = 2 + QFontMetrics(ViewStyle::font(ViewStyle::TextStyle::caption)).height();
    // Carrying on with those numbers, a single line takes 4 + 17 = 21 pixels. A caption font 13
    // high adds 2 + 13, which makes 36 for two lines.
    const int oneLine = 2 * 2 + firstLine;
    for (const Job* job : {&queued, &silentFailure, &unsummarised}) {
        EXPECT_EQ(height(*job), oneLine) << job->sourceURL;
    }
    for (const Job* job : {&running, &failed, &summarised}) {
        EXPECT_EQ(height(*job), oneLine + secondLine) << job->sourceURL;
    }

    // A row that gains a second line in its place grows, and shrinks again when it loses it.
    silentFailure.error = "Cancelled";
    harness.report(silentFailure);
    // The job stays in its section and row. The list still has to ask for the row's height again,
    // or the new line would be cut off.
    EXPECT_EQ(height(silentFailure), oneLine + secondLine);
    // Here the error is absent instead of empty; both have to give a row of one line.
    silentFailure.error.reset();
    harness.report(silentFailure);
    EXPECT_EQ(height(silentFailure), oneLine);
}

TEST_F(QueueSidebarTest, QuickLookShowsTheVideosMiddleFrameNameDurationAndSize) {
    const std::filesystem::path clip = std::filesystem::path(KINOLOG_FIXTURE_DIR) / "clip.mp4";
    Job job = makeJob(JobStatus::done, "clip.mp4");
    // makeJob invents a path under /videos, so the job is pointed at a real clip that can be
    // decoded.
    job.sourceURL = clip;
    harness.report(job);
    sidebar->setQuickLookURL(clip);
    QuickLookWindow* window = sidebar->quickLookWindow();
    ASSERT_NE(window, nullptr);
    // The picture arrives some time after the window opens, so the test waits up to 20 seconds for
    // it.
    ASSERT_TRUE(waitUntil([&] { return window->showsPicture(); }, 20000));
    EXPECT_EQ(window->nameText(), "clip.mp4");
    // The size is read from the clip itself, so the test still holds if the clip is replaced by
    // another of ten seconds.
    const std::string size = QuickLookText::fileSizeText(static_cast<std::int64_t>(std::filesystem::file_size(clip)));
    EXPECT_EQ(window->factsText().toStdString(), "0:10 · " + size);
    test::saveScreenshot(*window, "quick-look");

    // A file that is not a video still shows its name, without a picture.
    const std::filesystem::path garbage = std::filesystem::path(KINOLOG_FIXTURE_DIR) / "garbage.mp4";
    sidebar->setQuickLookURL(garbage);
    // Created after the path is set, which works because the result arrives through the event
    // loop. The wait needs the signal to come while it runs.
    QSignalSpy loaded(window, &QuickLookWindow::loaded);
    ASSERT_TRUE(loaded.wait(20000));
    // The same window showed the clip's picture a moment ago, so this also checks that the old
    // picture is taken away.
    EXPECT_FALSE(window->showsPicture());
    EXPECT_EQ(window->nameText(), "garbage.mp4");
}

TEST_F(QueueSidebarTest, RowsDragOutAsTheirVideoFiles) {
    const Job job = makeJob(JobStatus::done, "clip one.mov");
    harness.report(job);
    const QModelIndex row = sidebar->model()->indexOf(job.id());
    EXPECT_TRUE(sidebar->model()->flags(row).testFlag(Qt::ItemIsDragEnabled));
    // The caller owns the object mimeData returns, so it is put into a unique_ptr right away.
    const std::unique_ptr<QMimeData> data(sidebar->model()->mimeData({row}));
    ASSERT_EQ(data->urls().size(), 1);
    // The URL is built from the job's path, so the space in the name must survive the way there.
    EXPECT_EQ(data->urls().front(), QUrl::fromLocalFile(QStringLiteral("/videos/clip one.mov")));
    EXPECT_EQ(data->urls().front().toString(), "file:///videos/clip one.mov");
}

TEST_F(QueueSidebarTest, BadgeAndModelLabelHaveTheirTooltips) {
    Job job = makeJob(JobStatus::done, "a.mp4");
    job.result = test::sampleResult();
    job.result->reviewFlag = true;
    job.result->reviewReason = "too dark";
    harness.report(job);
    const QModelIndex index = sidebar->model()->indexOf(job.id());
    // toolTipAt needs the same font and rectangle the row is drawn with to find its labels, so
    // both are taken from the list.
    QStyleOptionViewItem option;
    option.initFrom(sidebar->list());
    option.rect = sidebar->list()->visualRect(index);
    const QueueRules::Row& row = *sidebar->model()->jobRow(index.row());

    // Walk along the row's first line and collect the tooltips found.
    std::vector<std::string> tips;
    for (int x = option.rect.left(); x < option.rect.right(); ++x) {
        // Each column is searched downwards in steps of two pixels and left at the first tip, so
        // the test need not know how high the labels sit.
        for (int y = option.rect.top(); y < option.rect.bottom(); y += 2) {
            if (const auto tip = QueueRowDelegate::toolTipAt(row, option, QPoint(x, y))) {
                // Neighbouring columns with the same tip count once. A tip that came back after
                // another one would be listed again and fail the comparison.
                if (tips.empty() || tips.back() != tip->toStdString()) {
                    tips.push_back(tip->toStdString());
                }
                break;
            }
        }
    }
    EXPECT_THAT(tips, ElementsAre("Needs review — too dark", "claude-sonnet-4-5"));
}

// The model's rows as they would be built afresh: a header's section, or a job's whole row.
std::vector<std::string> modelRows(const QueueListModel& model) {
    // Flattens the model to strings so that two models can be compared, with a readable difference
    // when they are not equal.
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.isHeader(row)) {
            out.push_back("# " + model.headerTitle(row).toStdString());
        } else {
            // The id is added because two jobs may read the same; a swap between them would
            // otherwise go unnoticed.
            out.push_back(QueueRules::accessibleText(*model.jobRow(row)) + " " + model.jobRow(row)->id.string());
        }
    }
    return out;
}

TEST(QueueListModelTest, ALayoutChangeRebuildsOnlyTheRowsOfChangedJobsAndKeepsPersistentIndexes) {
    std::vector<Job> jobs;
    const std::array<JobStatus, 4> statuses = {JobStatus::queued, JobStatus::extracting, JobStatus::done,
                                               JobStatus::failed};
    // The remainder of i / 4 picks the status, which gives 100 jobs in each of the four sections.
    for (int i = 0; i < 400; ++i) {
        jobs.push_back(makeJob(statuses[static_cast<std::size_t>(i % 4)], "clip" + std::to_string(i) + ".mp4"));
    }
    QueueListModel model;
    model.update(jobs);
    // A running total of rows built since the model was created, so the test works with the
    // difference.
    const std::size_t builtBefore = model.rowsBuilt();

    // What the view holds on to across the change: a header, two jobs that move to other sections,
    // one that stays and one that leaves the list.
    const QPersistentModelIndex failedHeader(model.index(model.indexOf(jobs[3].id()).row() - 1));
    // Job 3 is the first failed one, so the row above it is the header. Before the change that is
    // row 303, after three headers and 300 jobs.
    ASSERT_EQ(model.headerTitle(failedHeader.row()), QStringLiteral("Failed"));
    const QPersistentModelIndex starting(model.indexOf(jobs[200].id()));
    const QPersistentModelIndex failing(model.indexOf(jobs[201].id()));
    const QPersistentModelIndex staying(model.indexOf(jobs[300].id()));
    const QPersistentModelIndex leaving(model.indexOf(jobs[5].id()));
    // Copied now, because after the erase below index 5 refers to another job.
    const Uuid removed = jobs[5].id();

    // One queued job starts, one running job fails with an error, a done job shows new text of the
    // same length, and one job is removed.
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    jobs[200].status = JobStatus::extracting;
    jobs[201].status = JobStatus::failed;
    jobs[201].error = "The file could not be read.";
    // The new name is as long as the old one, so a comparison by length alone would miss the
    // change.
    jobs[202].sourceURL = "/videos/clip202.mov";
    // Comes after the changes by index, because it moves all later jobs down by one: the job at
    // 200 is at 199 from here on.
    jobs.erase(jobs.begin() + 5);
    model.update(jobs);
    EXPECT_EQ(layout.count(), 1);
    // Jobs 200, 201 and 202 changed. Removing a job builds no row, and jobs that merely moved keep
    // the one they had.
    EXPECT_EQ(model.rowsBuilt() - builtBefore, 3u); // the three changed jobs, not the whole list

    QueueListModel fresh;
    fresh.update(jobs);
    // The updated model has to match one built from nothing, which covers order, headers and texts
    // in one comparison.
    EXPECT_EQ(modelRows(model), modelRows(fresh));

    // The header has moved from row 303 to 301: Running and Queued have 99 jobs each now, Done
    // still has 100.
    EXPECT_EQ(model.headerTitle(failedHeader.row()), QStringLiteral("Failed"));
    EXPECT_EQ(model.jobRow(starting.row())->id, jobs[199].id());
    EXPECT_EQ(model.jobRow(starting.row())->status, JobStatus::extracting);
    EXPECT_EQ(model.jobRow(failing.row())->id, jobs[200].id());
    EXPECT_EQ(model.jobRow(failing.row())->detail.text, "The file could not be read.");
    EXPECT_EQ(model.jobRow(staying.row())->id, jobs[299].id());
    // An index to a removed job has to become invalid and must not slide on to the job that takes
    // its place.
    EXPECT_FALSE(leaving.isValid());
    EXPECT_FALSE(model.indexOf(removed).isValid());
    EXPECT_EQ(model.indexOf(jobs[199].id()), QModelIndex(starting));
}

// At screen speed: a burst of changes reaches the list in fewer refreshes, and the last state shows.
TEST(QueueSidebarRefreshTest, BurstsOfChangesAreFollowedOncePerFrame) {
    test::ViewHarness harness;
    QueueSidebar sidebar(
        harness.appState(), [](const std::filesystem::path&) {}, frameIntervalMs);
    sidebar.show();
    Job job = makeJob(JobStatus::extracting, "a.mp4", 0);
    harness.report(job);
    // The first report comes after a quiet time and shows at once: the header and the job.
    ASSERT_EQ(sidebar.model()->rowCount(), 2);

    QSignalSpy changed(sidebar.model(), &QAbstractItemModel::dataChanged);
    // The loop never returns to the event loop, so the timer that runs a delayed refresh cannot
    // fire between two reports.
    for (int step = 1; step <= 20; ++step) {
        job.progress = step / 20.0;
        harness.report(job);
    }
    // The last step is 20 / 20, exactly 1, so comparing for equality is sound. It must arrive
    // although no report follows it.
    ASSERT_TRUE(waitUntil([&] { return sidebar.model()->jobRow(1)->progress == 1.0; }, 2000));
    EXPECT_LT(changed.count(), 20);

    // A selection made meanwhile is shown at once, with the list brought up to date first.
    const Job added = makeJob(JobStatus::queued, "b.mp4");
    harness.report(added);
    // The new job may still be waiting for its refresh. The list has to catch up before selecting,
    // or it would have no row to select.
    harness.appState().setSelectedJobID(added.id());
    EXPECT_TRUE(sidebar.list()->selectionModel()->isSelected(sidebar.model()->indexOf(added.id())));
}

TEST(RefreshThrottleTest, RunsAtOnceWhenQuietAndOncePerIntervalOtherwise) {
    int runs = 0;
    RefreshThrottle throttle(50, [&] { ++runs; });
    throttle.request();
    // The run happened inside the request itself, without going through the event loop.
    EXPECT_EQ(runs, 1);
    throttle.request();
    throttle.request();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(throttle.pending());
    // Two requests made during the interval lead to a single run once it is over.
    ASSERT_TRUE(waitUntil([&] { return runs == 2; }, 2000));
    EXPECT_FALSE(throttle.pending());
    throttle.flush(); // nothing pending: nothing runs
    EXPECT_EQ(runs, 2);
    // The second run has only just ended, so this request falls within the interval and has to
    // wait.
    throttle.request();
    EXPECT_TRUE(throttle.pending());
    // Runs the waiting request now and clears it, so the timer does not run it a second time.
    throttle.flush();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(throttle.pending());

    int immediate = 0;
    // With an interval of 0 nothing is held back, which is what the tests using that value build
    // on.
    RefreshThrottle everyTime(0, [&] { ++immediate; });
    everyTime.request();
    everyTime.request();
    EXPECT_EQ(immediate, 2);
}

// A refresh slower than the interval (a long queue list) must not run once per request: the next one
// waits at least the interval after the end of the last, and as long as the last one took.
TEST(RefreshThrottleTest, ASlowRefreshIsNotRunOncePerRequest) {
    int runs = 0;
    RefreshThrottle throttle(20, [&] {
        ++runs;
        // Ten times the interval. Measured from the start of a run, the 20 ms would be over by its
        // end, and the next request would run at once.
        QThread::msleep(200);
    });
    throttle.request();
    EXPECT_EQ(runs, 1);
    throttle.request();
    throttle.request();
    // Both requests came after the slow run and are still held back, which shows that the wait is
    // counted from its end.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(throttle.pending());
    ASSERT_TRUE(waitUntil([&] { return runs == 2; }, 5000));
    EXPECT_FALSE(throttle.pending());
}

// The whole window while jobs run, with a running job selected.
TEST(QueueWindowScreenshotTest, RunningJob) {
    test::ViewHarness harness;
    ContentActions actions;
    actions.presentOpenPanel = [] {};
    actions.showInFileManager = [](const std::filesystem::path&) {};
    // One fixed moment serves both as the job's creation time and as the base of the clock, so the
    // time shown does not depend on how fast the test runs.
    const Date now = Date::now();
    // Stands still 65 seconds after the creation time, which the detail shows as 1:05.
    actions.clock = [now] { return Date{now.secondsSinceReferenceDate + 65}; };
    actions.refreshIntervalMs = 0;
    ContentView view(harness.appState(), actions);
    view.resize(1100, 700);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    Job calling = makeJob(JobStatus::calling, "Harbour at dusk.mov", 0.45);
    calling.createdAt = now;
    calling.frames = test::sampleFrames(8);
    Job extracting = makeJob(JobStatus::extracting, "Interview take 3.mp4", 0.3);
    Job done = makeJob(JobStatus::done, "Street market.mp4", 1.0);
    done.result = test::sampleResult("Street market.mp4");
    Job review = done;
    // Built anew with its own id. A plain copy would keep the id of the first finished job, and
    // reporting it would update that row instead of adding one.
    review = Job(Uuid::random(), "/videos/Night drive.mkv", JobStatus::done, 1.0, std::nullopt, done.result,
                 std::nullopt, std::nullopt, done.engineSnapshot, now);
    review.result->reviewFlag = true;
    review.result->reviewReason = "very dark footage";
    Job failed = makeJob(JobStatus::failed, "Broken upload.avi");
    failed.error = "Could not read the video: Invalid data found when processing input";
    for (const Job& job : {calling, extracting, makeJob(JobStatus::queued, "Beach drone.mp4"), done, review, failed}) {
        harness.report(job);
    }
    // Selecting the job opens its detail, where the stage text with the elapsed time is.
    harness.appState().setSelectedJobID(calling.id());
    ASSERT_NE(view.queue()->detail(), nullptr);
    const std::filesystem::path shot = test::saveScreenshot(view, "running-job");
    EXPECT_TRUE(std::filesystem::exists(shot));
    EXPECT_EQ(view.queue()->detail()->findChild<QLabel*>("stageText")->text(),
              "Asking the vision model… (1:05 elapsed)");
}

} // namespace
} // namespace kl
