#pragma once

#include "KLCore/ByteBudget.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kl::test {

// Stands in for what hands freed memory back to the system while it lives. It notes the thread of
// each hand-back and holds it until released, as a walk of large heaps holds whoever waits for it.
class HeldHandBacks {
public:
    HeldHandBacks() : replaced_(replaceMemoryReturner(&handBack)) {
        const std::lock_guard lock(mutex_);
        threads_.clear();
        released_ = false;
    }
    ~HeldHandBacks() {
        release();
        replaceMemoryReturner(replaced_);
    }
    HeldHandBacks(const HeldHandBacks&) = delete;
    HeldHandBacks& operator=(const HeldHandBacks&) = delete;

    // Waits until there have been `count` hand-backs, and returns the threads they ran on.
    std::vector<std::thread::id> waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return threads_.size() >= count; });
        return threads_;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void handBack() {
        std::unique_lock lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [] { return released_; });
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::vector<std::thread::id> threads_;
    static inline bool released_ = false;
    MemoryReturner replaced_;
};

} // namespace kl::test
