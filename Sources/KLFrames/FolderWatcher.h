#pragma once

#include "KLCore/Date.h"
#include "KLFrames/WatchFolderLogic.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {

// Watches the top level of a fixed list of folders and reports, once, every video file that is
// added there or changes, as soon as it has not changed for `debounce` seconds. Files present when
// watching starts are recorded, not reported.
//
// Each folder gets its own inotify descriptor; a timer rescans every `debounce` seconds, so a folder
// that could not be watched (missing at start, or removed and made again) is still listed on every
// tick. One owned thread waits for both and runs the scans; `stop()` ends and joins it.
class FolderWatcher {
public:
    // Called on the watcher's thread, once per file to report, in scan order. It must be safe to call
    // from any thread, should return at once and must not call `stop()` or destroy the watcher.
    using Emit = std::function<void(const std::filesystem::path&)>;
    using Clock = std::function<Date()>;

    // Starts nothing. `now` is the clock the settle rule compares modification dates with.
    FolderWatcher(std::vector<std::filesystem::path> paths, std::vector<std::string> exclusionGlobs, double debounce,
                  Emit emit, Clock now = &Date::now);
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;
    ~FolderWatcher(); // stops

    // Records what is there, then begins watching. Does nothing while running; never fails.
    void start();
    // Ends watching: when it returns, the thread has been joined, the descriptors are closed and
    // `emit` is not called again. Does nothing while stopped. The snapshot is kept until the next
    // `start()`, which seeds afresh.
    void stop();
    bool isRunning() const;

private:
    struct Sources;

    void seedSnapshot();
    void rescan();
    std::vector<WatchFolderLogic::FileEvent> currentEvents() const;
    void run(const std::stop_token& token, Sources& sources);

    const std::vector<std::filesystem::path> paths_;
    const std::vector<std::string> exclusionGlobs_;
    const double debounce_;
    const Emit emit_;
    const Clock now_;

    mutable std::mutex mutex_; // guards everything below; start, stop and scans never overlap
    WatchFolderLogic::Snapshot snapshot_;
    bool running_ = false;
    std::jthread thread_;
};

} // namespace kl
