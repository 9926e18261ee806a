/*
 * Runs queued work on a fixed set of threads and lets each batch wait for its own items.
 * Batch::add counts an item in the batch's state, queues it and wakes one thread; workerLoop takes
 * it under the pool's mutex and runs it unlocked, and the last item to count down wakes
 * Batch::wait. The pool has to outlive its batches, which hold a reference to it.
 */
#include "KLPipeline/FramePool.h"

#include "KLPersistence/CrashRecords.h"

#include <algorithm>

namespace kl {

struct FramePool::Batch::State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t remaining = 0;
};

FramePool::FramePool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        threads_.emplace_back([this](std::stop_token stop) { workerLoop(stop); });
    }
}

FramePool::~FramePool() {
    for (auto& thread : threads_) {
        thread.request_stop();
    }
    available_.notify_all();
    threads_.clear(); // joins
}

void FramePool::workerLoop(std::stop_token stop) {
    // Face detection and text recognition that run out of stack here are still recorded as crashing
    // the program.
    const AlternateSignalStack signalStack;
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            // After a stop request this still returns true while items are queued, so the workers
            // empty the queue before they leave and no batch waits for a count that cannot reach
            // zero.
            if (!available_.wait(lock, stop, [&] { return !items_.empty(); })) {
                return;
            }
            item = takeNext();
        }
        item();
    }
}

std::function<void()> FramePool::takeNext() {
    auto taken = items_.begin();
    if (taken->weight == Weight::light) {
        // With a light item of batch A in front, then a heavy one of B and a heavy one of A, A's
        // heavy one is taken.
        const auto heavy = std::find_if(taken, items_.end(), [&](const Item& item) {
            return item.batch == taken->batch && item.weight == Weight::heavy;
        });
        if (heavy != items_.end()) {
            taken = heavy;
        }
    }
    std::function<void()> work = std::move(taken->work);
    items_.erase(taken);
    return work;
}

FramePool::Batch::Batch(FramePool& pool, std::stop_token stop)
    : pool_(pool), stop_(std::move(stop)), state_(std::make_shared<State>()) {}

FramePool::Batch::~Batch() { wait(); }

void FramePool::Batch::add(std::function<void()> work, Weight weight) {
    {
        const std::lock_guard lock(state_->mutex);
        // Counted before it is queued: a worker could otherwise finish the item first and take the
        // unsigned count below zero.
        ++state_->remaining;
    }
    {
        const std::lock_guard lock(pool_.mutex_);
        // The item holds the state, so that an item that outlives a skipped wait still counts down.
        auto item = [state = state_, stop = stop_, work = std::move(work)] {
            if (!stop.stop_requested()) {
                work();
            }
            const std::lock_guard batchLock(state->mutex);
            if (--state->remaining == 0) {
                state->done.notify_all();
            }
        };
        pool_.items_.push_back({std::move(item), state_.get(), weight});
    }
    pool_.available_.notify_one();
}

void FramePool::Batch::wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->remaining == 0; });
}

} // namespace kl
