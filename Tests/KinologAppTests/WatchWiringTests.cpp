#include "AppTestSupport.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace kl::testing {
namespace {

using ::testing::ElementsAre;

class WatchWiringTest : public AppStateTest {
protected:
    void start(bool realWatchers = false) {
        AppSettings settings;
        settings.providerId = "mock";
        saveSettings(settings);
        state = makeState(realWatchers);
        startUp(*state);
        settle();
    }

    void watch(std::vector<std::string> folders, bool enabled = true) {
        AppSettings settings = state->settings();
        settings.watchFoldersEnabled = enabled;
        settings.watchedFolderPaths = std::move(folders);
        state->setSettings(settings);
        state->saveSettings();
    }

    // Reports the file from the watcher's own thread, then lets the main thread act on it.
    void report(const fs::path& file) {
        ASSERT_FALSE(watchers.empty());
        const auto emitter = watchers.back()->report;
        std::thread([&] { emitter(file); }).join();
        settle();
    }

    // Reports the file, then a marker video, and waits for the marker's job: whatever the report
    // led to has happened by then.
    std::vector<fs::path> queuedAfterReporting(const fs::path& file) {
        const fs::path marker = makeFile("marker-" + Uuid::random().string() + ".mp4");
        report(file);
        report(marker);
        EXPECT_TRUE(waitUntil([&] { return !state->jobs().empty() && state->jobs().back().sourceURL == marker; }));
        std::vector<fs::path> sources = sourcesOf(state->jobs());
        std::erase_if(sources,
                      [](const fs::path& source) { return source.filename().string().starts_with("marker-"); });
        return sources;
    }

    static void setModificationTime(const fs::path& path, std::time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::unique_ptr<AppState> state;
};

TEST_F(WatchWiringTest, TheWatcherRunsOnlyWhenEnabledWithFolders) {
    start();
    watch({}, true);
    settle();
    EXPECT_TRUE(watchers.empty());
    EXPECT_FALSE(state->watcherActive());

    watch({media.path().string()}, false);
    settle();
    EXPECT_TRUE(watchers.empty());

    watch({media.path().string(), "~/Movies/Inbox", media.path().string()});
    EXPECT_FALSE(state->watcherActive()) << "the change comes after the call returns";
    ASSERT_EQ(watchers.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return state->watcherActive() && watchers[0]->running; }))
        << "started on the watcher thread";
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_THAT(watchers[0]->paths, ElementsAre(media.path(), fs::path(home) / "Movies/Inbox", media.path()))
        << "the tilde is the home folder; nothing is checked or merged";

    watch({media.path().string()}, false);
    EXPECT_TRUE(waitUntil([&] { return !state->watcherActive() && watchers[0]->destroyed; }));
    EXPECT_EQ(runningWatchers(), 0u);
}

TEST_F(WatchWiringTest, EverySaveReplacesTheWatcherAndQuickSavesLeaveOne) {
    start();
    watch({media.path().string()});
    ASSERT_EQ(watchers.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return watchers[0]->running; }));

    state->saveSettings();
    ASSERT_EQ(watchers.size(), 2u) << "replaced even without a change";
    EXPECT_TRUE(waitUntil([&] { return watchers[0]->destroyed && watchers[1]->running; }));

    for (int i = 0; i < 3; ++i) {
        state->saveSettings();
    }
    EXPECT_TRUE(waitUntil([&] { return watchers.back()->running && state->watcherActive(); }));
    settle();
    EXPECT_EQ(runningWatchers(), 1u);
    EXPECT_EQ(watchers.back()->starts, 1);
    EXPECT_TRUE(std::all_of(watchers.begin(), watchers.end() - 1, [](const auto& w) { return w->starts <= 1; }));
}

TEST_F(WatchWiringTest, AReportedVideoIsQueuedUnlessItsDescriptionIsCurrentOrItIsActive) {
    start();
    watch({media.path().string()});
    settle();

    const fs::path fresh = makeFile("fresh.mp4");
    EXPECT_THAT(queuedAfterReporting(fresh), ElementsAre(fresh)) << "no description yet";

    const fs::path described = makeFile("described.mp4");
    const fs::path sidecar = makeFile("described.description.json", "{}");
    setModificationTime(described, 1'600'000'000);
    setModificationTime(sidecar, 1'600'000'100);
    EXPECT_THAT(queuedAfterReporting(described), ElementsAre(fresh)) << "its description is newer";
    setModificationTime(described, 1'600'000'200);
    EXPECT_THAT(queuedAfterReporting(described), ElementsAre(fresh, described)) << "the video changed since";

    EXPECT_THAT(queuedAfterReporting(fresh), ElementsAre(fresh, described)) << "still queued";
    for (const JobStatus status : {JobStatus::extracting, JobStatus::done}) {
        Job update = state->jobs()[0];
        update.status = status;
        runner->onUpdate(update);
        settle(*state);
        const std::vector<fs::path> sources = queuedAfterReporting(fresh);
        if (status == JobStatus::done) {
            EXPECT_EQ(std::count(sources.begin(), sources.end(), fresh), 2) << "a finished job does not count";
        } else {
            EXPECT_EQ(std::count(sources.begin(), sources.end(), fresh), 1) << "a running job counts";
        }
    }
}

TEST_F(WatchWiringTest, TheDescriptionIsLookedForInTheSidecarFolder) {
    start();
    AppSettings settings = state->settings();
    settings.output.sidecarDirectory = media.path() / "sidecars";
    state->setSettings(settings);
    watch({media.path().string()});
    settle();

    const fs::path video = makeFile("clip.mov");
    makeFile("clip.description.json", "{}"); // beside the video: not where the sidecars go
    setModificationTime(video, 1'600'000'000);
    EXPECT_THAT(queuedAfterReporting(video), ElementsAre(video));

    const fs::path other = makeFile("other.mov");
    setModificationTime(other, 1'600'000'000);
    makeFile("sidecars/other.description.json", "{}");
    EXPECT_THAT(queuedAfterReporting(other), ElementsAre(video));
}

// Starting a watcher lists every file of its folders first; the watcher counts as active meanwhile.
TEST_F(WatchWiringTest, TheWatcherIsActiveWhileItStartsUp) {
    start();
    watcherStarts.close();
    watch({media.path().string()});
    ASSERT_TRUE(watcherStarts.waitForArrivals(1));
    EXPECT_TRUE(waitUntil([&] { return state->watcherActive(); })) << "still listing the folders";
    EXPECT_EQ(watchers[0]->starts, 0);

    watcherStarts.open();
    EXPECT_TRUE(waitUntil([&] { return watchers[0]->running; }));
    EXPECT_TRUE(state->watcherActive());
}

// While intake walks a large folder, the same file reported twice, and a file of that folder
// reported as well, each become one job.
TEST_F(WatchWiringTest, AFileReportedWhileIntakeIsBusyIsQueuedOnce) {
    start();
    watch({(media.path() / "inbox").string()});
    settle();
    const fs::path dropped = makeFile("inbox/dropped.mp4");
    const fs::path reported = makeFile("reported.mov");

    walks.close();
    state->enqueue({media.path() / "inbox"});
    ASSERT_TRUE(walks.waitForArrivals(1));
    report(reported);
    report(reported);
    report(dropped);
    EXPECT_TRUE(state->jobs().empty()) << "intake is held";

    walks.open();
    EXPECT_THAT(queuedAfterReporting(reported), ElementsAre(dropped, reported));
}

// The real watcher: a video copied into the folder is queued once, after it has settled.
TEST_F(WatchWiringTest, AVideoCopiedIntoAWatchedFolderIsQueuedOnce) {
    makeFile("inbox/already-there.mp4");
    start(true);
    watch({(media.path() / "inbox").string()});
    ASSERT_TRUE(waitUntil([&] { return state->watcherActive(); }));
    settle();

    // The watcher is active before its start has listed the folder, and a busy machine may list it
    // only after the copy: a copy dated a few seconds ahead is never taken for a file that was there,
    // whenever the listing comes in those seconds, and is reported once its date has settled.
    const fs::path copied = makeFile("inbox/new.mp4");
    fs::last_write_time(copied, fs::file_time_type::clock::now() + 5s);
    makeFile("inbox/notes.txt");
    ASSERT_TRUE(waitUntil([&] { return !state->jobs().empty(); }, 30s));
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(copied));
    // Several more debounce periods: no second report, and the file present at the start stays out.
    waitUntil([] { return false; }, 4s);
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(copied));
}

} // namespace
} // namespace kl::testing
