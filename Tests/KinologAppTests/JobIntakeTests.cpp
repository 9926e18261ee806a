#include "AppTestSupport.h"

#include "KLPersistence/PendingIntakeStore.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

#include <optional>
#include <span>
#include <thread>

namespace kl::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct RerateCandidate {
    fs::path sidecarURL;
    fs::path sourceURL;
    std::optional<std::string> reason;
};

class JobIntakeTest : public AppStateTest {
protected:
    void SetUp() override {
        AppSettings settings;
        settings.providerId = "mock";
        settings.modelId = "mock-v1";
        settings.promptProfile = PromptProfile::unrestricted;
        settings.sampling.strategy = SamplingStrategy::evenDistribution;
        saveSettings(settings);
        state = makeState();
        startUp(*state);
        settle(*state);
    }

    // Enqueues and waits until the jobs the call adds are listed.
    void enqueueAndWait(const std::vector<fs::path>& urls, std::size_t expectedTotal) {
        state->enqueue(urls);
        ASSERT_TRUE(waitUntil([&] { return state->jobs().size() == expectedTotal; }))
            << state->jobs().size() << " jobs";
        settle(*state);
    }

    std::unique_ptr<AppState> state;
};

// The folder of the Part's example: two videos at the top, one in a subfolder; a text file, a hidden
// video, a hidden folder, a symbolic link to a video and one to a folder are left out.
TEST_F(JobIntakeTest, AFolderGivesItsVideosSortedByPathWithoutHiddenFilesOrLinks) {
    const fs::path folder = media.path() / "drop";
    makeFile("drop/B.mp4");
    makeFile("drop/a.mov");
    makeFile("drop/notes.txt");
    makeFile("drop/.c.mov");
    makeFile("drop/.hidden/d.mov");
    makeFile("drop/sub/f.MKV");
    makeFile("elsewhere/e.mp4");
    fs::create_symlink(media.path() / "elsewhere/e.mp4", folder / "link.mp4");
    fs::create_directory_symlink(media.path() / "elsewhere", folder / "linked-folder");
    makeFile(std::string("drop/bad-\xff-name.mp4"));

    EXPECT_THAT(AppState::expandToVideos({folder}),
                ElementsAre(folder / "B.mp4", folder / "a.mov", folder / "sub/f.MKV"));

    // A folder given through a symbolic link is walked; its videos keep the path as given.
    fs::create_directory_symlink(folder, media.path() / "alias");
    EXPECT_THAT(
        AppState::expandToVideos({media.path() / "alias"}),
        ElementsAre(media.path() / "alias/B.mp4", media.path() / "alias/a.mov", media.path() / "alias/sub/f.MKV"));
}

// Duplicates across the given files and folders: the first of each stays, where it was.
TEST_F(JobIntakeTest, DuplicatesKeepTheFirstInItsPlace) {
    const fs::path folder = makeFile("drop/b.mp4").parent_path();
    const fs::path a = makeFile("drop/a.mp4");
    const fs::path c = makeFile("c.mov");
    EXPECT_THAT(AppState::expandToVideos({folder / "b.mp4", c, folder, c, folder / "a.mp4", folder}),
                ElementsAre(folder / "b.mp4", c, a));
}

TEST_F(JobIntakeTest, FilesKeepTheirOrderAndDuplicatesAreDroppedWithinOneCall) {
    const fs::path z = makeFile("z.mp4");
    const fs::path a = makeFile("a.webm");
    const fs::path text = makeFile("notes.txt");
    makeFile("empty/readme.md");
    EXPECT_THAT(AppState::expandToVideos({z, text, media.path() / "missing.mov", a, z, media.path() / "empty"}),
                ElementsAre(z, a));
    EXPECT_THAT(AppState::expandToVideos({media.path() / "empty", text}), IsEmpty());
    EXPECT_THAT(AppState::expandToVideos({makeFile(std::string("bad-\xfe.mov"))}), IsEmpty())
        << "a name the sidecars cannot hold";
}

TEST_F(JobIntakeTest, EnqueueMakesQueuedJobsSavesThemAndHandsThemOverInOneCall) {
    const fs::path a = makeFile("a.mp4");
    const fs::path b = makeFile("b.mov");
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    const Date before = Date::now();
    enqueueAndWait({a, b, a}, 2);

    const auto& jobs = state->jobs();
    EXPECT_THAT(sourcesOf(jobs), ElementsAre(a, b));
    const EngineSnapshot expected{"mock", "Mock (no API call)", "mock-v1", "unrestricted", "even-distribution"};
    for (const Job& job : jobs) {
        EXPECT_EQ(job.status, JobStatus::queued);
        EXPECT_EQ(job.progress, 0);
        EXPECT_FALSE(job.error || job.result || job.rawResponse || job.frames || job.outputOverride);
        EXPECT_EQ(job.engineSnapshot, expected);
        EXPECT_GE(job.createdAt, before);
    }
    EXPECT_NE(jobs[0].id(), jobs[1].id());
    EXPECT_EQ(state->selectedJobID(), jobs[0].id());
    EXPECT_EQ(savedQueue().size(), 2u);
    EXPECT_EQ(state->dockBadge(), 2);
    EXPECT_EQ(badge.count(), 1);
    ASSERT_EQ(runner->added.size(), 1u);
    EXPECT_EQ(runner->added[0], jobs);

    // More jobs leave the selection on the first.
    enqueueAndWait({makeFile("c.mkv")}, 3);
    EXPECT_EQ(state->selectedJobID(), jobs[0].id());
    EXPECT_EQ(runner->added.size(), 2u);
}

// A clip handed over again while its job is queued or being described is not queued a second time
// (a launch the running program did not answer, given again, describes it once); the same path
// holding another file by then, or a clip whose job has ended, is queued again. Each step hands over a
// new file beside it, whose job shows that the step was taken in.
TEST_F(JobIntakeTest, AClipIsNotQueuedAgainWhileItsJobIsQueuedOrBeingDescribed) {
    const fs::path a = makeFile("a.mp4");
    enqueueAndWait({a}, 1);
    int step = 0;
    const auto handOverAgain = [&](const fs::path& clip) {
        const fs::path beside = makeFile("beside-" + std::to_string(++step) + ".mov");
        const std::size_t before = state->jobs().size();
        state->enqueue({clip, beside});
        EXPECT_TRUE(waitUntil([&] { return state->jobs().size() > before && state->jobs().back().sourceURL == beside; }));
        settle();
        return state->jobs().size() - before - 1; // the jobs made for the clip
    };
    const auto setStatus = [&](const fs::path& clip, JobStatus status) {
        for (Job job : state->jobs()) {
            if (job.sourceURL == clip && !isTerminal(job.status)) {
                job.status = status;
                runner->onUpdate(job);
            }
        }
        settle(*state); // a job done is shown once its save is on disk
    };

    EXPECT_EQ(handOverAgain(a), 0u) << "queued";
    for (const JobStatus status : {JobStatus::extracting, JobStatus::calling, JobStatus::writing}) {
        setStatus(a, status);
        EXPECT_EQ(handOverAgain(a), 0u) << "being described: " << rawValue(status);
    }
    test::writeFile(a, "another video under the same name");
    EXPECT_EQ(handOverAgain(a), 1u) << "another file";
    EXPECT_EQ(handOverAgain(a), 0u) << "that file, queued";
    setStatus(a, JobStatus::done);
    EXPECT_EQ(handOverAgain(a), 1u) << "described: it may be described again";

    // The check is by identity, not by the time of modification alone, which anyone can set back.
    const fs::path b = makeFile("b.mp4", "1234");
    enqueueAndWait({b}, state->jobs().size() + 1);
    const fs::file_time_type modified = fs::last_write_time(b);
    test::writeFile(b, "5678");
    fs::last_write_time(b, modified);
    EXPECT_EQ(handOverAgain(b), 1u) << "rewritten in place with its size and time of modification kept";
}

// Hand-overs an earlier program confirmed and kept: those whose jobs did not reach its saved queue are
// queued after it, oldest first, each first job with the kept id, and their kept files go once the
// queue is saved; one whose jobs did reach it is only removed; one that gives no video is removed.
TEST_F(JobIntakeTest, HandOversKeptByAnEarlierProgramAreQueuedOnceAtStartUp) {
    state.reset();
    const fs::path a = makeFile("a.mp4");
    const fs::path b = makeFile("drop/b.mov");
    const fs::path c = makeFile("drop/c.mkv");
    const Job saved(Uuid::random(), a, JobStatus::failed, 0);
    QueueStore(queueFile()).save({saved});
    const PendingIntakeStore kept(AppSupportPaths::pendingIntakeDirectory(base.path()));
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    kept.add({saved.id(), Date{2}, {a}});
    kept.add({second, Date{3}, {a}});
    kept.add({first, Date{1}, {b.parent_path()}});
    kept.add({Uuid::random(), Date{4}, {media.path() / "missing.mov"}});

    state = makeState();
    startUp(*state);
    ASSERT_TRUE(waitUntil([&] { return state->jobs().size() == 4; }));
    settle(*state);
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(a, b, c, a));
    EXPECT_EQ(state->jobs()[0].id(), saved.id());
    EXPECT_EQ(state->jobs()[1].id(), first);
    EXPECT_EQ(state->jobs()[3].id(), second);
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre(a, b, c, a));
    EXPECT_THAT(kept.load(), IsEmpty());
    EXPECT_EQ(state->jobs().size(), 4u) << "nothing came later";
}

// A later launch's files are kept on the thread that serves it, while the start's restore may be
// listing the kept hand-overs: the hand-over being kept is this program's own from before anything of
// it is on disk, so the restore neither removes its file while it is written nor takes it in as well.
TEST_F(JobIntakeTest, AHandOverKeptWhileTheStartListsKeptHandOversIsTakenInOnce) {
    state.reset();
    const fs::path clip = makeFile("clip.mp4");
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "listed once written" : "listed while written");
        const test::TemporaryFolder fresh{"kl-app-base"};
        const fs::path records = AppSupportPaths::pendingIntakeDirectory(fresh.path());
        Gate listing;
        listing.close();
        fs::path temporary;
        AppStateServices restarted = services();
        restarted.baseDirectory = fresh.path();
        restarted.writeKeptHandOver = [&](const PendingIntakeStore& store, const Uuid& firstJobID, Date receivedAt,
                                          std::span<const fs::path> paths) {
            if (!written) {
                // As the write does: a temporary file first, renamed once it is whole.
                temporary = records / ("." + firstJobID.string() + ".json.0123ABCD.tmp");
                test::writeFileMakingFolders(temporary, "{");
                listing.pass();
            }
            store.add(firstJobID, receivedAt, paths);
            if (written) {
                listing.pass();
            }
        };
        AppState restoring(restarted);
        std::optional<AppState::KeptHandOver> kept;
        std::thread serving([&] { kept = restoring.keepHandOver({clip}); });
        ASSERT_TRUE(listing.waitForArrivals(1));
        restoring.bootstrap(); // lists the kept hand-overs now
        listing.open();
        serving.join();
        ASSERT_TRUE(kept);
        if (!written) {
            EXPECT_TRUE(fs::exists(temporary)) << "the restore removed the file being written";
        }
        restoring.enqueue({clip}, *kept);
        restoring.finishIntake();
        EXPECT_THAT(sourcesOf(restoring.jobs()), ElementsAre(clip));
    }
}

TEST_F(JobIntakeTest, NothingUsableChangesNothingAndCallsKeepTheirOrder) {
    const fs::path text = makeFile("notes.txt");
    const fs::path folder = media.path() / "folder";
    makeFile("folder/b.mp4");
    makeFile("folder/a.mp4");
    const fs::path last = makeFile("last.mov");
    QSignalSpy changed(state.get(), &AppState::jobsChanged);
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    state->enqueue({text});
    state->enqueue({folder});
    enqueueAndWait({last}, 3);
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(folder / "a.mp4", folder / "b.mp4", last));
    EXPECT_EQ(changed.count(), 2) << "the text file added nothing";
    EXPECT_EQ(state->dockBadge(), 3);
    ASSERT_GE(badge.count(), 1);
    EXPECT_EQ(runner->added.size(), 2u);
}

TEST_F(JobIntakeTest, TheSnapshotNamesUnknownProvidersAnthropicCompatible) {
    for (const auto& [providerId, display] :
         std::vector<std::pair<std::string, std::string>>{{"openai", "OpenAI-compatible"},
                                                          {"anthropic", "Anthropic-compatible"},
                                                          {"gemini", "Anthropic-compatible"}}) {
        SCOPED_TRACE(providerId);
        AppSettings settings = state->settings();
        settings.providerId = providerId;
        state->setSettings(settings);
        const std::size_t count = state->jobs().size();
        enqueueAndWait({makeFile(providerId + ".mp4")}, count + 1);
        ASSERT_TRUE(state->jobs().back().engineSnapshot);
        EXPECT_EQ(state->jobs().back().engineSnapshot->providerId, providerId);
        EXPECT_EQ(state->jobs().back().engineSnapshot->providerDisplay, display);
    }
}

TEST_F(JobIntakeTest, ARerateQueuesTheSourcesWithAnOverwritingOverride) {
    AppSettings settings = state->settings();
    settings.output = OutputConfig{OutputFormat::json, ConflictPolicy::suffix, media.path() / "sidecars"};
    state->setSettings(settings);
    state->enqueueRerate(std::vector<RerateCandidate>{});
    EXPECT_TRUE(state->jobs().empty());

    const std::vector<RerateCandidate> candidates = {{"/lib/x.description.json", "/lib/x.mov", "blurry"},
                                                     {"/lib/y.description.json", "/lib/y.mp4", std::nullopt}};
    state->enqueueRerate(candidates);
    ASSERT_EQ(state->jobs().size(), 2u) << "no walk: the jobs are there at once";
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre("/lib/x.mov", "/lib/y.mp4"));
    const OutputConfig expected{OutputFormat::json, ConflictPolicy::overwrite, media.path() / "sidecars"};
    for (const Job& job : state->jobs()) {
        EXPECT_EQ(job.status, JobStatus::queued);
        EXPECT_EQ(job.outputOverride, expected);
        EXPECT_EQ(job.engineSnapshot->providerId, "mock");
    }
    EXPECT_EQ(state->selectedJobID(), state->jobs()[0].id());
    settle(*state);
    EXPECT_EQ(savedQueue().size(), 2u);
    ASSERT_EQ(runner->added.size(), 1u);
    EXPECT_EQ(runner->added[0].size(), 2u);
}

TEST_F(JobIntakeTest, RetryResetsTheJobButKeepsItsSnapshotAndCreationTime) {
    enqueueAndWait({makeFile("a.mp4")}, 1);
    Job failed = state->jobs()[0];
    failed.status = JobStatus::failed;
    failed.progress = 0.45;
    failed.error = "Provider transport error: timeout";
    failed.rawResponse = "partial";
    runner->onUpdate(failed);
    settle(*state);
    AppSettings settings = state->settings();
    settings.providerId = "openai";
    state->setSettings(settings);

    state->retry(Uuid::random());
    settle(*state);
    EXPECT_EQ(runner->added.size(), 1u) << "an unknown id does nothing";

    state->retry(failed.id());
    const Job& retried = state->jobs()[0];
    EXPECT_EQ(retried.status, JobStatus::queued);
    EXPECT_EQ(retried.progress, 0);
    EXPECT_FALSE(retried.error);
    EXPECT_EQ(retried.rawResponse, "partial");
    EXPECT_EQ(retried.createdAt, failed.createdAt);
    EXPECT_EQ(retried.engineSnapshot, failed.engineSnapshot) << "the snapshot is not renewed";
    EXPECT_EQ(state->dockBadge(), 1);
    settle(*state);
    EXPECT_EQ(savedQueue()[0].status, JobStatus::queued);
    ASSERT_EQ(runner->added.size(), 2u);
    EXPECT_THAT(runner->added[1], ElementsAre(retried));
}

TEST_F(JobIntakeTest, CancelOnlyAsksTheOrchestrator) {
    enqueueAndWait({makeFile("a.mp4")}, 1);
    const Job before = state->jobs()[0];
    const auto queueBefore = test::readFile(queueFile());
    state->cancel(before.id());
    EXPECT_TRUE(runner->cancelled.empty()) << "asked later, from the main thread";
    settle(*state);
    EXPECT_THAT(runner->cancelled, ElementsAre(before.id()));
    EXPECT_EQ(state->jobs()[0], before);
    EXPECT_EQ(test::readFile(queueFile()), queueBefore);
}

TEST_F(JobIntakeTest, RemoveCompletedDropsDoneJobsOnlyAndAlwaysSaves) {
    enqueueAndWait({makeFile("a.mp4"), makeFile("b.mp4"), makeFile("c.mp4"), makeFile("d.mp4")}, 4);
    const std::vector<JobStatus> statuses = {JobStatus::done, JobStatus::failed, JobStatus::cancelled,
                                             JobStatus::calling};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        Job update = state->jobs()[i];
        update.status = statuses[i];
        runner->onUpdate(update);
    }
    settle(*state);
    const Uuid selected = *state->selectedJobID();

    state->removeCompleted();
    EXPECT_THAT(sourcesOf(state->jobs()),
                ElementsAre(media.path() / "b.mp4", media.path() / "c.mp4", media.path() / "d.mp4"));
    EXPECT_EQ(state->selectedJobID(), selected) << "the selection may name a removed job";

    fs::remove(queueFile());
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    state->removeCompleted();
    EXPECT_EQ(state->jobs().size(), 3u);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(queueFile()); }));
    EXPECT_EQ(badge.count(), 0) << "the count did not move";
    EXPECT_EQ(state->dockBadge(), 1);
}

} // namespace
} // namespace kl::testing
