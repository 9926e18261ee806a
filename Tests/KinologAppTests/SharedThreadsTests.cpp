// The shared pool's threads, started at launch and kept.
#include "KinologApp/SharedThreads.h"

#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace kl {
namespace {

// The ids of this process's threads now.
std::set<pid_t> processThreads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// Once started ahead, the pool does work that needs all of its threads at once on threads that were
// already there, also after idle threads would have ended: it never needs to start one then.
TEST(SharedThreads, ThePoolsThreadsAreStartedAheadAndKept) {
    QThreadPool pool;
    pool.setExpiryTimeout(20); // ms: without the start ahead, idle threads would end at once
    startSharedThreadsAhead(pool, 4);
    EXPECT_EQ(pool.maxThreadCount(), 4);
    // (waitForDone would end the pool's threads.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return pool.activeThreadCount() == 0; }, 10000));
    QTest::qWait(200);
    const std::set<pid_t> before = processThreads();

    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> ranOn;
    bool release = false;
    for (int i = 0; i < 4; ++i) {
        pool.start([&] {
            std::unique_lock lock(mutex);
            ranOn.insert(gettid());
            changed.notify_all();
            // Bounded, so that a broken pool fails the test rather than hangs it.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        });
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ranOn.size() == 4; }))
            << "the work did not run on four threads at once";
        release = true;
        changed.notify_all();
    }
    pool.waitForDone();
    for (const pid_t id : ranOn) {
        EXPECT_TRUE(before.contains(id)) << "thread " << id << " was started for the work";
    }
}

} // namespace
} // namespace kl
