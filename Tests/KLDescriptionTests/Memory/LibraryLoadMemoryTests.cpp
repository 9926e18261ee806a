// The heap a library load holds, counted by this program's own global allocation functions (so
// these tests live in a program of their own).

#include "KLCore/ByteBudget.h"
#include "KLDescription/LibraryModel.h"

#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void* allocate(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        const std::size_t bytes = ::malloc_usable_size(block);
        const std::size_t now = heapNow.fetch_add(bytes) + bytes;
        std::size_t peak = heapPeak.load();
        while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
        }
    }
    return block;
}

void deallocate(void* block) noexcept {
    if (block != nullptr) {
        heapNow.fetch_sub(::malloc_usable_size(block));
        std::free(block);
    }
}

void* allocateOrThrow(std::size_t size) {
    if (void* block = allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { deallocate(block); }
void operator delete[](void* block) noexcept { deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { deallocate(block); }

namespace kl {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t mebibyte = 1024 * 1024;

// `head` followed by `{}` elements separated by commas up to `size` bytes, then `tail`.
std::string emptyObjects(const std::string& head, const std::string& tail, std::size_t size) {
    std::string text = head + "{}";
    while (text.size() + 3 + tail.size() <= size) {
        text += ",{}";
    }
    return text + tail;
}

class LibraryLoadMemory : public ::testing::Test {
protected:
    // The most heap held while `work` ran, above what was held when it began.
    template <class Work>
    static std::size_t heapPeakDuring(Work work) {
        const std::size_t before = heapNow.load();
        heapPeak.store(before);
        work();
        return heapPeak.load() - before;
    }

    void writeFiles(const std::string& text, int count) const {
        for (int i = 0; i < count; ++i) {
            test::writeFile(root / ("clip" + std::to_string(i) + ".description.json"), text);
        }
    }

    std::vector<LoadedSidecar> load(ByteBudget& budget = ByteBudget::shared()) {
        return LibraryModel::loadSidecars(
            root, false, [this](const fs::path&, const std::string& message) { messages.push_back(message); }, {}, {},
            budget);
    }

    test::TemporaryFolder temporary{"kl-library-memory"};
    fs::path root = temporary.path();
    std::vector<std::string> messages;
};

// Enough files for the load to use a thread per processor.
constexpr int fileCount = 64;

TEST_F(LibraryLoadMemory, HostileSidecarsCostAboutTheirTextsNotTheirTrees) {
    // Never a description, but as a whole document about thirty times its size.
    const std::string hostile = emptyObjects("{\"x\":[", "]}", 256 * 1024);
    writeFiles(hostile, fileCount);

    const std::size_t peak = heapPeakDuring([&] { EXPECT_TRUE(load().empty()); });

    ASSERT_EQ(messages.size(), std::size_t{fileCount});
    for (const std::string& message : messages) {
        EXPECT_EQ(message, "missing required key \"schema_version\" at the top level");
    }
    // The parser keeps what it read since the last text or number, so each file loading at once
    // may hold its size once or twice over; never more.
    EXPECT_LE(peak, 2 * hostile.size() * std::max(1U, std::thread::hardware_concurrency()));
}

TEST_F(LibraryLoadMemory, WhatValidLookingSidecarsHoldAtOnceStaysWithinTheBudget) {
    // A description may have any number of shots, each with no fields, so every one is kept until
    // the document turns out to have no schema version: about 2 MiB for each of these files.
    writeFiles(emptyObjects("{\"shots\":[", "]}", 64 * 1024), fileCount);
    ByteBudget budget(8 * mebibyte);

    const std::size_t peak = heapPeakDuring([&] { EXPECT_TRUE(load(budget).empty()); });

    EXPECT_EQ(messages.size(), std::size_t{fileCount});
    EXPECT_LE(peak, budget.capacity());
    EXPECT_LE(budget.highWater(), budget.capacity());
    EXPECT_GT(budget.highWater(), 2 * mebibyte) << "each file holds more than this";
}

} // namespace
} // namespace kl
