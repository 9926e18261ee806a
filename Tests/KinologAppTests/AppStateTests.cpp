#include "AppTestSupport.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace kl::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Job savedJob(const std::string& name, JobStatus status, std::optional<std::string> error = std::nullopt) {
    return Job(Uuid::random(), fs::path("/videos") / name, status, 0.5, std::move(error));
}

// Replaces the per-user folder by a file, so that every later write into it fails.
void breakFolder(const fs::path& folder) {
    fs::remove_all(folder);
    test::writeFile(folder, "not a folder");
}

// Counts the files renamed into place under one name inside a folder: each atomic save is one.
class SaveCounter {
public:
    SaveCounter(const fs::path& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        fs::create_directories(folder);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~SaveCounter() { ::close(fd_); }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    int count() {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t length = 0;
        while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && name_ == event->name) {
                    ++count_;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

TEST_F(AppStateTest, ConstructionLoadsSettingsAndWindowStateButStartsNothing) {
    AppSettings settings;
    settings.providerId = "openai";
    settings.watchFoldersEnabled = true;
    settings.watchedFolderPaths = {media.path().string()};
    saveSettings(settings);
    UIStateStore(base.path()).save(UIState{std::nullopt, "Library", std::nullopt});
    QueueStore(queueFile()).save({savedJob("a.mov", JobStatus::queued)});

    const auto state = makeState();
    settle();
    EXPECT_EQ(state->settings(), settings);
    EXPECT_EQ(state->uiState().contentMode, "Library");
    EXPECT_EQ(runner->initialSettings, settings) << "the orchestrator gets its own copy";
    EXPECT_TRUE(state->jobs().empty());
    EXPECT_FALSE(state->needsOnboarding());
    EXPECT_TRUE(runner->added.empty());
    EXPECT_TRUE(watchers.empty());
}

TEST_F(AppStateTest, BootstrapRestoresTheQueueAndResubmitsOnlyQueuedJobsOnce) {
    const Job calling = savedJob("a.mov", JobStatus::calling);
    const Job queued = savedJob("b.mov", JobStatus::queued);
    const Job failed = savedJob("c.mov", JobStatus::failed, "File not found: /videos/c.mov");
    QueueStore(queueFile()).save({calling, queued, failed});
    const auto before = test::readFile(queueFile());
    saveSettings([] {
        AppSettings s;
        s.providerId = "mock";
        return s;
    }());

    const auto state = makeState();
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    std::optional<std::size_t> handedOverWhenRestored;
    QObject::connect(state.get(), &AppState::restored, [&] { handedOverWhenRestored = runner->added.size(); });
    startUp(*state);
    ASSERT_EQ(state->jobs().size(), 3u);
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre("/videos/a.mov", "/videos/b.mov", "/videos/c.mov"));
    EXPECT_EQ(state->jobs()[0].status, JobStatus::queued) << "a running job comes back queued";
    EXPECT_EQ(state->jobs()[2].error, "File not found: /videos/c.mov");
    EXPECT_EQ(state->selectedJobID(), calling.id());
    EXPECT_EQ(state->dockBadge(), 2);
    EXPECT_EQ(handedOverWhenRestored, 0u) << "handed over once the restored jobs are listed";

    settle();
    EXPECT_EQ(badge.count(), 1);
    ASSERT_EQ(runner->added.size(), 1u) << "one call for all queued jobs";
    ASSERT_EQ(runner->added[0].size(), 2u);
    EXPECT_EQ(runner->added[0][0].id(), calling.id());
    EXPECT_EQ(runner->added[0][1].id(), queued.id());
    EXPECT_EQ(test::readFile(queueFile()), before) << "restoring writes nothing";

    startUp(*state);
    settle();
    EXPECT_EQ(runner->added.size(), 1u) << "a second start-up hands nothing over again";
    EXPECT_EQ(state->jobs().size(), 3u);
}

TEST_F(AppStateTest, BootstrapWithoutASavedQueueLeavesEverythingEmpty) {
    for (const char* content : {"", "[]", "not json"}) {
        SCOPED_TRACE(content);
        fs::remove(queueFile());
        if (*content != '\0') {
            test::writeFile(queueFile(), content);
        }
        const auto state = makeState();
        QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
        startUp(*state);
        settle();
        EXPECT_TRUE(state->jobs().empty());
        EXPECT_FALSE(state->selectedJobID());
        EXPECT_FALSE(state->dockBadge());
        EXPECT_EQ(badge.count(), 0);
        EXPECT_TRUE(runner->added.empty());
    }
}

TEST_F(AppStateTest, BootstrapStartsTheWatcherWhenWatchingIsConfigured) {
    AppSettings settings;
    settings.providerId = "mock";
    settings.watchFoldersEnabled = true;
    settings.watchedFolderPaths = {media.path().string()};
    settings.watchExclusionGlobs = {"*.tmp"};
    saveSettings(settings);
    const auto state = makeState();
    startUp(*state);
    ASSERT_TRUE(waitUntil([&] { return state->watcherActive(); }));
    ASSERT_EQ(watchers.size(), 1u);
    EXPECT_THAT(watchers[0]->paths, ElementsAre(media.path()));
    EXPECT_THAT(watchers[0]->exclusionGlobs, ElementsAre("*.tmp"));
    EXPECT_EQ(watchers[0]->debounce, 1.5);
    EXPECT_TRUE(watchers[0]->running);
}

TEST(AppStateReadiness, ProviderReadiness) {
    struct Case {
        const char* name;
        std::string providerId;
        std::string anthropicBaseURL;
        std::string openaiBaseURL;
        std::optional<std::string> anthropicKey;
        std::optional<std::string> openaiKey;
        bool ready;
    };
    const std::string publicAnthropic = "https://api.anthropic.com/v1";
    const std::string publicOpenAI = "https://api.openai.com";
    const std::vector<Case> cases = {
        {"mock without any key", "mock", publicAnthropic, publicOpenAI, std::nullopt, std::nullopt, true},
        {"anthropic on loopback without key", "anthropic", "http://127.0.0.1:8080/v1", publicOpenAI, std::nullopt,
         std::nullopt, true},
        {"anthropic on a .local host", "anthropic", "http://studio.local:8080", publicOpenAI, std::nullopt,
         std::nullopt, true},
        {"anthropic with its key", "anthropic", publicAnthropic, publicOpenAI, "sk-ant", std::nullopt, true},
        {"anthropic without key", "anthropic", publicAnthropic, publicOpenAI, std::nullopt, "sk-open", false},
        {"openai without key", "openai", publicAnthropic, publicOpenAI, "sk-ant", std::nullopt, false},
        {"openai with a key of blanks", "openai", publicAnthropic, publicOpenAI, std::nullopt, "  ", true},
        {"openai on localhost", "openai", publicAnthropic, "http://localhost:11434", std::nullopt, std::nullopt, true},
        {"unknown id judged as anthropic, no key", "Mock", publicAnthropic, "http://localhost", std::nullopt, "sk-open",
         false},
        {"unknown id judged as anthropic, key", "gemini", publicAnthropic, publicOpenAI, "sk-ant", std::nullopt, true},
        {"empty base URL", "anthropic", "", publicOpenAI, std::nullopt, std::nullopt, true},
        {"base URL that does not parse", "openai", publicAnthropic, "https://api example.com", std::nullopt,
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryFolder folder{"kl-ready"};
        const SecretsStore secrets(folder / "secrets.json");
        if (c.anthropicKey) {
            secrets.set(*c.anthropicKey, SecretAccounts::anthropicAPIKey);
        }
        if (c.openaiKey) {
            secrets.set(*c.openaiKey, SecretAccounts::openaiAPIKey);
        }
        AppSettings settings;
        settings.providerId = c.providerId;
        settings.anthropicBaseURL = c.anthropicBaseURL;
        settings.openaiBaseURL = c.openaiBaseURL;
        EXPECT_EQ(AppState::isProviderReady(settings, secrets), c.ready);
    }
}

TEST_F(AppStateTest, AnUnreadableSecretsFileMeansOnboarding) {
    test::writeFile(appFolder() / "secrets.json", "{ not json");
    const auto state = makeState();
    QSignalSpy onboarding(state.get(), &AppState::needsOnboardingChanged);
    EXPECT_FALSE(state->needsOnboarding());
    startUp(*state);
    EXPECT_TRUE(state->needsOnboarding());
    ASSERT_EQ(onboarding.count(), 1);
    EXPECT_EQ(onboarding[0][0].toBool(), true);
}

// The orchestrator's updates arrive from its threads; the state mirrors each one by id and saves
// the queue only when a job is new or its status changed. The badge is announced when its count
// moves.
TEST_F(AppStateTest, UpdatesReplaceJobsByIdAndSaveOnlyStatusChanges) {
    const auto state = makeState();
    startUp(*state);
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    Job job(Uuid::random(), "/videos/a.mov", JobStatus::queued, 0);

    const auto deliver = [&](const Job& update) {
        fs::remove(queueFile());
        std::thread([&] { runner->onUpdate(update); }).join();
        settle();
    };

    const auto saved = [&] { return waitUntil([&] { return fs::exists(queueFile()); }); };
    deliver(job);
    ASSERT_EQ(state->jobs().size(), 1u) << "an unknown id is appended";
    EXPECT_TRUE(saved());
    EXPECT_EQ(savedQueue().size(), 1u);
    EXPECT_EQ(state->dockBadge(), 1);
    EXPECT_EQ(badge.count(), 1);

    for (const JobStatus status : {JobStatus::extracting, JobStatus::calling, JobStatus::writing}) {
        SCOPED_TRACE(std::string(rawValue(status)));
        job.status = status;
        deliver(job);
        EXPECT_TRUE(saved()) << "a status change is saved";
        job.progress += 0.1;
        deliver(job);
        EXPECT_FALSE(fs::exists(queueFile())) << "a progress report is not saved";
        EXPECT_EQ(state->jobs()[0].progress, job.progress) << "but it is shown";
    }
    EXPECT_EQ(badge.count(), 1) << "a running job counts as a queued one did";
    EXPECT_EQ(state->dockBadge(), 1);

    job.status = JobStatus::done;
    job.progress = 1;
    deliver(job);
    ASSERT_EQ(state->jobs().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return state->jobs()[0] == job; }));
    EXPECT_TRUE(saved());
    EXPECT_TRUE(savedQueue().empty()) << "a done job leaves the saved queue";
    EXPECT_FALSE(state->dockBadge()) << "no badge at all rather than 0";
    EXPECT_EQ(badge.count(), 2);
}

// Updates that come in together, as from a batch of files that fail at once, are saved in one go
// and the badge is announced once: a change costs the same however long the list is.
TEST_F(AppStateTest, ABurstOfUpdatesIsSavedOnceAndAnnouncedOnce) {
    const auto state = makeState();
    startUp(*state);
    settle();
    SaveCounter saves(appFolder(), "queue.json");
    QSignalSpy badge(state.get(), &AppState::dockBadgeChanged);
    constexpr std::size_t count = 300;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        jobs.emplace_back(Uuid::random(), "/videos/broken" + std::to_string(i) + ".mp4", JobStatus::queued, 0);
    }
    std::thread([&] {
        for (Job& job : jobs) {
            runner->onUpdate(job);
            job.status = JobStatus::extracting;
            runner->onUpdate(job);
        }
        for (std::size_t i = 0; i < count; i += 2) {
            jobs[i].status = JobStatus::failed;
            jobs[i].error = "Could not open the video";
            runner->onUpdate(jobs[i]);
        }
    }).join();
    settle(*state);

    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(badge.count(), 1);
    EXPECT_EQ(state->dockBadge(), static_cast<std::int64_t>(count / 2));
    const std::vector<Job> saved = savedQueue();
    ASSERT_EQ(saved.size(), jobs.size()) << "failed jobs are saved too";
    for (std::size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i].id(), jobs[i].id());
        EXPECT_EQ(saved[i].status, i % 2 == 0 ? JobStatus::failed : JobStatus::queued);
    }

    // A quiet pass saves nothing.
    settle(*state);
    EXPECT_EQ(saves.count(), 1);
}

// Whatever reaches the orchestrator is on disk first, so that a process killed at any moment after
// leaves no job it ran unrecorded; a change not yet saved is saved when the state goes.
TEST_F(AppStateTest, JobsAreSavedBeforeTheOrchestratorGetsThemAndAtTheEnd) {
    std::vector<std::string> problems;
    runner->onAdd = [&](const std::vector<Job>& jobs) {
        const std::vector<Job> saved = savedQueue();
        for (const Job& job : jobs) {
            const auto it = std::find_if(saved.begin(), saved.end(), [&](const Job& s) { return s.id() == job.id(); });
            if (it == saved.end() || it->status != JobStatus::queued) {
                problems.push_back(job.sourceURL.string());
            }
        }
    };
    QueueStore(queueFile()).save({savedJob("restored.mov", JobStatus::queued)});
    auto state = makeState();
    startUp(*state);
    state->enqueueRerate(std::vector<Job>{Job(Uuid::random(), "/videos/a.mov", JobStatus::done, 1)});
    runner->onUpdate(Job(Uuid::random(), "/videos/b.mov", JobStatus::failed, 0, "Could not open the video"));
    settle(*state);
    state->retry(state->jobs().back().id());
    settle(*state);
    ASSERT_EQ(runner->added.size(), 3u);
    EXPECT_THAT(problems, ::testing::IsEmpty());

    Job failed = state->jobs()[1];
    failed.status = JobStatus::failed;
    runner->onUpdate(failed);
    ASSERT_TRUE(waitUntil([&] { return savedQueue()[1].status == JobStatus::failed; }));
    state->retry(failed.id());
    state.reset(); // before the event loop came round again
    const std::vector<Job> saved = savedQueue();
    EXPECT_THAT(sourcesOf(saved), ElementsAre("/videos/restored.mov", "/videos/a.mov", "/videos/b.mov"));
    EXPECT_EQ(saved[1].status, JobStatus::queued);
}

// A job that became done or cancelled is saved at once, even while a slow save holds other changes
// back, and is shown so only once that save is on disk: coming back queued, it would be described
// again.
TEST_F(AppStateTest, AFinishedOrCancelledJobIsSavedAtOnceWhileOtherChangesWait) {
    AppStateServices s = services();
    // Each reading of the clock is 250 ms after the one before, so every save seems to take 250 ms
    // and the next may come only 1 s later: a change that waits is not saved within a few passes.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    s.now = [clock] { return *clock += 250ms; };
    AppState state(std::move(s));
    startUp(state);
    std::vector<Job> jobs;
    for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov"}) {
        jobs.emplace_back(Uuid::random(), fs::path("/videos") / name, JobStatus::queued, 0);
        runner->onUpdate(jobs.back());
    }
    ASSERT_TRUE(waitUntil([&] { return savedQueue().size() == jobs.size(); }));

    const auto savedStatusOf = [&](const Job& job) -> std::optional<JobStatus> {
        for (const Job& saved : savedQueue()) {
            if (saved.id() == job.id()) {
                return saved.status;
            }
        }
        return std::nullopt;
    };
    std::vector<std::string> shownBeforeSaved;
    QObject::connect(&state, &AppState::jobsChanged, [&] {
        for (const Job& job : state.jobs()) {
            if ((job.status == JobStatus::done || job.status == JobStatus::cancelled) && savedStatusOf(job)) {
                shownBeforeSaved.push_back(job.sourceURL.string());
            }
        }
    });
    struct Case {
        JobStatus status;
        std::optional<JobStatus> savedWhenShown;
    };
    const std::vector<Case> cases{{JobStatus::failed, JobStatus::queued},
                                  {JobStatus::done, std::nullopt},
                                  {JobStatus::failed, JobStatus::queued},
                                  {JobStatus::cancelled, std::nullopt}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(rawValue(cases[i].status)));
        jobs[i].status = cases[i].status;
        runner->onUpdate(jobs[i]);
        ASSERT_TRUE(waitUntil([&] { return state.jobs()[i].status == cases[i].status; }));
        EXPECT_EQ(savedStatusOf(jobs[i]), cases[i].savedWhenShown);
    }
    EXPECT_EQ(savedStatusOf(jobs[0]), JobStatus::failed) << "saved with the done job";
    EXPECT_THAT(shownBeforeSaved, ::testing::IsEmpty());
}

// The queue is encoded and written on a thread of its own: while a write is held up there, the main
// thread goes on taking changes. Saves are written in the order they were asked for, those asked for
// meanwhile give way to the latest, and new jobs reach the orchestrator only once a save lists them.
TEST_F(AppStateTest, TheQueueIsWrittenOffTheMainThreadInOrderAndABurstWritesItsLatestOnly) {
    AppStateServices s = services();
    Gate writing;
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    std::vector<std::vector<JobStatus>> written; // the statuses of each snapshot written, in order
    s.saveQueue = [&](const QueueStore& store, const QueueSnapshot& snapshot) {
        writing.pass();
        {
            const std::lock_guard lock(mutex);
            writers.push_back(std::this_thread::get_id());
            std::vector<JobStatus> statuses;
            for (const auto& job : *snapshot.jobs) {
                statuses.push_back(job->status);
            }
            written.push_back(std::move(statuses));
        }
        store.save(*snapshot.jobs, snapshot.handOversTakenIn);
    };
    AppState state(std::move(s));
    startUp(state);
    std::vector<Job> jobs;
    for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
        jobs.emplace_back(Uuid::random(), fs::path("/videos") / name, JobStatus::queued, 0);
        runner->onUpdate(jobs.back());
    }
    ASSERT_TRUE(waitUntil([&] { return savedQueue().size() == jobs.size(); }));
    const std::size_t writtenBefore = [&] {
        const std::lock_guard lock(mutex);
        return written.size();
    }();

    writing.close();
    jobs[0].status = JobStatus::cancelled; // saved at once
    runner->onUpdate(jobs[0]);
    ASSERT_TRUE(waitUntil([&] { return writing.waitForArrivals(static_cast<int>(writtenBefore) + 1, 0ms); }));
    // The write is held up; the main thread goes on.
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        jobs[i].status = JobStatus::cancelled;
        runner->onUpdate(jobs[i]);
        settle();
    }
    state.enqueueRerate(std::vector<Job>{Job(Uuid::random(), "/videos/d.mov", JobStatus::done, 1)});
    settle();
    EXPECT_THAT(sourcesOf(state.jobs()), ElementsAre("/videos/a.mov", "/videos/b.mov", "/videos/c.mov", "/videos/d.mov"));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(state.jobs()[i].status, JobStatus::queued) << "shown cancelled before it is on disk";
    }
    EXPECT_THAT(runner->added, ::testing::IsEmpty()) << "handed on before a save lists it";

    writing.open();
    ASSERT_TRUE(waitUntil([&] { return runner->added.size() == 1 && state.jobs()[2].status == JobStatus::cancelled; }));
    EXPECT_THAT(sourcesOf(runner->added[0]), ElementsAre("/videos/d.mov"));
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre("/videos/d.mov"));
    const std::lock_guard lock(mutex);
    ASSERT_EQ(written.size(), writtenBefore + 2) << "each change in the burst was written";
    const JobStatus cancelled = JobStatus::cancelled;
    const JobStatus queued = JobStatus::queued;
    EXPECT_THAT(written[writtenBefore], ElementsAre(cancelled, queued, queued));
    EXPECT_THAT(written[writtenBefore + 1], ElementsAre(cancelled, cancelled, cancelled, queued));
    for (const std::thread::id& writer : writers) {
        EXPECT_NE(writer, std::this_thread::get_id());
    }
}

// At the end the state waits for the save under way and writes the last change, so that the last
// state is on disk before the program ends.
TEST_F(AppStateTest, TheEndWritesTheLastStateAfterTheSaveUnderWay) {
    AppStateServices s = services();
    Gate writing;
    s.saveQueue = [&](const QueueStore& store, const QueueSnapshot& snapshot) {
        writing.pass();
        store.save(*snapshot.jobs, snapshot.handOversTakenIn);
    };
    auto state = std::make_unique<AppState>(std::move(s));
    startUp(*state);
    Job first(Uuid::random(), "/videos/a.mov", JobStatus::queued, 0);
    runner->onUpdate(first);
    ASSERT_TRUE(waitUntil([&] { return savedQueue().size() == 1; }));

    writing.close();
    first.status = JobStatus::cancelled;
    runner->onUpdate(first);
    ASSERT_TRUE(waitUntil([&] { return writing.waitForArrivals(2, 0ms); }));
    runner->onUpdate(Job(Uuid::random(), "/videos/b.mov", JobStatus::queued, 0));
    settle();
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre("/videos/a.mov"));
    runner->onStop = [&] { writing.open(); }; // once the end has begun
    state.reset();
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre("/videos/b.mov"));
}

// The notes of what jobs were about to write: a note goes once the queue is saved with its job
// finished, and a retry leaves no note of an earlier run to pass the new one off as written.
TEST_F(AppStateTest, ANoteOfWhatAJobWritesLastsUntilTheJobIsSavedFinished) {
    const auto state = makeState();
    startUp(*state);
    const WritingRecords notes(AppSupportPaths::writingRecordsDirectory(base.path()));
    const fs::path sidecar = makeFile("a.description.md", "# a");
    const SidecarPlan plan{{SidecarFile{sidecar, "# a"}}, nullptr};
    makeFile("a.mov");
    makeFile("b.mov");

    for (const JobStatus end : {JobStatus::done, JobStatus::failed}) {
        SCOPED_TRACE(std::string(rawValue(end)));
        Job job(Uuid::random(), media / "a.mov", JobStatus::writing, 0.85);
        runner->onUpdate(job);
        settle();
        runner->recordWriting(job.id(), job.sourceURL, plan);
        EXPECT_THAT(notes.jobs(), ElementsAre(job.id()));
        job.status = end;
        runner->onUpdate(job);
        ASSERT_TRUE(waitUntil([&] { return notes.jobs().empty(); }));
    }

    Job retried(Uuid::random(), media / "b.mov", JobStatus::writing, 0.85);
    runner->onUpdate(retried);
    settle();
    runner->recordWriting(retried.id(), retried.sourceURL, plan);
    state->retry(retried.id());
    EXPECT_THAT(notes.jobs(), ::testing::IsEmpty());
}

// A job that fails after its note has written part of its sidecars at most: a kill at any moment
// after its run reports the failure must not make the next start take it as written from its note
// (and drop it), and once it is shown failed it is on disk as failed, with its error.
TEST_F(AppStateTest, AJobThatFailsAfterItsNoteIsNeverTakenAsWritten) {
    AppStateServices s = services();
    // As above: the ordinary save of a change waits for a second of clock readings.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    s.now = [clock] { return *clock += 250ms; };
    auto state = std::make_unique<AppState>(s);
    startUp(*state);
    Job job(Uuid::random(), makeFile("c.mov"), JobStatus::writing, 0.85);
    runner->onUpdate(job);
    ASSERT_TRUE(waitUntil([&] { return savedQueue().size() == 1; }));
    // Under overwrite with a folder at the JSON's name: the Markdown is renamed into place, the
    // JSON's rename fails and its temporary file goes.
    const fs::path markdown = media / "c.description.md";
    const fs::path json = media / "c.description.json";
    fs::create_directory(json);
    const SidecarPlan plan{{SidecarFile{markdown, "# c", false, temporaryPathFor(markdown)},
                            SidecarFile{json, "{}", true, temporaryPathFor(json)}},
                           nullptr};
    runner->recordWriting(job.id(), job.sourceURL, plan);
    test::writeFile(markdown, "# c");
    job.status = JobStatus::failed;
    job.error = "Could not write output file: " + json.string() + ": Is a directory";

    // What a kill at that moment leaves.
    int copies = 0;
    const auto leftAsKilled = [&] {
        const fs::path copy = media.path() / ("killed" + std::to_string(++copies));
        fs::copy(base.path(), copy, fs::copy_options::recursive);
        return copy;
    };
    std::thread([&] { runner->onUpdate(job); }).join();
    const fs::path reported = leftAsKilled();
    ASSERT_TRUE(waitUntil([&] { return state->jobs()[0].status == JobStatus::failed; }));
    const fs::path shown = leftAsKilled();
    state.reset();

    for (const auto& [folder, moment] : {std::pair{reported, "reported"}, std::pair{shown, "shown"}}) {
        SCOPED_TRACE(moment);
        AppStateServices restarted = services();
        restarted.baseDirectory = folder;
        runner->added.clear();
        const auto next = std::make_unique<AppState>(restarted);
        startUp(*next);
        settle(*next);
        ASSERT_EQ(next->jobs().size(), 1u) << "taken as written and dropped";
        const Job& listed = next->jobs()[0];
        if (listed.status == JobStatus::queued) {
            EXPECT_STREQ(moment, "reported") << "shown failed before it was on disk";
            EXPECT_EQ(runner->added.size(), 1u) << "described again";
        } else {
            EXPECT_EQ(listed.status, JobStatus::failed);
            EXPECT_EQ(listed.error, job.error);
            EXPECT_THAT(runner->added, ::testing::IsEmpty());
        }
    }
    EXPECT_EQ(test::readFile(markdown), "# c");
    EXPECT_TRUE(fs::is_directory(json));
}

// A done job whose note of its writing is on disk is recognised by that note at the next start, so
// it waits for the ordinary save like any other change; a done job whose note could not be written
// is saved in the pass that hears of it.
TEST_F(AppStateTest, ADoneJobWaitsForTheOrdinarySaveOnlyWhileItsNoteCoversIt) {
    AppStateServices s = services();
    // As above: every save seems to take 250 ms, so the next may come only 1 s (four clock readings) later.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    s.now = [clock] { return *clock += 250ms; };
    AppState state(std::move(s));
    startUp(state);
    const Job noted(Uuid::random(), makeFile("noted.mov"), JobStatus::writing, 0.85);
    const Job unnoted(Uuid::random(), makeFile("unnoted.mov"), JobStatus::writing, 0.85);
    runner->onUpdate(noted);
    runner->onUpdate(unnoted);
    ASSERT_TRUE(waitUntil([&] { return savedQueue().size() == 2u; }));
    const WritingRecords notes(AppSupportPaths::writingRecordsDirectory(base.path()));
    const SidecarPlan plan{{SidecarFile{media / "noted.description.md", "# noted"}}, nullptr};
    runner->recordWriting(noted.id(), noted.sourceURL, plan);
    ASSERT_THAT(notes.jobs(), ElementsAre(noted.id()));
    breakFolder(AppSupportPaths::writingRecordsDirectory(base.path()));
    EXPECT_ANY_THROW(runner->recordWriting(unnoted.id(), unnoted.sourceURL, plan));
    fs::remove(AppSupportPaths::writingRecordsDirectory(base.path()));
    notes.record(noted.id(), noted.sourceURL, {}); // the note again, as the broken folder took it

    const auto savedIds = [&] {
        std::vector<Uuid> ids;
        for (const Job& job : savedQueue()) {
            ids.push_back(job.id());
        }
        return ids;
    };
    Job done = noted;
    done.status = JobStatus::done;
    runner->onUpdate(done);
    settle();
    EXPECT_THAT(savedIds(), ElementsAre(noted.id(), unnoted.id())) << "its note covers it: the save waits";
    EXPECT_THAT(notes.jobs(), ElementsAre(noted.id()));

    done = unnoted;
    done.status = JobStatus::done;
    runner->onUpdate(done);
    ASSERT_TRUE(waitUntil([&] { return state.jobs()[1].status == JobStatus::done; }));
    EXPECT_THAT(savedIds(), ::testing::IsEmpty()) << "no note: saved at once, with the waiting change";
    EXPECT_THAT(notes.jobs(), ::testing::IsEmpty()) << "the note goes once the job is saved finished";
}

// A start after a crash: a job saved as running that noted its sidecars has its writing finished from
// the note and is taken as done, neither listed nor run; a job whose note cannot be finished, or that
// has none, runs as saved, and no note stays.
TEST_F(AppStateTest, AStartTakesAJobWhoseNotedSidecarsAreWrittenAsDone) {
    const WritingRecords notes(AppSupportPaths::writingRecordsDirectory(base.path()));
    // The note, every temporary file, then `renamed` of the renames: a job killed after them.
    const auto noteAndWrite = [&](const Job& job, const std::vector<std::pair<std::string, std::string>>& planned,
                                  std::size_t renamed) {
        makeFile(job.sourceURL.filename());
        std::vector<WritingRecords::File> files;
        for (const auto& [name, bytes] : planned) {
            files.push_back({media / name, temporaryPathFor(media / name), bytes});
        }
        notes.record(job.id(), job.sourceURL, files);
        for (const WritingRecords::File& file : files) {
            writeTemporaryFile(file.temporary, file.bytes, 0644, file.path);
        }
        for (std::size_t i = 0; i < renamed; ++i) {
            moveIntoPlace(files[i].temporary, files[i].path, AtomicWriteMode::createNew);
        }
    };
    const Job written(Uuid::random(), media / "written.mov", JobStatus::writing, 0);
    noteAndWrite(written, {{"written.description.md", "# written"}, {"written.description.json", "{}"}}, 2);
    const Job cutShort(Uuid::random(), media / "cut.mov", JobStatus::writing, 0);
    noteAndWrite(cutShort, {{"cut.description.md", "# cut"}, {"cut.description.json", "{}"}}, 1);
    const Job older(Uuid::random(), media / "older.mov", JobStatus::calling, 0);
    // Its content is gone (no temporary file), and the older sidecar it was to replace is still there.
    makeFile("older.mov");
    makeFile("older.description.md", "# described last year");
    notes.record(older.id(), older.sourceURL,
                 std::vector<WritingRecords::File>{
                     {media / "older.description.md", temporaryPathFor(media / "older.description.md"), "# older", true,
                      FileHash::sha256Hex(media / "older.description.md", 4096),
                      static_cast<std::int64_t>(std::string("# described last year").size())}});
    // The user queued the written clip again on purpose: a job of its own, with no note.
    const Job again(Uuid::random(), media / "written.mov", JobStatus::queued, 0);
    const Job failed(Uuid::random(), media / "failed.mov", JobStatus::failed, 0, "Could not write output file");
    noteAndWrite(failed, {{"failed.description.md", "# failed"}}, 1);
    notes.record(Uuid::random(), written.sourceURL, {}); // a job no longer in the queue
    QueueStore(queueFile()).save({written, cutShort, older, again, failed});

    const auto state = makeState();
    startUp(*state);
    settle(*state);
    const auto ids = [](const std::vector<Job>& jobs) {
        std::vector<Uuid> out;
        for (const Job& job : jobs) {
            out.push_back(job.id());
        }
        return out;
    };
    EXPECT_THAT(ids(state->jobs()), ElementsAre(older.id(), again.id(), failed.id()));
    ASSERT_EQ(runner->added.size(), 1u);
    EXPECT_THAT(ids(runner->added[0]), ElementsAre(older.id(), again.id()));
    EXPECT_THAT(ids(savedQueue()), ElementsAre(older.id(), again.id(), failed.id()));
    EXPECT_THAT(notes.jobs(), ::testing::IsEmpty());
    EXPECT_EQ(state->dockBadge(), 2);
    EXPECT_EQ(test::readFile(media / "cut.description.json"), "{}") << "finished from its note";
    EXPECT_EQ(test::readFile(media / "older.description.md"), "# described last year");
    EXPECT_FALSE(fs::exists(media / "failed.description (2).md"));
}

// The outcome a runner reports as it stops, as a run writing its sidecars does, is saved at the end.
TEST_F(AppStateTest, AnOutcomeReportedAsTheRunnerStopsIsSaved) {
    auto state = makeState();
    startUp(*state);
    Job job(Uuid::random(), "/videos/a.mov", JobStatus::writing, 0.85);
    runner->onUpdate(job);
    settle(*state);
    ASSERT_EQ(savedQueue().size(), 1u);
    runner->onStop = [&] {
        job.status = JobStatus::done;
        runner->onUpdate(job);
    };
    state.reset();
    EXPECT_THAT(savedQueue(), ::testing::IsEmpty());
}

TEST_F(AppStateTest, UpdatesFromAnotherThreadArriveInTheOrderTheyWereSent) {
    const auto state = makeState();
    startUp(*state);
    std::vector<double> seen;
    QObject::connect(state.get(), &AppState::jobsChanged, [&] { seen.push_back(state->jobs().front().progress); });
    Job job(Uuid::random(), "/videos/a.mov", JobStatus::extracting, 0);
    std::thread sender([&] {
        for (int i = 1; i <= 200; ++i) {
            job.progress = i / 200.0;
            runner->onUpdate(job);
        }
    });
    sender.join();
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 200; }));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
}

TEST_F(AppStateTest, AFailedQueueSaveIsReportedAndTheChangeStands) {
    const auto state = makeState();
    startUp(*state);
    breakFolder(appFolder());
    runner->onUpdate(Job(Uuid::random(), "/videos/a.mov", JobStatus::queued, 0));
    settle();
    EXPECT_EQ(state->jobs().size(), 1u);
    EXPECT_EQ(state->dockBadge(), 1);
    ASSERT_TRUE(waitUntil([&] { return state->lastError().has_value(); }));
    EXPECT_THAT(*state->lastError(), StartsWith("Could not save the queue: "));
    EXPECT_GT(state->lastError()->size(), std::string("Could not save the queue: ").size());
}

TEST_F(AppStateTest, SavingSettingsThatCannotBeWrittenStillReachesTheOrchestratorAndTheWatcher) {
    const auto state = makeState();
    startUp(*state);
    settle();
    breakFolder(appFolder());
    AppSettings edited = state->settings();
    edited.maxConcurrentJobs = 5;
    edited.watchFoldersEnabled = true;
    edited.watchedFolderPaths = {media.path().string()};
    QSignalSpy errors(state.get(), &AppState::lastErrorChanged);
    state->setSettings(edited);
    state->saveSettings();
    ASSERT_TRUE(state->lastError());
    EXPECT_THAT(*state->lastError(), StartsWith("Could not save settings: "));
    EXPECT_EQ(errors.count(), 1);
    EXPECT_EQ(state->settings(), edited) << "the edit in memory stays";
    settle();
    ASSERT_EQ(runner->settings.size(), 1u);
    EXPECT_EQ(runner->settings[0], edited);
    EXPECT_TRUE(waitUntil([&] { return state->watcherActive(); }));
    // Active is shown before the watcher's thread has started it.
    EXPECT_TRUE(waitUntil([&] { return runningWatchers() == 1u; }));
}

TEST_F(AppStateTest, SavedSettingsAreWrittenAndHandedOn) {
    const auto state = makeState();
    AppSettings edited = state->settings();
    edited.providerId = "mock";
    state->setSettings(edited);
    EXPECT_TRUE(runner->settings.empty()) << "an unsaved edit does not reach the orchestrator";
    state->saveSettings();
    settle();
    EXPECT_FALSE(state->lastError());
    EXPECT_EQ(SettingsStore(base.path()).load(), edited);
    ASSERT_EQ(runner->settings.size(), 1u);
    EXPECT_EQ(runner->settings[0].providerId, "mock");
}

TEST_F(AppStateTest, WindowStateChangesAreSavedAndAFailureIsIgnored) {
    const auto state = makeState();
    state->setUIState(UIState{"Frames", "Library", "/videos"});
    EXPECT_EQ(UIStateStore(base.path()).load(), (UIState{"Frames", "Library", "/videos"}));
    breakFolder(appFolder());
    state->setUIState(UIState{std::nullopt, "Queue", std::nullopt});
    EXPECT_EQ(state->uiState().contentMode, "Queue");
    EXPECT_FALSE(state->lastError());
}

// What an earlier program left, as a start finds it: the kept hand-overs and the notes of what jobs
// were writing.
class StartAfterCrashTest : public AppStateTest {
protected:
    PendingIntakeStore kept() const { return PendingIntakeStore(AppSupportPaths::pendingIntakeDirectory(base.path())); }
    WritingRecords notes() const { return WritingRecords(AppSupportPaths::writingRecordsDirectory(base.path())); }

    // The note a job leaves before it writes the clip's sidecars, and the sidecars it wrote.
    void noteWritten(const Uuid& job, const fs::path& clip,
                     const std::vector<std::pair<fs::path, std::string>>& sidecars) {
        std::vector<WritingRecords::File> files;
        for (const auto& [path, bytes] : sidecars) {
            files.push_back({path, temporaryPathFor(path), bytes});
            test::writeFileMakingFolders(path, bytes);
        }
        notes().record(job, clip, files);
    }

    // A start of a new program on the per-user folder, as far as its restoring.
    std::unique_ptr<AppState> start(AppStateServices s) {
        auto state = std::make_unique<AppState>(std::move(s));
        startUp(*state);
        settle(*state);
        return state;
    }
};

// Jobs of a kept hand-over that wrote their sidecars before any saved queue held them: the start
// takes the hand-over in before it judges the notes, and a note whose job no saved queue lists is
// matched to the hand-over's clips, so that a clip already written is not described again.
TEST_F(StartAfterCrashTest, AHandedOverClipWrittenBeforeTheFirstSaveIsNotDescribedAgain) {
    const fs::path a = makeFile("drop/a.mov");
    const fs::path b = makeFile("drop/b.mov");
    const fs::path c = makeFile("drop/c.mov");
    kept().add({Uuid::random(), Date{1}, {a.parent_path()}});
    const Uuid wroteB = Uuid::random();
    noteWritten(wroteB, b, {{media / "drop/b.description.md", "# b"}, {media / "drop/b.description.json", "{}"}});
    const Uuid wroteNothing = Uuid::random();
    noteWritten(wroteNothing, makeFile("elsewhere.mov"), {});

    const auto state = start(services());
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(a, c));
    ASSERT_EQ(runner->added.size(), 1u);
    EXPECT_THAT(sourcesOf(runner->added[0]), ElementsAre(a, c));
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre(a, c));
    EXPECT_THAT(kept().load(), ::testing::IsEmpty());
    EXPECT_THAT(notes().jobs(), ::testing::IsEmpty()) << "gone once the queue is saved";
    EXPECT_EQ(test::readFile(media / "drop/b.description.md"), "# b");
    EXPECT_FALSE(fs::exists(media / "drop/b.description (2).md"));
}

// A kept hand-over whose file cannot be removed is taken in once: a later start knows it as taken in
// also after its jobs are done and have left the saved queue.
TEST_F(StartAfterCrashTest, AKeptHandOverIsTakenInOnceWhateverBecomesOfItsFile) {
    const fs::path a = makeFile("a.mov");
    const fs::path b = makeFile("b.mov");
    const fs::path missing = media / "missing.mov";
    kept().add({Uuid::random(), Date{1}, {a, b}});
    kept().add({Uuid::random(), Date{2}, {missing}}); // nothing to queue: it counts as taken in at once
    AppStateServices s = services();
    int removals = 0;
    s.removeKeptHandOver = [&](const fs::path&) {
        ++removals;
        return false;
    };

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto state = start(s);
        if (round == 0) {
            EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(a, b));
            // Both done: they leave the saved queue.
            for (Job job : state->jobs()) {
                job.status = JobStatus::done;
                runner->onUpdate(job);
            }
            ASSERT_TRUE(waitUntil([&] { return savedQueue().empty(); }));
        } else {
            EXPECT_THAT(state->jobs(), ::testing::IsEmpty()) << "walked again";
        }
        EXPECT_EQ(kept().load().size(), 2u) << "the files stay";
        EXPECT_FALSE(state->lastError());
    }
    std::size_t handedOver = 0;
    for (const auto& added : runner->added) {
        handedOver += added.size();
    }
    EXPECT_EQ(handedOver, 2u);
    EXPECT_GE(removals, 6) << "each start tries to remove them again";
}

// A clip handed over again while the earlier program had it queued: the kept hand-over's jobs are not
// in the saved queue, but the clip's unfinished job is, and the clip is described once.
TEST_F(StartAfterCrashTest, AKeptHandOverDoesNotQueueAClipTheSavedQueueHasUnfinished) {
    const fs::path a = makeFile("a.mov");
    const fs::path b = makeFile("b.mov");
    const Job saved(Uuid::random(), a, JobStatus::writing, 0);
    QueueStore(queueFile()).save({saved});
    kept().add({Uuid::random(), Date{1}, {a, b}});

    const auto state = start(services());
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(a, b));
    EXPECT_EQ(state->jobs().at(0).id(), saved.id());
    EXPECT_THAT(sourcesOf(savedQueue()), ElementsAre(a, b));
}

// A kept hand-over cut short, or with entries that name no file: the paths that can be read are
// queued, the loss is told once, in words that count, and the file does not stay for the next start.
TEST_F(StartAfterCrashTest, ADamagedHandOverGivesWhatCanBeReadAndIsToldOnce) {
    const fs::path a = makeFile("a.mov");
    const fs::path b = makeFile("b.mov");
    const fs::path c = makeFile("c.mov");
    const auto encoded = [](const fs::path& path) { return json::Coder<fs::path>::encode(path).get<std::string>(); };
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
        std::vector<fs::path> queued;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"cut inside the third path", [&](std::string whole) { return whole.substr(0, whole.find(encoded(c)) + 9); },
         {a, b}, "The 2 read before the damage are queued; any after it are lost."},
        {"cut inside the second path", [&](std::string whole) { return whole.substr(0, whole.find(encoded(b)) + 9); },
         {a}, "The 1 read before the damage is queued; any after it are lost."},
        {"one entry no file",
         [&](std::string whole) { return whole.replace(whole.find(encoded(b)), 7, "http://"); },
         {a, c}, "1 of its entries names no file. The other 2 are queued."},
        {"two entries no file",
         [&](std::string whole) {
             whole.replace(whole.find(encoded(b)), 7, "http://");
             return whole.replace(whole.find(encoded(c)), 7, "http://");
         },
         {a}, "2 of its entries name no file. The other 1 is queued."},
    };
    for (const Case& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        fs::remove(queueFile());
        const fs::path record = kept().add({Uuid::random(), Date{1}, {a, b, c}});
        test::writeFile(record, damaged.damage(test::readFile(record)));

        const auto first = start(services());
        EXPECT_EQ(sourcesOf(first->jobs()), damaged.queued);
        ASSERT_TRUE(first->lastError());
        EXPECT_THAT(*first->lastError(), HasSubstr(record.string()));
        EXPECT_THAT(*first->lastError(), HasSubstr(damaged.told));
        EXPECT_FALSE(fs::exists(record));

        const auto second = start(services());
        EXPECT_EQ(sourcesOf(second->jobs()), damaged.queued) << "from the saved queue only";
        EXPECT_FALSE(second->lastError());
    }
}

// The start reads what an earlier program left on the intake thread: the windows answer meanwhile,
// nothing is saved over the queue, and jobs listed meanwhile come after the saved queue and the kept
// hand-overs.
TEST_F(StartAfterCrashTest, TheStartReadsWhatWasLeftWhileTheWindowsAnswer) {
    const Job saved = savedJob("saved.mov", JobStatus::queued);
    QueueStore(queueFile()).save({saved});
    const std::string savedBytes = test::readFile(queueFile());
    const fs::path handedOver = makeFile("handed.mov");
    kept().add({Uuid::random(), Date{1}, {handedOver}});
    walks.close(); // the kept hand-over's walk holds the restoring

    const auto state = makeState();
    QSignalSpy restored(state.get(), &AppState::restored);
    state->bootstrap();
    ASSERT_TRUE(walks.waitForArrivals(1));
    bool answered = false;
    QMetaObject::invokeMethod(
        state.get(), [&] { answered = true; }, Qt::QueuedConnection);
    settle();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(state->restoring());
    EXPECT_THAT(state->jobs(), ::testing::IsEmpty());
    state->enqueueRerate(std::vector<Job>{Job(Uuid::random(), "/videos/again.mov", JobStatus::done, 1)});
    settle();
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre("/videos/again.mov"));
    EXPECT_EQ(test::readFile(queueFile()), savedBytes) << "saved over while the saved queue was not read";
    EXPECT_THAT(runner->added, ::testing::IsEmpty());

    walks.open();
    ASSERT_TRUE(waitUntil([&] { return restored.count() == 1; }));
    settle(*state);
    const std::vector<fs::path> expected{"/videos/saved.mov", handedOver, "/videos/again.mov"};
    EXPECT_EQ(sourcesOf(state->jobs()), expected);
    EXPECT_EQ(sourcesOf(savedQueue()), expected);
    std::vector<fs::path> handed;
    for (const auto& added : runner->added) {
        const std::vector<fs::path> sources = sourcesOf(added);
        handed.insert(handed.end(), sources.begin(), sources.end());
    }
    EXPECT_EQ(handed, expected);
}

// A listed job whose note cannot be read says nothing of its temporary files: the start looks for
// them where the clip's sidecars go (beside it, in the settings' sidecar folder and in the job's own),
// once the other notes are finished, so that another clip's whole note naming the same sidecars is
// finished first.
TEST_F(StartAfterCrashTest, AListedJobWhoseNoteCannotBeReadLeavesNoTemporaryFile) {
    const fs::path sidecars = media / "sidecars";
    const fs::path own = media / "own sidecars";
    AppSettings settings;
    settings.output.sidecarDirectory = sidecars;
    saveSettings(settings);
    Job unread(Uuid::random(), makeFile("c.mov"), JobStatus::writing, 0);
    unread.outputOverride = OutputConfig{OutputFormat::both, ConflictPolicy::overwrite, own};
    const std::vector<fs::path> temporaries{temporaryPathFor(media / "c.description.md"),
                                            temporaryPathFor(sidecars / "c.description (2).json"),
                                            temporaryPathFor(own / "c.description.jpg")};
    for (const fs::path& temporary : temporaries) {
        test::writeFileMakingFolders(temporary, "ours");
    }
    const fs::path note = AppSupportPaths::writingRecordsDirectory(base.path()) / (unread.id().string() + ".json");
    fs::create_directories(note.parent_path());
    ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
    const fs::path usersFile = makeFile(".c.description.md.0A1B2C3.tmp", "the user's");
    // Another clip with the same sidecar names, killed after its temporary file was written.
    const Job other(Uuid::random(), makeFile("c.mp4"), JobStatus::writing, 0);
    const WritingRecords::File otherFile{media / "c.description.json", temporaryPathFor(media / "c.description.json"),
                                         "{}"};
    notes().record(other.id(), other.sourceURL, std::span(&otherFile, 1));
    writeTemporaryFile(otherFile.temporary, otherFile.bytes, 0644, otherFile.path);
    QueueStore(queueFile()).save({unread, other});

    const auto state = start(services());
    for (const fs::path& temporary : temporaries) {
        EXPECT_FALSE(fs::exists(temporary)) << temporary;
    }
    EXPECT_EQ(test::readFile(usersFile), "the user's");
    EXPECT_EQ(test::readFile(otherFile.path), "{}") << "finished from its note";
    EXPECT_FALSE(fs::exists(fs::symlink_status(note))) << "the note goes with them";
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(unread.sourceURL));
}

// A note that cannot be read, of a job that no saved queue lists, is one of a kept hand-over's jobs
// killed before the queue listing it was saved: its temporaries are looked for where the sidecars of
// the hand-over's clips go.
TEST_F(StartAfterCrashTest, AnUnlistedJobWhoseNoteCannotBeReadLeavesNoTemporaryFile) {
    const fs::path sidecars = media / "sidecars";
    AppSettings settings;
    settings.output.sidecarDirectory = sidecars;
    saveSettings(settings);
    const fs::path a = makeFile("a.mov");
    const fs::path b = makeFile("b.mov");
    kept().add({Uuid::random(), Date{1}, {a, b}});
    const std::vector<fs::path> temporaries{temporaryPathFor(media / "b.description.md"),
                                            temporaryPathFor(sidecars / "b.description.json"),
                                            temporaryPathFor(sidecars / "a.description (2).jpg")};
    for (const fs::path& temporary : temporaries) {
        test::writeFileMakingFolders(temporary, "ours");
    }
    const fs::path usersFile = makeFile(".b.description.md.0A1B2C3.tmp", "the user's");
    const fs::path note = AppSupportPaths::writingRecordsDirectory(base.path()) / (Uuid::random().string() + ".json");
    test::writeFileMakingFolders(note, "{ not a note");

    const auto state = start(services());
    for (const fs::path& temporary : temporaries) {
        EXPECT_FALSE(fs::exists(temporary)) << temporary;
    }
    EXPECT_EQ(test::readFile(usersFile), "the user's");
    EXPECT_FALSE(fs::exists(note)) << "the note goes with them";
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(a, b));
}

// A note that is read and accepted but names another folder than the one its job wrote to (altered
// since) does not lead to the job's temporary files either: the start looks for them where the clip's
// sidecars go, as for a note it cannot read, for a listed job and for one of a kept hand-over, and
// the clips are described again.
TEST_F(StartAfterCrashTest, AnAcceptedNoteNamingAnotherFolderLeavesNoTemporaryFile) {
    const fs::path other = media / "other";
    fs::create_directories(other);
    const Job listed(Uuid::random(), makeFile("c.mov"), JobStatus::writing, 0);
    const fs::path handedOver = makeFile("drop/d.mov");
    kept().add({Uuid::random(), Date{1}, {handedOver}});
    std::vector<fs::path> temporaries;
    // The note and every temporary file, the note then pointed at `other`.
    for (const auto& [job, clip] : {std::pair(listed.id(), listed.sourceURL), std::pair(Uuid::random(), handedOver)}) {
        const std::string names = clip.stem().string() + ".description";
        const std::vector<std::pair<std::string, std::string>> sidecars{
            {names + ".md", "# c"}, {names + ".json", "{}"}, {names + ".jpg", "\xFF\xD8\xFF\xD9"}};
        std::vector<WritingRecords::File> files;
        for (const auto& [name, bytes] : sidecars) {
            const fs::path path = clip.parent_path() / name;
            files.push_back({path, temporaryPathFor(path), bytes});
        }
        notes().record(job, clip, files);
        for (const WritingRecords::File& file : files) {
            writeTemporaryFile(file.temporary, file.bytes, 0644, file.path);
            temporaries.push_back(file.temporary);
        }
        const fs::path note = AppSupportPaths::writingRecordsDirectory(base.path()) / (job.string() + ".json");
        json::Value altered = json::parse(test::readFile(note));
        for (json::Value& file : altered["files"]) {
            for (const char* key : {"path", "temporary"}) {
                file[key] = (other / fs::path(file[key].get<std::string>()).filename()).string();
            }
        }
        test::writeFile(note, altered.dump());
    }
    const fs::path usersFile = makeFile(".c.description.md.0A1B2C3.tmp", "the user's");
    QueueStore(queueFile()).save({listed});

    const auto state = start(services());
    for (const fs::path& temporary : temporaries) {
        EXPECT_FALSE(fs::exists(temporary)) << temporary;
    }
    EXPECT_EQ(test::readFile(usersFile), "the user's");
    EXPECT_THAT(test::namesIn(other), ::testing::IsEmpty());
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(listed.sourceURL, handedOver)) << "described again";
    EXPECT_THAT(notes().jobs(), ::testing::IsEmpty());
}

// A note altered to name another existing clip than the one its listed job describes, with that
// clip's sidecars, is not the job's: nothing it names is written, the job's own temporary files are
// looked for where its clip's sidecars go, as for a note that is refused, and the clip is described
// again.
TEST_F(StartAfterCrashTest, ANoteNamingAnotherClipLeavesNoTemporaryOfTheListedJob) {
    const Job listed(Uuid::random(), makeFile("c.mov"), JobStatus::writing, 0);
    const fs::path another = makeFile("d.mov");
    const std::vector<std::string> bytes{"# c", "{}", "\xFF\xD8\xFF\xD9"};
    std::vector<WritingRecords::File> files;
    for (const std::string_view extension : {".md", ".json", ".jpg"}) {
        const fs::path path = media / ("c.description" + std::string(extension));
        files.push_back({path, temporaryPathFor(path), bytes[files.size()]});
    }
    notes().record(listed.id(), listed.sourceURL, files);
    for (const WritingRecords::File& file : files) {
        writeTemporaryFile(file.temporary, file.bytes, 0644, file.path);
    }
    const fs::path note = AppSupportPaths::writingRecordsDirectory(base.path()) / (listed.id().string() + ".json");
    json::Value altered = json::parse(test::readFile(note));
    altered["clip"]["path"] = another.string();
    for (json::Value& file : altered["files"]) {
        for (const char* key : {"path", "temporary"}) {
            std::string name = fs::path(file[key].get<std::string>()).filename().string();
            const std::size_t stem = name.find("c.description");
            ASSERT_NE(stem, std::string::npos) << name;
            name[stem] = 'd';
            file[key] = (media / name).string();
        }
    }
    test::writeFile(note, altered.dump());
    const fs::path usersFile = makeFile(".c.description.md.0A1B2C3.tmp", "the user's");
    QueueStore(queueFile()).save({listed});

    const auto state = start(services());
    for (const WritingRecords::File& file : files) {
        EXPECT_FALSE(fs::exists(file.temporary)) << file.temporary;
    }
    EXPECT_EQ(test::readFile(usersFile), "the user's");
    EXPECT_THAT(test::namesIn(media.path()),
                ::testing::UnorderedElementsAre("c.mov", "d.mov", usersFile.filename().string()))
        << "nothing written for either clip";
    EXPECT_THAT(sourcesOf(state->jobs()), ElementsAre(listed.sourceURL)) << "described again";
    EXPECT_THAT(notes().jobs(), ::testing::IsEmpty());
}

// Leftovers of the program's own interrupted atomic writes go at the start; other files stay.
TEST_F(StartAfterCrashTest, TheStartRemovesLeftoversOfInterruptedWrites) {
    const fs::path writing = AppSupportPaths::writingRecordsDirectory(base.path());
    const fs::path pending = AppSupportPaths::pendingIntakeDirectory(base.path());
    const std::string id = Uuid::random().string();
    const std::vector<fs::path> leftovers{
        appFolder() / ".queue.json.0A1B2C3D.tmp", appFolder() / ".settings.json.FFFFFFFF.tmp",
        writing / ("." + id + ".json.12345678.tmp"), pending / ("." + id + ".json.9ABCDEF0.tmp")};
    const std::vector<fs::path> others{appFolder() / ".queue.json.0a1b2c3d.tmp",
                                       appFolder() / ".notes.json.0A1B2C3D.tmp",
                                       appFolder() / "queue.json.0A1B2C3D.tmp", writing / ".cut.json.12345678.tmp",
                                       pending / ("." + id + ".json.9ABCDEF0.tmp.keep")};
    for (const fs::path& file : leftovers) {
        test::writeFileMakingFolders(file, "{");
    }
    for (const fs::path& file : others) {
        test::writeFileMakingFolders(file, "{");
    }
    fs::create_directory(appFolder() / ".ui-state.json.00000000.tmp");

    const auto state = start(services());
    for (const fs::path& file : leftovers) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    for (const fs::path& file : others) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(fs::is_directory(appFolder() / ".ui-state.json.00000000.tmp")) << "only files are leftovers";
}

} // namespace
} // namespace kl::testing
