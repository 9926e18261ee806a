#pragma once

#include "KLCore/Uuid.h"
#include "KLPersistence/QueueStore.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {

// What one save of the queue writes: the list as it was when the save was asked for. The jobs are
// shared with the list's own copy, so that taking a snapshot copies pointers, not jobs.
struct QueueSnapshot {
    std::shared_ptr<const SavedJobs> jobs;
    std::vector<Uuid> handOversTakenIn;
};

// Writes the queue on a thread of its own, so that encoding and writing a long list never holds up
// the caller. Saves are numbered in the order they are asked for and written in that order; a
// snapshot still waiting when a newer one is given is dropped for it, so a burst of saves writes the
// latest only, and an older snapshot is never written after a newer one. The thread is joined when
// the saver goes, after the snapshot still waiting has been written.
class QueueSaver {
public:
    // Encodes and writes a snapshot; throws the error of the write.
    using Write = std::function<void(const QueueSnapshot& snapshot)>;
    // The end of one write: the number of the save written (every save before it is then written or
    // dropped for it) and, when the write failed, its error's message.
    struct Outcome {
        std::uint64_t saved = 0;
        std::optional<std::string> error;
    };
    // Called on the saver's thread after each write.
    using Report = std::function<void(const Outcome& outcome)>;

    QueueSaver(Write write, Report report);
    ~QueueSaver();
    QueueSaver(const QueueSaver&) = delete;
    QueueSaver& operator=(const QueueSaver&) = delete;

    // Asks for a save of the snapshot and returns its number, 1 for the first; returns at once.
    std::uint64_t save(QueueSnapshot snapshot);
    // Waits until every save asked for so far has been written (or dropped for a later one that has),
    // and returns the outcome of the last write; none when nothing was ever asked for.
    std::optional<Outcome> waitUntilWritten();

private:
    void run(const std::stop_token& stop);

    Write write_;
    Report report_;
    std::mutex mutex_;
    std::condition_variable_any asked_;
    std::condition_variable written_;
    std::optional<QueueSnapshot> waiting_; // the latest snapshot not yet being written
    std::uint64_t lastAsked_ = 0;
    std::optional<Outcome> lastWritten_;
    std::jthread thread_; // last: started once everything above exists
};

} // namespace kl
