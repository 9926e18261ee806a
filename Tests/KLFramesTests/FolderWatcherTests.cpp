#include "KLFrames/FolderWatcher.h"
#include "Support/TemporaryFolder.h"

#include "KLCore/Uuid.h"
#include "KLFrames/WatchFolderLogic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double debounce = 0.2;
constexpr auto period = std::chrono::milliseconds(200);
// A file's modification time comes from the kernel's coarse clock, a tick or so behind the clocks the
// test reads, so a file can settle that much sooner than the test's own reading says.
constexpr auto fileClockLag = std::chrono::milliseconds(20);

using test::TemporaryFolder;

void appendToFile(const fs::path& path, std::string_view bytes = "video bytes") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

void setModified(const fs::path& path, double unixSeconds) {
    const double whole = std::floor(unixSeconds);
    const timespec time{static_cast<time_t>(whole), static_cast<long>((unixSeconds - whole) * 1e9)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

double unixNow() { return Date::now().unixSeconds(); }

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}
std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
std::size_t threads() { return entriesIn("/proc/self/task"); }

// Collects what a watcher reports, with the time and the thread of each call.
class Reports {
public:
    FolderWatcher::Emit callback() {
        return [this](const fs::path& url) {
            const std::lock_guard lock(mutex_);
            urls_.push_back(url);
            times_.push_back(Clock::now());
            if (std::this_thread::get_id() == testThread_) {
                calledOnTestThread_ = true;
            }
            changed_.notify_all();
        };
    }
    // Waits until at least `count` files have been reported; false after `timeout`.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return urls_.size() >= count; });
    }
    std::vector<fs::path> urls() const {
        const std::lock_guard lock(mutex_);
        return urls_;
    }
    Clock::time_point time(std::size_t index) const {
        const std::lock_guard lock(mutex_);
        return times_.at(index);
    }
    bool calledOnTestThread() const {
        const std::lock_guard lock(mutex_);
        return calledOnTestThread_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> urls_;
    std::vector<Clock::time_point> times_;
    std::thread::id testThread_ = std::this_thread::get_id();
    bool calledOnTestThread_ = false;
};

TEST(FolderWatcher, ReportsNewSettledVideosOnceAndNothingElse) {
    TemporaryFolder folder;
    const fs::path& dir = folder.path();
    appendToFile(dir / "present.mov");
    Reports reports;
    FolderWatcher watcher({dir}, {"*.PART.mov"}, debounce, reports.callback());
    watcher.start();

    const auto created = Clock::now();
    appendToFile(dir / "new.mp4");
    appendToFile(dir / ".hidden.mov");
    appendToFile(dir / "notes.txt");
    appendToFile(dir / "upload.part.mov");
    fs::create_directory(dir / "sub");
    appendToFile(dir / "sub" / "inner.mov");
    fs::create_directory(dir / "folder.mov");
    fs::create_symlink(dir / "present.mov", dir / "link.mov");
    appendToFile(dir / "bad\xff.mov");

    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_GE(reports.time(0) - created, period - fileClockLag);
    std::this_thread::sleep_for(4 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(dir / "new.mp4"));
    EXPECT_FALSE(reports.calledOnTestThread());

    // A file that was there at the start is reported once it changes, after it settles.
    const auto touched = Clock::now();
    setModified(dir / "present.mov", unixNow());
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_GE(reports.time(1) - touched, period - fileClockLag);
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(dir / "new.mp4", dir / "present.mov"));
}

TEST(FolderWatcher, ReportsAFileBeingWrittenOnlyOnceItHasSettled) {
    // A longer settle time than elsewhere, so that a busy machine pausing the writer does not look
    // like the end of the copy.
    constexpr double settle = 0.4;
    TemporaryFolder folder;
    Reports reports;
    FolderWatcher watcher({folder.path()}, {}, settle, reports.callback());
    watcher.start();

    const fs::path clip = folder.path() / "copying.mkv";
    auto lastWrite = Clock::now();
    for (int i = 0; i < 25; ++i) { // 1.25 s of writing, three times the settle time
        appendToFile(clip, std::string(4096, 'x'));
        lastWrite = Clock::now();
        std::this_thread::sleep_for(50ms);
        ASSERT_THAT(reports.urls(), IsEmpty()) << "reported while still being written, after write " << i;
    }
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_GE(reports.time(0) - lastWrite, std::chrono::duration<double>(settle) - fileClockLag);
    std::this_thread::sleep_for(2 * std::chrono::duration<double>(settle));
    EXPECT_THAT(reports.urls(), ElementsAre(clip));
}

TEST(FolderWatcher, DatesAheadOfTheClockAtStart) {
    TemporaryFolder folder;
    const double start = unixNow();
    appendToFile(folder.path() / "far.mov");
    setModified(folder.path() / "far.mov", start + 1.2); // beyond the seed's one second of grace
    appendToFile(folder.path() / "near.mov");
    setModified(folder.path() / "near.mov", start + 0.5); // recorded at the start, never reported

    Reports reports;
    FolderWatcher watcher({folder.path()}, {}, debounce, reports.callback());
    watcher.start();
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_GE(unixNow(), start + 1.2 + debounce);
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(folder.path() / "far.mov"));
}

TEST(FolderWatcher, FoldersThatAreMissingOrComeBackAreFoundByTheTimer) {
    TemporaryFolder root;
    const fs::path missing = root.path() / "later";
    const fs::path kept = root.path() / "kept";
    fs::create_directory(kept);
    appendToFile(kept / "old.mov");
    Reports reports;
    // A folder listed twice is listed twice per scan, but each file is reported once.
    FolderWatcher watcher({missing, kept, kept}, {}, debounce, reports.callback());
    watcher.start();

    fs::create_directory(missing);
    appendToFile(missing / "a.mov");
    ASSERT_TRUE(reports.waitFor(1));

    // The watched folder goes away and comes back: its old inotify watch is gone, the timer still
    // lists the path. A file that returns unchanged is not reported again.
    const auto oldDate = fs::last_write_time(kept / "old.mov");
    fs::remove_all(kept);
    std::this_thread::sleep_for(2 * period);
    fs::create_directory(kept);
    appendToFile(kept / "old.mov");
    fs::last_write_time(kept / "old.mov", oldDate);
    appendToFile(kept / "b.mov");
    ASSERT_TRUE(reports.waitFor(2));
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(missing / "a.mov", kept / "b.mov"));
}

TEST(FolderWatcher, AFolderNamedUnderSeveralSpellingsIsWatchedOnce) {
    TemporaryFolder root;
    const fs::path clips = root.path() / "Clips";
    fs::create_directory(clips);
    fs::create_directory(root.path() / "other");
    fs::create_directory_symlink(clips, root.path() / "link");
    fs::create_directory(root.path() / "Clips2"); // a folder whose name only starts alike stays apart
    Reports reports;
    FolderWatcher watcher({clips, clips / "", clips / ".", root.path() / "other" / ".." / "Clips", root.path() / "link",
                           fs::path(root.path().native() + "//Clips"), root.path() / "Clips2"},
                          {}, debounce, reports.callback());
    watcher.start();

    appendToFile(clips / "new.mov");
    appendToFile(root.path() / "Clips2" / "apart.mov");
    ASSERT_TRUE(reports.waitFor(2));
    std::this_thread::sleep_for(3 * period);
    // Reported once, under the first spelling.
    EXPECT_THAT(reports.urls(),
                ::testing::UnorderedElementsAre(clips / "new.mov", root.path() / "Clips2" / "apart.mov"));
}

// Points a symbolic link at another folder in one step, as a user's `ln -sfn` nearly does.
void pointLink(const fs::path& link, const fs::path& target) {
    const fs::path next = link.parent_path() / (".next-" + link.filename().native());
    fs::create_directory_symlink(target, next);
    fs::rename(next, link);
}

TEST(FolderWatcher, ALinkPointedAtAWatchedFolderDoesNotDoubleItsFiles) {
    TemporaryFolder root;
    const fs::path watched = root.path() / "W";
    const fs::path other = root.path() / "X";
    const fs::path link = root.path() / "L";
    fs::create_directory(watched);
    fs::create_directory(other);
    appendToFile(watched / "old-w.mov");
    appendToFile(other / "old-x.mov");
    fs::create_directory_symlink(other, link);
    Reports reports;
    FolderWatcher watcher({watched, link}, {}, debounce, reports.callback());
    watcher.start();

    pointLink(link, watched);
    appendToFile(watched / "new.mov");
    ASSERT_TRUE(reports.waitFor(1));
    std::this_thread::sleep_for(3 * period);
    // Once, under the first path; what was there at the start is no news through the link either.
    EXPECT_THAT(reports.urls(), ElementsAre(watched / "new.mov"));

    // Pointed back, the link finds its folder as it was left: what came meanwhile is reported, what
    // was there at the start is not.
    appendToFile(other / "meanwhile.mov");
    pointLink(link, other);
    appendToFile(other / "after.mov");
    appendToFile(watched / "later.mov");
    ASSERT_TRUE(reports.waitFor(4));
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ::testing::UnorderedElementsAre(watched / "new.mov", link / "meanwhile.mov",
                                                                link / "after.mov", watched / "later.mov"));
}

TEST(FolderWatcher, ALinkPointedAwayFromAWatchedFolderLosesNeitherFolder) {
    TemporaryFolder root;
    const fs::path watched = root.path() / "W";
    const fs::path other = root.path() / "X";
    const fs::path link = root.path() / "L";
    fs::create_directory(watched);
    fs::create_directory(other);
    appendToFile(watched / "old-w.mov");
    appendToFile(other / "old-x.mov");
    fs::create_directory_symlink(watched, link);
    Reports reports;
    // Both paths lead to one folder at the start, and its files are reported under the link.
    FolderWatcher watcher({link, watched}, {}, debounce, reports.callback());
    watcher.start();
    appendToFile(watched / "first.mov");
    ASSERT_TRUE(reports.waitFor(1));
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(link / "first.mov"));

    // The link now leads to a folder of its own, whose files are new under it; the folder it left is
    // still watched under its own path, each file once.
    pointLink(link, other);
    appendToFile(watched / "new-w.mov");
    appendToFile(other / "new-x.mov");
    ASSERT_TRUE(reports.waitFor(4));
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ::testing::UnorderedElementsAre(link / "first.mov", watched / "new-w.mov",
                                                                link / "old-x.mov", link / "new-x.mov"));
}

TEST(FolderWatcher, EventsOfTheFolderALinkLeftAreNotTakenForItsNewFolder) {
    // No tick comes within the test: whatever is reported came through events.
    constexpr double longSettle = 30;
    TemporaryFolder root;
    TemporaryFolder elsewhere;
    const fs::path watched = root.path() / "W";
    const fs::path other = root.path() / "X";
    const fs::path link = root.path() / "L";
    fs::create_directory(watched);
    fs::create_directory(other);
    const double longAgo = unixNow() - 100;
    appendToFile(watched / "same.mov");
    setModified(watched / "same.mov", longAgo);
    for (const char* name : {"a.mov", "b.mov"}) {
        appendToFile(elsewhere.path() / name);
        setModified(elsewhere.path() / name, longAgo);
    }
    fs::create_directory_symlink(other, link);
    Reports reports;
    FolderWatcher watcher({watched, link}, {}, longSettle, reports.callback());
    watcher.start();

    pointLink(link, watched);
    // The link's watch still sits on the folder it left: this file there must not make the link's new
    // folder's file of the same name news.
    appendToFile(other / "same.mov");
    setModified(other / "same.mov", longAgo);
    fs::rename(elsewhere.path() / "a.mov", watched / "a.mov");
    ASSERT_TRUE(reports.waitFor(1, 10s));
    // A second file arrives only after everything the first one came with has been reported.
    fs::rename(elsewhere.path() / "b.mov", watched / "b.mov");
    ASSERT_TRUE(reports.waitFor(2, 10s));
    EXPECT_THAT(reports.urls(), ElementsAre(watched / "a.mov", watched / "b.mov"));
    EXPECT_EQ(watcher.folderListings(), 2u); // the two folders of the start, listed once each
}

TEST(FolderWatcher, StopJoinsItsThreadClosesItsDescriptorsAndReportsNoMore) {
    TemporaryFolder folder;
    Reports reports;
    const std::size_t threadsBefore = threads();
    const std::size_t descriptorsBefore = openDescriptors();
    {
        FolderWatcher never({folder.path()}, {}, debounce, reports.callback());
        never.stop(); // never started: nothing happens
        EXPECT_FALSE(never.isRunning());
    }

    FolderWatcher watcher({folder.path(), folder.path()}, {}, debounce, reports.callback());
    watcher.start();
    const std::size_t descriptorsRunning = openDescriptors();
    EXPECT_EQ(descriptorsRunning, descriptorsBefore + 4); // two folders, the timer, the wake-up
    EXPECT_EQ(threads(), threadsBefore + 1);
    watcher.start(); // already running: no second set
    EXPECT_EQ(openDescriptors(), descriptorsRunning);
    EXPECT_EQ(threads(), threadsBefore + 1);

    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    EXPECT_EQ(threads(), threadsBefore);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    watcher.stop();

    appendToFile(folder.path() / "while-stopped.mov");
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), IsEmpty());

    // Started again, it seeds afresh: what arrived while stopped is recorded, not reported.
    watcher.start();
    appendToFile(folder.path() / "after.mov");
    ASSERT_TRUE(reports.waitFor(1));
    std::this_thread::sleep_for(3 * period);
    EXPECT_THAT(reports.urls(), ElementsAre(folder.path() / "after.mov"));
}

// A clock for a watcher that counts its readings: a watcher reads it once per scan.
class CountingClock {
public:
    FolderWatcher::Clock clock() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++readings_;
            changed_.notify_all();
            return Date::now();
        };
    }
    bool waitForReadings(int count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return readings_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readings_ = 0;
};

TEST(FolderWatcher, FoldsEachPatternOnceAndEachNameOnceWhateverTheNumberOfScans) {
    TemporaryFolder folder;
    constexpr int clips = 100;
    for (int i = 0; i < clips; ++i) {
        appendToFile(folder.path() / ("clip" + std::to_string(i) + ".mov"));
    }
    appendToFile(folder.path() / "take.part.mov");
    appendToFile(folder.path() / "notes.txt"); // not a video: never matched against a pattern
    CountingClock clock;
    Reports reports;
    const std::uint64_t before = WatchFolderLogic::foldedTextCount();
    FolderWatcher watcher({folder.path()}, {"*.part.mov", "~*", " *_proxy.* "}, debounce, reports.callback(),
                          clock.clock());
    watcher.start();
    ASSERT_TRUE(clock.waitForReadings(6)); // the seed and five scans
    appendToFile(folder.path() / "new.mov");
    appendToFile(folder.path() / "new.part.mov");
    ASSERT_TRUE(reports.waitFor(1));
    ASSERT_TRUE(clock.waitForReadings(10));
    watcher.stop();

    EXPECT_THAT(reports.urls(), ElementsAre(folder.path() / "new.mov"));
    // Three patterns, the hundred clips, take.part.mov and the two new videos.
    EXPECT_EQ(WatchFolderLogic::foldedTextCount() - before, 3u + clips + 1 + 2);
}

TEST(FolderWatcher, ABurstOfNewFilesListsTheFolderNoMoreThanTheTimerTicks) {
    constexpr double settle = 0.5;
    TemporaryFolder folder;
    for (int i = 0; i < 200; ++i) {
        appendToFile(folder.path() / ("old" + std::to_string(i) + ".mov"));
    }
    Reports reports;
    FolderWatcher watcher({folder.path()}, {}, settle, reports.callback());
    watcher.start();
    const auto begin = Clock::now();
    const std::size_t seeded = watcher.folderListings();

    constexpr int arriving = 100;
    std::vector<fs::path> expected;
    for (int i = 0; i < arriving; ++i) {
        expected.push_back(folder.path() / ("new" + std::to_string(i) + ".mp4"));
        appendToFile(expected.back());
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t listings = watcher.folderListings() - seeded;
    const double periods = std::chrono::duration<double>(Clock::now() - begin).count() / settle;
    // Each event wakes the watcher, but only a tick lists the folder again.
    EXPECT_LE(static_cast<double>(listings), std::floor(periods) + 1) << "over " << periods << " periods";

    ASSERT_TRUE(reports.waitFor(arriving, 10s));
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * settle));
    EXPECT_THAT(reports.urls(), ::testing::UnorderedElementsAreArray(expected));
}

TEST(FolderWatcher, AnEventReportsASettledFileWithoutWaitingForTheTimer) {
    // The timer's first tick is half a minute away: what is reported before it came through events.
    constexpr double longSettle = 30;
    TemporaryFolder folder;
    TemporaryFolder elsewhere;
    appendToFile(folder.path() / "present.mov");
    appendToFile(elsewhere.path() / "moved.mp4");
    setModified(elsewhere.path() / "moved.mp4", unixNow() - 100);
    Reports reports;
    FolderWatcher watcher({folder.path()}, {}, longSettle, reports.callback());
    watcher.start();

    fs::rename(elsewhere.path() / "moved.mp4", folder.path() / "moved.mp4");
    ASSERT_TRUE(reports.waitFor(1, 10s));
    setModified(folder.path() / "present.mov", unixNow() - 60); // an older date is a change too
    ASSERT_TRUE(reports.waitFor(2, 10s));
    EXPECT_THAT(reports.urls(), ElementsAre(folder.path() / "moved.mp4", folder.path() / "present.mov"));
    EXPECT_EQ(watcher.folderListings(), 1u);
}

TEST(FolderWatcher, AReportedVideoWithANewerSidecarIsNotQueued) {
    TemporaryFolder folder;
    TemporaryFolder elsewhere;
    const double now = unixNow();
    // Two finished clips, each with its sidecar, moved in together (their dates are long settled).
    appendToFile(elsewhere.path() / "described.mov");
    setModified(elsewhere.path() / "described.mov", now - 100);
    appendToFile(elsewhere.path() / "described.description.json", "{}");
    setModified(elsewhere.path() / "described.description.json", now - 50);
    appendToFile(elsewhere.path() / "re.cut.mov");
    setModified(elsewhere.path() / "re.cut.mov", now - 40);
    appendToFile(elsewhere.path() / "re.cut.description.json", "{}");
    setModified(elsewhere.path() / "re.cut.description.json", now - 50);

    std::mutex mutex;
    std::vector<fs::path> queued;
    Reports reports;
    const auto record = reports.callback();
    FolderWatcher watcher({folder.path()}, {}, debounce, [&](const fs::path& url) {
        if (WatchFolderLogic::shouldEnqueue(url, std::nullopt, WatchFolderLogic::defaultFileManager())) {
            const std::lock_guard lock(mutex);
            queued.push_back(url);
        }
        record(url);
    });
    watcher.start();
    // The sidecars first: a settled video is reported as soon as it is moved in, and one whose sidecar
    // is not there yet needs describing.
    for (const char* name : {"described.description.json", "re.cut.description.json", "described.mov", "re.cut.mov"}) {
        fs::rename(elsewhere.path() / name, folder.path() / name);
    }
    ASSERT_TRUE(reports.waitFor(2));
    watcher.stop();
    EXPECT_THAT(reports.urls(),
                ::testing::UnorderedElementsAre(folder.path() / "described.mov", folder.path() / "re.cut.mov"));
    EXPECT_THAT(queued, ElementsAre(folder.path() / "re.cut.mov"));
}

} // namespace
} // namespace kl
