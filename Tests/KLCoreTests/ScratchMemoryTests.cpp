#include "KLCore/Json.h"
#include "KLCore/ScratchMemory.h"

#include "Support/ResidentMemory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using ScratchTexts = std::vector<json::ScratchText, ScratchAllocator<json::ScratchText>>;

// About `count` texts of 150 characters, as a parse's document holds them.
void makeTexts(ScratchTexts& texts, int count) {
    for (int i = 0; i < count; ++i) {
        texts.emplace_back(150, 'v');
    }
}

// Inside a scope blocks come from the scope's arena, outside it from the heap; a value made outside
// may be freed inside (its blocks go back to the heap), and the scope empties the arena as it ends.
TEST(ScratchArena, BlocksComeFromTheScopesArenaAndTheHeapOutsideIt) {
    ScratchArena arena;
    ScratchAllocator<char> allocator;

    char* outside = allocator.allocate(100);
    EXPECT_FALSE(arena.holds(outside));
    const std::size_t usedBefore = ScratchArena::usedInProcess();
    {
        const ScratchScope scope(arena);
        char* inside = allocator.allocate(100);
        EXPECT_TRUE(arena.holds(inside));
        EXPECT_EQ(ScratchScope::current(), &arena);
        // A document built in the scope lies in the arena, its texts and its members with it.
        json::ScratchValue document = json::ScratchValue::object();
        document["a long key past the inline size"] = json::ScratchText(300, 'x');
        document["list"] = json::ScratchValue::array({1, 2, 3});
        const auto& text = document["a long key past the inline size"].get_ref<const json::ScratchText&>();
        EXPECT_TRUE(arena.holds(text.data()));
        EXPECT_TRUE(arena.holds(document.find("list")->get_ptr<const json::ScratchValue::array_t*>()->data()));
        // Freed in the scope, the heap's block goes back to the heap (the sanitizer build reports a
        // leak or a bad free otherwise).
        allocator.deallocate(outside, 100);
        allocator.deallocate(inside, 100);
        EXPECT_GE(ScratchArena::usedInProcess(), usedBefore + 300);
        EXPECT_GT(arena.mappedBytes(), 0U);
    }
    EXPECT_EQ(ScratchScope::current(), nullptr);
    EXPECT_EQ(ScratchArena::usedInProcess(), usedBefore);
    EXPECT_LE(arena.mappedBytes(), ScratchArena::keptBytes);
}

// Emptied, an arena keeps its first pages, up to keptBytes, for the next file and unmaps the rest,
// the pages of single large blocks with them.
TEST(ScratchArena, EmptyingKeepsTheFirstPagesUpToALimitAndUnmapsTheRest) {
    struct Case {
        const char* name;
        std::size_t blocks;     // of 1 KiB
        std::size_t largeBlock; // bytes; none when 0
    };
    const std::array<Case, 3> cases{{
        {"a small file", 100, 0},
        {"a file larger than what is kept", 40'000, 0},
        {"a large block of its own", 10, 40 * 1024 * 1024},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchArena arena;
        std::size_t handedOut = 0;
        for (std::size_t i = 0; i < c.blocks; ++i) {
            static_cast<char*>(arena.allocate(1024, 8))[0] = 1;
            handedOut += 1024;
        }
        if (c.largeBlock > 0) {
            static_cast<char*>(arena.allocate(c.largeBlock, 8))[0] = 1;
            handedOut += c.largeBlock;
        }
        EXPECT_GE(arena.mappedBytes(), handedOut);
        arena.clear();
        EXPECT_LE(arena.mappedBytes(), ScratchArena::keptBytes);
        EXPECT_GE(arena.mappedBytes(), std::min(handedOut, ScratchArena::firstPageBytes));
        // The kept pages are filled again first.
        const std::size_t mapped = arena.mappedBytes();
        for (std::size_t filled = 0; filled + 1024 <= mapped / 2; filled += 1024) {
            arena.allocate(1024, 8);
        }
        EXPECT_EQ(arena.mappedBytes(), mapped);
    }
}

// A thread that builds and drops about 4 MB of texts over and over, as a load's parses do file after
// file: in its scratch arena its rounds after the first take (almost) no page faults, since the
// pages stay mapped from one round to the next, and once the arena goes the process's resident
// memory is back where it was. In a process of its own, started afresh.
TEST(ScratchArena, WhatARoundUsedIsReusedByTheNextAndGoesBackWithTheArena) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory grows with the work";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        const auto faults = [] {
            rusage usage{};
            ::getrusage(RUSAGE_THREAD, &usage);
            return usage.ru_minflt;
        };
        constexpr int rounds = 5;
        std::array<long, rounds> faulted{};
        long before = 0;
        long holding = 0;
        long after = 0;
        std::jthread([&] {
            before = test::residentKilobytes();
            {
                ScratchArena arena;
                for (long& round : faulted) {
                    const long start = faults();
                    const ScratchScope scope(arena);
                    // Lists of a hundred texts, as a document's lists are: none of them large.
                    using Lists = std::vector<ScratchTexts, ScratchAllocator<ScratchTexts>>;
                    auto& lists = *::new (arena.allocate(sizeof(Lists), alignof(Lists))) Lists();
                    for (int list = 0; list < 200; ++list) {
                        makeTexts(lists.emplace_back(), 100);
                    }
                    round = faults() - start;
                }
                holding = test::residentKilobytes();
            }
            after = test::residentKilobytes();
        }).join();
        const long later = faulted[1] + faulted[2] + faulted[3] + faulted[4];
        std::fprintf(stderr,
                     "faults by round: %ld %ld %ld %ld %ld; resident: %ld kB before, %ld kB holding, %ld kB after\n",
                     faulted[0], faulted[1], faulted[2], faulted[3], faulted[4], before, holding, after);
        const bool reused = faulted[0] > 500 && later < faulted[0] / 10;
        const bool wentBack = holding - before > 2'000 && after - before < 500;
        std::_Exit(reused && wentBack ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kl
