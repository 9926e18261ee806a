#include "KLPersistence/CrashRecords.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLPersistence/AppSupportPaths.h"
#include "KLPersistence/QueueStore.h"
#include "KLPersistence/StoreFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kl {
namespace {

// ---- The table of running jobs ----

// One job's entry of the crash record, made when the job starts: {"id": ..., "sourcePath": ...}. A
// path cannot be longer than PATH_MAX bytes, which JSON's escapes make at most six times as long.
constexpr std::size_t entryBytes = 6 * PATH_MAX + 128;

// A slot of the table. The thread that holds it writes its entry under a sequence number that is odd
// while the entry changes, so that a handler reading it beside a job that ends meanwhile can tell a
// torn entry and leave it out.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::size_t> length{0};
    char entry[entryBytes];
};

Slot slots[RunningJobs::capacity];
// Marks that found no free slot: running, but not named in a record.
std::atomic<std::size_t> unnamedJobs{0};

constexpr std::ptrdiff_t unnamedMark = -2;

void setEntry(Slot& slot, std::string_view text) noexcept {
    const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::size_t length = text.size() <= entryBytes ? text.size() : 0;
    if (length > 0) {
        std::memcpy(slot.entry, text.data(), length);
    }
    slot.length.store(length, std::memory_order_relaxed);
    slot.sequence.store(sequence + 2, std::memory_order_release);
}

// ---- The fault handler ----

constexpr std::array<int, 5> faultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Made once at installation, read by the handler: it may not allocate.
char crashPath[PATH_MAX];
char crashTemporaryPath[PATH_MAX];
char folderPath[PATH_MAX];
struct sigaction previousActions[faultSignals.size()];
// 0: no record yet; 1: a thread writes it; 2: written (or given up).
std::atomic<int> recordState{0};
// What the handler copies an entry to before it knows the entry was whole.
char entryCopy[entryBytes];

bool copyPath(char (&target)[PATH_MAX], const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof(target)) {
        return false;
    }
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

bool writeAll(int fd, const char* bytes, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeText(int fd, const char* text) noexcept { return writeAll(fd, text, std::strlen(text)); }

// Copies the entry of a taken slot to entryCopy; its length, 0 when it has none or it changed while
// it was read.
std::size_t readEntry(const Slot& slot) noexcept {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            continue;
        }
        const std::size_t length = std::min(slot.length.load(std::memory_order_relaxed), entryBytes);
        std::memcpy(entryCopy, slot.entry, length);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before) {
            return length;
        }
    }
    return 0;
}

// Writes the record of the running jobs: {"alone": <one job running>, "running": [<entries>]}.
// Only calls a signal handler may make.
void writeCrashRecord() noexcept {
    const std::size_t running = RunningJobs::count();
    if (running == 0 || crashPath[0] == '\0') {
        return; // no job to blame: a start after it has nothing to do
    }
    const int fd = ::open(crashTemporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    bool written =
        writeText(fd, running == 1 ? "{\"alone\": true, \"running\": [" : "{\"alone\": false, \"running\": [");
    bool first = true;
    for (const Slot& slot : slots) {
        if (!written) {
            break;
        }
        if (!slot.taken.load(std::memory_order_acquire)) {
            continue;
        }
        const std::size_t length = readEntry(slot);
        if (length == 0) {
            continue;
        }
        written = (first || writeText(fd, ", ")) && writeAll(fd, entryCopy, length);
        first = false;
    }
    written = written && writeText(fd, "]}\n") && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(crashTemporaryPath, crashPath) != 0) {
        ::unlink(crashTemporaryPath);
        return;
    }
    const int folder = ::open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

void onFault(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    int expected = 0;
    if (recordState.compare_exchange_strong(expected, 1)) {
        writeCrashRecord();
        recordState.store(2);
    } else {
        // Another thread faulted first and writes the record: the process must not end before it is
        // written (five seconds at most).
        for (int i = 0; i < 500 && recordState.load() != 2; ++i) {
            ::poll(nullptr, 0, 10);
        }
    }
    // The handling there was before, the default's (ending the process with this signal) or a
    // sanitizer's report.
    for (std::size_t i = 0; i < faultSignals.size(); ++i) {
        if (faultSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    if (info == nullptr || info->si_code <= 0) {
        // Sent (raise, abort, kill), not caused by the instruction: sent again, it is delivered
        // once this handler returns.
        ::raise(signal);
    }
    // A fault caused by an instruction happens again when it is run again on return.
    errno = savedErrno;
}

// ---- The records read at a start ----

struct Entry {
    Uuid id;
    std::filesystem::path sourcePath;

    bool operator==(const Entry&) const = default;

    static auto jsonFields() {
        return std::make_tuple(json::fieldWith<store::UuidCoder>("id", &Entry::id),
                               json::fieldWith<SavedJob::PathText>("sourcePath", &Entry::sourcePath));
    }
};

struct CrashReport {
    bool alone = false;
    std::vector<Entry> running;

    static auto jsonFields() {
        return std::make_tuple(json::field("alone", &CrashReport::alone),
                               json::field("running", &CrashReport::running));
    }
};

// Either record is at most what the handler can write for a full table.
constexpr std::int64_t maxRecordBytes = static_cast<std::int64_t>(RunningJobs::capacity * (entryBytes + 2) + 4096);

// A regular file or a link at the name, which the program may remove; never a folder or anything else
// someone put there.
bool removableItemAt(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(file, error).type();
    return !error && (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink);
}

bool anythingAt(const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found && !error;
}

void removeRecord(const std::filesystem::path& file) {
    if (removableItemAt(file)) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        syncFolder(file.parent_path());
    }
}

// The program writes its records as regular files: anything else at the name (a link included) is
// not one of them.
template <class T>
std::optional<T> readRecord(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::regular || error) {
        return std::nullopt;
    }
    try {
        return json::decodeText<T>(SafeFile::readBounded(file, maxRecordBytes));
    } catch (const std::exception&) {
        return std::nullopt; // damaged or not ours: as if there were none
    }
}

} // namespace

RunningJobs::Mark::Mark(const Uuid& job, const std::filesystem::path& clip) noexcept {
    for (std::size_t i = 0; i < capacity; ++i) {
        bool expected = false;
        if (slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            slot_ = static_cast<std::ptrdiff_t>(i);
            break;
        }
    }
    if (slot_ < 0) {
        slot_ = unnamedMark;
        unnamedJobs.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    std::string entry;
    try {
        json::Value value = json::Value::object();
        value["id"] = job.string();
        value["sourcePath"] = clip.native();
        entry = value.dump();
    } catch (...) {
        // A path that is not UTF-8 was never in a saved queue: the job counts as running, unnamed.
        entry.clear();
    }
    setEntry(slots[static_cast<std::size_t>(slot_)], entry);
}

RunningJobs::Mark::~Mark() {
    if (slot_ == unnamedMark) {
        unnamedJobs.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    Slot& slot = slots[static_cast<std::size_t>(slot_)];
    setEntry(slot, {});
    slot.taken.store(false, std::memory_order_release);
}

std::size_t RunningJobs::count() noexcept {
    std::size_t running = unnamedJobs.load(std::memory_order_acquire);
    for (const Slot& slot : slots) {
        running += slot.taken.load(std::memory_order_acquire) ? 1U : 0U;
    }
    return running;
}

AlternateSignalStack::AlternateSignalStack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return; // the thread has one (a sanitizer's), or none can be asked about
    }
    const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), std::size_t{64} << 10);
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    memory_ = memory;
    size_ = size;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (memory_ == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
}

void installFaultHandlers(const std::filesystem::path& base) {
    const CrashRecords records(AppSupportPaths::appSupportDirectory(base));
    const std::filesystem::path crash = records.crashFile();
    if (!copyPath(crashPath, crash) || !copyPath(crashTemporaryPath, temporaryPathFor(crash)) ||
        !copyPath(folderPath, crash.parent_path())) {
        crashPath[0] = '\0'; // nowhere to record: the handlers still end the program as before
    }
    static const AlternateSignalStack mainThreadStack;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < faultSignals.size(); ++i) {
        ::sigaction(faultSignals[i], &action, &previousActions[i]);
    }
}

CrashRecords::CrashRecords(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool CrashRecords::isOwnName(std::string_view name) { return name == "crash.json" || name == "run-alone.json"; }

void CrashRecords::removeCrashFile() const { removeRecord(crashFile()); }

void CrashRecords::removeRunAloneFile() const { removeRecord(runAloneFile()); }

CrashRecords::Decision CrashRecords::takeIn(const std::vector<Job>& jobs) const {
    Decision decision;
    const bool crashFileThere = anythingAt(crashFile());
    const bool runAloneFileThere = anythingAt(runAloneFile());
    if (!crashFileThere && !runAloneFileThere) {
        return decision;
    }
    // Only a queued job of the saved queue whose clip is the one recorded: any other entry is of a job
    // finished, removed or failed since, or not of this program.
    std::map<Uuid, const Job*> queued;
    for (const Job& job : jobs) {
        if (job.status == JobStatus::queued) {
            queued.emplace(job.id(), &job);
        }
    }
    const auto stands = [&](const Entry& entry) {
        const auto job = queued.find(entry.id);
        return job != queued.end() && job->second->sourceURL == entry.sourcePath;
    };
    const std::optional<std::vector<Entry>> runAloneOnDisk =
        runAloneFileThere ? readRecord<std::vector<Entry>>(runAloneFile()) : std::nullopt;
    std::vector<Entry> runAlone;
    std::set<Uuid> named;
    for (const Entry& entry : runAloneOnDisk.value_or(std::vector<Entry>{})) {
        if (stands(entry) && named.insert(entry.id).second) {
            runAlone.push_back(entry);
        }
    }
    if (const std::optional<CrashReport> crash = crashFileThere ? readRecord<CrashReport>(crashFile()) : std::nullopt) {
        if (crash->alone && crash->running.size() == 1) {
            // The only job running when the program died: it is the one that crashed it.
            const Entry& crashed = crash->running.front();
            if (stands(crashed)) {
                decision.fail.insert(crashed.id);
                std::erase(runAlone, crashed);
            }
        } else {
            // One of them crashed it: each runs alone, so that the next crash names it.
            for (const Entry& entry : crash->running) {
                if (stands(entry) && named.insert(entry.id).second) {
                    runAlone.push_back(entry);
                }
            }
        }
    }
    // In the order of the queue.
    std::map<Uuid, std::size_t> positions;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        positions.emplace(jobs[i].id(), i);
    }
    std::stable_sort(runAlone.begin(), runAlone.end(),
                     [&](const Entry& a, const Entry& b) { return positions.at(a.id) < positions.at(b.id); });
    bool saved = true;
    if (runAlone.empty() ? runAloneFileThere : runAloneOnDisk != runAlone) {
        try {
            if (runAlone.empty()) {
                removeRecord(runAloneFile());
            } else {
                store::saveRecord(runAloneFile(), json::encode(runAlone), store::Permissions::ownerOnly);
            }
        } catch (const std::exception&) {
            saved = false; // the crash record stays, and the next start decides again
        }
    }
    for (const Entry& entry : runAlone) {
        decision.runAlone.push_back(entry.id);
    }
    if (!decision.fail.empty()) {
        decision.crashFileLeft = true;
    } else if (saved && crashFileThere) {
        removeCrashFile();
    }
    return decision;
}

} // namespace kl
