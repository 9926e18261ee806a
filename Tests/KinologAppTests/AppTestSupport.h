#pragma once

#include "KLPersistence/AppSupportPaths.h"
#include "KinologApp/AppState.h"
#include "Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// What the application state asked of its job runner, and the update handler it gave it.
struct RunnerLog {
    AppSettings initialSettings;
    JobOrchestrator::UpdateHandler onUpdate;
    std::vector<std::vector<Job>> added;
    std::vector<Uuid> cancelled;
    std::vector<AppSettings> settings;
};

class FakeRunner final : public JobRunner {
public:
    explicit FakeRunner(std::shared_ptr<RunnerLog> log) : log_(std::move(log)) {}
    void add(std::vector<Job> jobs) override { log_->added.push_back(std::move(jobs)); }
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

class FakeWatcher final : public WatchedFolders {
public:
    explicit FakeWatcher(std::shared_ptr<WatcherRecord> record) : record_(std::move(record)) {}
    ~FakeWatcher() override {
        record_->running = false;
        record_->destroyed = true;
    }
    void start() override {
        record_->running = true;
        ++record_->starts;
    }
    void stop() override { record_->running = false; }

private:
    std::shared_ptr<WatcherRecord> record_;
};

// A per-user folder of its own, a recording runner and, unless a test asks for real ones, recording
// watchers.
class AppStateTest : public ::testing::Test {
protected:
    AppStateServices services(bool realWatchers = false) {
        AppStateServices s = AppStateServices::real();
        s.baseDirectory = base.path();
        s.makeOrchestrator = [log = runner](AppSettings settings, std::shared_ptr<const SecretsStore>,
                                            JobOrchestrator::UpdateHandler onUpdate) {
            log->initialSettings = std::move(settings);
            log->onUpdate = std::move(onUpdate);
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
                return std::make_unique<FakeWatcher>(record);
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
};

} // namespace kl::testing
