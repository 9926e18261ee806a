#include "KLCore/ByteBudget.h"

#include "KLCore/Cancellation.h"
#include "Support/ResidentMemory.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudget, LeasesWaitUntilTheirBytesFitAndALargerOneUntilNothingIsHeld) {
    ByteBudget budget(10);
    ByteBudget::Lease first = budget.acquire(6);
    ByteBudget::Lease second = budget.acquire(4);
    EXPECT_EQ(budget.inFlight(), 10U);

    auto third = std::async(std::launch::async, [&] { return budget.acquire(3); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    first.release();
    ByteBudget::Lease thirdLease = third.get(); // 4 + 3 fit
    EXPECT_EQ(budget.inFlight(), 7U);

    auto huge = std::async(std::launch::async, [&] { return budget.acquire(25); });
    second.release();
    EXPECT_EQ(huge.wait_for(50ms), std::future_status::timeout) << "something is still held";
    thirdLease.release();
    ByteBudget::Lease hugeLease = huge.get();
    EXPECT_EQ(budget.inFlight(), 25U);
    EXPECT_EQ(budget.highWater(), 25U);
    hugeLease.release();
    EXPECT_EQ(budget.inFlight(), 0U);
}

TEST(ByteBudget, WhenEveryHolderWaitsToGrowOneIsRefusedAndTheOtherGoesOn) {
    ByteBudget budget(10);
    ByteBudget::Lease first = budget.acquire(5);
    ByteBudget::Lease second = budget.acquire(5);
    // Whichever asks last is refused; it gives back what it holds, and the other then fits.
    auto growOrGiveBack = [](ByteBudget::Lease& lease) {
        const bool grown = lease.grow(3);
        if (!grown) {
            lease.release();
        }
        return grown;
    };
    auto one = std::async(std::launch::async, [&] { return growOrGiveBack(first); });
    auto other = std::async(std::launch::async, [&] { return growOrGiveBack(second); });
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_NE(one.get(), other.get());
    EXPECT_EQ(budget.inFlight(), 8U);
    EXPECT_EQ(budget.highWater(), 10U);
}

TEST(ByteBudget, ALeaseTakenAloneKeepsEveryoneElseWaitingAndGrowsFreely) {
    ByteBudget budget(10);
    ByteBudget::Lease held = budget.acquire(2);
    auto alone = std::async(std::launch::async, [&] { return budget.acquireAlone(); });
    EXPECT_EQ(alone.wait_for(50ms), std::future_status::timeout);
    held.release();
    ByteBudget::Lease aloneLease = alone.get();

    auto other = std::async(std::launch::async, [&] { return budget.acquire(1); });
    EXPECT_TRUE(aloneLease.grow(40));
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    aloneLease.release();
    EXPECT_EQ(other.get().bytes(), 1U);
    EXPECT_EQ(budget.highWater(), 40U);
}

TEST(ByteBudget, AStopEndsAWaitingAcquireOrGrowthTakingNothing) {
    ByteBudget budget(10);
    ByteBudget::Lease full = budget.acquire(10);

    // A new lease, a lease taken alone, and a holder that wants to grow: each waits for room.
    std::stop_source stopAcquire;
    auto acquiring = std::async(std::launch::async, [&] { return budget.acquire(4, stopAcquire.get_token()); });
    std::stop_source stopAlone;
    auto alone = std::async(std::launch::async, [&] { return budget.acquireAlone(stopAlone.get_token()); });
    EXPECT_EQ(acquiring.wait_for(50ms), std::future_status::timeout);
    stopAcquire.request_stop();
    ASSERT_EQ(acquiring.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_THROW(acquiring.get(), CancellationError);
    stopAlone.request_stop();
    ASSERT_EQ(alone.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_THROW(alone.get(), CancellationError);
    EXPECT_EQ(budget.inFlight(), 10U);

    full.release();
    ByteBudget::Lease holder = budget.acquire(6);
    ByteBudget::Lease other = budget.acquire(4);
    std::stop_source stopGrowth;
    auto growing = std::async(std::launch::async, [&] { return holder.grow(3, stopGrowth.get_token()); });
    EXPECT_EQ(growing.wait_for(50ms), std::future_status::timeout);
    stopGrowth.request_stop();
    ASSERT_EQ(growing.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_THROW(growing.get(), CancellationError);
    EXPECT_EQ(holder.bytes(), 6U) << "it keeps what it held until it lets go";

    // The budget goes on as if the stopped requests had never been made.
    holder.release();
    EXPECT_EQ(budget.acquire(6).bytes(), 6U);
    other.release();
    EXPECT_EQ(budget.inFlight(), 0U);
    EXPECT_EQ(budget.highWater(), 10U);
}

// Values handed over are freed on the budget's own thread in the order given, each before its
// lease is given back; what is left when the budget goes is freed before it is gone.
TEST(ByteBudget, HandedOverValuesAreFreedOffTheCallersThreadAndCountedUntilThen) {
    struct Freed {
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::size_t> inFlightThen;
        std::vector<std::thread::id> threads;
    } freed;
    struct Tracked {
        Tracked(int n, Freed* f, ByteBudget* b, std::shared_future<void> g) : number(n), log(f), budget(b), gate(g) {}
        Tracked(Tracked&& other) noexcept
            : number(other.number), log(std::exchange(other.log, nullptr)), budget(other.budget),
              gate(std::move(other.gate)) {}
        ~Tracked() {
            if (log == nullptr) {
                return;
            }
            gate.wait();
            const std::lock_guard lock(log->mutex);
            log->order.push_back(number);
            log->inFlightThen.push_back(budget->inFlight());
            log->threads.push_back(std::this_thread::get_id());
        }
        int number;
        Freed* log;
        ByteBudget* budget;
        std::shared_future<void> gate;
    };
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    {
        ByteBudget budget(100);
        budget.freeLater(Tracked(1, &freed, &budget, gate), budget.acquire(30));
        budget.freeLater(Tracked(2, &freed, &budget, gate), budget.acquire(20));
        budget.freeLater(Tracked(3, &freed, &budget, gate));
        EXPECT_EQ(budget.inFlight(), 50U) << "counted while it waits to be freed";
        open.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (budget.inFlight() > 20U && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_LE(budget.inFlight(), 20U) << "the first was not freed";
    } // the rest is freed as the budget goes
    ASSERT_EQ(freed.order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(freed.inFlightThen, (std::vector<std::size_t>{50, 20, 0})) << "each lease given back after its value";
    for (const std::thread::id thread : freed.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// Notes, in order, each value freed and each hand-back of freed memory, while it stands in for what
// hands memory back.
class FreeingLog {
public:
    FreeingLog() : replaced_(replaceMemoryReturner(&handBack)) {
        const std::lock_guard lock(mutex_);
        events_.clear();
    }
    ~FreeingLog() { replaceMemoryReturner(replaced_); }
    FreeingLog(const FreeingLog&) = delete;
    FreeingLog& operator=(const FreeingLog&) = delete;

    static void note(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // The events so far, once there are `count` of them or `timeout` has passed.
    std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    static void handBack() { note("hand-back"); }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::vector<std::string> events_;
    MemoryReturner replaced_;
};

// A value that notes when it is freed, once its gate is open.
struct NotedValue {
    NotedValue(std::string n, std::shared_future<void> g) : name(std::move(n)), gate(std::move(g)) {}
    NotedValue(NotedValue&& other) noexcept : name(std::exchange(other.name, {})), gate(std::move(other.gate)) {}
    ~NotedValue() {
        if (!name.empty()) {
            gate.wait();
            FreeingLog::note(name + " freed");
        }
    }
    std::string name;
    std::shared_future<void> gate;
};

// The budget's thread frees what it is handed, in the order handed over, and hands none of the
// process's memory back: a hand-back walks and locks every heap and would hold the threads of a load
// or a screen allocating beside it.
TEST(ByteBudget, ItsThreadFreesWhatItIsHandedAndHandsNoMemoryBack) {
    const FreeingLog log;
    ByteBudget budget(100);
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    open.set_value();
    budget.freeLater(NotedValue("first", gate), budget.acquire(10));
    budget.freeLater(NotedValue("second", gate));
    // One event more than expected is waited for, briefly, so that a stray hand-back shows.
    EXPECT_EQ(log.waitFor(3, 300ms), (std::vector<std::string>{"first freed", "second freed"}));
    EXPECT_EQ(budget.inFlight(), 0U);
}

// A budget that goes frees what it was handed first: its end waits for it.
TEST(ByteBudget, ItsEndFreesWhatItWasHandedFirst) {
    const FreeingLog log;
    std::promise<void> open;
    auto budget = std::make_unique<ByteBudget>(100);
    budget->freeLater(NotedValue("value", open.get_future().share()));
    auto going = std::async(std::launch::async, [&] { budget.reset(); });
    EXPECT_EQ(going.wait_for(200ms), std::future_status::timeout) << "its end waits for what it was handed";
    open.set_value();
    going.get();
    EXPECT_EQ(log.waitFor(2, 100ms), std::vector<std::string>{"value freed"});
}

using test::residentKilobytes;

// Memory that threads allocated, as a load's threads do, and that another thread freed goes back to
// the system when it is handed back, with the allocator set up as the program sets it up: the
// process's resident memory falls back near where it was.
// Measured in a process of its own, started afresh (the threads of the tests before have left their
// heaps behind). The sanitizers' allocator keeps what is freed, so the check runs in builds without.
TEST(ReturnFreedMemory, WhatThreadsAllocatedAndAnotherFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "measured with glibc's allocator only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        const long before = residentKilobytes();
        constexpr int threads = 8;
        constexpr std::size_t blocks = 200'000; // of 64 bytes: about 16 MB a thread
        // The threads make only the blocks: the lists that hold them are made here.
        std::vector<std::vector<std::unique_ptr<char[]>>> made(threads);
        for (auto& mine : made) {
            mine.reserve(blocks);
        }
        {
            std::vector<std::jthread> workers;
            for (auto& mine : made) {
                workers.emplace_back([&mine] {
                    // A large block freed first, as a file read is: glibc then keeps more at the top of a heap.
                    std::make_unique<char[]>(8 * 1024 * 1024)[4096] = 1;
                    for (std::size_t i = 0; i < blocks; ++i) {
                        mine.push_back(std::make_unique<char[]>(64));
                        mine.back()[0] = 1;
                    }
                });
            }
        }
        const long holding = residentKilobytes();
        std::jthread([&made] { made.clear(); }).join();
        returnFreedMemory();
        const long after = residentKilobytes();
        std::fprintf(stderr, "resident: %ld kB before, %ld kB holding, %ld kB after\n", before, holding, after);
        std::_Exit(holding - before > 100'000 && after - before < 24'000 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Memory handed back from several threads at once, first thing in a process, as a load's end and a
// left screen's freeing may: nothing breaks. (Under the address sanitizer the allocator's own heaps
// are never set up, and a first trim on two threads at once used to set them up side by side.)
TEST(ReturnFreedMemory, HandedBackFromManyThreadsAtOnceInAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([started] {
                started.wait();
                returnFreedMemory();
            });
        }
        go.set_value();
        threads.clear();
        std::_Exit(0);
    };
    for (int round = 0; round < 20; ++round) {
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << "round " << round;
    }
}

// Threads that allocate at once, as the decoders' threads of a large clip do, leave at most one heap
// per processor behind: glibc keeps every heap it made for the life of the process, each with 64 MiB
// of address space reserved, which a clip after a large one could then not have for its own threads.
// Counted in a process of its own, started afresh.
TEST(ProcessAllocator, ThreadsAllocatingAtOnceLeaveAtMostOneHeapPerProcessor) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "glibc's heaps only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        const auto processors = static_cast<int>(std::thread::hardware_concurrency());
        const int threads = 8 * std::max(processors, 2);
        {
            // glibc makes a heap for a thread that finds the others' busy: all allocate at once.
            std::atomic<bool> go{false};
            std::vector<std::jthread> workers;
            for (int i = 0; i < threads; ++i) {
                workers.emplace_back([&go] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    for (std::size_t k = 0; k < 200'000; ++k) {
                        const std::unique_ptr<char[]> block(new char[2000 + k % 5000]);
                        block[0] = 1;
                    }
                });
            }
            go = true;
        }
        char* text = nullptr;
        std::size_t size = 0;
        FILE* stream = ::open_memstream(&text, &size);
        ::malloc_info(0, stream);
        std::fclose(stream);
        int heaps = 0;
        for (const char* at = std::strstr(text, "<heap nr="); at != nullptr; at = std::strstr(at + 1, "<heap nr=")) {
            ++heaps;
        }
        std::free(text);
        std::fprintf(stderr, "%d heaps for %d threads on %d processors\n", heaps, threads, processors);
        std::exit(heaps >= 1 && heaps <= std::max(processors, 1) ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
} // namespace kl
