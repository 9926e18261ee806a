/*
 * Tests what the library screen can do with a loaded folder: export its clips as text, write the
 * folder's index, queue clips for a new rating and cut clips with ffmpeg. A test writes sidecars
 * into a temporary folder, lets the screen model load them, and starts an action that reads the
 * model. Longer work runs in an object of the application, not of the screen, so it can outlast
 * the screen; its outcome arrives as a message on the model or as the application's last error.
 * Dialogs and ffmpeg are functions the fixture supplies, so their answers must be set before the
 * action that asks for them.
 */
#include "LibraryTestSupport.h"

#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLDescription/Export/CSVMarkersExporter.h"
#include "KLDescription/Export/EDLExporter.h"
#include "KLDescription/Export/ExportItem.h"
#include "KLDescription/Export/FCPXMLExporter.h"
#include "KLDescription/IndexBuilder.h"
#include "KLFrames/FFmpegBridge.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryActionRow.h"
#include "KinologApp/Library/LibraryActions.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/Library/LibraryWork.h"
#include "Support/NamedPipe.h"

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
namespace Text = LibraryActionText;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Hours and minutes are fixed at zero, so the seconds must stay below 60. The field is padded to
// six characters: 3 gives "00:00:03.000".
std::string timecode(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "00:00:%06.3f", seconds);
    return text;
}

// Writes the clip's sidecar; with two or more shot starts the clip has one shot (and one export
// range) per start, else one range for the whole clip. Returns the description written.
DescriptionResult writeClip(const fs::path& folder, const ClipSpec& spec, const std::vector<double>& shotStarts = {}) {
    DescriptionResult result = descriptionOf(spec);
    // A single start is not enough to split the clip; the description then stays as descriptionOf
    // made it.
    if (shotStarts.size() >= 2) {
        // A copy, because clear() below destroys the shot it comes from. The description must
        // already hold at least one shot to serve as the pattern.
        const Shot first = result.shots.front();
        result.shots.clear();
        for (const double start : shotStarts) {
            Shot shot = first;
            shot.timecode = timecode(start);
            // The start goes into the notes as well, so shots copied from one pattern differ in
            // more than their timecode.
            shot.framingNotes = "shot at " + std::to_string(start);
            result.shots.push_back(shot);
        }
    }
    // Only the stem of the name forms the sidecar's path, while the description keeps the name as
    // given. "../stray.mov" thus lands in this folder as stray.description.json but names a video
    // outside it, which is how the tests get a clip that cannot be exported.
    writeFileMakingFolders(folder / (fs::path(spec.filename).stem().string() + ".description.json"),
                           json::encodeText(result));
    return result;
}

// A video of six seconds with a key frame every second, made by the ffmpeg program.
void makeVideo(const fs::path& file) {
    // 25 frames a second with a key frame at exactly every 25th, and none added at scene changes,
    // puts key frames on whole seconds. A shot start of 3 therefore falls on one.
    const std::string command = "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 "
                                "-c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 '" +
                                file.string() + "'";
    // A failed ASSERT ends this helper only; the calling test records the failure and runs on. The
    // same goes for the fixture's helpers.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Holds one application, one screen and the actions on that screen, each of which a test can take
// away and build again. The application stays for the whole test, so whatever must outlive a
// screen is looked for there.
class LibraryActionsTest : public ::testing::Test {
protected:
    // The answers are read when a dialog is asked for, not when the actions are built, so a test
    // may change them between two actions. An empty answer is a cancelled dialog, and the recorded
    // names and counts show whether a dialog was opened at all.
    LibraryActions::Dialogs dialogs() {
        return {[this](const std::string& proposedName) {
                    proposedNames.push_back(proposedName);
                    return saveAnswer;
                },
                [this] {
                    ++folderQuestions;
                    return folderAnswer;
                }};
    }
    // Built at the first call, so a model must exist by then. The bridge goes through a lambda
    // that reads makeBridge at each use: a test can replace it even after the actions exist. Once
    // built, the same actions are returned until actions_ is reset, also when the model has gone.
    LibraryActions& actions() {
        if (!actions_) {
            actions_ = std::make_unique<LibraryActions>(*model, dialogs(), [this] { return makeBridge(); });
        }
        return *actions_;
    }
    // Returns once the folder is loaded, since the actions refuse to start during a load.
    void open(const fs::path& folder) {
        model->chooseFolder(folder);
        ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    }
    // The application's library work, which outlives the screens.
    LibraryWork& work() { return LibraryWork::of(harness.appState()); }
    void waitForWork() {
        // The limit is a minute because some tests run the real ffmpeg. Waiting also gives the
        // outcome time to reach the model, so messages are checked after this call.
        ASSERT_TRUE(waitUntil([&] { return !work().isWorking(); }, 60'000));
    }
    // The main window switches to the queue: the screen goes, its model first.
    void leaveLibrary() {
        // Both go, so that the next call of actions() binds to the new model. The work belongs to
        // the application and runs on.
        model.reset();
        actions_.reset();
    }
    // And back to the library: a new screen restores the saved folder.
    void comeBack() {
        model = std::make_unique<LibraryScreenModel>(harness.appState());
        // Called to build the actions, not for its result: they have to be there before the folder
        // is restored, as the tests look for kept messages right after the load.
        actions();
        model->restorePersistedFolder();
        ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    }
    // An ffmpeg that cuts each range once the test lets it, or fails then.
    void holdFFmpeg() {
        const fs::path script = outputs / "ffmpeg";
        // The script polls for the file "go", then walks its arguments to the last one and writes
        // "cut" there, which relies on the output path coming last. "go" stays once written, so
        // later cuts pass at once until a test removes it.
        writeFile(script, "#!/bin/sh\nwhile [ ! -e '" + (outputs / "go").string() +
                              "' ]; do sleep 0.02; done\n"
                              "for last; do :; done\nprintf cut > \"$last\"\n");
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        // The path is captured by value because the local variable is gone when the bridge is
        // made.
        makeBridge = [script] { return std::make_shared<const FFmpegBridge>(script, "/bin/false", 300); };
    }
    void releaseFFmpeg() { writeFile(outputs / "go", ""); }
    // Plants known messages, so a test can tell a message that was cleared or replaced from one
    // that was never set.
    void setMessages() {
        model->setErrorMessage("old error");
        model->setStatusMessage("old status");
    }

    // The order of the members matters, as they are destroyed in reverse: the actions go before
    // the model they were built on, and both before the folders and the application the model was
    // given.
    ViewHarness harness;
    TemporaryFolder library{"kl-actions-library"};
    // Apart from the library folder, so that a listing of it shows what an action wrote and
    // nothing of the sidecars.
    TemporaryFolder outputs{"kl-actions-out"};
    std::unique_ptr<LibraryScreenModel> model = std::make_unique<LibraryScreenModel>(harness.appState());
    std::vector<std::string> proposedNames;
    std::optional<fs::path> saveAnswer;
    int folderQuestions = 0;
    std::optional<fs::path> folderAnswer;
    // The default searches for the installed ffmpeg. Tests that need a missing, failing or waiting
    // one put their own function here.
    LibraryActions::MakeBridge makeBridge = &LibraryActions::searchedBridge;
    std::unique_ptr<LibraryActions> actions_;
};

TEST_F(LibraryActionsTest, EachTimelineExportWritesTheListedClipsThroughTheSaveDialog) {
    // In load order: harbour (three shots), market (one), sunset (one); the fourth names no video in
    // its folder and takes no part.
    const DescriptionResult harbour =
        writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}}, {0, 3, 6});
    const DescriptionResult market = writeClip(library.path(), {"market.mov", "Market stalls at noon", {"market"}});
    const DescriptionResult sunset = writeClip(library.path(), {"sunset.mov", "Waves on a beach at sunset", {"coast"}});
    writeClip(library.path(), {"../stray.mov", "A stray clip", {"stray"}});
    open(library.path());
    // All four are loaded, the stray one too: it is left out only when the clips are matched to
    // their videos.
    ASSERT_EQ(model->sidecars().size(), 4u);

    // The expected items are built from the descriptions as written, not from the model, so a
    // fault in loading would show as well. Their order is the load order, since whole files are
    // compared.
    const std::vector<ExportItem> all = {ExportItem::make(library / "harbour.mov", harbour, false),
                                         ExportItem::make(library / "market.mov", market, false),
                                         ExportItem::make(library / "sunset.mov", sunset, false)};
    const std::vector<ExportItem> searched = {ExportItem::make(library / "sunset.mov", sunset, false)};
    ASSERT_EQ(all[0].ranges.size(), 3u);

    struct Case {
        TextExportFormat format;
        std::string query;
        std::string proposedName;
        std::string expected;
        std::string status;
    };
    // The query gives the file name and the title: "  beach sunset\n" is trimmed to the title
    // "beach sunset" and its space becomes an underscore in beach_sunset.fcpxml. Without a query
    // they are "export" and "Kinolog Export". The ranges add up to 3 + 1 + 1 = 5 for all clips and
    // 1 for the search.
    const std::vector<Case> cases = {
        {TextExportFormat::fcpxml, "", "export.fcpxml", FCPXMLExporter::exportItems(all, "Kinolog Export"),
         "Exported 5 ranges"},
        {TextExportFormat::fcpxml, "  beach sunset\n", "beach_sunset.fcpxml",
         FCPXMLExporter::exportItems(searched, "beach sunset"), "Exported 1 range"},
        {TextExportFormat::edl, "", "export.edl", EDLExporter::exportItems(all, "Kinolog Export"), "Exported 5 ranges"},
        {TextExportFormat::edl, "beach sunset", "beach_sunset.edl", EDLExporter::exportItems(searched, "beach sunset"),
         "Exported 1 range"},
        {TextExportFormat::csv, "", "export.csv", CSVMarkersExporter::exportItems(all), "Exported 5 ranges"},
        {TextExportFormat::csv, "beach sunset", "beach_sunset.csv", CSVMarkersExporter::exportItems(searched),
         "Exported 1 range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposedName);
        model->setQuery(c.query);
        // The count covers the listed clips, so the stray one is in the 4 although the export
        // leaves it out.
        ASSERT_EQ(actions().exportSetCount(), c.query.empty() ? 4u : 1u);
        setMessages();
        proposedNames.clear();
        // Differs from the proposed name on purpose: the file and the status must follow the
        // user's answer, not the proposal.
        saveAnswer = outputs / ("chosen " + c.proposedName);
        actions().exportTextFormat(c.format);
        waitForWork();
        EXPECT_THAT(proposedNames, ElementsAre(c.proposedName));
        EXPECT_EQ(readFile(*saveAnswer), c.expected);
        EXPECT_THAT(model->statusMessage(), Optional(c.status + " → chosen " + c.proposedName));
        EXPECT_EQ(model->errorMessage(), std::nullopt);
    }
}

TEST_F(LibraryActionsTest, ExportThatIsCancelledFindsNothingOrCannotWrite) {
    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}});
    open(library.path());

    // Cancelled: nothing written, both messages cleared.
    setMessages();
    // saveAnswer is still empty here, which the dialog hands back as a cancel. The proposed name
    // shows that the question was asked.
    actions().exportTextFormat(TextExportFormat::edl);
    waitForWork();
    EXPECT_THAT(proposedNames, ElementsAre("export.edl"));
    EXPECT_THAT(namesIn(outputs.path()), IsEmpty());
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);

    // A file where the folder should be.
    writeFile(outputs / "blocked", "a file");
    // A regular file cannot have children, so opening this path fails for every user, whatever the
    // permissions.
    saveAnswer = outputs / "blocked" / "export.edl";
    actions().exportTextFormat(TextExportFormat::edl);
    waitForWork();
    EXPECT_THAT(model->errorMessage(), Optional(StartsWith("Export failed: ")));
    EXPECT_EQ(model->statusMessage(), std::nullopt);

    // A replaced file is written whole.
    writeFile(outputs / "old.csv", std::string(100'000, 'x'));
    saveAnswer = outputs / "old.csv";
    actions().exportTextFormat(TextExportFormat::csv);
    waitForWork();
    EXPECT_THAT(readFile(outputs / "old.csv"), StartsWith("file,tc_in,tc_out,name\n"));
    EXPECT_LT(readFile(outputs / "old.csv").size(), 1000u);

    // No listed clip names a video in its folder: the dialog is not shown.
    TemporaryFolder stray("kl-actions-stray");
    // saveAnswer still holds a path, so only the empty list of proposed names shows that the
    // dialog stayed closed.
    writeClip(stray.path(), {"../stray.mov", "A stray clip", {"stray"}});
    open(stray.path());
    proposedNames.clear();
    actions().exportTextFormat(TextExportFormat::fcpxml);
    waitForWork();
    EXPECT_THAT(proposedNames, IsEmpty());
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Nothing to export.")));
}

// Follows one export through its end, a cancel, and a change of folder while it runs. In the last
// two cases the save dialog must not appear, as it is asked for only when the text is ready.
TEST_F(LibraryActionsTest, ExportRunsInTheBackgroundAndCanBeCancelledBeforeItAsks) {
    for (int i = 0; i < 30; ++i) {
        const std::string name = "clip" + std::to_string(i) + ".mov";
        writeClip(library.path(), {name, "Clip " + std::to_string(i), {"harbour"}});
    }
    open(library.path());
    LibraryActionRow row(actions());
    saveAnswer = outputs / "out.csv";

    // While the text is made the row shows the clips resolved against the clips listed.
    actions().exportTextFormat(TextExportFormat::csv);
    // These checks come straight after the start, before the test waits for anything, so they see
    // the row while the export still counts as running.
    EXPECT_TRUE(actions().isWorking());
    EXPECT_TRUE(row.progressRow()->isVisibleTo(&row));
    EXPECT_EQ(row.progressBar()->maximum(), 30);
    // One export at a time, as behind a modal dialog: a second one does not start. A trim still may.
    EXPECT_FALSE(row.exportMenu()->actions().at(0)->isEnabled());
    EXPECT_TRUE(row.exportMenu()->actions().back()->isEnabled());
    // Ignored, because an export is running: after the wait only the first one's name has been
    // proposed.
    actions().exportTextFormat(TextExportFormat::edl);
    waitForWork();
    EXPECT_THAT(proposedNames, ElementsAre("export.csv"));
    EXPECT_TRUE(row.exportMenu()->actions().at(0)->isEnabled());
    EXPECT_FALSE(row.progressRow()->isVisibleTo(&row));
    // Each clip has one range, so 30 clips make 30 ranges.
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Exported 30 ranges → out.csv")));

    // Cancelled before the text is ready: no question, no file, no message.
    proposedNames.clear();
    saveAnswer = outputs / "cancelled.csv";
    setMessages();
    actions().exportTextFormat(TextExportFormat::csv);
    row.cancelButton()->click();
    waitForWork();
    EXPECT_THAT(proposedNames, IsEmpty());
    EXPECT_FALSE(fs::exists(outputs / "cancelled.csv"));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);

    // The screen moved on to another folder meanwhile: the old folder's export is not saved, and the
    // main window's alert says so.
    TemporaryFolder other("kl-actions-other");
    writeClip(other.path(), {"market.mov", "Market stalls", {"market"}});
    actions().exportTextFormat(TextExportFormat::csv);
    // The folder changes before the export can ask. saveAnswer still names cancelled.csv, so a
    // wrongly saved export would leave that file behind.
    model->chooseFolder(other.path());
    waitForWork();
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    EXPECT_THAT(proposedNames, IsEmpty());
    EXPECT_FALSE(fs::exists(outputs / "cancelled.csv"));
    // The message goes to the application and not to the model, whose footer now belongs to the
    // other folder.
    EXPECT_THAT(harness.appState().lastError(), Optional(Text::exportNotSaved(library.path())));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
}

// Of the two flags at the end of a clip's spec, the first counts into flaggedCount and the second
// into reviewCount: harbour sets the one and sunset the other, hence 1 and 1.
TEST_F(LibraryActionsTest, IndexCoversEveryLoadedClipAndIsWrittenIntoTheFolder) {
    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}, "dawn", "urban", true});
    writeClip(library.path(), {"market.mov", "Market stalls at noon", {"market"}});
    writeClip(library.path(),
              {"sunset.mov", "Waves on a beach at sunset", {"coast"}, std::nullopt, std::nullopt, false, true});
    open(library.path());
    // Narrows the list to one clip, so a total of 3 below can only come from the loaded clips.
    model->setQuery("sunset");
    ASSERT_EQ(actions().exportSetCount(), 1u);

    // The second press has to write over the files of the first and report the same result.
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        setMessages();
        actions().buildIndex();
        EXPECT_EQ(model->statusMessage(), std::nullopt) << "cleared when it starts";
        EXPECT_TRUE(actions().isWorking());
        waitForWork();
        EXPECT_THAT(model->statusMessage(), Optional(std::string("Wrote _INDEX.json and _INDEX.md")));
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        const auto index = json::decodeText<FolderIndex>(readFile(library / "_INDEX.json"));
        EXPECT_EQ(index.totalClips, 3) << "the filter does not narrow the index";
        EXPECT_EQ(index.flaggedCount, 1);
        EXPECT_EQ(index.reviewCount, 1);
        // Rendering the decoded JSON again must give the Markdown file exactly, which ties both
        // files to one and the same index.
        EXPECT_EQ(readFile(library / "_INDEX.md"), IndexBuilder::renderMarkdown(index));
    }
}

TEST_F(LibraryActionsTest, IndexWriteFailureAndAScreenThatMovedOn) {
    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}});
    open(library.path());
    // A folder in the place of the Markdown file makes that write fail. The JSON file is written
    // before it, so it stays on disk after the failure.
    fs::create_directory(library / "_INDEX.md");
    actions().buildIndex();
    waitForWork();
    EXPECT_THAT(model->errorMessage(), Optional(StartsWith("Write failed: ")));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(library / "_INDEX.json")) << "the file written before the failure stays";

    // Another folder opened while the index is written: the outcome is not shown on it.
    fs::remove(library / "_INDEX.md");
    TemporaryFolder other("kl-actions-other");
    actions().buildIndex();
    model->chooseFolder(other.path());
    waitForWork();
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);

    // The screen gone while the index is written.
    open(library.path());
    actions().buildIndex();
    // Only the model goes; the actions stay and have to cope with its absence. actions() below
    // returns those same actions, since building new ones would need a model.
    model.reset();
    waitForWork();
    EXPECT_FALSE(actions().hasFolder());
}

TEST_F(LibraryActionsTest, RerateQueuesTheFlaggedClipsWhoseVideosExistToOverwrite) {
    // Review: harbour (video there) and market (video gone); refused: sunset (video there).
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}, std::nullopt, std::nullopt, false, true});
    writeClip(library.path(), {"market.mov", "Stalls", {"market"}, std::nullopt, std::nullopt, false, true});
    writeClip(library.path(), {"sunset.mov", "Waves", {"coast"}, std::nullopt, std::nullopt, true, false});
    writeFile(library / "harbour.mov", "video");
    writeFile(library / "sunset.mov", "video");
    open(library.path());
    LibraryActionRow row(actions());
    // The label counts clips by their rating alone: market is included although its video is gone.
    // Only the press looks at the disk, so 2 on the button becomes 1 in the queue.
    EXPECT_EQ(row.rerateButton()->text().toStdString(), "Re-rate flagged (2)");

    row.rerateButton()->click();
    EXPECT_THAT(model->statusMessage(),
                Optional(std::string("Enqueued 1 clip for re-rate. Switch to Queue to watch progress.")));
    ASSERT_EQ(harness.appState().jobs().size(), 1u);
    const Job& job = harness.appState().jobs().front();
    EXPECT_EQ(job.sourceURL, library / "harbour.mov");
    ASSERT_TRUE(job.outputOverride.has_value());
    // The clip has a sidecar already, so the job carries its own output settings, with a policy
    // that replaces it.
    EXPECT_EQ(job.outputOverride->conflictPolicy, ConflictPolicy::overwrite);

    // Adds the refused clip: 2 + 1 = 3 on the button, of which market again has no video, so 2 are
    // queued.
    row.includeRefusalsBox()->click();
    EXPECT_TRUE(actions().includeRefusals());
    EXPECT_EQ(row.rerateButton()->text().toStdString(), "Re-rate flagged (3)");
    actions().rerateFlagged();
    EXPECT_THAT(model->statusMessage(),
                Optional(std::string("Enqueued 2 clips for re-rate. Switch to Queue to watch progress.")));
    std::vector<fs::path> sources;
    for (const Job& queued : harness.appState().jobs()) {
        sources.push_back(queued.sourceURL);
    }
    // Harbour is listed twice: its first job still waits in the queue, and a new press queues the
    // clip again.
    EXPECT_THAT(sources, ElementsAre(library / "harbour.mov", library / "harbour.mov", library / "sunset.mov"));

    // Every candidate's video gone: the button stays enabled and nothing is queued.
    fs::remove(library / "harbour.mov");
    fs::remove(library / "sunset.mov");
    EXPECT_TRUE(row.rerateButton()->isEnabled());
    row.rerateButton()->click();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("No re-ratable clips found (source videos missing?).")));
    EXPECT_EQ(harness.appState().jobs().size(), 3u);
}

TEST_F(LibraryActionsTest, RowFollowsTheFolderTheSearchAndTheWork) {
    LibraryActionRow row(actions());
    // Reads the buttons at each call, so one lambda serves for every state below.
    auto texts = [&] {
        return std::vector<std::string>{row.rerateButton()->text().toStdString(),
                                        row.exportButton()->text().toStdString()};
    };
    std::vector<std::string> items;
    for (const QAction* item : row.exportMenu()->actions()) {
        items.push_back(item->isSeparator() ? "—" : item->text().toStdString());
    }
    // Other tests pick the items by place (first, second, last), so a change of this order has to
    // be carried over to them.
    EXPECT_THAT(items,
                ElementsAre("FCPXML (Final Cut)…", "EDL (CMX3600)…", "CSV Markers…", "—", "Trim Clips (ffmpeg)…"));
    EXPECT_EQ(row.indexButton()->text().toStdString(), "Build _INDEX.json + _INDEX.md");
    EXPECT_EQ(row.includeRefusalsBox()->text().toStdString(), "Include refusals");

    // No folder: nothing to act on.
    EXPECT_THAT(texts(), ElementsAre("Re-rate flagged", "Export"));
    EXPECT_FALSE(row.indexButton()->isEnabled());
    EXPECT_FALSE(row.rerateButton()->isEnabled());
    EXPECT_FALSE(row.exportButton()->isEnabled());
    EXPECT_FALSE(row.progressRow()->isVisibleTo(&row));

    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}});
    writeClip(library.path(), {"market.mov", "Market stalls at noon", {"market"}});
    writeClip(library.path(), {"sunset.mov", "Waves at sunset", {"coast"}, std::nullopt, std::nullopt, false, true});
    open(library.path());
    EXPECT_THAT(texts(), ElementsAre("Re-rate flagged (1)", "Export (3)"));
    EXPECT_TRUE(row.indexButton()->isEnabled());
    EXPECT_TRUE(row.rerateButton()->isEnabled());
    EXPECT_TRUE(row.exportButton()->isEnabled());

    // A search narrows the export but not the re-rate, which keeps counting over the whole folder.
    model->setQuery("market");
    EXPECT_THAT(texts(), ElementsAre("Re-rate flagged (1)", "Export (1)"));
    model->setQuery("zzzzqqqq");
    EXPECT_THAT(texts(), ElementsAre("Re-rate flagged (1)", "Export"));
    EXPECT_FALSE(row.exportButton()->isEnabled());

    // The menu's items reach the actions.
    model->setQuery("");
    saveAnswer = outputs / "picked.edl";
    // The second item is the EDL export. Triggering it from the menu takes the same path as a
    // direct call, down to the save dialog.
    row.exportMenu()->actions().at(1)->trigger();
    waitForWork();
    EXPECT_THAT(proposedNames, ElementsAre("export.edl"));
    EXPECT_TRUE(fs::is_regular_file(outputs / "picked.edl"));

    // The index write shows its progress while it runs.
    row.indexButton()->click();
    EXPECT_TRUE(row.progressRow()->isVisibleTo(&row));
    // A progress bar with minimum and maximum both 0 shows a busy state without an amount, which
    // suits work that has no count of steps.
    EXPECT_EQ(row.progressBar()->maximum(), 0) << "busy";
    waitForWork();
    EXPECT_FALSE(row.progressRow()->isVisibleTo(&row));
    EXPECT_TRUE(fs::is_regular_file(library / "_INDEX.json"));
}

// Harbour's video gives two ranges; the other clip has three ranges but no video and drops out.
// That is why every count here is 2 and not 5.
TEST_F(LibraryActionsTest, TrimCutsTheListedClipsWhoseVideosExist) {
    makeVideo(library / "harbor.mp4");
    writeClip(library.path(), {"harbor.mp4", "Boats", {"harbour"}, std::nullopt, std::nullopt, false, false, 6},
              {0, 3});
    writeClip(library.path(), {"gone.mov", "Stalls", {"market"}}, {0, 2, 4});
    open(library.path());
    LibraryActionRow row(actions());
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    QObject::connect(&actions(), &LibraryActions::workChanged, [&] {
        // There is no progress outside a running trim, so signals sent then add nothing to the
        // list. What remains is the number done out of the total: 0, 1 and 2 of 2.
        if (const auto p = actions().workProgress()) {
            progress.push_back(*p);
        }
    });

    // The folder does not exist yet; the trim has to make it.
    folderAnswer = outputs / "trims";
    actions().trimClips();
    // The folder is asked for within the call, before any cutting starts, unlike the file of a
    // text export.
    EXPECT_EQ(folderQuestions, 1);
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimming 2 clips…")));
    EXPECT_TRUE(row.progressRow()->isVisibleTo(&row));
    waitForWork();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimmed 2 clips → trims")));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_THAT(namesIn(outputs / "trims"), UnorderedElementsAre("harbor_00.mp4", "harbor_01.mp4"));
    EXPECT_THAT(progress,
                ElementsAre(std::pair<std::size_t, std::size_t>(0, 2), std::pair<std::size_t, std::size_t>(1, 2),
                            std::pair<std::size_t, std::size_t>(2, 2)));
    EXPECT_FALSE(row.progressRow()->isVisibleTo(&row));

    // A failed cut reports the exporter's error.
    fs::remove(library / "harbor.mp4");
    // A folder under the video's name still exists at that path, so the clip is not dropped as
    // missing and the trim fails on it.
    fs::create_directory(library / "harbor.mp4");
    actions().trimClips();
    waitForWork();
    EXPECT_THAT(model->errorMessage(), Optional(StartsWith("Clip trim failed: ")));
    EXPECT_EQ(model->statusMessage(), std::nullopt) << "the running note goes with the failure";
}

// ffmpeg would wait in its open of a named pipe until its five-minute time-out, and the trims after
// it with it: such a video is refused with its reason before ffmpeg starts, and the others are cut.
TEST_F(LibraryActionsTest, TrimRefusesAVideoThatIsNoRegularFileAndCutsTheOthers) {
    NamedPipe pipe(library / "anchor.mov");
    makeVideo(library / "harbor.mp4");
    writeClip(library.path(), {"anchor.mov", "Chain", {"harbour"}});
    writeClip(library.path(), {"harbor.mp4", "Boats", {"harbour"}, std::nullopt, std::nullopt, false, false, 6},
              {0, 3});
    open(library.path());
    // With the pipe first in load order, a wait on it would hold up the cuts after it. Their
    // success therefore shows that it was passed over.
    ASSERT_EQ(model->sidecars().front().result().source.filename, "anchor.mov") << "the pipe comes first";

    folderAnswer = outputs / "trims";
    actions().trimClips();
    // The refused video is still in this number: 1 range of anchor and 2 of harbor. The closing
    // message counts only the 2 that were cut.
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimming 3 clips…")));
    waitForWork();
    EXPECT_THAT(model->errorMessage(),
                Optional(std::string("Clip trim failed: anchor.mov: Not a regular file (trimmed 2 clips → trims)")));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_THAT(namesIn(outputs / "trims"), UnorderedElementsAre("harbor_00.mp4", "harbor_01.mp4"));

    // Nothing left to cut: the reasons alone, the first three and the number of the others.
    EXPECT_EQ(Text::trimRefused({"a.mov: Not a regular file"}, 0, "trims"),
              "Clip trim failed: a.mov: Not a regular file");
    EXPECT_EQ(Text::trimRefused({"a.mov: Is a directory", "b.mov: Not a regular file", "c.mov: Not a regular file",
                                 "d.mov: Not a regular file", "e.mov: Not a regular file"},
                                1, "trims"),
              "Clip trim failed: a.mov: Is a directory; b.mov: Not a regular file; c.mov: Not a regular file; 2 more "
              "refused (trimmed 1 clip → trims)");
}

// An export or the index reads the screen's loaded clips where they are, on the main thread and in
// the background: a folder of 40,000 clips is not copied for them.
TEST_F(LibraryActionsTest, ExportsAndTheIndexReadTheLoadedClipsWithoutCopyingThem) {
    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}}, {0, 3, 6});
    writeClip(library.path(), {"market.mov", "Market stalls at noon", {"market"}});
    open(library.path());
    const std::vector<LoadedSidecar>& loaded = model->sidecars();

    const auto set = actions().exportSet();
    // Equal addresses prove that nothing was copied; equal contents would not.
    EXPECT_EQ(set.get(), &loaded) << "the unfiltered set is the loaded list itself";
    const std::vector<ExportItem> items = exportItems(set);
    ASSERT_EQ(items.size(), 2u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(&items[i].result(), &loaded[i].result()) << "each item reads its clip's description in place";
    }
    EXPECT_EQ(items[0].ranges.size(), 3u);

    // The screen loads the folder again and lets its old list go: the items keep it while they live.
    const DescriptionResult first = loaded[0].result();
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    // The old list is still alive through set, so its address cannot be reused and the comparison
    // really tells two lists apart.
    EXPECT_NE(&model->sidecars(), set.get());
    EXPECT_EQ(items[0].result(), first);

    // A search lists clips of the hits; those form a list of their own.
    model->setQuery("market");
    const auto searched = actions().exportSet();
    ASSERT_EQ(searched->size(), 1u);
    // A search cannot share the loaded list, because it holds only the hits.
    EXPECT_NE(searched.get(), &model->sidecars());
    EXPECT_EQ((*searched)[0].result().source.filename, "market.mov");
}

// Pins the order of the checks before a trim: first whether any video exists, then whether ffmpeg
// can be had, then which folder to use. Each step that fails ends the trim, so the later ones are
// not reached.
TEST_F(LibraryActionsTest, TrimThatCannotStart) {
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}});
    open(library.path());
    int bridges = 0;
    // The return type is written out because the body only throws, and the deduced type would be
    // void.
    makeBridge = [&]() -> std::shared_ptr<const FFmpegBridge> {
        ++bridges;
        throw KLError::ffmpegMissing("this video");
    };

    // No video at all.
    setMessages();
    actions().trimClips();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("No source videos found to trim.")));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    // The bridge was not even asked for, as there was no video to cut.
    EXPECT_EQ(bridges, 0);

    // ffmpeg missing: the Linux wording, and no folder is asked for.
    writeFile(library / "harbour.mov", "video");
    actions().trimClips();
    EXPECT_THAT(model->errorMessage(),
                Optional(std::string("ffmpeg not found. Install it (e.g. `sudo apt install ffmpeg`) to trim clips.")));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(folderQuestions, 0);

    // The folder dialog cancelled: nothing runs, no message.
    makeBridge = [] { return std::make_shared<const FFmpegBridge>("/bin/false", "/bin/false", 300); };
    setMessages();
    actions().trimClips();
    EXPECT_EQ(folderQuestions, 1);
    EXPECT_FALSE(actions().isWorking());
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);
}

TEST_F(LibraryActionsTest, TrimCanBeCancelledAndEndsWithTheProgram) {
    // An ffmpeg that never finishes.
    const fs::path slowFFmpeg = outputs / "ffmpeg";
    // exec puts sleep in the place of the shell, so stopping the process stops the sleep itself.
    // Its 60 seconds are well over the 10 allowed below: passing means that it was stopped, not
    // waited for.
    writeFile(slowFFmpeg, "#!/bin/sh\nexec sleep 60\n");
    ASSERT_EQ(::chmod(slowFFmpeg.c_str(), 0755), 0);
    makeBridge = [&] { return std::make_shared<const FFmpegBridge>(slowFFmpeg, "/bin/false", 300); };
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}});
    writeFile(library / "harbour.mov", "video");
    open(library.path());
    folderAnswer = outputs / "trims";
    LibraryActionRow row(actions());

    actions().trimClips();
    ASSERT_THAT(model->statusMessage(), Optional(std::string("Trimming 1 clip…")));
    // Gives the script time to start, so that the cancel meets a running process and not one still
    // to be launched.
    QTest::qWait(300);
    ASSERT_TRUE(actions().isWorking());
    const auto started = std::chrono::steady_clock::now();
    row.cancelButton()->click();
    waitForWork();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(model->statusMessage(), std::nullopt) << "the note of the running trim goes";
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_THAT(namesIn(outputs / "trims"), IsEmpty());

    // A message shown meanwhile stays.
    actions().trimClips();
    QTest::qWait(100);
    // Takes the place of the trim's note. The cancel may only clear the note the trim set itself,
    // so this message must still be there afterwards.
    model->setStatusMessage("Wrote _INDEX.json and _INDEX.md");
    actions().cancel();
    waitForWork();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Wrote _INDEX.json and _INDEX.md")));

    // The program ends while a trim runs: the owner of the work stops it, waits for it, and nothing is
    // reported.
    actions().trimClips();
    QTest::qWait(100);
    const auto destroyed = std::chrono::steady_clock::now();
    // Plays the end of the program by deleting the work directly. The destructor has to stop
    // ffmpeg within the limit below. waitForWork is not used after this, as it would ask the
    // application for the work again.
    delete &work();
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, std::chrono::seconds(10));
    EXPECT_FALSE(actions().isWorking());
    QTest::qWait(50);
    // The note stays as it was: no closing message or error arrives after the work is gone.
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimming 1 clip…")));
}

// Takes one trim of 3 + 1 = 4 ranges through two absences of the screen: during the first it is
// still held, during the second it ends.
TEST_F(LibraryActionsTest, ATrimGoesOnWhenTheLibraryIsLeftAndReportsOnReturn) {
    // Has to come before the trim starts. Without it the cuts could be over before the screen is
    // left.
    holdFFmpeg();
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}}, {0, 2, 4});
    writeClip(library.path(), {"market.mov", "Stalls", {"market"}});
    writeFile(library / "harbour.mov", "video");
    writeFile(library / "market.mov", "video");
    open(library.path());
    folderAnswer = outputs / "trims";
    actions().trimClips();
    ASSERT_THAT(model->statusMessage(), Optional(std::string("Trimming 4 clips…")));

    // The window switches to the queue and back while ffmpeg is held: the new screen shows the trim.
    leaveLibrary();
    comeBack();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimming 4 clips…")));
    {
        // In a block of its own, so that the row is gone before leaveLibrary() destroys the
        // actions it shows. A row built in the middle of a trim must take up the total of 4 at
        // once.
        LibraryActionRow row(actions());
        EXPECT_TRUE(row.progressRow()->isVisibleTo(&row));
        EXPECT_EQ(row.progressBar()->maximum(), 4);
    }
    // The window hidden and shown again: a message shown meanwhile stays.
    model->setStatusMessage("Wrote _INDEX.json and _INDEX.md");
    // Restores the folder on the same screen again. The running trim may put its note on a new
    // screen, but must not write it over a newer message here.
    model->restorePersistedFolder();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Wrote _INDEX.json and _INDEX.md")));

    // Left again: every range is cut while no screen exists, and the closing message waits for the
    // next one.
    leaveLibrary();
    releaseFFmpeg();
    waitForWork();
    // The numbers start at 00 for each clip, and the names keep the video's extension.
    EXPECT_THAT(namesIn(outputs / "trims"),
                UnorderedElementsAre("harbour_00.mov", "harbour_01.mov", "harbour_02.mov", "market_00.mov"));
    comeBack();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Trimmed 4 clips → trims")));
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(harness.appState().lastError(), std::nullopt);
}

// A trim that ends while no screen exists tells its end on the next screen, whatever folder that
// shows, as a trim that ends on screen does.
TEST_F(LibraryActionsTest, AKeptTrimMessageShowsWhateverFolderIsOpenOnReturn) {
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}});
    writeFile(library / "harbour.mov", "video");
    TemporaryFolder other("kl-actions-other");
    writeClip(other.path(), {"market.mov", "Stalls", {"market"}});
    // The folder the new screen restores in each round; the last one restores none.
    const std::pair<std::string, std::optional<fs::path>> returns[] = {
        {"the same folder", library.path()},
        {"another folder", other.path()},
        {"no folder", std::nullopt},
    };
    int n = 0;
    for (const auto& [name, shownOnReturn] : returns) {
        SCOPED_TRACE(name);
        // Left by the round before, it would let ffmpeg go at once. In the first round there is
        // nothing to remove, which is no error.
        fs::remove(outputs / "go");
        holdFFmpeg();
        // A new folder name each round, so a message left over from an earlier round cannot pass
        // for the new one.
        const std::string trims = "trims-" + std::to_string(++n);
        folderAnswer = outputs / trims;
        // The old actions go before their model is replaced; open() and actions() then work on the
        // new pair.
        actions_.reset();
        model = std::make_unique<LibraryScreenModel>(harness.appState());
        open(library.path());
        actions().trimClips();
        ASSERT_THAT(model->statusMessage(), Optional(std::string("Trimming 1 clip…")));
        leaveLibrary();
        UIState state = harness.appState().uiState();
        // Changed once the old screen is gone, so the path opened there is not the one restored.
        // comeBack() reads this value.
        state.lastLibraryFolderPath = shownOnReturn ? std::optional(shownOnReturn->string()) : std::nullopt;
        harness.appState().setUIState(state);
        releaseFFmpeg();
        waitForWork();
        comeBack();
        EXPECT_EQ(model->folderURL(), shownOnReturn);
        EXPECT_THAT(model->statusMessage(), Optional("Trimmed 1 clip \u2192 " + trims));
        EXPECT_EQ(harness.appState().lastError(), std::nullopt);
    }
}

TEST_F(LibraryActionsTest, AFailureReachesTheUserWhereverTheyAre) {
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}});
    writeFile(library / "harbour.mov", "video");
    TemporaryFolder other("kl-actions-other");
    writeClip(other.path(), {"market.mov", "Stalls", {"market"}});
    // The trims fail at once, the index at its second file; either outcome waits for the event loop.
    makeBridge = [] { return std::make_shared<const FFmpegBridge>("/bin/false", "/bin/false", 300); };
    folderAnswer = outputs / "trims";
    // Stays for all four cases, so each index write fails at this file. The trims do not touch it.
    fs::create_directory(library / "_INDEX.md");

    // The table holds one difference between the two: a trim's failure shows on whatever screen
    // there is, while an index belongs to its folder, so its failure goes to the alert as soon as
    // another folder is open.
    struct Case {
        std::string name;
        bool trim;
        bool leave; // else another folder is opened
        std::string failure;
        bool onScreen; // else in the main window's alert
    };
    const std::vector<Case> cases = {
        {"trim, library left", true, true, "Clip trim failed: ", false},
        {"trim, another folder opened", true, false, "Clip trim failed: ", true},
        {"index, library left", false, true, "Write failed: ", false},
        {"index, another folder opened", false, false, "Write failed: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness.appState().setLastError(std::nullopt);
        actions_.reset();
        model = std::make_unique<LibraryScreenModel>(harness.appState());
        open(library.path());
        c.trim ? actions().trimClips() : actions().buildIndex();
        if (c.leave) {
            leaveLibrary();
        } else {
            model->chooseFolder(other.path());
            // Set after the change of folder, so they stand for messages of the new folder and
            // show what the outcome replaces.
            setMessages();
        }
        waitForWork();
        // Without a screen there is no load to wait for.
        if (model) {
            ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
        }
        // The failure also has to name what it concerns: the clip's video for a trim, the file
        // that could not be written for an index.
        const auto failure = Optional(AllOf(StartsWith(c.failure), HasSubstr(c.trim ? "harbour.mov" : "_INDEX.md")));
        if (c.onScreen) {
            EXPECT_THAT(model->errorMessage(), failure) << "replaces the error shown";
            // Only the error is replaced. The status is not the trim's own note, so it stays.
            EXPECT_THAT(model->statusMessage(), Optional(std::string("old status")));
            EXPECT_EQ(harness.appState().lastError(), std::nullopt);
        } else {
            EXPECT_THAT(harness.appState().lastError(), failure);
            if (model) {
                EXPECT_THAT(model->errorMessage(), Optional(std::string("old error"))) << "another folder's footer";
            }
        }
    }
}

TEST_F(LibraryActionsTest, AnIndexGoesOnWhenTheLibraryIsLeftAndAnUnaskedExportSaysItIsNotSaved) {
    writeClip(library.path(), {"harbour.mov", "Boats in the harbour", {"harbour"}});
    open(library.path());
    actions().buildIndex();
    // The screen goes right after the start; both files must still appear, and the message waits
    // for the next screen on this folder.
    leaveLibrary();
    waitForWork();
    EXPECT_TRUE(fs::is_regular_file(library / "_INDEX.json"));
    EXPECT_TRUE(fs::is_regular_file(library / "_INDEX.md"));
    comeBack();
    EXPECT_THAT(model->statusMessage(), Optional(std::string("Wrote _INDEX.json and _INDEX.md")));

    // The export's file is asked for over the screen: gone before the text is ready, the export is
    // not saved and the main window's alert says so.
    saveAnswer = outputs / "out.csv";
    actions().exportTextFormat(TextExportFormat::csv);
    leaveLibrary();
    waitForWork();
    EXPECT_THAT(proposedNames, IsEmpty());
    EXPECT_FALSE(fs::exists(outputs / "out.csv"));
    const std::string notSaved = Text::exportNotSaved(library.path());
    EXPECT_THAT(harness.appState().lastError(), Optional(notSaved));
    // Matches only the start of the folder's name, without a closing quotation mark.
    EXPECT_THAT(notSaved, StartsWith("Export not saved: the library left the folder \u201Ckl-actions-library"));
    harness.appState().setLastError(std::nullopt);
    // The loss has been told in the alert, so coming back must not tell it a second time.
    comeBack();
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(harness.appState().lastError(), std::nullopt);

    // A message kept while away goes when the user opens another folder first.
    TemporaryFolder other("kl-actions-other");
    actions().buildIndex();
    leaveLibrary();
    waitForWork();
    // Like comeBack() but without restoring the saved folder, so that the other folder is the
    // first one this screen opens.
    model = std::make_unique<LibraryScreenModel>(harness.appState());
    actions();
    open(other.path());
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    // Back in the index's own folder the message does not return: opening the other folder dropped
    // it for good. A trim's message, in contrast, shows on any folder.
    open(library.path());
    EXPECT_EQ(model->statusMessage(), std::nullopt);
}

TEST_F(LibraryActionsTest, NothingActsWhileAFolderLoads) {
    // The folder shown so far: a clip to re-rate, export and trim.
    writeClip(library.path(), {"harbour.mov", "Boats", {"harbour"}, std::nullopt, std::nullopt, false, true});
    writeFile(library / "harbour.mov", "video");
    open(library.path());
    // All three are possible before the load, so the refusals below can only come from the load
    // itself.
    ASSERT_TRUE(actions().canBuildIndex());
    ASSERT_TRUE(actions().canRerate());
    ASSERT_TRUE(actions().canExport());

    // The next folder's load is held back: its result waits for the event loop.
    TemporaryFolder next("kl-actions-next");
    writeClip(next.path(), {"market.mov", "Stalls", {"market"}});
    model->chooseFolder(next.path());
    ASSERT_TRUE(model->isLoading());
    EXPECT_FALSE(actions().canBuildIndex());
    EXPECT_FALSE(actions().canRerate());
    EXPECT_FALSE(actions().canExport());
    // Both dialogs would get an answer, so an action that started by mistake would leave a file, a
    // folder or a recorded question.
    saveAnswer = outputs / "out.csv";
    folderAnswer = outputs / "trims";
    actions().buildIndex();
    actions().rerateFlagged();
    actions().exportTextFormat(TextExportFormat::csv);
    actions().trimClips();
    EXPECT_FALSE(actions().isWorking());
    EXPECT_THAT(proposedNames, IsEmpty());
    EXPECT_EQ(folderQuestions, 0);

    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    // Some extra time for wrongly started work to show before the folder and the queue are
    // checked.
    QTest::qWait(100);
    // Only the sidecar written above is there, so no index was put into the folder that was
    // loading.
    EXPECT_THAT(namesIn(next.path()), ElementsAre("market.description.json"));
    EXPECT_EQ(harness.appState().jobs().size(), 0u) << "nothing queued";
    EXPECT_FALSE(fs::exists(outputs / "trims"));
    EXPECT_EQ(model->statusMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_TRUE(actions().canBuildIndex()) << "loaded";
}

} // namespace
} // namespace kl::test
