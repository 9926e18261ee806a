/*
 * Checks that blocks working on one file run one at a time, and that a shared registry hands out a
 * single serial queue per path. The registry is examined directly for the identity of its queues,
 * and FileLock::sync for results, errors and mutual exclusion under real threads.
 */
#include "KLPersistence/FileLock.h"
#include "PersistenceTestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public testing::PersistenceTest {};

TEST_F(FileLockTest, OneQueuePerStandardizedPath) {
    FileLockRegistry& registry = FileLockRegistry::shared();
    const fs::path file = base / "kinolog" / "secrets.json";
    SerialQueue& queue = registry.queue(file);

    EXPECT_EQ(queue.label(), "io.kinolog.filelock." + file.string());
    // The addresses are compared, so it must be the same queue object and not an equal one. The
    // folder "other" does not exist, so the path has to be tidied as text.
    EXPECT_EQ(&registry.queue(base / "kinolog" / "." / "other" / ".." / "secrets.json"), &queue);
    EXPECT_EQ(&registry.queue(base / "." / "kinolog" / "secrets.json"), &queue);
    EXPECT_NE(&registry.queue(base / "kinolog" / "queue.json"), &queue);

    // Symbolic links are not resolved: a link and its target are two files to the lock.
    fs::create_directories(base / "kinolog");
    fs::create_symlink(file, base / "link.json");
    EXPECT_NE(&registry.queue(base / "link.json"), &queue);
}

TEST_F(FileLockTest, ReturnsResultsAndPassesErrorsOn) {
    const fs::path file = base / "a.json";
    EXPECT_EQ(FileLock::sync(file, [] { return 42; }), 42);
    try {
        // The return type is spelled out because a body that only throws would be deduced as void,
        // and the case is about a call that should return a value.
        FileLock::sync(file, []() -> int { throw std::runtime_error("disk on fire"); });
        FAIL() << "the error was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk on fire");
    }
    // The queue is free again after the error.
    bool ran = false;
    FileLock::sync(file, [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(FileLockTest, BlocksForOneNewFileNeverOverlap) {
    const fs::path file = base / "new.json";
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<const SerialQueue*> queues(threads);
    long counter = 0; // deliberately unsynchronised: only the lock protects it
    {
        // The threads join when this vector goes out of scope, so the checks below read the
        // counter and the queues after all the work is done.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Each worker writes only its own slot of a vector sized beforehand, so this needs
                // no lock.
                queues[static_cast<std::size_t>(t)] = &FileLockRegistry::shared().queue(file);
                for (int i = 0; i < rounds; ++i) {
                    FileLock::sync(file, [&] {
                        if (inside.fetch_add(1) != 0) {
                            overlapped = true;
                        }
                        // Reading, yielding and then writing widens the gap in which an overlap
                        // would show: two blocks that both read 5 would both write 6, and the
                        // total would fall short of 1600.
                        const long seen = counter;
                        std::this_thread::yield();
                        counter = seen + 1;
                        inside.fetch_sub(1);
                    });
                }
            });
        }
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, threads * rounds);
    for (const SerialQueue* queue : queues) {
        EXPECT_EQ(queue, queues.front());
    }
}

} // namespace
} // namespace kl
