#include "KinologApp/SharedThreads.h"

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kl {

void startSharedThreadsAhead(QThreadPool& pool, int threads) {
    threads = std::max(threads, 1);
    pool.setMaxThreadCount(threads);
    // Idle threads stay instead of ending after half a minute.
    pool.setExpiryTimeout(-1);
    struct Gathering {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    };
    auto gathering = std::make_shared<Gathering>();
    for (int i = 0; i < threads; ++i) {
        // Each task holds its thread until every task has one, so that the pool starts a thread for
        // each rather than handing the next task to a thread already done. The hold is bounded: a
        // thread that could not be started never arrives.
        pool.start([gathering, threads] {
            std::unique_lock lock(gathering->mutex);
            ++gathering->count;
            gathering->arrived.notify_all();
            gathering->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return gathering->count >= threads; });
        });
    }
}

} // namespace kl
