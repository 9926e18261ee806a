#include "KLFrames/FolderWatcher.h"

#include "KLCore/TextUtilities.h"
#include "KLCore/UniqueFd.h"
#include "KLCore/VideoExtensions.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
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

// A folder's device and inode.
using Node = std::pair<std::uint64_t, std::uint64_t>;

Node nodeOf(const struct ::stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Reads everything that is waiting on a non-blocking descriptor.
void drain(int fd) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
}

// Reads every event waiting on a folder's inotify descriptor. The entries made, moved in or touched
// are added to `named`; `wholeFolder` is set when the kernel dropped events or the folder itself
// changed, since only a listing can then tell what is there.
void readEvents(int fd, const Node& folder, std::vector<std::pair<Node, std::string>>& named, bool& wholeFolder) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t length = ::read(fd, buffer.data(), buffer.size());
        if (length <= 0) {
            return;
        }
        const auto end = static_cast<std::size_t>(length);
        for (std::size_t at = 0; at + sizeof(inotify_event) <= end;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            at += sizeof event + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                wholeFolder = true;
            } else if (event.len == 0) {
                wholeFolder = wholeFolder || (event.mask & IN_IGNORED) == 0;
            } else if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) != 0 && (event.mask & IN_ISDIR) == 0) {
                named.emplace_back(folder, std::string(name, ::strnlen(name, event.len)));
            }
        }
    }
}

// The folder a path leads to now, following links.
std::optional<Node> folderAt(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return nodeOf(status);
}

// One inotify descriptor watching the folder a path leads to, with that folder, or an invalid one when
// it cannot be watched.
struct Watch {
    UniqueFd fd;
    Node folder;
};
Watch watchFolder(const std::filesystem::path& path) {
    const std::optional<Node> before = folderAt(path);
    if (!before) {
        return {};
    }
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid() || ::inotify_add_watch(fd.get(), path.c_str(), folderEvents) < 0) {
        return {};
    }
    // A path led elsewhere meanwhile leaves it unknown which folder is watched: it is not, and the
    // timer lists it.
    if (folderAt(path) != before) {
        return {};
    }
    return {std::move(fd), *before};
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

// Orders a heap of settling files so that the earliest date comes first.
template <class Item>
bool laterDateFirst(const Item& a, const Item& b) {
    return b.modified < a.modified;
}

} // namespace

// The descriptors of one run, owned by the thread of that run and closed when it ends.
struct FolderWatcher::Sources {
    UniqueFd wake; // written to when the run is to stop
    UniqueFd timer;
    std::vector<std::pair<UniqueFd, Node>> folders; // with the folder each watches
};

FolderWatcher::FolderWatcher(std::vector<std::filesystem::path> paths, std::vector<std::string> exclusionGlobs,
                             double debounce, Emit emit, Clock now)
    : paths_(std::move(paths)), exclusions_(exclusionGlobs), debounce_(debounce), emit_(std::move(emit)),
      now_(std::move(now)) {}

FolderWatcher::~FolderWatcher() { stop(); }

bool FolderWatcher::isRunning() const {
    const std::lock_guard lock(mutex_);
    return running_;
}

std::size_t FolderWatcher::folderListings() const {
    const std::lock_guard lock(mutex_);
    return folderListings_;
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
    for (const auto& path : paths_) {
        if (Watch watch = watchFolder(path); watch.fd.valid()) {
            sources.folders.emplace_back(std::move(watch.fd), watch.folder);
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
        waits.push_back({folder.first.get(), POLLIN, 0});
    }
    // Without a wake descriptor the loop looks at the stop request every tenth of a second.
    const int timeoutMs = sources.wake.valid() ? -1 : 100;
    std::vector<NamedEntry> named;
    while (!token.stop_requested()) {
        const int ready = ::poll(waits.data(), waits.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0 || token.stop_requested()) {
            continue;
        }
        // Everything that came since the last scan goes into one scan: a tick lists every folder,
        // and the entries that events named are then among what is listed.
        bool tick = false;
        bool changed = false;
        named.clear();
        if ((waits[1].revents & POLLIN) != 0) {
            drain(waits[1].fd);
            tick = true;
        }
        for (std::size_t i = 2; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLIN) != 0) {
                readEvents(waits[i].fd, sources.folders[i - 2].second, named, tick);
                changed = true;
            }
        }
        if (tick || changed) {
            scan(tick, named);
        }
    }
}

void FolderWatcher::seedSnapshot() {
    folders_.clear();
    folderOf_.clear();
    named_.clear();
    lastFolderOf_.assign(paths_.size(), std::nullopt);
    settling_.clear();
    listEverything(Date{now_().secondsSinceReferenceDate + 1}, nullptr);
}

void FolderWatcher::scan(bool wholeFolders, const std::vector<NamedEntry>& named) {
    std::vector<std::filesystem::path> settled;
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        const Date cutoff{now_().secondsSinceReferenceDate - debounce_};
        if (wholeFolders) {
            listEverything(cutoff, &settled);
        } else {
            lookAtNamed(named, cutoff, settled);
        }
    }
    // Reported outside the lock, so that the callback may ask `isRunning()`; `stop()` still waits for
    // these calls, because it joins this thread.
    for (const auto& url : settled) {
        emit_(url);
    }
}

FolderWatcher::EntryRef FolderWatcher::entryFor(Folder& folder, std::string_view name) {
    if (const auto known = folder.entries.find(name); known != folder.entries.end()) {
        return &*known;
    }
    // Names a sidecar could not hold are skipped like hidden ones.
    if (!text::isValidUTF8(name)) {
        return nullptr;
    }
    Entry entry;
    entry.counts = VideoExtensions::isVideo(std::filesystem::path(name)) && !exclusions_.excludes(name);
    return &*folder.entries.emplace(std::string(name), entry).first;
}

void FolderWatcher::settle(std::size_t folder, EntryRef file, const struct ::stat& status, Date cutoff,
                           std::vector<std::filesystem::path>* report) {
    Entry& entry = file->second;
    const Date modified = WatchFolderLogic::dateOf(status);
    const auto size = static_cast<std::int64_t>(status.st_size);
    if (cutoff < modified) {
        // Still being written: looked at again once this date has settled.
        entry.settling = true;
        settling_.push_back({modified, folder, file});
        std::push_heap(settling_.begin(), settling_.end(), laterDateFirst<Settling>);
        return;
    }
    entry.settling = false;
    if (entry.recorded && entry.modified == modified && entry.size == size) {
        return;
    }
    entry.modified = modified;
    entry.size = size;
    entry.recorded = true;
    if (report != nullptr) {
        report->push_back(paths_[folders_[folder].names.front()] / file->first);
    }
}

std::size_t FolderWatcher::folderFor(std::size_t path, const Node& node,
                                     const std::unordered_map<Node, std::size_t, NodeHash>& led) {
    if (const auto known = folderOf_.find(node); known != folderOf_.end()) {
        return known->second;
    }
    // A folder not met before. When the folder the path led to last time is reached by no path now,
    // it was removed and made again or the path was pointed elsewhere: what is remembered goes with
    // the path, so that a file that comes back unchanged is not reported again.
    if (const auto last = lastFolderOf_[path]; last && !led.contains(folders_[*last].node)) {
        Folder& moved = folders_[*last];
        folderOf_.erase(moved.node);
        moved.node = node;
        folderOf_.emplace(node, *last);
        return *last;
    }
    folders_.push_back({node, {}, {}});
    folderOf_.emplace(node, folders_.size() - 1);
    return folders_.size() - 1;
}

void FolderWatcher::listEverything(Date cutoff, std::vector<std::filesystem::path>* report) {
    ++listing_;
    for (const Settling& item : settling_) {
        item.file->second.settling = false;
    }
    settling_.clear();

    // Where each path leads now, judged once for this listing, with each folder reached and the
    // first path that leads to it.
    std::vector<std::optional<Node>> nodes(paths_.size());
    std::unordered_map<Node, std::size_t, NodeHash> led;
    for (std::size_t path = 0; path < paths_.size(); ++path) {
        nodes[path] = folderAt(paths_[path]);
        if (nodes[path]) {
            led.try_emplace(*nodes[path], path);
        }
    }
    for (const std::size_t index : named_) {
        folders_[index].names.clear();
    }
    named_.clear();
    for (std::size_t path = 0; path < paths_.size(); ++path) {
        if (!nodes[path]) {
            continue;
        }
        const std::size_t index = folderFor(path, *nodes[path], led);
        Folder& folder = folders_[index];
        if (folder.names.empty()) {
            named_.push_back(index);
        }
        folder.names.push_back(path);
        lastFolderOf_[path] = index;
    }

    for (const std::size_t index : named_) {
        Folder& folder = folders_[index];
        // The directory listed is the folder judged: a path led elsewhere since is judged again at
        // the next tick.
        UniqueFd fd(::open(paths_[folder.names.front()].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct ::stat opened {};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || nodeOf(opened) != folder.node) {
            continue;
        }
        DIR* dir = ::fdopendir(fd.get());
        if (dir == nullptr) {
            continue;
        }
        fd.release();
        ++folderListings_;
        // A listing that fails part way has still seen its entries up to there truly; the next
        // tick lists the rest.
        while (const dirent* item = ::readdir(dir)) {
            const std::string_view name = item->d_name;
            if (name.starts_with('.')) {
                continue;
            }
            const EntryRef file = entryFor(folder, name);
            if (file == nullptr) {
                continue;
            }
            file->second.listedIn = listing_;
            // Only a regular file counts; a link, even to one, does not.
            if (!file->second.counts || (item->d_type != DT_REG && item->d_type != DT_UNKNOWN)) {
                continue;
            }
            struct stat status {};
            if (::fstatat(::dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
            settle(index, file, status, cutoff, report);
        }
        ::closedir(dir);
    }
    // What is not recorded is known again from the next listing; only recorded files are kept
    // after they leave the folder.
    for (const std::size_t index : named_) {
        std::erase_if(folders_[index].entries,
                      [this](const auto& item) { return !item.second.recorded && item.second.listedIn != listing_; });
    }
}

void FolderWatcher::lookAtNamed(const std::vector<NamedEntry>& named, Date cutoff,
                                std::vector<std::filesystem::path>& report) {
    // For each folder looked into, the directory its first path leads to now, or none when that path
    // leads elsewhere since the last listing: the next tick lists afresh what each path reaches.
    std::unordered_map<std::size_t, UniqueFd> reached;
    const auto directoryOf = [&](std::size_t index) {
        const auto [place, added] = reached.try_emplace(index);
        if (const Folder& folder = folders_[index]; added && !folder.names.empty()) {
            UniqueFd fd(::open(paths_[folder.names.front()].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat status {};
            if (fd.valid() && ::fstat(fd.get(), &status) == 0 && nodeOf(status) == folder.node) {
                place->second = std::move(fd);
            }
        }
        return place->second.get();
    };
    const auto look = [&](std::size_t index, EntryRef file) {
        struct stat status {};
        if (::fstatat(directoryOf(index), file->first.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            settle(index, file, status, cutoff, &report);
        }
    };
    // First the files still settling whose last date has settled, earliest first, then what the
    // events named.
    while (!settling_.empty() && !(cutoff < settling_.front().modified)) {
        std::pop_heap(settling_.begin(), settling_.end(), laterDateFirst<Settling>);
        const Settling item = settling_.back();
        settling_.pop_back();
        if (item.file->second.settling) {
            item.file->second.settling = false;
            if (directoryOf(item.folder) >= 0) {
                look(item.folder, item.file);
            }
        }
    }
    for (const auto& [node, name] : named) {
        if (name.starts_with('.')) {
            continue;
        }
        // An event of a folder that no watched path leads to any more is not one of theirs.
        const auto folder = folderOf_.find(node);
        if (folder == folderOf_.end() || directoryOf(folder->second) < 0) {
            continue;
        }
        const std::size_t index = folder->second;
        if (const EntryRef file = entryFor(folders_[index], name); file != nullptr && file->second.counts) {
            look(index, file);
        }
    }
}

} // namespace kl
