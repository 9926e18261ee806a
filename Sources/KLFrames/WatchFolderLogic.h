#pragma once

#include "KLCore/Date.h"
#include "KLCore/Hashing.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

struct stat;

// The decisions of the folder watcher that need no change notifications: when a file in a watched
// folder has settled and is to be reported, which names the user excluded, and whether a reported
// video still needs a description.
namespace kl::WatchFolderLogic {

// One file as one folder scan saw it.
struct FileEvent {
    std::filesystem::path url;
    Date modified;
    std::int64_t size = 0;

    friend bool operator==(const FileEvent&, const FileEvent&) = default;
    auto fields() const { return std::tie(url, modified, size); }
};

struct PathHash {
    std::size_t operator()(const std::filesystem::path& path) const { return hashValue(path); }
};

// The last event recorded for each file.
using Snapshot = std::unordered_map<std::filesystem::path, FileEvent, PathHash>;

struct ReduceResult {
    std::vector<std::filesystem::path> emit; // files to report, in scan order
    Snapshot next;                           // the snapshot to keep
};

// Compares one scan with the remembered snapshot. A video that is not excluded is reported once its
// modification date lies at least `debounce` seconds before `now` and its date or size differs from
// what `next` holds for it; only reported files are recorded. Files that vanished stay recorded.
ReduceResult reduce(const Snapshot& previous, const std::vector<FileEvent>& current, Date now, double debounce,
                    const std::vector<std::string>& exclusionGlobs);

// Exclusion patterns made ready once: each is trimmed, blank ones are dropped and the rest are folded
// (lower case, NFC, split into user-perceived characters), so that a name is folded once and matched
// against every pattern without folding any pattern again.
class ExclusionGlobs {
public:
    explicit ExclusionGlobs(const std::vector<std::string>& globs);
    // The rule of `isExcluded`.
    bool excludes(std::string_view name) const;

private:
    std::vector<std::vector<std::string>> patterns_;
};

// How many texts, names and patterns alike, this process has folded for glob matching.
std::uint64_t foldedTextCount();

// Whole-name wildcard match, ignoring case: "*" is any run of characters (also none), "?" exactly one
// user-perceived character; everything else stands for itself. Canonically equivalent characters
// are equal.
bool matchesGlob(std::string_view name, std::string_view pattern);

// True when the name matches at least one pattern that is not blank. Each pattern is trimmed of
// space separators and tabs first (line breaks stay).
bool isExcluded(std::string_view name, const std::vector<std::string>& globs);

// The three questions `shouldEnqueue` asks of the file system.
class FileSystemAccessor {
public:
    virtual ~FileSystemAccessor() = default;
    // Whether an item exists at the path (a link counts when its target exists).
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // The content modification date of the file the URL names, when it can be read.
    virtual std::optional<Date> contentModificationDate(const std::filesystem::path& url) const = 0;
    // The modification date among the item's own attributes (a link's own), when it can be read.
    virtual std::optional<Date> attributesModificationDate(const std::filesystem::path& path) const = 0;
};

// The modification date in a stat record, as the listing and the file-system accessor read it.
Date dateOf(const struct ::stat& status);

// The accessor backed by the real file system.
const FileSystemAccessor& defaultFileManager();

// True when the video needs describing: no "<stem>.description.json" exists in `sidecarDirectory`
// (or, when none is given, beside the video), or the video is strictly newer than that sidecar.
// Answers false when a date cannot be read. Never fails.
bool shouldEnqueue(const std::filesystem::path& sourceURL, const std::optional<std::filesystem::path>& sidecarDirectory,
                   const FileSystemAccessor& fileManager);

} // namespace kl::WatchFolderLogic
