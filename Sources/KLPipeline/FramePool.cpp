#include "KLPipeline/FramePool.h"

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
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            if (!available_.wait(lock, stop, [&] { return !heavyItems_.empty() || !lightItems_.empty(); })) {
                return;
            }
            auto& items = heavyItems_.empty() ? lightItems_ : heavyItems_;
            item = std::move(items.front());
            items.pop_front();
        }
        item();
    }
}

FramePool::Batch::Batch(FramePool& pool, std::stop_token stop)
    : pool_(pool), stop_(std::move(stop)), state_(std::make_shared<State>()) {}

FramePool::Batch::~Batch() { wait(); }

void FramePool::Batch::add(std::function<void()> work, Weight weight) {
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->remaining;
    }
    {
        const std::lock_guard lock(pool_.mutex_);
        // The item holds the state, so that an item that outlives a skipped wait still counts down.
        auto& items = weight == Weight::heavy ? pool_.heavyItems_ : pool_.lightItems_;
        items.emplace_back([state = state_, stop = stop_, work = std::move(work)] {
            if (!stop.stop_requested()) {
                work();
            }
            const std::lock_guard batchLock(state->mutex);
            if (--state->remaining == 0) {
                state->done.notify_all();
            }
        });
    }
    pool_.available_.notify_one();
}

void FramePool::Batch::wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->remaining == 0; });
}

} // namespace kl
