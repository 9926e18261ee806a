/*
 * Passes queue snapshots from callers to one writing thread through a single slot, waiting_,
 * guarded by mutex_. save() fills the slot and wakes run(), which empties it and writes with the
 * lock released. The outcome is then stored for waitUntilWritten(), which compares its number with
 * lastAsked_, and reported.
 */
#include "KinologApp/QueueSaver.h"

#include "KLCore/Errors.h"

namespace kl {

QueueSaver::QueueSaver(Write write, Report report)
    : write_(std::move(write)), report_(std::move(report)), thread_([this](std::stop_token stop) { run(stop); }) {}

QueueSaver::~QueueSaver() {
    thread_.request_stop();
    thread_.join();
}

std::uint64_t QueueSaver::save(QueueSnapshot snapshot) {
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(mutex_);
        // Replaces a snapshot still waiting: when saves 2 and 3 come while 1 is being written, 2
        // is dropped and the next outcome carries 3.
        waiting_ = std::move(snapshot);
        number = ++lastAsked_;
    }
    asked_.notify_one();
    return number;
}

std::optional<QueueSaver::Outcome> QueueSaver::waitUntilWritten() {
    std::unique_lock lock(mutex_);
    // Before any save both sides are 0, so this returns at once with no outcome.
    written_.wait(lock, [this] { return lastAsked_ == (lastWritten_ ? lastWritten_->saved : 0); });
    return lastWritten_;
}

void QueueSaver::run(const std::stop_token& stop) {
    while (true) {
        QueueSnapshot snapshot;
        std::uint64_t number = 0;
        {
            std::unique_lock lock(mutex_);
            // A stop ends the thread only once nothing is waiting: the last state asked for is on disk.
            asked_.wait(lock, stop, [this] { return waiting_.has_value(); });
            if (!waiting_) {
                return;
            }
            snapshot = std::move(*waiting_);
            // An optional that was moved from still holds a value; without the reset the next wait
            // would pass at once.
            waiting_.reset();
            number = lastAsked_;
        }
        Outcome outcome{number, std::nullopt};
        try {
            write_(snapshot);
        } catch (const std::exception& error) {
            outcome.error = errorMessage(error);
        }
        {
            const std::lock_guard lock(mutex_);
            lastWritten_ = outcome;
        }
        written_.notify_all();
        report_(outcome);
    }
}

} // namespace kl
