// The job detail: header, tabs of a described job, error and progress views, and its frames strip.
#include "KinologApp/Views/JobDetailView.h"

#include "KLDescription/MarkdownRenderer.h"
#include "KLDescription/SourceTabFormatter.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentView.h"
#include "KinologApp/Views/FramesStripView.h"
#include "KinologApp/Views/ViewStyle.h"
#include "ViewTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using test::makeJob;

// Shows a JobDetailView on its own, without the main window. Tests find its parts by object name,
// feed it changed jobs through setJob(), and control the time it sees.
class JobDetailViewTest : public testing::Test {
protected:
    // The clock passed in reads the fixture's "now" at each call, so a test moves time for the
    // view already shown by changing that field.
    JobDetailView& show(const Job& job) {
        detail = std::make_unique<JobDetailView>(
            job, [this](const std::filesystem::path& file) { revealed.push_back(file); }, [this] { return now; });
        detail->resize(800, 640);
        detail->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(detail.get()));
        return *detail;
    }

    // Finds a part by type and object name, whether or not it is visible. An unknown name or a
    // wrong type records a failure and returns null; label() and visible() use the result
    // unchecked, so they need names that exist.
    template <class T = QLabel>
    T* part(const char* name) {
        T* found = detail->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QString label(const char* name) { return part(name)->text(); }
    // True when the part and everything it lies in are shown, so a part inside a hidden section
    // counts as hidden.
    bool visible(const char* name) { return part<QWidget>(name)->isVisible(); }

    // Pairs the labels and values of the source tab by position. If their numbers differ, the
    // surplus is left out, and the comparison with the expected rows then fails on the length.
    std::vector<std::pair<std::string, std::string>> sourceRows() {
        std::vector<std::pair<std::string, std::string>> rows;
        const auto labels = part<QWidget>("sourceRows")->findChildren<QLabel*>(QStringLiteral("sourceLabel"));
        const auto values = part<QWidget>("sourceRows")->findChildren<QLabel*>(QStringLiteral("sourceValue"));
        for (qsizetype i = 0; i < labels.size() && i < values.size(); ++i) {
            rows.emplace_back(labels[i]->text().toStdString(), values[i]->text().toStdString());
        }
        return rows;
    }

    // Goes through the picker as a user would: 0 is Markdown, 1 is JSON and 2 is the source tab.
    void chooseTab(int index) { QTest::mouseClick(part<SegmentedControl>("tabPicker")->button(index), Qt::LeftButton); }

    // Taken once per test and still until a test moves it, so elapsed times come out the same on a
    // slow machine.
    Date now = Date::now();
    std::vector<std::filesystem::path> revealed;
    // Declared last so that it is destroyed first, before the clock value and the list that its
    // callbacks use.
    std::unique_ptr<JobDetailView> detail;
};

TEST_F(JobDetailViewTest, DoneJobShowsItsDescriptionOnEachTab) {
    Job job = makeJob(JobStatus::done, "Street market.mp4", 1.0);
    job.result = test::sampleResult("Street market.mp4");
    job.frames = test::sampleFrames(6);
    show(job);
    EXPECT_EQ(label("fileName"), "Street market.mp4");
    // An elided label may draw a shortened text when space is tight, so the whole text is
    // compared. The cast relies on this part being an ElidedLabel.
    EXPECT_EQ(static_cast<ElidedLabel*>(part("engineSubtitle"))->fullText(),
              "Anthropic-compatible · claude-sonnet-4-5 · standard · adaptive");
    EXPECT_EQ(label("statusText"), "Done");
    EXPECT_FALSE(visible("headerBar"));
    EXPECT_FALSE(visible("headerSpinner"));
    EXPECT_FALSE(visible("headerError"));
    EXPECT_EQ(part<SegmentedControl>("tabPicker")->accessibleName(), "View");

    const auto* markdown = part<QPlainTextEdit>("markdownText");
    EXPECT_TRUE(markdown->isVisible());
    // The expected text comes from the renderer itself: what is tested is that the tab shows its
    // output unchanged, not the Markdown as such.
    EXPECT_EQ(markdown->toPlainText().toStdString(), MarkdownRenderer::render(*job.result));
    test::saveScreenshot(*detail, "done-markdown");

    chooseTab(1);
    EXPECT_EQ(detail->selectedTab(), DetailTab::json);
    const auto* jsonText = part<QPlainTextEdit>("jsonText");
    EXPECT_TRUE(jsonText->isVisible());
    EXPECT_EQ(jsonText->toPlainText().toStdString(), json::encodeText(*job.result));
    test::saveScreenshot(*detail, "done-json");

    chooseTab(2);
    EXPECT_EQ(detail->selectedTab(), DetailTab::raw);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& row : SourceTabFormatter::rows(*job.result, job.sourceURL)) {
        expected.emplace_back(row.label, row.value);
    }
    // Two empty lists would also be equal, so the comparison below means something only if there
    // are rows.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sourceRows(), expected);
    // The label column has a fixed width, which lines up the values of all rows.
    EXPECT_EQ(detail->findChild<QLabel*>(QStringLiteral("sourceLabel"))->width(), 130);
    test::saveScreenshot(*detail, "done-source");

    QTest::mouseClick(part<QPushButton>("showInFileManager"), Qt::LeftButton);
    EXPECT_THAT(revealed, testing::ElementsAre(job.sourceURL));
}

TEST_F(JobDetailViewTest, AResultIsShownWhateverTheStatusAndJSONFailuresStayInTheirTab) {
    Job job = makeJob(JobStatus::failed, "a.mp4");
    job.error = "Output write failed";
    job.result = test::sampleResult();
    // JSON has no way to write NaN, so this one value makes encoding the whole result fail.
    job.result->source.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    show(job);
    // The tabs appear because there is a result, even though the job failed; its error stays in
    // the header.
    EXPECT_EQ(detail->shownContent(), JobDetailRules::Content::tabs);
    EXPECT_EQ(label("headerError"), "Output write failed");
    chooseTab(1);
    EXPECT_EQ(part<QPlainTextEdit>("jsonText")->toPlainText(), "<could not render JSON>");
    // Markdown is still rendered from the same result, so the failure doesn't spread beyond the
    // JSON tab.
    chooseTab(0);
    EXPECT_FALSE(part<QPlainTextEdit>("markdownText")->toPlainText().isEmpty());
}

TEST_F(JobDetailViewTest, FailedJobShowsItsErrorAndTheRawAnswer) {
    Job job = makeJob(JobStatus::failed, "Broken upload.avi");
    job.error = "The model's answer could not be read: missing required key \"shots\" at the top level";
    job.rawResponse = "{\"summary\": \"A harbour at dusk\", \"global\": {}}";
    show(job);
    EXPECT_EQ(label("statusText"), "Failed");
    EXPECT_TRUE(visible("headerError"));
    EXPECT_EQ(label("headerError").toStdString(), *job.error);
    EXPECT_TRUE(visible("errorView"));
    EXPECT_EQ(label("errorText").toStdString(), *job.error);
    EXPECT_TRUE(visible("rawResponseSection"));
    // The raw answer is shown exactly as received, though it is not a usable description.
    EXPECT_EQ(label("rawResponse").toStdString(), *job.rawResponse);
    test::saveScreenshot(*detail, "failed-job");

    // Restored from the saved queue: no raw answer; an empty one counts as none.
    job.rawResponse.reset();
    // The view already on screen is updated in place, so this also checks that a section shown
    // before gets hidden again.
    detail->setJob(job);
    EXPECT_FALSE(visible("rawResponseSection"));
    job.rawResponse = "";
    detail->setJob(job);
    EXPECT_FALSE(visible("rawResponseSection"));

    // Without an error text the large error view falls back to a general message, while the header
    // leaves its line out.
    job.error.reset();
    detail->setJob(job);
    EXPECT_EQ(label("errorText"), "Unknown error");
    EXPECT_FALSE(visible("headerError"));
}

TEST_F(JobDetailViewTest, CancelledJob) {
    Job job = makeJob(JobStatus::cancelled, "a.mp4");
    // The status and the error happen to read the same here: the first check below is on the
    // status text, the other two are on this error.
    job.error = "Cancelled";
    show(job);
    EXPECT_EQ(label("statusText"), "Cancelled");
    EXPECT_EQ(label("headerError"), "Cancelled");
    EXPECT_EQ(label("errorText"), "Cancelled");
    // A cancelled job's status is drawn in the secondary colour. The expected colour is worked out
    // from the application's palette, so the check holds in light and dark themes.
    EXPECT_EQ(part("statusText")->palette().color(QPalette::WindowText),
              ViewStyle::color(ColorRole::secondary, QApplication::palette()));
}

TEST_F(JobDetailViewTest, ProgressViewPerStatusAndTheElapsedClock) {
    Job job = makeJob(JobStatus::queued, "a.mp4");
    // The odd fraction tests the rounding: 65.9 seconds must read 1:05, cut down to whole seconds,
    // not 1:06.
    job.createdAt = Date{now.secondsSinceReferenceDate - 65.9};
    show(job);
    EXPECT_TRUE(visible("progressView"));
    // A waiting job shows no elapsed time, though it was created more than a minute ago.
    EXPECT_EQ(label("stageText"), "Waiting in queue…");

    job.status = JobStatus::extracting;
    job.progress = 0.25;
    detail->setJob(job);
    EXPECT_TRUE(visible("headerBar"));
    // The small bar in the header and the large one in the progress view follow the same fraction.
    EXPECT_DOUBLE_EQ(part<FractionBar>("headerBar")->fraction(), 0.25);
    EXPECT_DOUBLE_EQ(part<FractionBar>("progressBar")->fraction(), 0.25);
    EXPECT_EQ(label("stageText"), "Extracting frames…");

    job.status = JobStatus::calling;
    // The call to the model has a progress value too, but spinners take the place of both bars at
    // this stage.
    job.progress = 0.45;
    detail->setJob(job);
    EXPECT_TRUE(visible("headerSpinner"));
    EXPECT_FALSE(visible("headerBar"));
    EXPECT_TRUE(visible("progressSpinner"));
    EXPECT_FALSE(visible("progressBar"));
    EXPECT_EQ(label("stageText"), "Asking the vision model… (1:05 elapsed)");
    // Now 67.9 seconds have passed, which reads 1:07. No setJob() follows, so the text can change
    // only if the view looks at the clock again by itself; the wait gives it time to do so.
    now.secondsSinceReferenceDate += 2;
    ASSERT_TRUE(test::waitUntil([&] { return label("stageText") == "Asking the vision model… (1:07 elapsed)"; }, 3000));

    // A done job without a result has no tabs to fill, so it stays on the progress view, with its
    // bar and an empty stage text.
    job.status = JobStatus::done;
    job.progress = 0.6;
    detail->setJob(job);
    EXPECT_TRUE(visible("progressBar"));
    EXPECT_EQ(label("stageText"), "");
    EXPECT_DOUBLE_EQ(part<FractionBar>("progressBar")->fraction(), 0.6);
}

TEST_F(JobDetailViewTest, SubtitleAndFramesStripAreLeftOutWhenThereIsNothingToShow) {
    Job job = makeJob(JobStatus::queued, "a.mp4");
    job.engineSnapshot.reset();
    // An empty list of frames counts the same as no list: no strip is made for it.
    job.frames = std::vector<ExtractedFrame>{};
    show(job);
    EXPECT_FALSE(visible("engineSubtitle"));
    EXPECT_EQ(detail->framesStrip(), nullptr);

    job.frames = test::sampleFrames(3);
    detail->setJob(job);
    ASSERT_NE(detail->framesStrip(), nullptr);
    // Under the header and its divider, followed by a divider of its own.
    auto* layout = static_cast<QVBoxLayout*>(detail->layout());
    // The header is at 0 and its divider at 1, which puts the strip at 2 and its own divider at 3.
    EXPECT_EQ(layout->indexOf(detail->framesStrip()), 2);
    EXPECT_NE(qobject_cast<QFrame*>(layout->itemAt(3)->widget()), nullptr);

    // Another job with frames keeps the strip and its state; one without removes it.
    detail->framesStrip()->setExpanded(false);
    job.frames = test::sampleFrames(5);
    detail->setJob(job);
    EXPECT_FALSE(detail->framesStrip()->expanded());
    EXPECT_EQ(detail->framesStrip()->thumbnailCount(), 5u);
    job.frames.reset();
    detail->setJob(job);
    EXPECT_EQ(detail->framesStrip(), nullptr);
    job.frames = test::sampleFrames(2);
    detail->setJob(job);
    // The folded state belonged to the strip that was removed; the new one starts open.
    EXPECT_TRUE(detail->framesStrip()->expanded());
}

// Selecting one job after another changes the frames of the strip already shown: whatever came
// before, the strip is as high as one thumbnail with its timecode, and every thumbnail is laid out
// whole on its row, those in view seen whole.
TEST_F(JobDetailViewTest, TheFramesStripKeepsItsThumbnailsInViewFromJobToJob) {
    Job job = makeJob(JobStatus::done, "a.mp4");
    job.result = test::sampleResult();
    job.frames = test::sampleFrames(4);
    show(job);
    // The counts cover growing, shrinking, staying the same and a single frame. Twelve followed by
    // four is the case where a row that was too wide becomes short.
    const std::vector<std::size_t> counts{4, 12, 4, 5, 5, 3, 1};
    for (std::size_t step = 0; step < counts.size(); ++step) {
        const std::size_t count = counts[step];
        SCOPED_TRACE("a job of " + std::to_string(count) + " frames");
        job.frames = test::sampleFrames(count);
        // Each selection is a job of its own: its frames differ from the last job's even at one count.
        job.frames->front().timecode = CMTimecode{0.1 * static_cast<double>(step + 1)};
        detail->setJob(job);
        // Handling a layout request can post further ones, so several rounds let the sizes settle
        // before they are measured.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
        // Fetched again for each job, so the checks hold whether the view kept its strip or made a
        // new one.
        FramesStripView* strip = detail->framesStrip();
        ASSERT_NE(strip, nullptr);
        ASSERT_EQ(strip->thumbnailCount(), count);
        auto* scroll = strip->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        const QWidget* viewport = scroll->viewport();
        const QSize thumbnail = strip->thumbnail(0)->sizeHint();
        // The row's padding: 8 above and 8 below.
        EXPECT_EQ(viewport->height(), thumbnail.height() + 16);
        // The row is exactly as high as the viewport, so nothing is left to scroll up or down.
        EXPECT_EQ(scroll->widget()->height(), thumbnail.height() + 16);
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE("thumbnail " + std::to_string(i));
            FrameThumbnail* shown = strip->thumbnail(i);
            EXPECT_TRUE(shown->isVisible());
            EXPECT_EQ(shown->size(), thumbnail);
            // This holds for thumbnails beyond the visible part as well: they lie on the row,
            // which is wider than the viewport.
            EXPECT_TRUE(scroll->widget()->rect().contains(shown->geometry()));
        }
        // The position is taken relative to the viewport, so a scroll offset left over from a
        // longer row would show up here as a negative x.
        const QRect first(strip->thumbnail(0)->mapTo(viewport, QPoint(0, 0)), thumbnail);
        EXPECT_TRUE(viewport->rect().contains(first))
            << "the first thumbnail at " << first.x() << "," << first.y() << " in a viewport of " << viewport->width()
            << "x" << viewport->height();
        // The visible region is what remains after clipping by the widgets around it. If it equals
        // the whole thumbnail, nothing cuts off an edge.
        EXPECT_EQ(strip->thumbnail(0)->visibleRegion().boundingRect(), strip->thumbnail(0)->rect());
    }
    test::saveScreenshot(*detail, "frames-strip-after-another-job");
}

// Through the main window: the chosen tab carries over to another selected job, and a new pane
// starts at Markdown.
TEST(JobDetailSelectionTest, TabCarriesOverToTheNextSelectedJob) {
    // Declared before the view, so the view is destroyed first and the app state outlives it.
    test::ViewHarness harness;
    ContentActions actions;
    actions.showInFileManager = [](const std::filesystem::path&) {};
    actions.refreshIntervalMs = 0;
    ContentView view(harness.appState(), actions);
    view.resize(1100, 700);
    view.show();
    Job a = makeJob(JobStatus::done, "a.mp4");
    a.result = test::sampleResult("a.mp4");
    Job b = makeJob(JobStatus::done, "b.mp4");
    b.result = test::sampleResult("b.mp4");
    harness.report(a);
    harness.report(b);

    harness.appState().setSelectedJobID(a.id());
    JobDetailView* detail = view.queue()->detail();
    ASSERT_NE(detail, nullptr);
    detail->setSelectedTab(DetailTab::json);
    harness.appState().setSelectedJobID(b.id());
    // The same widget serves the next job, which is how the chosen tab survives the change of
    // selection.
    ASSERT_EQ(view.queue()->detail(), detail);
    EXPECT_EQ(detail->selectedTab(), DetailTab::json);
    // The tab stays but its text must be that of the second job, not left over from the first.
    EXPECT_THAT(detail->findChild<QPlainTextEdit*>(QStringLiteral("jsonText"))->toPlainText().toStdString(),
                testing::HasSubstr("\"filename\": \"b.mp4\""));

    // With nothing selected the detail view goes away, and its tab choice with it. The earlier
    // pointer is not used from here on; the new view is fetched from the queue.
    harness.appState().setSelectedJobID(std::nullopt);
    EXPECT_EQ(view.queue()->detail(), nullptr);
    harness.appState().setSelectedJobID(a.id());
    ASSERT_NE(view.queue()->detail(), nullptr);
    EXPECT_EQ(view.queue()->detail()->selectedTab(), DetailTab::markdown);
}

} // namespace
} // namespace kl
