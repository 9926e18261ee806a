#pragma once

#include "KLPersistence/AppSupportPaths.h"
#include "KinologApp/AppState.h"
#include "Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kl::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main thread's event loop until the condition holds; false when it did not in time.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Lets every queued call run that is already posted, and those they post in turn.
inline void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// settle(), once the state's saves of the queue are written and what waited for them has followed.
inline void settle(const AppState& state) {
    settle();
    EXPECT_TRUE(waitUntil([&] { return !state.savingQueue(); })) << "the queue's save did not end";
    settle();
}

// Runs the start-up step and waits until what an earlier program left has been taken in.
inline void startUp(AppState& state) {
    state.bootstrap();
    ASSERT_TRUE(waitUntil([&] { return !state.restoring(); })) << "the start-up's restoring did not end";
}

// A point on another thread that the test closes to hold the work there, and opens again. Open at
// first; it counts the threads that reached it.
class Gate {
public:
    // Returns once the gate is open; after a minute at the latest, so that a failing test cannot hang.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
    }
    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once `count` threads in all have reached the gate.
    bool waitForArrivals(int count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int arrivals_ = 0;
};

// What the application state asked of its job runner, and the update handler it gave it.
struct RunnerLog {
    AppSettings initialSettings;
    JobOrchestrator::UpdateHandler onUpdate;
    PipelineServices::RecordWriting recordWriting;
    std::vector<std::vector<Job>> added;
    // The calls of addRunningAlone(), as their jobs; each is logged in `added` too, in call order.
    std::vector<std::vector<Job>> addedAlone;
    std::vector<Uuid> cancelled;
    std::vector<AppSettings> settings;
    // Called with each add() before it is logged.
    std::function<void(const std::vector<Job>&)> onAdd;
    // Called as the runner is destroyed, as a runner stopping its runs; then `stopped` is set.
    std::function<void()> onStop;
    std::atomic<bool> stopped = false;
};

class FakeRunner final : public JobRunner {
public:
    explicit FakeRunner(std::shared_ptr<RunnerLog> log) : log_(std::move(log)) {}
    ~FakeRunner() override {
        if (log_->onStop) {
            log_->onStop();
        }
        log_->stopped = true;
    }
    void add(std::vector<Job> jobs) override {
        if (log_->onAdd) {
            log_->onAdd(jobs);
        }
        log_->added.push_back(std::move(jobs));
    }
    void addRunningAlone(std::vector<Job> jobs) override {
        log_->addedAlone.push_back(jobs);
        add(std::move(jobs));
    }
    void cancel(const Uuid& jobID) override { log_->cancelled.push_back(jobID); }
    void updateSettings(AppSettings settings) override { log_->settings.push_back(std::move(settings)); }

private:
    std::shared_ptr<RunnerLog> log_;
};

// Every watcher the application state made, and what became of it.
struct WatcherRecord {
    std::vector<fs::path> paths;
    std::vector<std::string> exclusionGlobs;
    double debounce = 0;
    FolderWatcher::Emit report;
    bool running = false;
    bool destroyed = false;
    int starts = 0;
};

// Starting passes the gate first, as a watcher listing large folders takes its time.
class FakeWatcher final : public WatchedFolders {
public:
    FakeWatcher(std::shared_ptr<WatcherRecord> record, Gate& starting)
        : record_(std::move(record)), starting_(starting) {}
    ~FakeWatcher() override {
        record_->running = false;
        record_->destroyed = true;
    }
    void start() override {
        starting_.pass();
        record_->running = true;
        ++record_->starts;
    }
    void stop() override { record_->running = false; }

private:
    std::shared_ptr<WatcherRecord> record_;
    Gate& starting_;
};

// A per-user folder of its own, a recording runner and, unless a test asks for real ones, recording
// watchers. Intake's walks and the watchers' starts pass gates the test can close.
class AppStateTest : public ::testing::Test {
protected:
    void TearDown() override {
        walks.open();
        watcherStarts.open();
    }

    AppStateServices services(bool realWatchers = false) {
        AppStateServices s = AppStateServices::real();
        s.baseDirectory = base.path();
        s.findVideos = [this](const std::vector<fs::path>& urls, std::stop_token stop) {
            walks.pass();
            return AppState::expandToVideos(urls, std::move(stop));
        };
        s.makeOrchestrator = [log = runner](AppSettings settings, std::shared_ptr<const SecretsStore>,
                                            JobOrchestrator::UpdateHandler onUpdate,
                                            PipelineServices::RecordWriting recordWriting) {
            log->initialSettings = std::move(settings);
            log->onUpdate = std::move(onUpdate);
            log->recordWriting = std::move(recordWriting);
            return std::make_unique<FakeRunner>(log);
        };
        if (!realWatchers) {
            s.makeWatcher = [this](std::vector<fs::path> paths, std::vector<std::string> globs, double debounce,
                                   FolderWatcher::Emit report) {
                auto record = std::make_shared<WatcherRecord>();
                record->paths = std::move(paths);
                record->exclusionGlobs = std::move(globs);
                record->debounce = debounce;
                record->report = std::move(report);
                watchers.push_back(record);
                return std::make_unique<FakeWatcher>(record, watcherStarts);
            };
        }
        return s;
    }

    std::unique_ptr<AppState> makeState(bool realWatchers = false) {
        return std::make_unique<AppState>(services(realWatchers));
    }

    void saveSettings(const AppSettings& settings) { SettingsStore(base.path()).save(settings); }
    fs::path appFolder() const { return AppSupportPaths::appSupportDirectory(base.path()); }
    fs::path queueFile() const { return appFolder() / "queue.json"; }
    std::vector<Job> savedQueue() const { return QueueStore(queueFile()).load(); }

    // A file at `name` inside the test's media folder, with the given bytes.
    fs::path makeFile(const fs::path& name, std::string_view bytes = "video") {
        const fs::path path = media.path() / name;
        test::writeFileMakingFolders(path, bytes);
        return path;
    }

    static std::vector<fs::path> sourcesOf(const std::vector<Job>& jobs) {
        std::vector<fs::path> sources;
        for (const Job& job : jobs) {
            sources.push_back(job.sourceURL);
        }
        return sources;
    }

    std::size_t runningWatchers() const {
        return static_cast<std::size_t>(
            std::count_if(watchers.begin(), watchers.end(), [](const auto& record) { return record->running; }));
    }

    test::TemporaryFolder base{"kl-app-base"};
    test::TemporaryFolder media{"kl-app-media"};
    std::shared_ptr<RunnerLog> runner = std::make_shared<RunnerLog>();
    std::vector<std::shared_ptr<WatcherRecord>> watchers;
    Gate walks;
    Gate watcherStarts;
};

} // namespace kl::testing
