// The decisions of the main window, the queue, the job detail and the frames strip, without widgets.
#include "KinologApp/Views/ContentRules.h"
#include "KinologApp/Views/FramesStripRules.h"
#include "KinologApp/Views/JobDetailRules.h"
#include "KinologApp/Views/QueueRules.h"
#include "KinologApp/Views/QuickLookText.h"
#include "ViewTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl {
namespace {

using test::makeJob;
using test::sampleResult;
using testing::ElementsAre;

// Takes the job by value, so the caller's copy stays as it was. Everything but the three review
// fields comes from sampleResult, which is why rows built from it still carry a summary line.
// Passing nullopt clears a field, which is not the same as setting it to false or to an empty
// text.
Job withResult(Job job, std::optional<bool> flagged, std::optional<bool> review,
               std::optional<std::string> reason = std::nullopt) {
    DescriptionResult result = sampleResult();
    result.flagged = flagged;
    result.reviewFlag = review;
    result.reviewReason = std::move(reason);
    job.result = result;
    return job;
}

// ---- Main window ----

TEST(ContentRulesTest, ModeIsQueueUnlessTheStoredTextIsExactlyLibrary) {
    // The match is exact: case counts and nothing is trimmed, so "library" and "Library " both
    // fall back to the queue, just like an absent or unknown text.
    const std::vector<std::pair<std::optional<std::string>, AppMode>> cases = {
        {std::nullopt, AppMode::queue}, {"", AppMode::queue},          {"queue", AppMode::queue},
        {"Queue", AppMode::queue},      {"Library", AppMode::library}, {"library", AppMode::queue},
        {"Library ", AppMode::queue},   {"anything", AppMode::queue},
    };
    for (const auto& [stored, expected] : cases) {
        // The placeholder keeps the absent case apart from the empty text in a failure message, as
        // both would otherwise print as nothing.
        SCOPED_TRACE(stored.value_or("<absent>"));
        EXPECT_EQ(ContentRules::appMode(stored), expected);
    }
}

TEST(ContentRulesTest, ClearCompletedNeedsADoneJob) {
    EXPECT_FALSE(ContentRules::canClearCompleted({}));
    // Collects one job of each status other than done, so the list is full yet has nothing to
    // clear. Adding a single done job must then be enough to flip the answer.
    std::vector<Job> jobs;
    for (const JobStatus status : {JobStatus::queued, JobStatus::extracting, JobStatus::calling, JobStatus::writing,
                                   JobStatus::failed, JobStatus::cancelled}) {
        jobs.push_back(makeJob(status, "a.mp4"));
    }
    EXPECT_FALSE(ContentRules::canClearCompleted(jobs));
    jobs.push_back(makeJob(JobStatus::done, "b.mp4"));
    EXPECT_TRUE(ContentRules::canClearCompleted(jobs));
}

// The result is a pointer into the caller's vector, not a copy: the last check compares it with
// the address of jobs[1]. It is therefore valid only as long as that vector is neither changed nor
// destroyed.
TEST(ContentRulesTest, DetailShowsTheSelectedJobOnlyWhileItIsListed) {
    const std::vector<Job> jobs = {makeJob(JobStatus::queued, "a.mp4"), makeJob(JobStatus::done, "b.mp4")};
    EXPECT_EQ(ContentRules::detailJob(jobs, std::nullopt), nullptr);
    // A random id plays a selection whose job is no longer in the list. It must give null, the
    // same as no selection at all.
    EXPECT_EQ(ContentRules::detailJob(jobs, Uuid::random()), nullptr);
    EXPECT_EQ(ContentRules::detailJob(jobs, jobs[1].id()), &jobs[1]);
}

TEST(ContentRulesTest, ErrorAlertTitle) {
    EXPECT_EQ(ContentRules::errorAlertTitle("Could not save settings: disk full"),
              "Could not save settings: disk full");
    // An empty message is still a message and is shown as it is. The general title replaces an
    // absent one only.
    EXPECT_EQ(ContentRules::errorAlertTitle(std::string()), "");
    EXPECT_EQ(ContentRules::errorAlertTitle(std::nullopt), "Something went wrong");
}

// ---- Queue sidebar ----

TEST(QueueRulesTest, SectionsKeepListOrderAndPutCancelledUnderFailed) {
    // The statuses are shuffled on purpose, so that grouping cannot pass by luck. The expected
    // numbers are positions in this vector: the running statuses sit at 2, 6 and 7, the done jobs
    // at 0 and 4, and cancelled (1) comes before failed (5) because the list order decides within
    // a section.
    const std::vector<Job> jobs = {
        makeJob(JobStatus::done, "a.mp4"),    makeJob(JobStatus::cancelled, "b.mp4"),
        makeJob(JobStatus::calling, "c.mp4"), makeJob(JobStatus::queued, "d.mp4"),
        makeJob(JobStatus::done, "e.mp4"),    makeJob(JobStatus::failed, "f.mp4"),
        makeJob(JobStatus::writing, "g.mp4"), makeJob(JobStatus::extracting, "h.mp4"),
    };
    const auto sections = QueueRules::sections(jobs);
    EXPECT_EQ(sections[0].title, "Running");
    // Calling, writing and extracting share one section. They keep list order and are not sorted
    // by how far the work has got.
    EXPECT_THAT(sections[0].jobIndices, ElementsAre(2, 6, 7));
    EXPECT_EQ(sections[1].title, "Queued");
    EXPECT_THAT(sections[1].jobIndices, ElementsAre(3));
    EXPECT_EQ(sections[2].title, "Done");
    EXPECT_THAT(sections[2].jobIndices, ElementsAre(0, 4));
    EXPECT_EQ(sections[3].title, "Failed");
    EXPECT_THAT(sections[3].jobIndices, ElementsAre(1, 5));

    const auto none = QueueRules::sections({});
    for (const auto& section : none) {
        EXPECT_TRUE(section.jobIndices.empty());
    }
}

TEST(QueueRulesTest, ContextMenuPerStatus) {
    // Turns the actions for a status into their titles, so the checks cover both the choice and
    // the order of the entries. The views are kept after actionTitle returns, so the text behind
    // them has to outlive that call.
    const auto titles = [](JobStatus status) {
        std::vector<std::string_view> out;
        for (const auto action : QueueRules::contextMenuActions(status)) {
            out.push_back(QueueRules::actionTitle(action));
        }
        return out;
    };
    // A waiting job and a running one get the same menu, since both can still be cancelled.
    for (const JobStatus status : {JobStatus::queued, JobStatus::extracting, JobStatus::calling, JobStatus::writing}) {
        SCOPED_TRACE(std::string(rawValue(status)));
        EXPECT_THAT(titles(status), ElementsAre("Cancel", "Quick Look", "Show in File Manager"));
    }
    // Cancelled counts as failed here too, matching the section it is listed under: Retry takes
    // the place that Cancel has for unfinished jobs.
    for (const JobStatus status : {JobStatus::failed, JobStatus::cancelled}) {
        SCOPED_TRACE(std::string(rawValue(status)));
        EXPECT_THAT(titles(status), ElementsAre("Retry", "Quick Look", "Show in File Manager"));
    }
    // A finished job has nothing to cancel or retry, so just the two file actions remain.
    EXPECT_THAT(titles(JobStatus::done), ElementsAre("Quick Look", "Show in File Manager"));
}

TEST(QueueRulesTest, StatusSymbolsLabelsAndColours) {
    struct Case {
        JobStatus status;
        std::string_view symbol, label;
        ColorRole color;
    };
    // Holds one line per status. Queued and cancelled share the secondary colour, and the three
    // running statuses share blue, so symbol and label are what tell them apart.
    const Case cases[] = {
        {JobStatus::queued, "clock", "Queued", ColorRole::secondary},
        {JobStatus::extracting, "film", "Extracting frames", ColorRole::blue},
        {JobStatus::calling, "bolt.horizontal", "Calling vision model", ColorRole::blue},
        {JobStatus::writing, "square.and.arrow.down", "Writing sidecar", ColorRole::blue},
        {JobStatus::done, "checkmark.circle.fill", "Done", ColorRole::green},
        {JobStatus::failed, "xmark.octagon.fill", "Failed", ColorRole::red},
        {JobStatus::cancelled, "minus.circle", "Cancelled", ColorRole::secondary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
        // would split the macro's arguments at the comma inside them.
        EXPECT_EQ(statusPresentation(c.status), (StatusPresentation{c.symbol, c.label}));
        EXPECT_EQ(QueueRules::statusColor(c.status), c.color);
    }
}

TEST(QueueRulesTest, BadgesAndReviewHelp) {
    // A job without a badge gives no look at all rather than an empty one.
    EXPECT_EQ(QueueRules::badgeLook(JobBadge::none()), std::nullopt);
    EXPECT_EQ(QueueRules::badgeLook(JobBadge::refused()),
              (QueueRules::BadgeLook{"xmark.octagon.fill", ColorRole::red, "Model refused"}));
    // The reason is used untrimmed. The space at the front of " blurry " follows the one after the
    // dash, which gives the double space in the expected text, and the space at the end stays as
    // well.
    EXPECT_EQ(QueueRules::badgeLook(JobBadge::needsReview(" blurry ")),
              (QueueRules::BadgeLook{"eye.fill", ColorRole::orange, "Needs review —  blurry "}));
    // With an absent or empty reason the dash is dropped too, so the help never ends in a dangling
    // separator.
    EXPECT_EQ(QueueRules::reviewHelp(std::nullopt), "Needs review");
    EXPECT_EQ(QueueRules::reviewHelp(std::string()), "Needs review");

    // A flagged result is refused even when it is also marked for review.
    EXPECT_EQ(QueueRules::row(withResult(makeJob(JobStatus::done, "a.mp4"), true, true, "x")).badge,
              JobBadge::refused());
    EXPECT_EQ(QueueRules::row(withResult(makeJob(JobStatus::done, "a.mp4"), std::nullopt, true, "dark")).badge,
              JobBadge::needsReview("dark"));
}

TEST(QueueRulesTest, SecondLineAndModelLabel) {
    using Kind = QueueRules::RowDetail::Kind;
    // makeJob leaves the error absent, so the empty text is set by hand. A failed job with an
    // empty error must show no second line instead of a blank one.
    Job failedWithoutText = makeJob(JobStatus::failed, "a.mp4");
    failedWithoutText.error = "";
    Job cancelled = makeJob(JobStatus::cancelled, "a.mp4");
    cancelled.error = "Cancelled";
    // The leftover error checks precedence: while a job runs, its progress wins over any error
    // text it still holds.
    Job runningWithError = makeJob(JobStatus::calling, "a.mp4", 0.45);
    runningWithError.error = "stale";
    Job doneWithSummary = withResult(makeJob(JobStatus::done, "a.mp4"), std::nullopt, std::nullopt);
    // The next jobs are copies of the finished one with a single change each. An empty summary
    // still counts as a summary line with no text, while an absent one gives no line. This differs
    // from errors, where empty means no line.
    Job doneEmptySummary = doneWithSummary;
    doneEmptySummary.result->global.overallSummaryOneLine = "";
    Job doneNoSummary = doneWithSummary;
    doneNoSummary.result->global.overallSummaryOneLine.reset();
    // A queued job may still hold a result, and its summary must stay hidden: the status is looked
    // at, not just the presence of a result.
    Job queuedWithResult = doneWithSummary;
    queuedWithResult.status = JobStatus::queued;

    const std::vector<std::pair<Job, QueueRules::RowDetail>> cases = {
        {makeJob(JobStatus::extracting, "a.mp4", 0.2), {Kind::progress, ""}},
        {runningWithError, {Kind::progress, ""}},
        {failedWithoutText, {Kind::none, ""}},
        {cancelled, {Kind::error, "Cancelled"}},
        {doneWithSummary, {Kind::summary, "Test pattern with a tone"}},
        {doneEmptySummary, {Kind::summary, ""}},
        {doneNoSummary, {Kind::none, ""}},
        {queuedWithResult, {Kind::none, ""}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index identifies the case, since several of the jobs share the same name and status.
        SCOPED_TRACE(i);
        EXPECT_EQ(QueueRules::row(cases[i].first).detail, cases[i].second);
    }

    // No snapshot and a snapshot with an empty model id must look alike in the row: both give no
    // label, so a view needs to test for one state only.
    Job noSnapshot = makeJob(JobStatus::done, "a.mp4");
    noSnapshot.engineSnapshot.reset();
    Job emptyModel = makeJob(JobStatus::done, "a.mp4");
    emptyModel.engineSnapshot->modelId = "";
    EXPECT_EQ(QueueRules::row(noSnapshot).model, std::nullopt);
    EXPECT_EQ(QueueRules::row(emptyModel).model, std::nullopt);
    EXPECT_EQ(QueueRules::row(makeJob(JobStatus::done, "a.mp4")).model, "claude-sonnet-4-5");
    EXPECT_EQ(QueueRules::row(makeJob(JobStatus::done, "clip one.mov")).fileName(), "clip one.mov");
}

// rowShows must agree with comparing freshly built rows, for every kind of change a job can see.
TEST(QueueRulesTest, RowShowsAgreesWithBuildingTheRow) {
    // The base has a badge, a reason, a summary and a model, so that each of these can be changed
    // or taken away below.
    const Job base = withResult(makeJob(JobStatus::done, "a.mp4"), std::nullopt, true, "dark");
    // Copies keep the id of the base, so each variant differs from it by the one change made
    // below. Variant 0 stays untouched, and variant 11 changes the raw response, which the row
    // does not show. A new field that the row displays needs a variant here and a larger count.
    std::vector<Job> variants(12, base);
    variants[1].progress = 0.5;
    variants[2].status = JobStatus::failed;
    variants[3].error = "boom";
    variants[4].result->reviewReason = "darker";
    variants[5].result->reviewFlag = false;
    variants[6].result->flagged = true;
    variants[7].engineSnapshot->modelId = "other";
    variants[8].engineSnapshot.reset();
    variants[9].result->global.overallSummaryOneLine = "changed";
    variants[10].sourceURL = "/videos/b.mp4";
    variants[11].rawResponse = "not shown in the row";
    // Runs all 12 × 12 = 144 ordered pairs, including each variant with itself. This catches a
    // comparison that works in one direction only, and one that reports a change where the rows
    // are equal.
    for (std::size_t a = 0; a < variants.size(); ++a) {
        for (std::size_t b = 0; b < variants.size(); ++b) {
            SCOPED_TRACE(std::to_string(a) + " vs " + std::to_string(b));
            const QueueRules::Row shown = QueueRules::row(variants[a]);
            EXPECT_EQ(QueueRules::rowShows(shown, variants[b]), shown == QueueRules::row(variants[b]));
        }
    }
    Job other = base;
    // The new job has the same status and file name, but its own random id and no result, so the
    // row of the base does not show it.
    EXPECT_FALSE(QueueRules::rowShows(QueueRules::row(base), makeJob(JobStatus::done, "a.mp4")));
    // NaN is not equal to itself, so a row with this progress does not even match the job it was
    // built from. rowShows has to answer false here as well, in line with comparing the rows.
    other.progress = std::nan("");
    EXPECT_FALSE(QueueRules::rowShows(QueueRules::row(other), other));
}

// The arguments are the file being previewed, the jobs and the selected id; the return value is
// the file to preview next, with nullopt meaning closed.
TEST(QueueRulesTest, SpaceTogglesTheSelectedJobsPreview) {
    const std::vector<Job> jobs = {makeJob(JobStatus::done, "a.mp4"), makeJob(JobStatus::queued, "b.mp4")};
    const std::filesystem::path a = jobs[0].sourceURL;
    const std::filesystem::path b = jobs[1].sourceURL;
    EXPECT_EQ(QueueRules::toggledQuickLook(std::nullopt, jobs, std::nullopt), std::nullopt);
    EXPECT_EQ(QueueRules::toggledQuickLook(b, jobs, std::nullopt), b); // nothing selected: unchanged
    // An id that is not in the list counts as no selection, so the open preview stays open.
    EXPECT_EQ(QueueRules::toggledQuickLook(b, jobs, Uuid::random()), b);
    EXPECT_EQ(QueueRules::toggledQuickLook(std::nullopt, jobs, jobs[0].id()), a);
    // Toggling closes the preview only if it already shows the selected job's file. With another
    // job selected, the next check expects a switch to that file instead of a close.
    EXPECT_EQ(QueueRules::toggledQuickLook(a, jobs, jobs[0].id()), std::nullopt);
    EXPECT_EQ(QueueRules::toggledQuickLook(a, jobs, jobs[1].id()), b);
}

TEST(QueueRulesTest, RowReadsAsOneElement) {
    // Flagged, so that the badge text appears. The parts come in a fixed order: status, file name,
    // badge, model, second line.
    Job job = withResult(makeJob(JobStatus::done, "a.mp4"), true, std::nullopt);
    EXPECT_EQ(QueueRules::accessibleText(QueueRules::row(job)),
              "Done, a.mp4, Model refused, claude-sonnet-4-5, Test pattern with a tone");
    // A missing badge leaves no empty part between the commas. The running job ends with its
    // progress, rounded to a whole percentage: 0.256 is read as 26%, not 25%.
    EXPECT_EQ(QueueRules::accessibleText(QueueRules::row(makeJob(JobStatus::extracting, "b.mp4", 0.256))),
              "Extracting frames, b.mp4, claude-sonnet-4-5, 26%");
}

// ---- Job detail ----

TEST(JobDetailRulesTest, EngineSubtitle) {
    Job job = makeJob(JobStatus::queued, "a.mp4");
    EXPECT_EQ(JobDetailRules::engineSubtitle(job), "Anthropic-compatible · claude-sonnet-4-5 · standard · adaptive");
    // An empty model id keeps its place between the separators, hence the two spaces in a row. The
    // queue row treats the same value as no label.
    job.engineSnapshot->modelId = "";
    EXPECT_EQ(JobDetailRules::engineSubtitle(job), "Anthropic-compatible ·  · standard · adaptive");
    job.engineSnapshot.reset();
    EXPECT_EQ(JobDetailRules::engineSubtitle(job), std::nullopt);
    job.result = sampleResult();
    // Without a snapshot the result's engine is the fallback. It has no display name, so the first
    // part is the plain "mock", and the 8 does not appear in the subtitle.
    job.result->engine = EngineMetadata{"mock", "mock-v1", 8, "even-distribution"};
    EXPECT_EQ(JobDetailRules::engineSubtitle(job), "mock · mock-v1 · even-distribution");
}

TEST(JobDetailRulesTest, StatusBadgeHeaderAndContentPerStatus) {
    using Content = JobDetailRules::Content;
    using Progress = JobDetailRules::HeaderProgress;
    // Each line ties a status to what the header and the body show for a job that has no result.
    struct Case {
        JobStatus status;
        ColorRole color;
        Progress header;
        Content content;
        std::string_view stage;
    };
    const Case cases[] = {
        {JobStatus::queued, ColorRole::primary, Progress::none, Content::progressView, "Waiting in queue…"},
        {JobStatus::extracting, ColorRole::primary, Progress::bar, Content::progressView, "Extracting frames…"},
        {JobStatus::calling, ColorRole::primary, Progress::spinner, Content::progressView, "Asking the vision model…"},
        {JobStatus::writing, ColorRole::primary, Progress::bar, Content::progressView, "Writing sidecar files…"},
        {JobStatus::done, ColorRole::green, Progress::none, Content::progressView, ""},
        {JobStatus::failed, ColorRole::red, Progress::none, Content::errorView, ""},
        {JobStatus::cancelled, ColorRole::secondary, Progress::none, Content::errorView, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.status)));
        // makeJob sets no result, so the content depends on the status alone. A done job without
        // one falls to the progress view, with an empty stage text.
        const Job job = makeJob(c.status, "a.mp4");
        EXPECT_EQ(JobDetailRules::statusBadgeColor(c.status), c.color);
        EXPECT_EQ(JobDetailRules::headerProgress(c.status), c.header);
        EXPECT_EQ(JobDetailRules::content(job), c.content);
        EXPECT_EQ(JobDetailRules::stageText(c.status), c.stage);
        // From here to the end of the loop body this variable hides the helper function of the
        // same name.
        Job withResult = job;
        withResult.result = sampleResult();
        EXPECT_EQ(JobDetailRules::content(withResult), Content::tabs); // a result wins over every status
    }
}

TEST(JobDetailRulesTest, ErrorTexts) {
    // No error has been set yet: the error view falls back to a general text, while the header
    // shows nothing.
    Job job = makeJob(JobStatus::failed, "a.mp4");
    EXPECT_EQ(JobDetailRules::errorViewText(job), "Unknown error");
    EXPECT_EQ(JobDetailRules::headerError(job), std::nullopt);
    // An empty error is where the two differ from each other: the view shows it unchanged, without
    // the fallback, and the header still leaves it out.
    job.error = "";
    EXPECT_EQ(JobDetailRules::errorViewText(job), "");
    EXPECT_EQ(JobDetailRules::headerError(job), std::nullopt);
    job.error = "Cancelled";
    EXPECT_EQ(JobDetailRules::errorViewText(job), "Cancelled");
    EXPECT_EQ(JobDetailRules::headerError(job), "Cancelled");

    EXPECT_EQ(JobDetailRules::rawResponseSection(job), std::nullopt);
    // An empty response is treated like an absent one, so no section appears without content.
    job.rawResponse = "";
    EXPECT_EQ(JobDetailRules::rawResponseSection(job), std::nullopt);
    job.rawResponse = "I can't describe this.";
    EXPECT_EQ(JobDetailRules::rawResponseSection(job), "I can't describe this.");
}

TEST(JobDetailRulesTest, ElapsedTexts) {
    const Date created{1000};
    // Seconds are cut off, not rounded (65.9 gives 1:05), and minutes run on past the hour (3600
    // gives 60:00). A negative span, as when the clock is set back, counts as zero.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "(0:00 elapsed)"},   {65.9, "(1:05 elapsed)"}, {3599, "(59:59 elapsed)"},      {3600, "(60:00 elapsed)"},
        {-30, "(0:00 elapsed)"}, {-0.5, "(0:00 elapsed)"}, {86400.2, "(1440:00 elapsed)"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(JobDetailRules::elapsedText(created, Date{1000 + seconds}), text);
    }
    // Spans that are not finite or do not fit a 64-bit integer must give dashes, since converting
    // such a double to an integer is undefined in C++.
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(JobDetailRules::elapsedText(created, Date{std::nan("")}), "(--:-- elapsed)");
    EXPECT_EQ(JobDetailRules::elapsedText(Date{-infinity}, created), "(--:-- elapsed)");
    EXPECT_EQ(JobDetailRules::elapsedText(Date{-1e300}, created), "(--:-- elapsed)");
    // These two sit on either side of the 64-bit limit of about 9.22e18. 9.3e18 is beyond it,
    // while 9.2e18 still fits: 153333333333333333 whole minutes leave 20 seconds.
    EXPECT_EQ(JobDetailRules::elapsedText(Date{-9.3e18}, Date{0}), "(--:-- elapsed)");
    EXPECT_EQ(JobDetailRules::elapsedText(Date{-9.2e18}, Date{0}), "(153333333333333333:20 elapsed)");
    // 1065 − 1000 = 65 seconds, joined to the stage text of the calling status by one space.
    EXPECT_EQ(JobDetailRules::elapsedLine(created, Date{1065}), "Asking the vision model… (1:05 elapsed)");
}

TEST(JobDetailRulesTest, PrettyJSONIsTheSidecarTextOrTheFailureText) {
    // The slash in the name is there for the escaping check below.
    DescriptionResult result = sampleResult("a/b.mp4");
    const std::string text = JobDetailRules::prettyJSON(result);
    EXPECT_EQ(text, json::encodeText(result));
    EXPECT_THAT(text, testing::HasSubstr("\"filename\": \"a/b.mp4\"")); // "/" is not escaped
    EXPECT_LT(text.find("\"engine\""), text.find("\"global\""));        // keys sorted
    // Date counts seconds from the start of 2001 in UTC: 768,000,000 seconds are 8888 days and 21
    // hours 20 minutes, which lands on 3 May 2025.
    EXPECT_THAT(text, testing::HasSubstr("\"described_at\": \"2025-05-03T21:20:00Z\""));

    // JSON has no way to write infinity, so encoding fails and the fixed text appears in place of
    // an exception or a partial document.
    result.source.durationSeconds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(JobDetailRules::prettyJSON(result), "<could not render JSON>");
    // Starts again from a good result, so that the invalid UTF-8 bytes are the sole cause of this
    // second failure.
    result = sampleResult();
    result.summary = "\xff\xfe";
    EXPECT_EQ(JobDetailRules::prettyJSON(result), "<could not render JSON>");
}

TEST(JobDetailRulesTest, TabsAreNamedByTheirSegments) {
    EXPECT_THAT(allRawValues<DetailTab>(), ElementsAre("Markdown", "JSON", "Source"));
    // The enumerator and its text differ: raw is written "Source". Looking up "Raw" must therefore
    // find nothing.
    EXPECT_EQ(fromRawValue<DetailTab>("Source"), DetailTab::raw);
    EXPECT_EQ(fromRawValue<DetailTab>("Raw"), std::nullopt);
}

// ---- Frames strip ----

TEST(FramesStripRulesTest, Texts) {
    // The image data is left empty because these texts need just the time and the pixel size.
    const ExtractedFrame frame{CMTimecode{2.5}, {}, 1568, 882};
    EXPECT_EQ(FramesStripRules::label(12), "Frames sent to model (12)");
    // The label has no singular form; the count is simply put in brackets.
    EXPECT_EQ(FramesStripRules::label(1), "Frames sent to model (1)");
    EXPECT_EQ(FramesStripRules::thumbnailToolTip(frame), "Click to view full size — 00:00:02.500");
    // The index counts from zero and the title from one, so index 0 of 8 reads "Frame 1 of 8".
    EXPECT_EQ(FramesStripRules::previewTitle(0, 8, frame), "Frame 1 of 8 — 00:00:02.500");
    EXPECT_EQ(FramesStripRules::previewTitle(0, 1, frame), "Frame 1 of 1 — 00:00:02.500");
    EXPECT_EQ(FramesStripRules::pixelSize(frame), "1568 × 882");
}

// ---- Quick Look ----

TEST(QuickLookTextTest, DurationAndSize) {
    // Rounds to the nearest second, unlike the elapsed text: 59.6 becomes 1:00. Hours appear from
    // 3600 on, and zero, negative, NaN or huge values give a dash.
    const std::vector<std::pair<double, std::string>> durations = {
        {10.0, "0:10"}, {65.4, "1:05"}, {59.6, "1:00"},      {3600, "1:00:00"}, {3725, "1:02:05"},
        {0, "—"},       {-1, "—"},      {std::nan(""), "—"}, {1e300, "—"},
    };
    for (const auto& [seconds, text] : durations) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(QuickLookText::durationText(seconds), text);
    }
    // Units are steps of 1000, not 1024. 999,960 bytes would round to 1000.0 kB, so it moves up to
    // 1.0 MB. GB is the largest unit, which is why 7e12 bytes read 7000.0 GB.
    const std::vector<std::pair<std::int64_t, std::string>> sizes = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 kB"},
        {1'234'567, "1.2 MB"},
        {999'960, "1.0 MB"},
        {5'000'000'000, "5.0 GB"},
        {7'000'000'000'000, "7000.0 GB"},
    };
    for (const auto& [bytes, text] : sizes) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(QuickLookText::fileSizeText(bytes), text);
    }
}

} // namespace
} // namespace kl
