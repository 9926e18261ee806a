#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kl {

// A few long-lived threads for the per-frame work of job runs (face detection, text recognition).
// They outlive single jobs, so what a recogniser keeps per thread is made once, not once per job.
// Several runs may use the pool at the same time; their items share the threads.
//
// Items are taken in the order they were queued, except that a batch's heavy item (a text
// recognition takes ten times a face detection) goes before the light ones of the same batch queued
// earlier: a run's frames then end as soon as its heavy items allow, the light ones filling the
// threads that its last heavy ones leave idle. Batches are never overtaken by later ones, so one
// run's light items do not wait behind every other run's heavy ones.
class FramePool {
public:
    enum class Weight { heavy, light };

    explicit FramePool(std::size_t threads);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Items handed to the pool one at a time and waited for together. Items not yet begun when
    // `stop` is triggered are skipped. Destroying a batch waits for its items that have begun.
    class Batch {
    public:
        Batch(FramePool& pool, std::stop_token stop);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Queues the item, of the given weight; `work` must not throw.
        void add(std::function<void()> work, Weight weight = Weight::heavy);
        // Returns once every item added so far has ended or been skipped.
        void wait();

    private:
        struct State;
        FramePool& pool_;
        std::stop_token stop_;
        std::shared_ptr<State> state_;
    };

private:
    void workerLoop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any available_;
    struct Item {
        std::function<void()> work;
        const void* batch = nullptr; // which batch queued it
        Weight weight = Weight::heavy;
    };
    // The next item to take; the lock is held and the queue is not empty.
    std::function<void()> takeNext();

    std::deque<Item> items_;
    std::vector<std::jthread> threads_;
};

} // namespace kl
