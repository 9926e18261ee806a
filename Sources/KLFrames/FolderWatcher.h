#pragma once

#include "KLCore/Date.h"
#include "KLFrames/WatchFolderLogic.h"

struct stat;

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kl {

// Watches the top level of a fixed list of folders and reports, once, every video file that is
// added there or changes, as soon as it has not changed for `debounce` seconds. Files present when
// watching starts are recorded, not reported.
//
// Each folder gets its own inotify descriptor; a timer lists every folder every `debounce` seconds, so
// a folder that could not be watched (missing at start, or removed and made again) is still listed on
// every tick, and so is a file whose writes raise no event. Between ticks an event costs what it
// names: the entries made, moved in or touched are looked at, together with the files still settling
// whose last date has settled by then, and the folder is not listed again. One owned thread waits for all of them and
// runs the scans; `stop()` ends and joins it.
//
// A folder is the directory a path leads to when it is listed (its device and inode), not the path: a
// folder reached under several paths at that moment is listed once and its files are reported under
// the first of those paths given. Since a symbolic link can be pointed elsewhere while watched, this is
// judged again at every listing, and what is remembered of a folder's files stays with the folder. An
// event counts only while a watched path still leads to the folder that raised it.
//
// What is remembered of each name is kept in place from scan to scan, with the answer whether the name
// counts at all (a video that no exclusion pattern matches), so that the patterns are folded once and
// each name once.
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
    // How many times a watched folder has been listed whole since the watcher was made.
    std::size_t folderListings() const;

private:
    struct Sources;
    // A folder's device and inode.
    using Node = std::pair<std::uint64_t, std::uint64_t>;
    // An entry named by a change event: the folder the event came from, and the entry's name.
    using NamedEntry = std::pair<Node, std::string>;
    struct NodeHash {
        std::size_t operator()(const Node& node) const {
            return std::hash<std::uint64_t>{}(node.first * 0x9e3779b97f4a7c15ULL ^ node.second);
        }
    };

    // What is remembered about one name in a watched folder. Whether the name counts is decided when
    // it is first seen, since a name does not change under its entry.
    struct Entry {
        Date modified;              // the recorded date, when `recorded`
        std::int64_t size = 0;      // the recorded size, when `recorded`
        std::uint32_t listedIn = 0; // the last listing that saw it
        bool counts = false;        // a video that no pattern excludes
        bool recorded = false;      // reported, or there unchanged since watching started
        bool settling = false;      // counts, and was too recent to report when last looked at
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using Entries = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
    using EntryRef = Entries::value_type*; // element addresses survive rehashing
    // One folder, however many of `paths` lead to it. A name that does not count and an entry that is
    // not recorded are kept only while the folder lists them; a recorded entry is never forgotten, and
    // neither is a folder, so that a path led back to it finds its files as they were left.
    struct Folder {
        Node node;
        Entries entries;
        std::vector<std::size_t> names; // the places in `paths_` that led to it at the last listing, in order
    };

    void seedSnapshot();
    void listEverything(Date cutoff, std::vector<std::filesystem::path>* report);
    void lookAtNamed(const std::vector<NamedEntry>& named, Date cutoff, std::vector<std::filesystem::path>& report);
    EntryRef entryFor(Folder& folder, std::string_view name);
    std::size_t folderFor(std::size_t path, const Node& node,
                          const std::unordered_map<Node, std::size_t, NodeHash>& led);
    void settle(std::size_t folder, EntryRef file, const struct ::stat& status, Date cutoff,
                std::vector<std::filesystem::path>* report);
    void scan(bool wholeFolders, const std::vector<NamedEntry>& named);
    void run(const std::stop_token& token, Sources& sources);

    const std::vector<std::filesystem::path> paths_;
    const WatchFolderLogic::ExclusionGlobs exclusions_;
    const double debounce_;
    const Emit emit_;
    const Clock now_;

    mutable std::mutex mutex_; // guards everything below; start, stop and scans never overlap
    std::vector<Folder> folders_;
    std::unordered_map<Node, std::size_t, NodeHash> folderOf_; // each folder's place in `folders_`
    std::vector<std::size_t> named_;                           // the folders the last listing reached
    // For each of `paths_`, the place in `folders_` of the folder it last led to, if any yet.
    std::vector<std::optional<std::size_t>> lastFolderOf_;
    // A file that was too recent to report, with the date it had then: it cannot have settled before
    // that date has, unless its date went back, which raises an event that names it.
    struct Settling {
        Date modified;
        std::size_t folder;
        EntryRef file;
    };
    // A heap, earliest date first, of the entries whose `settling` is set; an item whose entry has
    // settled since, or was looked at again, is passed over.
    std::vector<Settling> settling_;
    std::uint32_t listing_ = 0;
    std::size_t folderListings_ = 0;
    bool running_ = false;
    std::jthread thread_;
};

} // namespace kl
