#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

// What the program records when it dies of a fault (a crash in a decoder or any other library), and
// what the next start makes of it, so that a clip that crashes the program never keeps it from
// starting.
//
// While a job runs, its worker thread holds a mark in a table of fixed size that a signal handler can
// read (RunningJobs). When the program dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, the handler
// writes the marked jobs to "crash.json" in the per-user folder with calls a signal handler may make
// (open, write, fsync and rename of names made beforehand) and dies of the same signal. The next start
// (CrashRecords::takeIn) runs those jobs again one at a time, before every other job; a job that was
// the only one running when the program died is failed instead with crashedMessage. A kill no handler
// sees (SIGKILL, a power cut) leaves no crash record and fails nothing.
namespace kl {

// The jobs running now, in a table a signal handler can read without taking a lock or allocating.
class RunningJobs {
public:
    // More jobs than this run at once only under a hand-edited limit; the others are counted as
    // running but not named.
    static constexpr std::size_t capacity = 64;

    // Marks the job as running from its construction to its end. Made on the thread that runs the job.
    class Mark {
    public:
        Mark(const Uuid& job, const std::filesystem::path& clip) noexcept;
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        std::ptrdiff_t slot_ = -1;
    };

    // The number of jobs marked now. For checks.
    static std::size_t count() noexcept;
};

// Installs the handlers of the fault signals for the whole process, recording the running jobs in the
// per-user folder under `base` before the program dies, and gives the calling thread an alternate
// signal stack so that a stack overflow is recorded too. A handler installed before (a sanitizer's)
// is kept and called after the record is written. For the program only: tests and benchmarks keep
// the signals' default handling. Call it once, before any job runs.
void installFaultHandlers(const std::filesystem::path& base);

// An alternate signal stack for the calling thread while it lives, unless the thread has one already:
// a fault handler then runs even when the thread's own stack is used up. Nothing happens when no
// memory can be had for it.
class AlternateSignalStack {
public:
    AlternateSignalStack() noexcept;
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

// The crash record and the list of jobs to run alone, both in the per-user folder.
class CrashRecords {
public:
    // The reason a job that crashed the program is failed with.
    static constexpr std::string_view crashedMessage =
        "Kinolog stopped unexpectedly while describing this clip, so it was not described again";

    // The files in `folder` (the per-user folder).
    explicit CrashRecords(std::filesystem::path folder);

    // Written by the fault handler: the jobs that were running when the program died.
    std::filesystem::path crashFile() const { return folder_ / "crash.json"; }
    // Written at a start: the jobs to run alone, before the others, until they finish.
    std::filesystem::path runAloneFile() const { return folder_ / "run-alone.json"; }
    // The names whose interrupted writes leave temporaries in the folder.
    static bool isOwnName(std::string_view name);

    // What a start does with the saved queue's jobs.
    struct Decision {
        std::set<Uuid> fail;        // were running alone at a crash: failed with crashedMessage
        std::vector<Uuid> runAlone; // one at a time, in this order, before every other job
        bool crashFileLeft = false; // remove it with removeCrashFile() once the failures are saved
    };
    // Reads both records and judges them against `jobs`, the saved queue as the start has it (less
    // the jobs finished from their notes): an entry counts only for a queued job of the list with the
    // same clip; anything else in them, and a file that cannot be read or decoded, is ignored. Saves
    // the list to run alone as it is now (removing it when it is empty) and removes the crash record,
    // unless jobs are failed from it: those must be saved failed first. Never throws; a record that
    // cannot be saved leaves the crash record in place for the next start.
    Decision takeIn(const std::vector<Job>& jobs) const;
    // Remove the crash record, or the list to run alone (a regular file or a link at its name;
    // nothing else).
    void removeCrashFile() const;
    void removeRunAloneFile() const;

private:
    std::filesystem::path folder_;
};

} // namespace kl
