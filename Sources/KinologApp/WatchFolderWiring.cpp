// Connecting the watch settings to the folder watcher, and the watcher's reports to the queue.

#include "KinologApp/AppState.h"

#include "KLFrames/WatchFolderLogic.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr double watcherDebounceSeconds = 1.5;

std::optional<std::string> homeOf(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
            return std::string(home);
        }
    }
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int status = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                                    : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// "~" and "~/rest" name the user's home folder, "~name/rest" that user's; anything else, and a
// user that does not exist, stays as written.
fs::path expandingTilde(const std::string& path) {
    if (!path.starts_with('~')) {
        return path;
    }
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = homeOf(user);
    if (!home) {
        return path;
    }
    return slash == std::string::npos ? fs::path(*home) : fs::path(*home + path.substr(slash));
}

} // namespace

void AppState::syncWatcherWithSettings() {
    const bool shouldRun = settings_.watchFoldersEnabled && !settings_.watchedFolderPaths.empty();
    const std::uint64_t generation = ++watcherGeneration_;
    // Made here, started on the watcher thread. The watcher reports on its own thread; it is stopped
    // before this object goes away.
    std::shared_ptr<WatchedFolders> next;
    if (shouldRun) {
        std::vector<fs::path> folders;
        for (const std::string& path : settings_.watchedFolderPaths) {
            folders.push_back(expandingTilde(path));
        }
        next = services_.makeWatcher(std::move(folders), settings_.watchExclusionGlobs, watcherDebounceSeconds,
                                     [this](const fs::path& url) { post([this, url] { handleWatchedFile(url); }); });
    }
    watcherThread_->post([this, generation, next = std::move(next)](std::stop_token) mutable {
        runWatcherLifecycle(generation, std::move(next));
    });
}

void AppState::runWatcherLifecycle(std::uint64_t generation, std::shared_ptr<WatchedFolders> next) {
    if (folderWatcher_) {
        const std::shared_ptr<WatchedFolders> running = std::move(folderWatcher_);
        post([this] { setWatcherActive(false); });
        running->stop();
    }
    if (!next || generation != watcherGeneration_.load()) {
        return; // nothing to watch, or a later resync takes over from here
    }
    folderWatcher_ = std::move(next);
    // Active from now on: starting lists every file of the folders, which takes a while in large ones.
    post([this, generation] {
        if (generation == watcherGeneration_.load()) {
            setWatcherActive(true);
        }
    });
    folderWatcher_->start();
}

void AppState::handleWatchedFile(const fs::path& url) {
    if (!WatchFolderLogic::shouldEnqueue(url, settings_.output.sidecarDirectory,
                                         WatchFolderLogic::defaultFileManager())) {
        return;
    }
    // Checked again when intake ends: a report of the same file may be in intake already.
    if (!hasActiveJob(url)) {
        startIntake({url}, true);
    }
}

} // namespace kl
