#include "KLFrames/FolderWatcher.h"

#include "KLCore/TextUtilities.h"
#include "KLCore/UniqueFd.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

namespace kl {
namespace {

// Changes to a folder's entries and to the folder itself. Writes into files are left out: a file
// that is being written is not settled anyway, and the timer finds it once it is.
constexpr std::uint32_t folderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reads everything that is waiting on a non-blocking descriptor.
void drain(int fd) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
}

// One inotify descriptor watching the folder, or an invalid one when the folder cannot be watched.
UniqueFd watchFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid() || ::inotify_add_watch(fd.get(), folder.c_str(), folderEvents) < 0) {
        return {};
    }
    return fd;
}

// A timer that fires every `seconds`, the first time `seconds` from now.
UniqueFd periodicTimer(double seconds) {
    UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd.valid()) {
        return fd;
    }
    const double whole = std::floor(seconds);
    timespec period{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    if (period.tv_sec == 0 && period.tv_nsec == 0) {
        period.tv_nsec = 1; // a zero period would disarm the timer
    }
    const itimerspec schedule{period, period};
    if (::timerfd_settime(fd.get(), 0, &schedule, nullptr) != 0) {
        return {};
    }
    return fd;
}

} // namespace

// The descriptors of one run, owned by the thread of that run and closed when it ends.
struct FolderWatcher::Sources {
    UniqueFd wake; // written to when the run is to stop
    UniqueFd timer;
    std::vector<UniqueFd> folders;
};

FolderWatcher::FolderWatcher(std::vector<std::filesystem::path> paths, std::vector<std::string> exclusionGlobs,
                             double debounce, Emit emit, Clock now)
    : paths_(std::move(paths)), exclusionGlobs_(std::move(exclusionGlobs)), debounce_(debounce), emit_(std::move(emit)),
      now_(std::move(now)) {}

FolderWatcher::~FolderWatcher() { stop(); }

bool FolderWatcher::isRunning() const {
    const std::lock_guard lock(mutex_);
    return running_;
}

void FolderWatcher::start() {
    const std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    running_ = true;
    seedSnapshot();

    Sources sources;
    sources.wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    for (const auto& folder : paths_) {
        if (UniqueFd fd = watchFolder(folder); fd.valid()) {
            sources.folders.push_back(std::move(fd));
        }
    }
    sources.timer = periodicTimer(debounce_);
    thread_ = std::jthread([this, owned = std::move(sources)](std::stop_token token) mutable { run(token, owned); });
}

void FolderWatcher::stop() {
    std::jthread worker;
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
        worker = std::move(thread_);
    }
    // A scan waiting for the lock now finds the watcher stopped and does nothing; the thread ends
    // and closes its descriptors before join returns.
    worker.request_stop();
    worker.join();
}

void FolderWatcher::run(const std::stop_token& token, Sources& sources) {
    const std::stop_callback wakeUp(token, [&sources] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(sources.wake.get(), &one, sizeof one);
    });
    std::vector<pollfd> waits;
    waits.push_back({sources.wake.get(), POLLIN, 0});
    waits.push_back({sources.timer.get(), POLLIN, 0});
    for (const auto& folder : sources.folders) {
        waits.push_back({folder.get(), POLLIN, 0});
    }
    // Without a wake descriptor the loop looks at the stop request every tenth of a second.
    const int timeoutMs = sources.wake.valid() ? -1 : 100;
    while (!token.stop_requested()) {
        const int ready = ::poll(waits.data(), waits.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0 || token.stop_requested()) {
            continue;
        }
        bool changed = false;
        for (std::size_t i = 1; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLIN) != 0) {
                drain(waits[i].fd);
                changed = true;
            }
        }
        if (changed) {
            rescan();
        }
    }
}

void FolderWatcher::seedSnapshot() {
    const Date future{now_().secondsSinceReferenceDate + debounce_ + 1};
    snapshot_ = WatchFolderLogic::reduce({}, currentEvents(), future, debounce_, exclusionGlobs_).next;
}

void FolderWatcher::rescan() {
    std::vector<std::filesystem::path> settled;
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        auto result = WatchFolderLogic::reduce(snapshot_, currentEvents(), now_(), debounce_, exclusionGlobs_);
        snapshot_ = std::move(result.next);
        settled = std::move(result.emit);
    }
    // Reported outside the lock, so that the callback may ask `isRunning()`; `stop()` still waits for
    // these calls, because it joins this thread.
    for (const auto& url : settled) {
        emit_(url);
    }
}

std::vector<WatchFolderLogic::FileEvent> FolderWatcher::currentEvents() const {
    std::vector<WatchFolderLogic::FileEvent> events;
    for (const auto& folder : paths_) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        std::vector<WatchFolderLogic::FileEvent> listed;
        bool complete = true;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                complete = errno == 0;
                break;
            }
            const std::string_view name = entry->d_name;
            // Hidden entries are skipped, and so are names a sidecar could not hold.
            if (name.starts_with('.') || !text::isValidUTF8(name)) {
                continue;
            }
            struct stat status {};
            if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
            listed.push_back(
                {folder / name, WatchFolderLogic::dateOf(status), static_cast<std::int64_t>(status.st_size)});
        }
        ::closedir(dir);
        if (complete) {
            events.insert(events.end(), listed.begin(), listed.end());
        }
    }
    return events;
}

} // namespace kl
