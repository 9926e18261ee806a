/*
 * Callers draw numbered tickets and wait their turn, on a queue found by the file's normalized
 * path.
 */
#include "KLPersistence/FileLock.h"

namespace kl {

void SerialQueue::enter() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    // Both counters start at 0, so ticket 0 passes at once and ticket 2 waits for two leaves.
    turnChanged_.wait(guard, [&] { return nowServing_ == ticket; });
}

void SerialQueue::leave() {
    {
        const std::lock_guard guard(mutex_);
        ++nowServing_;
    }
    // Waking just one waiter could pick a ticket that is not next, and the queue would stall.
    turnChanged_.notify_all();
}

FileLockRegistry& FileLockRegistry::shared() {
    static FileLockRegistry registry;
    return registry;
}

std::string FileLockRegistry::key(const std::filesystem::path& fileURL) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(fileURL, ignored);
    if (absolute.empty()) {
        absolute = fileURL;
    }
    std::string normalized = absolute.lexically_normal().string();
    // "/a/b/" and "/a/b" must share one key; the root "/" stays.
    while (normalized.size() > 1 && normalized.back() == '/') {
        normalized.pop_back();
    }
    return normalized;
}

SerialQueue& FileLockRegistry::queue(const std::filesystem::path& fileURL) {
    std::string path = key(fileURL);
    const std::lock_guard guard(lock_);
    auto& slot = queues_[path];
    if (!slot) {
        slot = std::make_unique<SerialQueue>("io.kinolog.filelock." + path);
    }
    return *slot;
}

} // namespace kl
