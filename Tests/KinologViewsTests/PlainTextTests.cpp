// Texts from outside the program (file names, model answers, errors, settings) show as typed: markup
// in them neither styles the window nor makes it read a file. And the queue's section headings stay
// readable on the list's background.
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentView.h"
#include "KinologApp/Views/JobDetailView.h"
#include "KinologApp/Views/QueueSidebar.h"
#include "KinologApp/Views/QuickLookWindow.h"
#include "ViewTestSupport.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeView>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace kl {
namespace {

using test::makeJob;
using testing::HasSubstr;

// Bold text and a local file's picture, were it read as rich text.
const std::string markup = R"(<b>x</b><img src="file:///etc/hostname">)";
// A file name cannot hold "/": markup without a closing tag and with a relative picture.
const std::string markupName = R"(<b>x<img src="hostname">.mp4)";

QString q(const std::string& text) { return QString::fromStdString(text); }

// What a tooltip shows: Qt reads a tooltip as rich text whenever it looks like rich text.
QString shownToolTip(const QString& tip) {
    // The text takes the same path as in Qt's own tooltip: read as HTML if it looks like it,
    // otherwise taken literally. A tip left unescaped loses its tags here, so "<b>x</b>" comes
    // back as "x" and no longer equals the text that went in.
    QTextDocument document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    // Gives the characters a reader would see, with tags applied and entities resolved. A
    // correctly escaped tip therefore compares equal to the raw text.
    return document.toPlainText();
}

// Every label showing the markup shows it as plain text; returns how many show it.
int labelsShowingMarkup(const QWidget& root) {
    int count = 0;
    // The search goes through the whole widget tree and does not ask whether a label is visible,
    // so labels on a tab that is not in front count as well.
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        // Both markup constants begin with "<b>x", so one search finds either of them, also in the
        // middle of a longer text such as the engine subtitle.
        if (label->text().contains(QStringLiteral("<b>x"))) {
            // An EXPECT, because ASSERT returns without a value and cannot be used in a function
            // that returns a count. It also lets one run name all offending labels.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
            ++count;
        }
    }
    return count;
}

// A failed job whose file name, model, error and raw answer carry markup.
Job failedJob(const std::string& text, const std::string& name) {
    Job job = makeJob(JobStatus::failed, name);
    // Needs the engine snapshot that makeJob puts into the job; the model name is written into it
    // in place.
    job.engineSnapshot->modelId = text;
    job.error = text;
    job.rawResponse = text;
    return job;
}

// A described job whose model, summary, place name, other source values and review reason carry markup.
Job doneJob(const std::string& text, const std::string& name) {
    Job job = makeJob(JobStatus::done, name, 1.0);
    job.engineSnapshot->modelId = text;
    job.result = test::sampleResult(name);
    // A reference into the job's own result, so the assignments below change the job that is
    // returned. The result has to be set before this line.
    DescriptionResult& result = *job.result;
    result.summary = text;
    result.engine.provider = text;
    result.engine.model = text;
    result.source.resolution = text;
    result.source.codec = text;
    // The place name is the one text in a position. The two coordinates come out as numbers with
    // six decimals, which the expected GPS line in the tab test spells out.
    result.source.gps = GPS{59.3293, 18.0686, std::nullopt, Text(text)};
    // Flag and reason go together: the tests look for them joined, as "Needs review — " followed
    // by the reason.
    result.reviewFlag = true;
    result.reviewReason = text;
    return job;
}

// Holds the one detail view under test. A test calls show() first; until then there is no view,
// and part() would have nothing to search.
class PlainTextDetailTest : public testing::Test {
protected:
    // Builds a new view for the job, shows it and waits for the window. A second call replaces the
    // view, so label pointers taken from the earlier one are no longer valid.
    JobDetailView& show(const Job& job) {
        detail = std::make_unique<JobDetailView>(job, [](const std::filesystem::path&) {});
        // Wide enough that no line is shortened.
        detail->resize(1400, 700);
        detail->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(detail.get()));
        return *detail;
    }

    // Finds a label by its object name at any depth. A missing label is recorded as a failure but
    // null is still returned, so the caller has to check before using it.
    QLabel* part(const char* name) {
        auto* found = detail->findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::unique_ptr<JobDetailView> detail;
};

TEST_F(PlainTextDetailTest, HeaderErrorAndRawAnswerShowMarkupAsTyped) {
    show(failedJob(markup, markupName));
    // Pairs a label's object name with the exact text it has to show. The subtitle wraps the model
    // name in fixed words, which shows that markup joined to other text is kept literal too.
    const struct {
        const char* label;
        std::string shown;
    } places[] = {
        {"fileName", markupName}, {"engineSubtitle", "Anthropic-compatible · " + markup + " · standard · adaptive"},
        {"headerError", markup},  {"errorText", markup},
        {"rawResponse", markup},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.label);
        QLabel* label = part(place.label);
        // Stops the test here, since the lines below use the pointer.
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text().toStdString(), place.shown);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // The loop has checked five labels by name. An equal count over the whole view shows that no
    // further label carries the markup without having been looked at.
    EXPECT_EQ(labelsShowingMarkup(*detail), static_cast<int>(std::size(places)));
}

TEST_F(PlainTextDetailTest, DescriptionTabsShowMarkupAsTyped) {
    const Job job = doneJob(markup, markupName);
    show(job);
    EXPECT_THAT(detail->findChild<QPlainTextEdit*>(QStringLiteral("markdownText"))->toPlainText().toStdString(),
                HasSubstr(markup));
    // JSON puts a backslash before each quote inside a string, so the expected text differs from
    // the constant there. The angle brackets and slashes stay as they are.
    EXPECT_THAT(detail->findChild<QPlainTextEdit*>(QStringLiteral("jsonText"))->toPlainText().toStdString(),
                HasSubstr(R"(<b>x</b><img src=\"file:///etc/hostname\">)"));

    detail->setSelectedTab(DetailTab::raw);
    std::map<std::string, std::string> values;
    const auto labels = detail->findChildren<QLabel*>(QStringLiteral("sourceLabel"));
    const auto shown = detail->findChildren<QLabel*>(QStringLiteral("sourceValue"));
    // Labels and values are matched by position, so the two lists must be equally long before one
    // index is used for both.
    ASSERT_EQ(labels.size(), shown.size());
    for (qsizetype i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i]->textFormat(), Qt::PlainText);
        EXPECT_EQ(shown[i]->textFormat(), Qt::PlainText);
        // Collected in a map so that the checks below do not depend on the order of the rows.
        values[labels[i]->text().toStdString()] = shown[i]->text().toStdString();
    }
    // Looking up a label that was not shown adds an empty string to the map, so a missing row
    // fails its comparison instead of ending the test run.
    EXPECT_EQ(values["File"], job.sourceURL.string());
    for (const char* name : {"Provider", "Model", "Resolution", "Codec"}) {
        EXPECT_EQ(values[name], markup) << name;
    }
    // The position is shown as place name and then coordinates: 59.3293 becomes 59.329300 and
    // 18.0686 becomes 18.068600.
    EXPECT_EQ(values["GPS"], markup + " (59.329300, 18.068600)");
    EXPECT_EQ(values["Status"], "Needs review — " + markup);
    // The seven source values are File, whose path ends in the file name with markup, and
    // Provider, Model, Resolution, Codec, GPS and Status.
    EXPECT_EQ(labelsShowingMarkup(*detail), 9); // the file name, the subtitle and seven source values
}

// A picture that the window would show if it read any text as rich text.
class PictureMarkup {
public:
    // Writes a real picture to disk and builds markup that points to it. A missing file would
    // leave no trace in the window even if the text were read as HTML, so the test needs one that
    // can be loaded.
    PictureMarkup() {
        // An opaque image saved as PNG, which loses nothing, so the colour on screen can be
        // compared exactly.
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(magenta);
        const std::filesystem::path file = folder_ / "picture.png";
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
        // An absolute path starts with "/" itself, which gives the three slashes of a local file
        // address.
        text_ = "<b>x</b><img src=\"file://" + file.string() + "\">";
    }

    const std::string& text() const { return text_; }

    // Draws the widget with its children into an image and counts the pixels of exactly this
    // colour. Blended edges do not count, so the tests ask whether there are some or none, not how
    // many.
    static int magentaPixels(QWidget& widget) {
        const QImage shot = widget.grab().toImage();
        int count = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                count += shot.pixelColor(x, y) == magenta ? 1 : 0;
            }
        }
        return count;
    }

private:
    static constexpr QColor magenta{255, 0, 255};
    // Kept as a member, so the folder lives as long as the object whose text points into it.
    test::TemporaryFolder folder_{"kinolog-picture"};
    std::string text_;
};

TEST(PlainTextWindowTest, NoTextMakesTheWindowLoadAPicture) {
    const PictureMarkup picture;
    // The check itself: a label that reads rich text shows the picture.
    QLabel richLabel(q(picture.text()));
    richLabel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&richLabel));
    // Without this, a count of zero further down would prove nothing: it could also mean that
    // pictures cannot be loaded or found in this setup.
    ASSERT_GT(PictureMarkup::magentaPixels(richLabel), 0);

    test::ViewHarness harness;
    ContentActions actions;
    actions.presentOpenPanel = [] {};
    actions.showInFileManager = [](const std::filesystem::path&) {};
    // An interval of 0 means that changes are not held back, so a picture taken right after a
    // report shows the new state.
    actions.refreshIntervalMs = 0;
    ContentView view(harness.appState(), actions);
    view.resize(1400, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    const Job failed = failedJob(picture.text(), "failed.mp4");
    const Job done = doneJob(picture.text(), "done.mp4");
    // The running job carries the markup in its model name alone, which covers a row and section
    // the other two jobs do not reach.
    Job running = makeJob(JobStatus::calling, "running.mp4", 0.5);
    running.engineSnapshot->modelId = picture.text();
    for (const Job& job : {failed, done, running}) {
        harness.report(job);
    }
    harness.appState().setSelectedJobID(failed.id());
    ASSERT_NE(view.queue()->detail(), nullptr);
    // The failed job is open here, with the markup in its header, its error and its raw answer.
    EXPECT_EQ(PictureMarkup::magentaPixels(view), 0);
    harness.appState().setSelectedJobID(done.id());
    // The texts of a finished job are spread over the tabs, so the window is drawn once with each
    // of them in front.
    for (const DetailTab tab : allCases<DetailTab>()) {
        SCOPED_TRACE(rawValue(tab));
        view.queue()->detail()->setSelectedTab(tab);
        EXPECT_EQ(PictureMarkup::magentaPixels(view), 0);
    }
}

TEST(PlainTextWindowTest, QueueRowsShowTheFileNameAsTyped) {
    test::ViewHarness harness;
    QueueSidebar sidebar(
        harness.appState(), [](const std::filesystem::path&) {}, 0);
    const Job job = failedJob(markup, markupName);
    harness.report(job);
    const QModelIndex row = sidebar.model()->indexOf(job.id());
    // The model passes the name on unchanged, with nothing escaped or stripped. The spoken text on
    // the next line holds more than the name, hence the looser match.
    EXPECT_EQ(row.data(Qt::DisplayRole).toString().toStdString(), markupName);
    EXPECT_THAT(row.data(Qt::AccessibleTextRole).toString().toStdString(), HasSubstr(markupName));
}

TEST(PlainTextWindowTest, QuickLookShowsTheFileNameAsTyped) {
    const test::TemporaryFolder folder("kinolog-quick-look");
    QuickLookWindow window;
    // Connected before the file is opened, so the signal has a listener from the start.
    QSignalSpy loaded(&window, &QuickLookWindow::loaded);
    window.showFile(folder / markupName); // no such file: the name shows all the same
    // The wait needs a signal that arrives while it runs, so the window has to report from the
    // event loop and not within showFile itself. A missing file must end in this signal as well.
    ASSERT_TRUE(loaded.wait(20000));
    auto* name = window.findChild<QLabel*>(QStringLiteral("quickLookName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text().toStdString(), markupName);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(labelsShowingMarkup(window), 1);
}

// Tooltips are read as rich text whenever they look like it: each shows its text as typed, an
// ampersand and repeated spaces included.
TEST(PlainTextToolTipTest, TooltipsShowTheirTextAsTyped) {
    // The second text has no tags but would still suffer as HTML: "&lt;1&gt;" would turn into
    // "<1>" and the two spaces into one.
    for (const std::string& text : {markup, std::string("Tom & Jerry  at the beach &lt;1&gt;.mp4")}) {
        SCOPED_TRACE(text);
        // A shortened label: its tooltip carries the whole text.
        ElidedLabel label;
        label.resize(40, 20);
        label.setFullText(q(text));
        // Makes sure the label really was shortened at 40 pixels; otherwise the tooltip check
        // below would not cover the case it is meant for.
        EXPECT_NE(label.text().toStdString(), text);
        EXPECT_EQ(shownToolTip(label.toolTip()).toStdString(), text);

        // A queue row's badge and model label.
        test::ViewHarness harness;
        QueueSidebar sidebar(
            harness.appState(), [](const std::filesystem::path&) {}, 0);
        sidebar.resize(900, 300);
        sidebar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
        Job job = doneJob(text, "a.mp4");
        harness.report(job);
        const QModelIndex index = sidebar.model()->indexOf(job.id());
        // Rebuilt by hand with the list's font and palette and the row's rectangle, because
        // toolTipAt works out where badge and model label lie from these.
        QStyleOptionViewItem option;
        option.initFrom(sidebar.list());
        option.rect = sidebar.list()->visualRect(index);
        const QueueRules::Row& row = *sidebar.model()->jobRow(index.row());
        std::vector<std::string> tips;
        // Probes a third of the way down the row, which falls on its first line: a row 36 pixels
        // high is probed at 12.
        for (int x = option.rect.left(); x < option.rect.right(); ++x) {
            const QPoint point(x, option.rect.top() + option.rect.height() / 3);
            const auto expected = QueueRowDelegate::toolTipAt(row, option, point);
            // Skips points without a tip and those that repeat the last one, so a label many
            // pixels wide is tested once.
            if (!expected || (!tips.empty() && tips.back() == expected->toStdString())) {
                continue;
            }
            QWidget* viewport = sidebar.list()->viewport();
            // Sent straight to the viewport instead of waiting for the pointer to rest. It is
            // handled before sendEvent returns, so the tip can be checked on the next line.
            QHelpEvent help(QEvent::ToolTip, point, viewport->mapToGlobal(point));
            QApplication::sendEvent(viewport, &help);
            ASSERT_TRUE(QToolTip::isVisible());
            // toolTipAt gives the raw text, while QToolTip holds what was handed over for display.
            // Reading the latter as Qt does has to lead back to the former.
            EXPECT_EQ(shownToolTip(QToolTip::text()).toStdString(), expected->toStdString());
            tips.push_back(expected->toStdString());
            QToolTip::hideText();
        }
        // From left to right the badge comes before the model label, whose whole tip is the model
        // name.
        EXPECT_THAT(tips, testing::ElementsAre("Needs review — " + text, text));
    }
}

// ---- Section headings ----

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
double luminance(const QColor& color) {
    // Turns a stored sRGB value between 0 and 1 into linear light. Grey 90 is 0.353, which becomes
    // about 0.102.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so white gives 1 and black 0.
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The order of the colours does not matter. Equal colours give 1, and black on white gives 1.05 /
// 0.05 = 21.
double contrastRatio(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QPalette darkPalette() {
    QPalette palette;
    const QColor window(53, 53, 53);
    const QColor base(30, 30, 30);
    for (const auto& [role, color] : {std::pair{QPalette::Window, window},
                                      {QPalette::WindowText, QColor(Qt::white)},
                                      {QPalette::Base, base},
                                      {QPalette::AlternateBase, window},
                                      {QPalette::Text, QColor(Qt::white)},
                                      {QPalette::Button, window},
                                      {QPalette::ButtonText, QColor(Qt::white)},
                                      {QPalette::Highlight, QColor(42, 130, 218)},
                                      {QPalette::HighlightedText, QColor(Qt::black)}}) {
        // Without a group, the colour is set for all groups, the disabled one included. The
        // disabled colours below therefore have to come after this loop.
        palette.setColor(role, color);
    }
    // As desktop palettes do: disabled texts fade toward the background.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(90, 90, 90));
    // Grey 90 on the base of 30 has a contrast of only about 2.4, so a heading drawn in the
    // disabled colour would not pass the test below.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(90, 90, 90));
    return palette;
}

TEST(QueueSectionHeadingTest, HeadingsAreReadableOnLightAndDarkLists) {
    const struct {
        const char* name;
        QPalette palette;
    } looks[] = {{"light", QApplication::style()->standardPalette()}, {"dark", darkPalette()}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        test::ViewHarness harness;
        QueueSidebar sidebar(
            harness.appState(), [](const std::filesystem::path&) {}, 0);
        // Qt hands a widget's palette down to its children, so the list is drawn with these
        // colours too.
        sidebar.setPalette(look.palette);
        sidebar.resize(320, 420);
        sidebar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
        // One job for each section, because a heading appears only when its section has a job.
        for (const auto& [status, name] : {std::pair{JobStatus::calling, "Harbour at dusk.mov"},
                                           {JobStatus::queued, "Beach drone.mp4"},
                                           {JobStatus::done, "Street market.mp4"},
                                           {JobStatus::failed, "Broken upload.avi"}}) {
            harness.report(makeJob(status, name));
        }
        test::saveScreenshot(sidebar, std::string("queue-headings-") + look.name);

        QTreeView* list = sidebar.list();
        // The viewport is grabbed, not the sidebar, so that image positions match the rectangles
        // visualRect returns.
        const QImage shot = list->viewport()->grab().toImage();
        const QColor base = look.palette.color(QPalette::Active, QPalette::Base);
        std::vector<std::string> headings;
        for (int row = 0; row < sidebar.model()->rowCount(); ++row) {
            if (!sidebar.model()->isHeader(row)) {
                continue;
            }
            const std::string title = sidebar.model()->headerTitle(row).toStdString();
            SCOPED_TRACE(title);
            headings.push_back(title);
            // The ink of the heading: its pixel farthest from the background.
            const QRect box = list->visualRect(sidebar.model()->index(row)) & shot.rect();
            // Starts at 1, the lowest possible contrast. A heading outside the image has an empty
            // box, leaves this at 1 and so fails.
            double best = 1;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    best = std::max(best, contrastRatio(shot.pixelColor(x, y), base));
                }
            }
            // 4.5 is the minimum the web accessibility guidelines set for normal text at level AA.
            EXPECT_GE(best, 4.5);
        }
        // Checks the order and also that the loop met all four headings; with none found, the
        // contrast check would have passed without looking at anything.
        EXPECT_THAT(headings, testing::ElementsAre("Running", "Queued", "Done", "Failed"));
    }
}

} // namespace
} // namespace kl
