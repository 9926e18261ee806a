#include "LibraryTestSupport.h"

#include "KLCore/RecordMemory.h"
#include "KLPersistence/UIState.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/Library/LibraryWork.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class LibraryScreenModelTest : public ::testing::Test {
protected:
    LibraryScreenModel& model() {
        if (!model_) {
            model_ = std::make_unique<LibraryScreenModel>(harness.appState(),
                                                          [this](const AppSettings&) { return embedder; });
        }
        return *model_;
    }
    void waitForLoad() {
        ASSERT_TRUE(waitUntil([&] { return !model().isLoading(); }));
    }
    void writeClips(const std::vector<ClipSpec>& specs, const fs::path& folder) {
        for (const ClipSpec& spec : specs) {
            writeSidecar(folder, spec);
        }
    }

    ViewHarness harness;
    TemporaryFolder library{"kl-library"};
    std::shared_ptr<HeldEmbedder> embedder = std::make_shared<HeldEmbedder>();
    std::unique_ptr<LibraryScreenModel> model_;
};

TEST_F(LibraryScreenModelTest, ChoosingAFolderLoadsAndRemembersItWithCountsAndSkips) {
    writeClips({{"harbour.mov", "Boats leave the harbour", {"harbour"}, "dawn", "urban", true, true},
                {"kitchen.mov", "Someone cooks outdoors", {"cooking"}, "dusk", "rural"}},
               library.path());
    writeFileMakingFolders(library.path() / "broken.description.json", "{ nope");
    writeClips({{"deep.mov", "A clip in a sub-folder", {"deep"}}}, library.path() / "sub");

    EXPECT_EQ(model().countsText(), "0 clips · 0 flagged · 0 need review");
    model().chooseFolder(library.path());
    EXPECT_TRUE(model().isLoading());
    waitForLoad();
    EXPECT_EQ(model().sidecars().size(), 2u);
    EXPECT_EQ(model().countsText(), "2 clips · 1 flagged · 1 need review");
    EXPECT_EQ(model().skipLine(), "Skipped 1 malformed sidecar");
    ASSERT_EQ(model().skipMessages().size(), 1u);
    EXPECT_THAT(model().skipMessages()[0], ::testing::StartsWith("broken.description.json: "));
    EXPECT_EQ(UIStateStore(harness.folder().path()).load().lastLibraryFolderPath, library.path().string());
    EXPECT_FALSE(model().matchText().has_value());

    model().setRecursive(true);
    waitForLoad();
    EXPECT_EQ(model().sidecars().size(), 3u);

    // A new screen restores the folder; a saved path that is no folder any more is left alone.
    model_.reset();
    model().restorePersistedFolder();
    waitForLoad();
    EXPECT_EQ(model().folderURL(), library.path());
    model_.reset();
    UIState state = harness.appState().uiState();
    state.lastLibraryFolderPath = (library.path() / "harbour.description.json").string();
    harness.appState().setUIState(state);
    model().restorePersistedFolder();
    EXPECT_FALSE(model().folderURL().has_value());
    EXPECT_EQ(harness.appState().uiState().lastLibraryFolderPath, state.lastLibraryFolderPath);
}

// Loading the folder on screen again shares the descriptions of the sidecars that have not changed
// since the list shown was loaded and reads the others; so do the load after a cancelled one and the
// load that replaces a running one.
TEST_F(LibraryScreenModelTest, LoadingTheFolderAgainSharesTheClipsOfUnchangedSidecars) {
    writeClips({{"a.mov", "Boats at dawn", {"harbour"}, "dawn", "urban", true, true},
                {"b.mov", "Cooking at dusk", {"cooking"}}},
               library.path());
    model().setLoadSettling(std::chrono::nanoseconds(0));
    model().chooseFolder(library.path());
    waitForLoad();
    ASSERT_EQ(model().sidecars().size(), 2u);
    const std::shared_ptr<const DescriptionResult> a = model().sidecars()[0].sharedResult();

    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the file system's clock moves on
    writeClips({{"b.mov", "Cooking at night", {"cooking"}}}, library.path());
    model().setRecursive(true);
    waitForLoad();
    ASSERT_EQ(model().sidecars().size(), 2u);
    EXPECT_EQ(model().sidecars()[0].sharedResult(), a);
    EXPECT_EQ(model().sidecars()[1].result().summary, "Cooking at night");
    const std::shared_ptr<const DescriptionResult> b = model().sidecars()[1].sharedResult();

    model().reload();
    model().cancelLoading();
    ASSERT_EQ(model().sidecars().size(), 2u);
    model().reload();
    model().reload(); // replaces the load just started
    waitForLoad();
    ASSERT_EQ(model().sidecars().size(), 2u);
    EXPECT_EQ(model().sidecars()[0].sharedResult(), a);
    EXPECT_EQ(model().sidecars()[1].sharedResult(), b);

    // Nothing changed: the same list shows again, and searches as before.
    const auto list = model().sharedSidecars();
    model().reload();
    waitForLoad();
    EXPECT_EQ(model().sharedSidecars(), list);
    model().setQuery("cooking");
    ASSERT_TRUE(model().currentHits().has_value());
    ASSERT_EQ(model().currentHits()->size(), 1u);
    EXPECT_EQ(model().currentHits()->front().sidecar.result().source.filename, "b.mov");
    EXPECT_EQ(model().countsText(), "2 clips · 1 flagged · 1 need review");
    EXPECT_EQ(model().rerateCount(true), 1u);

    // A sidecar that goes makes a list of its own.
    model().setQuery("");
    fs::remove(library.path() / "a.description.json");
    model().reload();
    waitForLoad();
    ASSERT_EQ(model().sidecars().size(), 1u);
    EXPECT_EQ(model().sidecars()[0].sharedResult(), b);
    model().setQuery("boats");
    ASSERT_TRUE(model().currentHits().has_value());
    EXPECT_TRUE(model().currentHits()->empty());
}

// While a folder loads, nothing of what the screen showed before is listed, counted or offered to the
// footer's actions. Cancelling the load of the folder on screen puts its clips back; cancelling the
// load of another folder leaves no folder open.
TEST_F(LibraryScreenModelTest, WhileAFolderLoadsNothingOfThePreviousOneShows) {
    AppSettings settings = harness.appState().settings();
    settings.embeddingsEnabled = true;
    harness.appState().setSettings(settings);
    const TemporaryFolder other("kl-library-other");
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}, "dawn", "urban", true, true},
                {"market.mov", "Night market", {"market"}, "Night", "urban"}},
               library.path());
    writeClips({{"deep.mov", "Boats below", {"deep"}}}, library.path() / "sub");
    writeClips({{"cook.mov", "Someone cooks", {"cooking"}}}, other.path());
    model().chooseFolder(library.path());
    waitForLoad();
    model().setQuery("boats");
    ASSERT_EQ(model().countsText(), "2 clips · 1 flagged · 1 need review");
    ASSERT_EQ(model().rerateCount(true), 1u);
    ASSERT_NE(model().semanticIndex(), nullptr);

    const auto expectNothingShown = [&] {
        EXPECT_TRUE(model().isLoading());
        EXPECT_TRUE(model().sidecars().empty());
        EXPECT_TRUE(model().listedSidecars().empty());
        EXPECT_TRUE(model().facetOptions().empty());
        EXPECT_EQ(model().countsText(), "");
        EXPECT_EQ(model().matchText(), std::nullopt);
        EXPECT_EQ(model().rerateCount(false), 0u);
        EXPECT_EQ(model().rerateCount(true), 0u);
        EXPECT_EQ(model().semanticIndex(), nullptr);
        EXPECT_EQ(model().query(), "boats") << "the search text stays";
    };

    {
        SCOPED_TRACE("another folder, loaded");
        const HeldLoader held;
        model().setLoadSidecars(held.loader());
        model().chooseFolder(other.path());
        EXPECT_EQ(model().folderURL(), other.path());
        expectNothingShown();
        held.release();
        waitForLoad();
        EXPECT_EQ(model().countsText(), "1 clip · 0 flagged · 0 need review");
        EXPECT_EQ(model().matchText(), "0 of 1 match");
    }
    model().chooseFolder(library.path());
    waitForLoad();

    struct Case {
        const char* name;
        std::function<void()> start;
        std::optional<fs::path> folderAfter;
        bool recursiveAfter;
        std::size_t clipsAfter;
    };
    const Case cases[] = {
        {"the Recursive checkbox", [&] { model().setRecursive(true); }, library.path(), false, 2},
        {"the same folder chosen again", [&] { model().chooseFolder(library.path()); }, library.path(), false, 2},
        {"another folder", [&] { model().chooseFolder(other.path()); }, std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", cancelled");
        const HeldLoader held;
        model().setLoadSidecars(held.loader());
        c.start();
        expectNothingShown();
        ASSERT_TRUE(waitUntil([&] { return held.started() == 1; }));
        model().cancelLoading();
        EXPECT_FALSE(model().isLoading());
        EXPECT_TRUE(waitUntil([&] { return held.stopped() == 1; })) << "the load is stopped";
        waitUntil([] { return false; }, 200); // whatever the stopped load still sends arrives and is dropped
        EXPECT_EQ(model().folderURL(), c.folderAfter);
        EXPECT_EQ(model().recursive(), c.recursiveAfter);
        EXPECT_EQ(model().sidecars().size(), c.clipsAfter);
        EXPECT_EQ(model().rerateCount(true), c.clipsAfter == 2 ? 1u : 0u);
        EXPECT_EQ(model().countsText(), c.clipsAfter == 2 ? "2 clips · 1 flagged · 1 need review"
                                                          : "0 clips · 0 flagged · 0 need review");
        EXPECT_EQ(model().semanticIndex() != nullptr, c.folderAfter.has_value());
        EXPECT_EQ(model().errorMessage(), std::nullopt);
    }
    EXPECT_EQ(UIStateStore(harness.folder().path()).load().lastLibraryFolderPath, other.path().string())
        << "the chosen folder stays saved";
    model().setLoadSidecars({});
    model().chooseFolder(other.path());
    waitForLoad();
    EXPECT_EQ(model().sidecars().size(), 1u) << "loading again works";
}

// A cancelled load of the folder on screen puts back what the screen showed of it: its clips, its skip
// line and the facet selection that filtered them.
TEST_F(LibraryScreenModelTest, ACancelledReloadPutsBackTheSkipLineAndTheSelection) {
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}, "dawn", "urban"},
                {"market.mov", "Night market", {"market"}, "night", "urban"}},
               library.path());
    writeFileMakingFolders(library.path() / "broken.description.json", "{ nope");
    model().chooseFolder(library.path());
    waitForLoad();
    model().toggleFacet(FacetField::timeOfDay, "dawn");
    ASSERT_EQ(model().skipLine(), "Skipped 1 malformed sidecar");
    ASSERT_EQ(model().listedSidecars().size(), 1u);
    const std::vector<std::string> skips = model().skipMessages();

    const std::pair<const char*, std::function<void()>> starts[] = {
        {"the Recursive checkbox", [&] { model().setRecursive(true); }},
        {"the same folder chosen again", [&] { model().chooseFolder(library.path()); }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        const HeldLoader held;
        model().setLoadSidecars(held.loader());
        start();
        ASSERT_TRUE(model().isLoading());
        EXPECT_EQ(model().skipLine(), std::nullopt);
        EXPECT_FALSE(model().hasActiveFacets());
        model().cancelLoading();
        EXPECT_EQ(model().skipLine(), "Skipped 1 malformed sidecar");
        EXPECT_EQ(model().skipMessages(), skips);
        EXPECT_EQ(model().chips(), (std::vector<std::pair<FacetField, std::string>>{{FacetField::timeOfDay, "dawn"}}));
        EXPECT_EQ(model().listedSidecars().size(), 1u) << "the list is filtered as before";
        EXPECT_EQ(model().matchText(), "1 of 2 match");
    }
}

// Files the load's memory allowance left out are valid sidecars: the skip line counts them as not
// loaded, apart from the malformed ones, and the report in its tooltip says why. Each report is counted
// by its kind, whatever its message says: here the first malformed file's message reads like a report
// of seven files left out. A cancelled reload puts the line back as it was.
TEST_F(LibraryScreenModelTest, TheSkipLineCountsFilesLeftOutByTheAllowanceAsNotLoaded) {
    using LibraryModel::Skip;
    using LibraryModel::SkipKind;
    struct Case {
        std::size_t malformed;
        std::size_t notLoaded;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {1, 24, "Skipped 1 malformed sidecar · 24 sidecars not loaded"},
        {0, 1891, "1891 sidecars not loaded"},
        {0, 1, "1 sidecar not loaded"},
        {3, 0, "Skipped 3 malformed sidecars"},
        {0, 0, std::nullopt},
    };
    const auto malformedMessage = [](std::size_t i) {
        return i == 0 ? LibraryModel::notLoadedMessage(7) : "expected an object at the top level, found an array";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.value_or("no line"));
        model().setLoadSidecars([&](const fs::path& folder, bool, const LibraryModel::SkipHandler& onSkip,
                                    std::stop_token, const LibraryModel::LoadProgress&) {
            for (std::size_t i = 0; i < c.malformed; ++i) {
                onSkip(folder / ("bad" + std::to_string(i) + ".description.json"),
                       Skip{SkipKind::unusable, 1, malformedMessage(i)});
            }
            if (c.notLoaded > 0) {
                onSkip(folder / "c001159.description.json",
                       Skip{SkipKind::notLoaded, c.notLoaded, LibraryModel::notLoadedMessage(c.notLoaded)});
            }
            return std::vector<LoadedSidecar>();
        });
        model().chooseFolder(library.path());
        waitForLoad();
        EXPECT_EQ(model().skipLine(), c.line);
        ASSERT_EQ(model().skipMessages().size(), c.malformed + (c.notLoaded > 0 ? 1 : 0));
        if (c.malformed > 0) {
            EXPECT_EQ(model().skipMessages().front(), "bad0.description.json: " + malformedMessage(0));
        }
        if (c.notLoaded > 0) {
            EXPECT_EQ(model().skipMessages().back(),
                      "c001159.description.json: " + LibraryModel::notLoadedMessage(c.notLoaded));
        }
    }

    model().setLoadSidecars([](const fs::path& folder, bool, const LibraryModel::SkipHandler& onSkip, std::stop_token,
                               const LibraryModel::LoadProgress&) {
        onSkip(folder / "bad.description.json",
               Skip{SkipKind::unusable, 1, "expected an object at the top level, found an array"});
        onSkip(folder / "c001159.description.json", Skip{SkipKind::notLoaded, 24, LibraryModel::notLoadedMessage(24)});
        return std::vector<LoadedSidecar>();
    });
    model().chooseFolder(library.path());
    waitForLoad();
    ASSERT_EQ(model().skipLine(), "Skipped 1 malformed sidecar · 24 sidecars not loaded");
    const HeldLoader held;
    model().setLoadSidecars(held.loader());
    model().setRecursive(true);
    EXPECT_EQ(model().skipLine(), std::nullopt);
    model().cancelLoading();
    EXPECT_EQ(model().skipLine(), "Skipped 1 malformed sidecar · 24 sidecars not loaded");
}

// A load of another folder that the user cancelled is not started again when the screen is shown
// again (the window hidden and shown, or the library left and come back to): the folder stays saved
// for the next start, and choosing it opens it again at once.
TEST_F(LibraryScreenModelTest, AFolderWhoseLoadWasCancelledIsNotOpenedAgainByItself) {
    const TemporaryFolder big("kl-library-big");
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}}}, library.path());
    writeClips({{"cook.mov", "Someone cooks", {"cooking"}}}, big.path());
    model().chooseFolder(library.path());
    waitForLoad();

    const auto cancelHeldLoad = [&](const std::function<void()>& start) {
        const HeldLoader held;
        model().setLoadSidecars(held.loader());
        start();
        ASSERT_TRUE(model().isLoading());
        model().cancelLoading();
        EXPECT_EQ(model().folderURL(), std::nullopt);
    };
    cancelHeldLoad([&] { model().chooseFolder(big.path()); });
    EXPECT_EQ(UIStateStore(harness.folder().path()).load().lastLibraryFolderPath, big.path().string());

    // The window hidden and shown: the same screen shows again.
    model().restorePersistedFolder();
    EXPECT_FALSE(model().isLoading());
    EXPECT_EQ(model().folderURL(), std::nullopt);
    // The library left and come back to: a new screen.
    model_.reset();
    model().restorePersistedFolder();
    EXPECT_FALSE(model().isLoading());
    EXPECT_EQ(model().folderURL(), std::nullopt);

    // Chosen again, it opens, and is restored again.
    model().chooseFolder(big.path());
    waitForLoad();
    EXPECT_EQ(model().sidecars().size(), 1u);
    model_.reset();
    model().restorePersistedFolder();
    EXPECT_EQ(model().folderURL(), big.path());
    waitForLoad();

    // A restored load that is cancelled is not restored again either.
    model_.reset();
    cancelHeldLoad([&] { model().restorePersistedFolder(); });
    model_.reset();
    model().restorePersistedFolder();
    EXPECT_FALSE(model().isLoading());
    EXPECT_EQ(model().folderURL(), std::nullopt);
}

// A stop is heard through the whole of a load's task once its sidecars are read: between the steps
// that follow, and inside the search index's build, here inside a long transcript too. Held at each of
// the places it listens in turn and cancelled there, the task goes no further: it reaches no other
// place before the next load starts.
TEST_F(LibraryScreenModelTest, AStopIsHeardWhereverTheLoadIsAfterTheRead) {
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}}, {"cook.mov", "Someone cooks", {"cooking"}}},
               library.path());
    DescriptionResult talk = descriptionOf({"talk.mov", "A long talk", {"talk"}});
    std::string words;
    while (words.size() < 400'000) {
        words += "Take " + std::to_string(words.size()) + ": the harbour master talks about boats and tides. ";
    }
    talk.transcript = TranscriptInfo{Text(std::move(words)), "openai", "whisper-1", {}, {}};
    writeFileMakingFolders(library.path() / "talk.description.json", json::encodeText(talk));

    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t calls = 0;
        std::size_t holdAt = 0; // none
        bool held = false;
        bool released = false;
        std::optional<std::size_t> callsWhenNextStarted;
    };
    const auto hold = std::make_shared<Hold>();
    model().setLoadCheckpoint([hold] {
        std::unique_lock lock(hold->mutex);
        if (++hold->calls == hold->holdAt) {
            hold->held = true;
            hold->changed.notify_all();
            hold->changed.wait(lock, [&] { return hold->released; });
        }
    });
    model().setLoadSidecars([hold](const fs::path& folder, bool recursive, const LibraryModel::SkipHandler& onSkip,
                                   std::stop_token stop, const LibraryModel::LoadProgress& progress) {
        {
            const std::lock_guard lock(hold->mutex);
            hold->callsWhenNextStarted = hold->calls;
            hold->calls = 0;
        }
        return LibraryModel::loadSidecars(folder, recursive, onSkip, std::move(stop), progress);
    });
    model().chooseFolder(library.path());
    ASSERT_TRUE(waitUntil([&] { return !model().isLoading(); }, 30'000));
    ASSERT_EQ(model().sidecars().size(), 3U);
    const std::size_t places = [&] {
        const std::lock_guard lock(hold->mutex);
        return hold->calls;
    }();
    ASSERT_GE(places, 8U) << "the steps, and the index's clips and transcript";

    for (std::size_t at = 1; at <= places; ++at) {
        SCOPED_TRACE("held at place " + std::to_string(at) + " of " + std::to_string(places));
        {
            const std::lock_guard lock(hold->mutex);
            hold->holdAt = at;
            hold->held = false;
            hold->released = false;
        }
        model().reload();
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::lock_guard lock(hold->mutex);
                return hold->held;
            },
            30'000));
        model().cancelLoading();
        {
            const std::lock_guard lock(hold->mutex);
            hold->released = true;
            hold->changed.notify_all();
        }
        model().reload(); // starts once the stopped task has returned
        ASSERT_TRUE(waitUntil([&] { return !model().isLoading(); }, 30'000));
        EXPECT_EQ(model().sidecars().size(), 3U);
        const std::lock_guard lock(hold->mutex);
        EXPECT_EQ(hold->callsWhenNextStarted, at);
    }
}

// Leaving the screen stops its load inside the reader.
TEST_F(LibraryScreenModelTest, LeavingTheScreenStopsItsLoadInsideTheReader) {
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}}}, library.path());
    const HeldLoader held;
    model().setLoadSidecars(held.loader());
    model().chooseFolder(library.path());
    ASSERT_TRUE(waitUntil([&] { return held.started() == 1; }));
    // A safety net only: should the stop not reach the reader, the load is let go after a while so
    // that the test ends, and fails below.
    std::jthread letGo([&held](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        if (!never.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) && !stop.stop_requested()) {
            held.release();
        }
    });
    model_.reset();
    EXPECT_TRUE(waitUntil([&] { return held.stopped() == 1; })) << "the screen's stop reached the reader";
    letGo.request_stop();
}

// Leaving the screen never waits for its threads, here a load that goes on long after its stop, as a
// parse or letting go of a large value may; the library's work joins it, at the latest when the
// program ends, and what it sends after the screen has gone reaches nothing.
TEST_F(LibraryScreenModelTest, LeavingTheScreenDoesNotWaitForItsLoadAndTheProgramsEndJoinsIt) {
    writeClips({{"boats.mov", "Boats at dawn", {"harbour"}}}, library.path());
    struct Deaf {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool letGo = false;
        bool letGoInTime = false; // by the test, not by the safety net
        bool ended = false;
    };
    const auto deaf = std::make_shared<Deaf>();
    model().setLoadSidecars([deaf](const fs::path& folder, bool recursive, const LibraryModel::SkipHandler& onSkip,
                                   std::stop_token, const LibraryModel::LoadProgress& progress) {
        {
            std::unique_lock lock(deaf->mutex);
            deaf->started = true;
            // Deaf to its stop: it goes on when the test lets it, or after a safety net of many seconds.
            deaf->letGoInTime = deaf->changed.wait_for(lock, std::chrono::seconds(30), [&] { return deaf->letGo; });
        }
        progress(1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<LoadedSidecar> sidecars = LibraryModel::loadSidecars(folder, recursive, onSkip, {}, progress);
        const std::lock_guard lock(deaf->mutex);
        deaf->ended = true;
        return sidecars;
    });
    model().chooseFolder(library.path());
    ASSERT_TRUE(waitUntil([&] {
        const std::lock_guard lock(deaf->mutex);
        return deaf->started;
    }));

    model_.reset(); // the screen is left
    {
        const std::lock_guard lock(deaf->mutex);
        deaf->letGo = true;
        deaf->changed.notify_all();
    }
    // The program's end takes the library's work with the application state.
    delete &LibraryWork::of(harness.appState());
    const std::lock_guard lock(deaf->mutex);
    EXPECT_TRUE(deaf->letGoInTime) << "leaving the screen waited for the load";
    EXPECT_TRUE(deaf->ended) << "the end joined the load";
}

// What a library lets go of goes back to the system: the list a load of another folder replaces, and
// the list a left screen held. The first folder's descriptions are large (32 of a mebibyte each),
// the other folder has none; a list's descriptions lie in its load's arenas.
TEST_F(LibraryScreenModelTest, AListLetGoOfGoesBackToTheSystem) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    const TemporaryFolder other("kl-library-other");
    for (int i = 0; i < 32; ++i) {
        const std::string name = "clip" + std::to_string(i);
        DescriptionResult result = descriptionOf({name + ".mov", "A clip", {"harbour"}});
        result.source.sha256 = Text(std::string(mebibyte, 'a'));
        writeFileMakingFolders(library.path() / (name + ".description.json"), json::encodeText(result));
    }
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "the screen was left" : "the list was replaced");
        model().chooseFolder(library.path());
        // 32 MiB of sidecars: a sanitizer build on a busy machine reads them for a while.
        ASSERT_TRUE(waitUntil([&] { return !model().isLoading(); }, 120'000));
        ASSERT_EQ(model().sidecars().size(), 32U);
        const std::size_t holding = RecordArena::mappedInProcess();
        ASSERT_GE(holding, 32 * mebibyte);
        if (leave) {
            model_.reset();
        } else {
            model().chooseFolder(other.path());
            waitForLoad();
            ASSERT_TRUE(model().sidecars().empty());
        }
        EXPECT_TRUE(waitUntil([&] { return RecordArena::mappedInProcess() <= holding - 24 * mebibyte; }, 30'000))
            << "no memory given back after the list was let go of";
    }
}

// What a left screen held is freed by the thread that joins its threads, not the window's.
TEST_F(LibraryScreenModelTest, WhatALeftScreenHeldIsFreedOffTheWindowsThread) {
    struct Freed {
        std::mutex mutex;
        std::optional<std::thread::id> thread;
    };
    const auto freed = std::make_shared<Freed>();
    std::shared_ptr<const int> held(new int(1), [freed](const int* value) {
        delete value;
        const std::lock_guard lock(freed->mutex);
        freed->thread = std::this_thread::get_id();
    });
    LibraryWork::of(harness.appState()).retire({}, std::move(held));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::lock_guard lock(freed->mutex);
            return freed->thread.has_value();
        },
        30'000));
    const std::lock_guard lock(freed->mutex);
    EXPECT_NE(freed->thread, std::this_thread::get_id());
}

TEST_F(LibraryScreenModelTest, AFolderThatCannotBeListedShowsTheLoadError) {
    model().chooseFolder(library.path() / "missing");
    waitForLoad();
    ASSERT_TRUE(model().errorMessage().has_value());
    EXPECT_THAT(*model().errorMessage(), ::testing::StartsWith("Load failed: "));
    EXPECT_TRUE(model().sidecars().empty());
}

TEST_F(LibraryScreenModelTest, SearchAndFacetsDecideWhatIsListed) {
    writeClips({{"a.mov", "Boats at dawn", {"harbour"}, "dawn", "urban"},
                {"b.mov", "Cooking at dusk", {"cooking"}, "dusk", "rural"},
                {"c.mov", "Night market", {"market"}, "Night", "urban", false, false, 120}},
               library.path());
    model().chooseFolder(library.path());
    waitForLoad();
    EXPECT_FALSE(model().isFiltering());

    model().setQuery("   ");
    EXPECT_FALSE(model().isFiltering()) << "only spaces";
    EXPECT_FALSE(model().currentHits().has_value());

    model().setQuery("boats");
    ASSERT_TRUE(model().currentHits().has_value());
    ASSERT_EQ(model().currentHits()->size(), 1u);
    EXPECT_EQ(model().currentHits()->front().sidecar.result().source.filename, "a.mov");
    EXPECT_EQ(model().matchText(), "1 of 3 match");

    model().setQuery("duration:>60");
    ASSERT_TRUE(model().currentHits().has_value());
    ASSERT_EQ(model().currentHits()->size(), 1u);
    EXPECT_EQ(model().currentHits()->front().sidecar.result().source.filename, "c.mov");

    model().setQuery("");
    model().toggleFacet(FacetField::timeOfDay, "dawn");
    model().toggleFacet(FacetField::environment, "urban");
    model().toggleFacet(FacetField::timeOfDay, "Night");
    EXPECT_THAT(model().chips(), ElementsAre(std::pair(FacetField::environment, std::string("urban")),
                                             std::pair(FacetField::timeOfDay, std::string("Night")),
                                             std::pair(FacetField::timeOfDay, std::string("dawn"))))
        << "fields by label, values in code point order";
    EXPECT_EQ(LibraryScreenModel::chipText(FacetField::timeOfDay, "dawn"), "Time: dawn");
    EXPECT_EQ(model().currentHits()->size(), 2u);
    model().toggleFacet(FacetField::timeOfDay, "dawn");
    model().toggleFacet(FacetField::timeOfDay, "Night");
    EXPECT_FALSE(model().selectedFacets().contains(FacetField::timeOfDay)) << "an emptied field goes";
    model().clearFilters();
    EXPECT_FALSE(model().isFiltering());

    EXPECT_EQ(model().facetBarFieldsWithOptions().front(), FacetField::theme);
    EXPECT_EQ(LibraryScreenModel::menuItemText({"urban", 2}), "urban  ·  2");
    model().toggleFacet(FacetField::theme, "harbour");
    model().reload();
    EXPECT_FALSE(model().hasActiveFacets()) << "a reload clears the selection";
}

TEST_F(LibraryScreenModelTest, ACancelledIndexBuildLeavesKeywordSearch) {
    AppSettings settings = harness.appState().settings();
    settings.embeddingsEnabled = true;
    harness.appState().setSettings(settings);
    writeClips({{"boats.mov", "Fishing boats leave at dawn", {"harbour"}}}, library.path());
    model().chooseFolder(library.path());
    waitForLoad();
    model().setQuery("boats");
    ASSERT_TRUE(waitUntil([&] { return embedder->calls() >= 1; })) << "the build asks for the documents";
    model().cancelIndexing();
    EXPECT_EQ(model().indexingText(), std::nullopt);
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(model().semanticIndex()->isEmpty());
    ASSERT_TRUE(model().currentHits().has_value());
    EXPECT_EQ(model().currentHits()->size(), 1u) << "keyword hits stay";
    EXPECT_EQ(embedder->calls(), 1u) << "no search by meaning without an index";
}

TEST_F(LibraryScreenModelTest, MatchPercentages) {
    const std::pair<std::pair<double, double>, std::optional<int>> cases[] = {
        {{5, 5}, 100},           {{2.5, 5}, 50},         {{0.005, 1}, 1},      {{0, 5}, std::nullopt},
        {{-1, 5}, std::nullopt}, {{1, 0}, std::nullopt}, {{1.0 / 3.0, 1}, 33}, {{0.125, 1}, 13},
    };
    for (const auto& [scores, percent] : cases) {
        SCOPED_TRACE(std::to_string(scores.first) + " of " + std::to_string(scores.second));
        EXPECT_EQ(LibraryScreenModel::matchPercent(scores.first, scores.second), percent);
    }
}

// With semantic search on, the first search builds the folder's index in the background; keyword
// hits show meanwhile and the blended ones replace them; an answer for an older query is dropped.
TEST_F(LibraryScreenModelTest, SemanticSearchBuildsTheIndexAndDropsLateAnswers) {
    AppSettings settings = harness.appState().settings();
    settings.embeddingsEnabled = true;
    harness.appState().setSettings(settings);
    writeClips({{"boats.mov", "Fishing boats leave at dawn", {"harbour"}},
                {"cook.mov", "Someone grills vegetables", {"cooking"}},
                {"quay.mov", "A boat moored at the quay", {"quay"}}},
               library.path());
    model().chooseFolder(library.path());
    waitForLoad();
    ASSERT_NE(model().semanticIndex(), nullptr);

    model().setQuery("boat");
    ASSERT_TRUE(model().currentHits().has_value()) << "keyword hits at once";
    const std::size_t keywordHits = model().currentHits()->size();
    // The index build asks for the three documents first.
    embedder->release();
    ASSERT_TRUE(waitUntil([&] { return !model().semanticIndex()->isEmpty(); }));
    // Then the search of the query runs (released below), after a newer query was typed.
    ASSERT_TRUE(waitUntil([&] { return embedder->calls() >= 2; }));
    model().setQuery("grill");
    embedder->release();
    embedder->release();
    ASSERT_TRUE(waitUntil([&] { return embedder->calls() >= 3; }));
    ASSERT_TRUE(waitUntil([&] {
        return model().currentHits() && !model().currentHits()->empty() &&
               model().currentHits()->front().sidecar.result().source.filename == "cook.mov";
    }));
    waitUntil([] { return false; }, 300); // any late answer for "boat" has been handled by now
    EXPECT_EQ(model().currentHits()->front().sidecar.result().source.filename, "cook.mov");
    EXPECT_GE(keywordHits, 1u);
}

} // namespace
} // namespace kl::test
