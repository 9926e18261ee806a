#pragma once

#include "KLCore/ByteBudget.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLDescription/StopListener.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

namespace kl {

// One described clip of a library folder: the JSON sidecar it was read from and its description.
// Inside the library engine a clip is known by its sidecar path: two clips of a recursive library
// may share a source file name (cameras repeat names such as C0001.MP4).
// The description is never changed once loaded: a later load of the folder shares it when the
// sidecar has not changed.
struct LoadedSidecar {
    // No sidecar, and an empty description.
    LoadedSidecar();
    LoadedSidecar(std::filesystem::path sidecar, DescriptionResult description);
    LoadedSidecar(std::filesystem::path sidecar, std::shared_ptr<const DescriptionResult> description);

    std::filesystem::path sidecarURL;

    const DescriptionResult& result() const { return *result_; }
    const std::shared_ptr<const DescriptionResult>& sharedResult() const { return result_; }

    // The poster beside the sidecar: its last extension replaced by "jpg". Not looked up on disk.
    std::filesystem::path posterURL() const;
    // The source video in the sidecar's folder, when the recorded name resolves there. Not looked up.
    std::optional<std::filesystem::path> sourceVideoURL() const;

    friend bool operator==(const LoadedSidecar& a, const LoadedSidecar& b) {
        return a.sidecarURL == b.sidecarURL && (a.result_ == b.result_ || *a.result_ == *b.result_);
    }
    auto fields() const { return std::tie(sidecarURL, *result_); }

private:
    std::shared_ptr<const DescriptionResult> result_;
};

// What a clip's record takes in memory beside what its description's values hold: the record, its
// description, and the shared block that holds the description (two counters and a table pointer,
// the description's pointer, the arena it lies in and its size there, and the handle on the arena
// that the block's allocator holds).
inline constexpr std::size_t clipRecordBytes = sizeof(LoadedSidecar) + sizeof(DescriptionResult) + 4 * sizeof(void*) +
                                               sizeof(std::size_t) + sizeof(std::shared_ptr<void>);

// Reading a folder of description sidecars, and picking the clips worth describing again.
namespace LibraryModel {

// A clip to describe again.
struct RerateCandidate {
    std::filesystem::path sidecarURL;
    std::filesystem::path sourceURL;
    // The review reason, "model refused", or nothing.
    std::optional<std::string> reason;

    friend bool operator==(const RerateCandidate&, const RerateCandidate&) = default;
    auto fields() const { return std::tie(sidecarURL, sourceURL, reason); }
};

// What a report of a load's skipped sidecars stands for.
enum class SkipKind {
    // One file that could not be read or decoded, or whose description alone is too large.
    unusable,
    // The files the load's allowance left out, reported at the first of them.
    notLoaded,
};

// A report of sidecars left out of a load: its kind, how many files it stands for, and the message
// the user reads.
struct Skip {
    SkipKind kind = SkipKind::unusable;
    std::size_t files = 1;
    std::string message;
};

// Called with a sidecar that could not be used, or the first of those the allowance left out, and
// its report.
using SkipHandler = std::function<void(const std::filesystem::path& file, const Skip& skip)>;
// Called now and then on the calling thread while the files are read: (files read, files found).
using LoadProgress = std::function<void(std::size_t done, std::size_t total)>;

// What a load keeps is bounded by what it read: one allowance for the whole load, of
// descriptionBytesPerFileByte times the bytes read of its files plus loadFloorBytes. Each kept
// description draws on it: what it takes up to that multiple of its own file's bytes, as read (not
// as the file's size said when it was opened), is its own; what it takes beyond is drawn from the
// floor, file after file in the order of the list the load returns (by sidecar path). The first
// file that finds the floor spent, and every later one that would draw on it, are left out with one
// report "<n> sidecars were not loaded, starting with this one: ..." naming the first (a later file
// that keeps no more than its own share is loaded, and the report says so); which files those
// are follows from the files and their paths alone, never from the order the folder lists them in
// or the threads' timing. A file whose description would take more than its own
// share and the whole floor is left out on its own with
// "Description too large (more than <maxDescriptionBytes of its bytes> bytes in memory): <name>".
// The records of a description cost in memory about what the sidecar writer spends on them in the
// file (an absent field a pointer, an empty shot a pointer), so that every description the program
// writes keeps less than that multiple of its bytes, and a folder of them loads whole.
inline constexpr std::size_t descriptionBytesPerFileByte = 8;
inline constexpr std::size_t loadFloorBytes = 1024 * 1024;
constexpr std::size_t maxDescriptionBytes(std::uint64_t fileBytes) {
    return loadFloorBytes + descriptionBytesPerFileByte * static_cast<std::size_t>(fileBytes);
}

// Where a load is inside a file when it listens for its stop: as a parse of it begins, inside the
// parse, inside the decode.
enum class FileStage { Open, Parse, Decode };

// What a load saw of a file it listed: the file's status just before it was read, and what was
// counted of its description against the load's allowance.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t bytesRead = 0;
    std::size_t decodedBytes = 0;
    // The file's status had not changed for `LoadOptions::settling` when the load began, so any
    // later change to the file shows in its status.
    bool settled = false;
};

// A load's list and, in the same order, what the load saw of each of its files.
struct LoadedList {
    std::shared_ptr<const std::vector<LoadedSidecar>> sidecars;
    std::vector<FileStamp> stamps;
};

// How a load spreads its work and a look at where it listens for its stop; the defaults are the
// program's. Tests set them to hold a load at a known point.
struct LoadOptions {
    // The threads that read files, the calling thread included (no more than there are files); 0
    // for one per processor, fewer when there are few files.
    std::size_t threads = 0;
    // Called on the thread that reads `file` each time the load listens for its stop inside that
    // file: as each parse of it begins, before each buffer of its text is parsed, and every so many
    // elements of its description decoded.
    std::function<void(const std::filesystem::path& file, FileStage stage)> onCheckpoint;
    // Called with the sidecar files in the order the folder listed them, before they are put in the
    // list's order and read; it may reorder them, as another file system would list them.
    std::function<void(std::vector<std::filesystem::path>& files)> onListed;
    // An earlier load of the folder. A file whose status (device, inode, size, modification and
    // change times) is the one that load saw, and had been so for `settling` before that load
    // began, is taken from that load's list instead of being read again; it is counted against the
    // allowance as it was then. A file system whose times are coarser than `settling` could change
    // a file without changing its status within that time, so such a file is always read.
    std::shared_ptr<const LoadedList> previous;
    std::chrono::nanoseconds settling = std::chrono::seconds(3);
    // When set, filled with what this load saw of each file of the list it returns, in its order.
    std::vector<FileStamp>* stamps = nullptr;
};

// The message of the one report of the files the allowance left out.
std::string notLoadedMessage(std::size_t files);

// Loads every "*.description.json" in `folder` (and, when `recursive`, in every folder below it,
// hidden ones included; symbolic links to folders are not followed), sorted by sidecar path in
// Unicode scalar order of the composed forms. Numbered copies ("clip.description (2).json") are
// passed over. A file that cannot be read (more than 16 MiB, not a regular file, no permission) or
// decoded, or whose description the allowance above leaves out, is left out and reported through
// `onSkip` (once, or once for all the files past the allowance, where the first of them was listed),
// in listing order, on the calling thread before the load returns (a message longer than a thousand
// bytes keeps its start and its end, and is cut while the file still holds its share of the
// budget); nothing ever waits on a FIFO or reads a device.
// The files are parsed on several threads, all joined before the load returns. A file is parsed as
// it is read, keeping only what a description reads of it, and what the files being parsed hold at
// once stays within `budget`, each file's share charged before it is made: the parser's buffers as
// far as the bytes it is about to read may make them grow, the values kept until they are decoded,
// and the description decoded from them. A file that needs more than is left waits, and one that
// cannot finish beside the others is parsed again once what it needs fits, alone if it needs more
// than the whole budget. A file of more than two mebibytes is parsed on the calling thread, one at a
// time; every other file is parsed once, on whichever thread began it. What a parse keeps, and the
// parser's own texts, lie in scratch memory of its thread (ScratchArena), emptied in one step once
// the file is done, so that neither a load nor a stopped load waits for millions of values to be
// freed. A loaded description is no longer counted in the budget once its file is done;
// from then on it is held within the load's allowance. Each thread of the load decodes into an arena
// of its own (RecordArena), whose pages go back to the system once the last description decoded into
// it is gone; the load hands no other memory back. A file that has not changed since an earlier load
// given in `options.previous` is not read: its description is shared with that load's list, and
// where the list keeps less than half of an earlier load's arena, what it keeps of it is copied
// into an arena of this load, so that the rest goes with the earlier list.
// Throws PlatformError naming the folder when it cannot be listed in the non-recursive mode; in
// the recursive mode such a folder gives an empty list and folders below that cannot be listed are
// passed over. A triggered stop token ends the load with CancellationError: it is heard while the
// files are listed and put in order, between files, inside a file as it is parsed and decoded,
// while a file waits for room in the budget, and while the list is made and the skips reported; the
// load returns without freeing what it had built.
std::vector<LoadedSidecar> loadSidecars(const std::filesystem::path& folder, bool recursive,
                                        const SkipHandler& onSkip = {}, std::stop_token stop = {},
                                        const LoadProgress& progress = {}, ByteBudget& budget = ByteBudget::shared(),
                                        const LoadOptions& options = {});

// The clips marked for review and, with `includeRefusals`, the clips the model refused, whose
// source name resolves beside the sidecar (the video need not exist), sorted by source path with
// equal paths in input order. A triggered stop token ends it with CancellationError, heard every so
// many clips and comparisons of its sort.
std::vector<RerateCandidate> rerateCandidates(const std::vector<LoadedSidecar>& sidecars, bool includeRefusals,
                                              std::stop_token stop = {}, const StopCheckpoint& onCheckpoint = {});

} // namespace LibraryModel

} // namespace kl
