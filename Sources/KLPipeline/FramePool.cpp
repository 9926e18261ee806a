#include "KLPipeline/FramePool.h"

namespace kl {

struct FramePool::Batch {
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
            if (!available_.wait(lock, stop, [&] { return !items_.empty(); })) {
                return;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        item();
    }
}

void FramePool::forEach(std::size_t count, const std::function<void(std::size_t)>& work, std::stop_token stop) {
    if (count == 0) {
        return;
    }
    Batch batch;
    batch.remaining = count;
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            items_.emplace_back([&batch, &work, stop, i] {
                if (!stop.stop_requested()) {
                    work(i);
                }
                const std::lock_guard batchLock(batch.mutex);
                if (--batch.remaining == 0) {
                    batch.done.notify_all();
                }
            });
        }
    }
    available_.notify_all();
    std::unique_lock lock(batch.mutex);
    batch.done.wait(lock, [&] { return batch.remaining == 0; });
}

} // namespace kl
