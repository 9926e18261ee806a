#include "KLDescription/LibraryModel.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/JsonShape.h"
#include "KLCore/RecordMemory.h"
#include "KLCore/SafeFile.h"
#include "KLCore/ScratchMemory.h"
#include "KLCore/TextUtilities.h"
#include "KLDescription/MediaPathResolver.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>

namespace kl {

namespace fs = std::filesystem;

namespace {
const std::shared_ptr<const DescriptionResult>& emptyDescription() {
    static const auto empty = std::make_shared<const DescriptionResult>();
    return empty;
}
} // namespace

LoadedSidecar::LoadedSidecar() : result_(emptyDescription()) {}

LoadedSidecar::LoadedSidecar(fs::path sidecar, DescriptionResult description)
    : sidecarURL(std::move(sidecar)), result_(std::make_shared<const DescriptionResult>(std::move(description))) {}

LoadedSidecar::LoadedSidecar(fs::path sidecar, std::shared_ptr<const DescriptionResult> description)
    : sidecarURL(std::move(sidecar)), result_(std::move(description)) {
    if (!result_) {
        result_ = emptyDescription();
    }
}

fs::path LoadedSidecar::posterURL() const {
    fs::path poster = sidecarURL;
    poster.replace_extension("jpg");
    return poster;
}

std::optional<fs::path> LoadedSidecar::sourceVideoURL() const {
    return MediaPathResolver::resolve(sidecarURL, result_->source.filename);
}

namespace LibraryModel {
namespace {

constexpr std::string_view sidecarSuffix = ".description.json";

// Fewer files than this per thread are not worth a thread of their own.
constexpr std::size_t filesPerLane = 8;

// The helper threads take the files of at most this size and the calling thread the larger ones,
// one at a time, so that at most one large parse runs at once. A sidecar of a long recording stays
// on the helpers (docs/memory.md has its size). A thread finishes every file it begins: no file is
// parsed again on another thread.
constexpr std::uintmax_t helperFileBytes = 2 * 1024 * 1024;

bool isSidecarName(const fs::path& entry) { return entry.filename().native().ends_with(sidecarSuffix); }

// "clip.description (2).json": the name without its last extension ends with " (<digits>)", as the
// sidecar writer names a copy it could not put under the plain name.
bool isNumberedCopy(const fs::path& entry) {
    const std::string name = entry.filename().native();
    const std::string_view stem = std::string_view(name).substr(0, name.rfind('.'));
    if (!stem.ends_with(')')) {
        return false;
    }
    const std::size_t close = stem.size() - 1;
    std::size_t first = close;
    while (first > 0 && stem[first - 1] >= '0' && stem[first - 1] <= '9') {
        --first;
    }
    return first < close && first >= 2 && stem[first - 1] == '(' && stem[first - 2] == ' ';
}

bool isFolderNotLink(const fs::directory_entry& entry) {
    std::error_code error;
    return fs::is_directory(entry.symlink_status(error)) && !error;
}

// The direct entries of `folder`; a folder that cannot be listed fails with its path.
std::vector<fs::path> sidecarsInFolder(const fs::path& folder, const std::stop_token& stop) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (isSidecarName(it->path())) {
            found.push_back(it->path());
        }
    }
    if (error) {
        throw PlatformError(folder.string() + ": " + error.message());
    }
    return found;
}

// The whole tree in listing order, each folder's entries before the next entry of its parent.
// What cannot be listed is passed over; symbolic links are not followed into folders.
std::vector<fs::path> sidecarsInTree(const fs::path& folder, const std::stop_token& stop) {
    std::vector<fs::path> found;
    std::vector<fs::directory_iterator> open;
    std::error_code error;
    fs::directory_iterator top(folder, error);
    if (error) {
        return found;
    }
    open.push_back(std::move(top));
    while (!open.empty()) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        fs::directory_iterator& it = open.back();
        if (it == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        it.increment(error);
        if (error) {
            it = fs::directory_iterator();
            error.clear();
        }
        if (isSidecarName(entry.path())) {
            found.push_back(entry.path());
        }
        if (isFolderNotLink(entry)) {
            fs::directory_iterator inner(entry.path(), error);
            if (!error) {
                open.push_back(std::move(inner));
            }
            error.clear();
        }
    }
    return found;
}

// Plain text order: Unicode scalars of the composed forms, which UTF-8 byte order follows.
std::string sortKey(const fs::path& path) {
    const std::string& text = path.native();
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text : text::nfc(text);
}

// The positions of `keys` in ascending key order; equal keys keep their order. `tick` is called
// every so many comparisons, and may throw to end the sort.
template <class Tick>
std::vector<std::size_t> sortedOrder(const std::vector<std::string>& keys, const Tick& tick) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t compared = 0;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (++compared % 4096 == 0) {
            tick();
        }
        return keys[a] < keys[b];
    });
    return order;
}

// How often a step over every file of a load listens for its stop: often enough that tens of
// thousands of files cost no more than a few milliseconds between two looks.
constexpr std::size_t filesBetweenStopChecks = 1024;

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

// The sidecar files in the order of the list a load returns, and where each was in the listing.
struct ListOrder {
    std::vector<fs::path> files;
    std::vector<std::size_t> listedAt;
};

ListOrder inListOrder(std::vector<fs::path>&& listed, const std::stop_token& stop) {
    std::vector<std::string> keys;
    keys.reserve(listed.size());
    for (const fs::path& file : listed) {
        if (keys.size() % filesBetweenStopChecks == 0) {
            throwIfStopped(stop);
        }
        keys.push_back(sortKey(file));
    }
    ListOrder ordered;
    ordered.listedAt = sortedOrder(keys, [&] { throwIfStopped(stop); });
    keys = {};
    ordered.files.reserve(listed.size());
    for (const std::size_t at : ordered.listedAt) {
        ordered.files.push_back(std::move(listed[at]));
    }
    return ordered;
}

using Shared = std::shared_ptr<const DescriptionResult>;

// Each thread of a load decodes its descriptions into an arena of its own. A description holds its
// arena until it goes, so the arena's pages go back to the system, in one step, once the last
// description decoded into it is gone: a left library or a later load gives its memory back without
// a walk of the heaps, and the heaps the load's threads parse in are not left holding its records.
using Arena = std::shared_ptr<RecordArena>;

// Held by a description decoded into an arena: the arena, and the bytes the description took of it.
// The arena stays while the description's shared block does, since the block lies in the arena and
// is made and given back by an ArenaBlocks that holds it.
struct InArena {
    RecordArena* arena = nullptr;
    std::size_t bytes = 0;

    void operator()(const DescriptionResult* description) const noexcept { description->~DescriptionResult(); }
};

// Allocates a description's shared block in the arena of the description, and holds the arena until
// the block is given back, after the description and its deleter are gone: nothing the list keeps of
// a description lies outside its arena, in memory the load's work used before.
template <class T>
struct ArenaBlocks {
    using value_type = T;

    explicit ArenaBlocks(Arena a) noexcept : arena(std::move(a)) {}
    template <class U>
    ArenaBlocks(const ArenaBlocks<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t count) { return static_cast<T*>(arena->allocate(count * sizeof(T), alignof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { arena->deallocate(block, count * sizeof(T), alignof(T)); }

    template <class U>
    friend bool operator==(const ArenaBlocks& a, const ArenaBlocks<U>& b) noexcept {
        return a.arena == b.arena;
    }

    Arena arena;
};
static_assert(sizeof(InArena) + sizeof(ArenaBlocks<char>) == sizeof(void*) + sizeof(std::size_t) + sizeof(Arena),
              "a clip's record is counted with the deleter and the allocator its shared block holds "
              "(clipRecordBytes)");

// Makes a description in `arena` from what `make` returns, made with the arena as its records'
// memory, its shared block in the arena as well. Whatever the making leaves behind when it fails is
// taken back from the arena.
template <class Make>
Shared makeInArena(const Arena& arena, Make&& make) {
    const RecordArena::Mark mark = arena->mark();
    DescriptionResult* made = nullptr;
    try {
        const RecordScope scope(arena.get());
        void* place = arena->allocate(sizeof(DescriptionResult), alignof(DescriptionResult));
        made = ::new (place) DescriptionResult(make());
    } catch (...) {
        arena->rewind(mark);
        throw;
    }
    try {
        Shared shared(made, InArena{arena.get(), 0}, ArenaBlocks<char>(arena));
        std::get_deleter<InArena>(shared)->bytes = arena->handedOut() - mark.handedOut; // with its block
        return shared;
    } catch (...) {
        arena->rewind(mark); // the description was destroyed
        throw;
    }
}

struct Outcome {
    Shared result;
    std::string failure;
    // What the description keeps beyond its own bytes' share of the allowance.
    std::size_t excess = 0;
    // Left out because the load's allowance had run out by then.
    bool overAllowance = false;
    // Its description was moved into the list.
    bool listed = false;
    // Its description was taken from an earlier load.
    bool taken = false;
    FileStamp stamp;
};

// What a kept description takes: the clip's record and what decoding its value built.
std::size_t keptBytes(std::size_t decodedBytes) { return clipRecordBytes + decodedBytes; }

// The load's allowance: every file may keep descriptionBytesPerFileByte times the bytes read of it,
// and what a description keeps beyond that is drawn from the one floor of the load, in the order of
// the files given (the list's order). The first file that finds the floor spent, and every later file that would draw
// on it, are left out; which ones those are follows from the files alone, whatever order the threads finish them in. A
// description is dropped as soon as the files before it are known to have spent the floor, so what the load holds stays
// within the allowance while it runs.
class Allowance {
public:
    explicit Allowance(std::size_t files) : drawn_(files + 1, 0), cut_(files) {}

    // Called once a file is decoded; `outcomes` are those of all files, guarded by this allowance
    // for every file that draws on the floor.
    void keep(std::size_t i, std::vector<Outcome>& outcomes, Shared&& result,
              std::size_t excess) {
        if (excess == 0) {
            outcomes[i].result = std::move(result);
            return;
        }
        Shared dropped; // freed outside the lock
        const std::lock_guard lock(mutex_);
        outcomes[i].excess = excess;
        if (i >= cut_) {
            outcomes[i].overAllowance = true;
            dropped = std::move(result);
            return;
        }
        outcomes[i].result = std::move(result);
        add(i, excess);
        const std::size_t cut = firstBeyondFloor();
        for (std::size_t k = cut; k < cut_; ++k) {
            if (outcomes[k].excess > 0 && !outcomes[k].overAllowance) {
                outcomes[k].overAllowance = true;
                outcomes[k].result.reset();
            }
        }
        cut_ = std::min(cut_, cut);
    }

private:
    // A Fenwick tree of the excess drawn by each file, 1-based.
    void add(std::size_t i, std::size_t bytes) {
        for (std::size_t at = i + 1; at < drawn_.size(); at += at & (~at + 1)) {
            drawn_[at] += bytes;
        }
    }
    // The first file at which what the files up to it drew passes the floor; the count of files
    // when none does.
    std::size_t firstBeyondFloor() const {
        std::size_t at = 0;
        std::uint64_t sum = 0;
        for (std::size_t step = std::bit_floor(drawn_.size() - 1); step > 0; step /= 2) {
            if (at + step < drawn_.size() && sum + drawn_[at + step] <= loadFloorBytes) {
                at += step;
                sum += drawn_[at];
            }
        }
        return at; // the 1-based position after the last file within the floor
    }

    std::mutex mutex_;
    std::vector<std::uint64_t> drawn_;
    std::size_t cut_;
};

// A skip message is kept until the load ends and then shown: one that quotes a long run of the
// file keeps its start and its end.
constexpr std::size_t keptMessageBytes = 1000;

std::string keptMessage(std::string message) {
    if (message.size() <= keptMessageBytes) {
        return message;
    }
    const auto isContinuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
    };
    std::size_t headEnd = keptMessageBytes / 2 - 10;
    while (headEnd > 0 && isContinuation(headEnd)) {
        --headEnd;
    }
    std::size_t tailStart = message.size() - keptMessageBytes / 2 + 10;
    while (tailStart < message.size() && isContinuation(tailStart)) {
        ++tailStart;
    }
    return message.substr(0, headEnd) + " … " + message.substr(tailStart);
}

std::string descriptionTooLarge(const fs::path& file, std::size_t limit) {
    return "Description too large (more than " + std::to_string(limit) +
           " bytes in memory): " + file.filename().string();
}

// Where the work on one file listens for the load's stop.
struct Listener {
    const fs::path& file;
    const std::stop_token& stop;
    const LoadOptions& options;

    void operator()(FileStage stage) const {
        if (options.onCheckpoint) {
            options.onCheckpoint(file, stage);
        }
        if (stop.stop_requested()) {
            throw CancellationError();
        }
    }
};

struct Attempt {
    Shared result;
    std::uint64_t bytesRead = 0;
    std::size_t decodedBytes = 0;
    // Why the file cannot be used, worded while the file still held its share of the budget.
    std::optional<std::string> failure;
    std::size_t needed = 0; // what it held and asked for when it stopped
};

// Reads and decodes one sidecar while `taken` holds what is kept of it (the bytes it holds at first
// are used before it grows), stopping when the budget refuses to grow the lease. The parse's
// document and the parser's texts lie in the thread's `scratch`, emptied in one step however the
// work ends (decoded, refused, stopped), before the lease is given back. The message of a file that
// cannot be used is cut to what is kept of it before then.
Attempt decodeHeld(const fs::path& file, ByteBudget::Lease&& taken, const Arena& arena, ScratchArena& scratch,
                   const Listener& listen) {
    ByteBudget::Lease lease = std::move(taken);
    const ScratchScope scope(scratch);
    // Never destroyed: all it holds lies in the scratch, which the scope empties.
    json::ScratchValue& kept =
        *::new (scratch.allocate(sizeof(json::ScratchValue), alignof(json::ScratchValue))) json::ScratchValue();
    listen(FileStage::Open);
    Attempt attempt;
    std::size_t spare = lease.bytes();
    json::ParseControl control;
    control.grow = [&](std::size_t bytes) {
        const std::size_t beyond = bytes - std::min(bytes, spare);
        spare -= bytes - beyond;
        attempt.needed = lease.bytes() + beyond;
        return lease.grow(beyond, listen.stop);
    };
    control.maxDecodedBytes = [](std::uint64_t fileBytes) {
        return maxDescriptionBytes(fileBytes) - std::min(maxDescriptionBytes(fileBytes), clipRecordBytes);
    };
    control.onParsed = [&](std::uint64_t bytesRead, std::size_t decodedBytes) {
        attempt.bytesRead = bytesRead;
        attempt.decodedBytes = decodedBytes;
    };
    control.checkpoint = [&] { listen(FileStage::Parse); };
    try {
        if (json::parseFileFor<DescriptionResult>(file, SafeFile::maxMetadataBytes, control, kept)) {
            const json::DecodeCheckpoint decoding([&] { listen(FileStage::Decode); });
            attempt.result = makeInArena(arena, [&] { return json::decode<DescriptionResult>(kept); });
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const json::DecodedSizeError& error) {
        attempt.failure = descriptionTooLarge(file, error.limit() + clipRecordBytes);
    } catch (const std::exception& error) {
        attempt.failure = keptMessage(errorMessage(error));
    }
    return attempt;
}

// The description or why the file cannot be used. A sidecar that could not finish beside the
// others is read again once what it needed fits beside them, or alone when it needs more than the
// whole budget.
Attempt decodeSidecar(const fs::path& file, ByteBudget& budget, const Arena& arena, ScratchArena& scratch,
                      const Listener& listen) {
    std::size_t reserved = 0;
    for (;;) {
        ByteBudget::Lease lease =
            reserved > budget.capacity() ? budget.acquireAlone(listen.stop) : budget.acquire(reserved, listen.stop);
        Attempt attempt = decodeHeld(file, std::move(lease), arena, scratch, listen);
        if (attempt.result || attempt.failure) {
            return attempt;
        }
        reserved = attempt.needed; // more than it held this time, so the tries end
    }
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The status of the file at `file`, taken before it is read, so that a change made while or after
// it is read shows as another status next time; nothing when it cannot be told (the read says why).
std::optional<FileStamp> statusOf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    return stamp;
}

bool sameStatus(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNs == b.modifiedNs &&
           a.changedNs == b.changedNs;
}

// The clips of an earlier load by sidecar path, for taking over those whose files have not changed.
class Earlier {
public:
    Earlier(std::shared_ptr<const LoadedList> list, const std::stop_token& stop) : list_(std::move(list)) {
        if (!list_ || !list_->sidecars || list_->sidecars->size() != list_->stamps.size()) {
            list_.reset();
            return;
        }
        at_.reserve(list_->stamps.size());
        for (std::size_t i = 0; i < list_->stamps.size(); ++i) {
            if (i % 1024 == 0 && stop.stop_requested()) {
                throw CancellationError();
            }
            if (list_->stamps[i].settled) {
                at_.emplace((*list_->sidecars)[i].sidecarURL.native(), i);
            }
        }
    }

    // The earlier clip of `file` and what was counted of it, when its status is the same as then.
    std::optional<std::pair<const LoadedSidecar*, const FileStamp*>> unchanged(const fs::path& file,
                                                                             const FileStamp& now) const {
        if (!list_) {
            return std::nullopt;
        }
        const auto found = at_.find(file.native());
        if (found == at_.end() || !sameStatus(list_->stamps[found->second], now)) {
            return std::nullopt;
        }
        return std::pair{&(*list_->sidecars)[found->second], &list_->stamps[found->second]};
    }

private:
    std::shared_ptr<const LoadedList> list_;
    std::unordered_map<std::string_view, std::size_t> at_;
};

// Reads and decodes every file, on as many threads as the files and the processors allow; the
// calling thread takes part, then takes the large files the others left, and every other thread is
// joined before this returns.
std::vector<Outcome> readAll(const std::vector<fs::path>& files, const std::stop_token& stop,
                             const LoadProgress& progress, ByteBudget& budget, const LoadOptions& options,
                             const Earlier& earlier, std::int64_t settledBeforeNs) {
    std::vector<Outcome> outcomes(files.size());
    Allowance allowance(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stopped{false};
    std::mutex leftMutex;
    std::vector<std::size_t> left; // large files, for the calling thread
    // Each thread decodes into an arena of its own and parses in scratch memory of its own.
    struct Lane {
        Arena arena;
        ScratchArena scratch;
    };
    Lane callingLane;
    enum class Read { Done, Left, Stopped };
    auto decode = [&](std::size_t i, bool calling, Lane& lane) {
        const Listener listen{files[i], stop, options};
        try {
            const std::optional<FileStamp> status = statusOf(files[i]);
            const auto same = status ? earlier.unchanged(files[i], *status) : std::nullopt;
            if (!same && !calling && status && status->size > helperFileBytes) {
                return Read::Left; // unread
            }
            Attempt attempt;
            if (same) {
                listen(FileStage::Open);
                attempt.result = same->first->sharedResult();
                outcomes[i].taken = true;
                attempt.bytesRead = same->second->bytesRead;
                attempt.decodedBytes = same->second->decodedBytes;
            } else {
                if (!lane.arena) {
                    lane.arena = std::make_shared<RecordArena>();
                }
                attempt = decodeSidecar(files[i], budget, lane.arena, lane.scratch, listen);
            }
            outcomes[i].failure = std::move(attempt.failure).value_or(std::string());
            if (status) {
                FileStamp& stamp = outcomes[i].stamp;
                stamp = *status;
                stamp.bytesRead = attempt.bytesRead;
                stamp.decodedBytes = attempt.decodedBytes;
                stamp.settled = status->changedNs <= settledBeforeNs;
            }
            if (attempt.result) {
                const std::size_t kept = keptBytes(attempt.decodedBytes);
                const std::uint64_t share = descriptionBytesPerFileByte * attempt.bytesRead;
                allowance.keep(i, outcomes, std::move(attempt.result), kept > share ? kept - share : 0);
            }
        } catch (const CancellationError&) {
            stopped = true;
            return Read::Stopped;
        } catch (const std::exception& error) {
            outcomes[i].failure = keptMessage(errorMessage(error));
        }
        done.fetch_add(1, std::memory_order_relaxed);
        return Read::Done;
    };
    auto ending = [&] { return stopped || stop.stop_requested(); };
    // Only the calling thread reports progress, every so many of its files, and once at the end.
    auto work = [&](bool calling, Lane& lane) {
        std::size_t mine = 0;
        while (!ending()) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= files.size()) {
                return;
            }
            if (calling && progress && mine++ % 16 == 0) {
                progress(done.load(std::memory_order_relaxed), files.size());
            }
            if (decode(i, calling, lane) == Read::Left) {
                const std::lock_guard lock(leftMutex);
                left.push_back(i);
            }
        }
    };
    const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t lanes = options.threads > 0 ? std::min(options.threads, std::max<std::size_t>(files.size(), 1))
                                                  : std::clamp<std::size_t>(files.size() / filesPerLane, 1, processors);
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(lanes - 1);
        for (std::size_t lane = 1; lane < lanes; ++lane) {
            try {
                helpers.emplace_back([&] {
                    Lane own;
                    work(false, own);
                });
            } catch (const std::system_error&) {
                break; // fewer threads; the files are shared among those that started
            }
        }
        work(true, callingLane);
    }
    for (const std::size_t i : left) {
        if (ending()) {
            break;
        }
        if (progress) {
            progress(done.load(std::memory_order_relaxed), files.size());
        }
        decode(i, true, callingLane);
    }
    if (ending()) {
        // What was decoded so far can be many descriptions: a stopped load does not wait for them.
        budget.freeLater(std::move(outcomes));
        throw CancellationError();
    }
    if (progress) {
        progress(files.size(), files.size());
    }
    return outcomes;
}

// A description taken from an earlier load holds that load's arena, all of it. Where this load keeps
// less than half of what an arena handed out, what it keeps of it is copied into an arena of its own,
// so that the rest goes back with the earlier list: after any run of loads, the arenas a list holds
// take at most about twice what its descriptions take.
template <class Listen>
void leaveSparseArenas(std::vector<Outcome>& outcomes, const Listen& listen) {
    std::map<const RecordArena*, std::size_t> kept;
    for (const Outcome& outcome : outcomes) {
        if (outcome.taken && outcome.result) {
            if (const InArena* in = std::get_deleter<InArena>(outcome.result)) {
                kept[in->arena] += in->bytes;
            }
        }
    }
    Arena fresh;
    std::size_t copied = 0;
    for (Outcome& outcome : outcomes) {
        const InArena* in = outcome.taken && outcome.result ? std::get_deleter<InArena>(outcome.result) : nullptr;
        if (in == nullptr || 2 * kept[in->arena] >= in->arena->handedOut()) {
            continue;
        }
        if (copied++ % filesBetweenStopChecks == 0) {
            listen();
        }
        if (!fresh) {
            fresh = std::make_shared<RecordArena>();
        }
        const DescriptionResult& earlier = *outcome.result;
        outcome.result = makeInArena(fresh, [&] { return DescriptionResult(earlier); });
    }
}

// The files are read and charged against the load's allowance in the order of the list the load
// returns, so which ones it leaves out does not depend on the order the file system lists them in;
// the list is then made in that order in one pass. Skips are reported in listing order, the one
// report of the files past the allowance where the first of them was listed.
std::vector<LoadedSidecar> loadSorted(const fs::path& folder, bool recursive, const SkipHandler& onSkip,
                                      const std::stop_token& stop, const LoadProgress& progress, ByteBudget& budget,
                                      const LoadOptions& options) {
    const std::int64_t settledBeforeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() -
                                                             options.settling)
            .count();
    std::vector<fs::path> listed = recursive ? sidecarsInTree(folder, stop) : sidecarsInFolder(folder, stop);
    std::erase_if(listed, isNumberedCopy);
    if (options.onListed) {
        options.onListed(listed);
    }
    ListOrder ordered = inListOrder(std::move(listed), stop);
    std::vector<fs::path>& files = ordered.files;

    // What a stopped load built, its tens of thousands of paths included, is freed by the budget's
    // thread, as what it read is.
    std::vector<Outcome> outcomes;
    try {
        const Earlier earlier(options.previous, stop);
        outcomes = readAll(files, stop, progress, budget, options, earlier, settledBeforeNs);
    } catch (const CancellationError&) {
        budget.freeLater(std::move(ordered));
        throw;
    }

    std::vector<LoadedSidecar> loaded;
    const auto stopping = [&] {
        if (stop.stop_requested()) {
            budget.freeLater(std::make_tuple(std::move(outcomes), std::move(loaded), std::move(ordered)));
            throw CancellationError();
        }
    };
    stopping();
    leaveSparseArenas(outcomes, stopping);
    std::size_t keptCount = 0;
    std::size_t overAllowance = 0;
    std::size_t firstOver = files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
        keptCount += outcomes[i].result ? 1U : 0U;
        if (outcomes[i].overAllowance && overAllowance++ == 0) {
            firstOver = i;
        }
    }
    loaded.reserve(keptCount);
    if (options.stamps) {
        options.stamps->clear();
        options.stamps->reserve(keptCount);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i % filesBetweenStopChecks == 0) {
            stopping();
        }
        if (Shared& result = outcomes[i].result) {
            if (options.stamps) {
                options.stamps->push_back(outcomes[i].stamp);
            }
            loaded.push_back(LoadedSidecar{std::move(files[i]), std::move(result)});
            result.reset();
            outcomes[i].listed = true;
        }
    }

    if (onSkip) {
        std::vector<std::size_t> listPosition(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            listPosition[ordered.listedAt[i]] = i;
        }
        for (std::size_t at = 0; at < files.size(); ++at) {
            if (at % filesBetweenStopChecks == 0) {
                stopping();
            }
            const std::size_t i = listPosition[at];
            if (i == firstOver) {
                onSkip(files[i], Skip{SkipKind::notLoaded, overAllowance, notLoadedMessage(overAllowance)});
            } else if (!outcomes[i].overAllowance && !outcomes[i].listed) {
                onSkip(files[i], Skip{SkipKind::unusable, 1, std::move(outcomes[i].failure)});
            }
        }
    }
    return loaded;
}

} // namespace

std::vector<LoadedSidecar> loadSidecars(const fs::path& folder, bool recursive, const SkipHandler& onSkip,
                                        std::stop_token stop, const LoadProgress& progress, ByteBudget& budget,
                                        const LoadOptions& options) {
    return loadSorted(folder, recursive, onSkip, stop, progress, budget, options);
}

std::string notLoadedMessage(std::size_t files) {
    const bool one = files == 1;
    return std::to_string(files) + (one ? " sidecar was not loaded, this one" : " sidecars were not loaded, starting with this one") +
           ": the library keeps in memory at most " + std::to_string(descriptionBytesPerFileByte) +
           " times the bytes of the sidecars it read and " + std::to_string(loadFloorBytes / (1024 * 1024)) +
           " MiB besides, and " + (one ? "its description" : "these descriptions") +
           " would take more; later sidecars that fit within that were loaded";
}

std::vector<RerateCandidate> rerateCandidates(const std::vector<LoadedSidecar>& sidecars, bool includeRefusals,
                                              std::stop_token stop, const StopCheckpoint& onCheckpoint) {
    const StopListener listener(std::move(stop), onCheckpoint);
    std::vector<RerateCandidate> candidates;
    std::vector<std::string> keys;
    std::size_t clip = 0;
    for (const LoadedSidecar& sidecar : sidecars) {
        listener.listenAt(clip++);
        const DescriptionResult& result = sidecar.result();
        const bool review = result.reviewFlag.value_or(false);
        const bool refused = result.flagged.value_or(false);
        if (!review && !(refused && includeRefusals)) {
            continue;
        }
        std::optional<fs::path> source = sidecar.sourceVideoURL();
        if (!source) {
            continue;
        }
        std::optional<std::string> reason = plainText(result.reviewReason);
        if (!reason && !review) {
            reason = "model refused";
        }
        keys.push_back(sortKey(*source));
        candidates.push_back(RerateCandidate{sidecar.sidecarURL, std::move(*source), std::move(reason)});
    }

    std::vector<RerateCandidate> sorted;
    sorted.reserve(candidates.size());
    for (const std::size_t i : sortedOrder(keys, [&] { listener.listen(); })) {
        sorted.push_back(std::move(candidates[i]));
    }
    listener.listen();
    return sorted;
}

} // namespace LibraryModel

} // namespace kl
