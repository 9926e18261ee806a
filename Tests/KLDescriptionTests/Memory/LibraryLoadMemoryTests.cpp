// The memory a library load holds: the heap, counted by this program's own global allocation
// functions (so these tests live in a program of their own), and the scratch memory its parses use
// (counted by the scratch arenas).

#include "KLCore/ByteBudget.h"
#include "KLCore/ScratchMemory.h"
#include "KLDescription/LibraryModel.h"

#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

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
    // The most heap and scratch memory held while `work` ran, above what was held when it began
    // (the peaks of each added: at least the peak of both).
    template <class Work>
    static std::size_t peakHeldDuring(Work work) {
        const std::size_t before = heapNow.load();
        const std::size_t scratchBefore = ScratchArena::usedInProcess();
        heapPeak.store(before);
        ScratchArena::resetPeakInProcess();
        work();
        return heapPeak.load() - before + ScratchArena::peakInProcess() - scratchBefore;
    }

    void writeFiles(const std::string& text, int count) const {
        for (int i = 0; i < count; ++i) {
            test::writeFile(root / ("clip" + std::to_string(i) + ".description.json"), text);
        }
    }

    std::vector<LoadedSidecar> load(ByteBudget& budget = ByteBudget::shared(),
                                    const LibraryModel::LoadOptions& options = {}) {
        return LibraryModel::loadSidecars(
            root, false, [this](const fs::path&, const LibraryModel::Skip& skip) { messages.push_back(skip.message); }, {}, {},
            budget, options);
    }

    test::TemporaryFolder temporary{"kl-library-memory"};
    fs::path root = temporary.path();
    std::vector<std::string> messages;
};

// `text` `count` times.
std::string repeated(const std::string& text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Enough files for the load to use a thread per processor.
constexpr int fileCount = 64;

TEST_F(LibraryLoadMemory, HostileSidecarsCostAboutTheirTextsNotTheirTrees) {
    // Never a description, but as a whole document about thirty times its size.
    const std::string hostile = emptyObjects("{\"x\":[", "]}", 256 * 1024);
    writeFiles(hostile, fileCount);

    const std::size_t peak = peakHeldDuring([&] { EXPECT_TRUE(load().empty()); });

    ASSERT_EQ(messages.size(), std::size_t{fileCount});
    for (const std::string& message : messages) {
        EXPECT_EQ(message, "missing required key \"schema_version\" at the top level");
    }
    // The parser keeps what it read since the last text or number, so each file loading at once
    // may hold its size once or twice over; never more.
    EXPECT_LE(peak, 2 * hostile.size() * std::max(1U, std::thread::hardware_concurrency()));
}

TEST_F(LibraryLoadMemory, WhatValidLookingSidecarsHoldAtOnceStaysWithinTheBudget) {
    // A description may have any number of shots, each with no fields, so every one is kept, with
    // the shot decoding it would build, until the file's share of memory runs out (eight times its
    // bytes, a little more than half a mebibyte): a few mebibytes for all that load at once.
    writeFiles(emptyObjects("{\"shots\":[", "]}", 64 * 1024), fileCount);
    ByteBudget budget(32 * mebibyte);

    const std::size_t peak = peakHeldDuring([&] { EXPECT_TRUE(load(budget).empty()); });

    EXPECT_EQ(messages.size(), std::size_t{fileCount});
    EXPECT_LE(peak, budget.capacity());
    EXPECT_LE(budget.highWater(), budget.capacity());
    EXPECT_GT(budget.highWater(), 2 * mebibyte) << "each file holds more than this";
}

// A long token (a text, a run of spaces or line feeds) is built whole by the parser before anything
// is told of it, and a failed parse quotes the run it failed in several times over. What a file may
// make the parser hold is charged before it reads the bytes, so no thread holds more than the budget
// knows of, however many threads read files.
TEST_F(LibraryLoadMemory, LongTokensAreChargedBeforeTheParserHoldsThemWhateverTheNumberOfThreads) {
    constexpr std::size_t tokenBytes = 512 * 1024; // helper threads take files this large
    const std::string longText(tokenBytes, 'a');
    const std::string head = "{\"schema_version\":\"1.0\",\"source\":{\"filename\":\"clip.mov\","
                             "\"duration_seconds\":3,\"resolution\":\"640x360\",\"frame_rate\":25,\"codec\":\"h264\","
                             "\"file_size_bytes\":1,\"described_at\":";
    const std::string engine = "\"engine\":{\"provider\":\"mock\",\"model\":\"mock\",\"frames_analyzed\":1,"
                               "\"sampling_strategy\":\"even-distribution\"},\"global\":{}";
    struct Case {
        std::string name;
        std::string text;
        std::string message; // the start of it
    };
    const std::vector<Case> cases{
        {"dropped text", "{\"x\":\"" + longText + "\"}", "missing required key \"schema_version\" at the top level"},
        {"dropped text of escaped quotes and backslashes", "{\"x\":\"" + repeated("\\\"\\\\", tokenBytes / 4) + "\"}",
         "missing required key \"schema_version\" at the top level"},
        {"run of spaces", std::string("{").append(tokenBytes, ' ') + "}",
         "missing required key \"schema_version\" at the top level"},
        // Each line feed quoted as eight bytes.
        {"run of line feeds quoted in an error", std::string("[").append(tokenBytes / 8, '\n') + "x",
         "[json.exception.parse_error.101] parse error at line"},
        {"kept summary",
         head + "\"2025-01-31T12:00:00Z\"}," + engine + ",\"summary\":\"" + longText + "\",\"shots\":1}",
         "expected an array at shots, found the number 1"},
        {"date quoted in an error", head + "\"" + longText + "\"}," + engine + ",\"summary\":\"\",\"shots\":[]}",
         "expected an ISO 8601 date at source.described_at, found \"aaaa"},
    };
    constexpr int files = 16;
    for (const Case& c : cases) {
        writeFiles(c.text, files);
        for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
            SCOPED_TRACE(c.name + " on " + std::to_string(threads) + " threads");
            messages.clear();
            ByteBudget budget(4 * mebibyte);
            LibraryModel::LoadOptions options;
            options.threads = threads;

            const std::size_t peak = peakHeldDuring([&] { EXPECT_TRUE(load(budget, options).empty()); });

            ASSERT_EQ(messages.size(), std::size_t{files});
            for (const std::string& message : messages) {
                EXPECT_EQ(message.substr(0, c.message.size()), c.message);
            }
            // A file that needs more than the whole budget is read alone, beyond it.
            EXPECT_LE(peak, std::max(budget.capacity(), budget.highWater()) + mebibyte);
            EXPECT_EQ(budget.inFlight(), 0U);
        }
    }
}

// A run of control characters is quoted in a parse error as eight bytes each. The error is worded
// after the last point where the load listens for its stop inside the file: between that point
// and the next (as the file is read to its end), the load takes about as long and holds about as
// much as for any other buffer of the file, whatever the length of the run.
TEST_F(LibraryLoadMemory, WordingAParseErrorAfterALongRunOfControlCharactersTakesLittle) {
    // The lexer's copy of the run is made before the last buffer is read.
    for (const char control : {'\n', '\t', '\r'}) {
        SCOPED_TRACE(static_cast<int>(control));
        const std::string text = "[" + std::string(16 * mebibyte - 2, control) + "x";
        test::writeFile(root / "run.description.json", text);
        messages.clear();
        struct Interval {
            std::size_t heapAtStart = 0;
            std::size_t scratchAtStart = 0;
            std::size_t peak = 0; // above what was held at the start
        };
        std::vector<Interval> intervals;
        LibraryModel::LoadOptions options;
        options.threads = 1;
        options.onCheckpoint = [&](const fs::path&, LibraryModel::FileStage stage) {
            if (stage != LibraryModel::FileStage::Parse) {
                return;
            }
            const std::size_t peak = heapPeak.load();
            const std::size_t scratchPeak = ScratchArena::peakInProcess();
            if (!intervals.empty()) {
                intervals.back().peak = peak - std::min(peak, intervals.back().heapAtStart) + scratchPeak -
                                        std::min(scratchPeak, intervals.back().scratchAtStart);
            }
            intervals.push_back({heapNow.load(), ScratchArena::usedInProcess(), 0});
            heapPeak.store(heapNow.load());
            ScratchArena::resetPeakInProcess();
        };

        EXPECT_TRUE(load(ByteBudget::shared(), options).empty());

        ASSERT_EQ(messages.size(), 1U);
        EXPECT_THAT(messages[0], ::testing::StartsWith("[json.exception.parse_error.101] parse error at line "));
        EXPECT_LE(messages[0].size(), 1000U);
        // Each buffer of the file is heard, and once more as the rest of the file is read after the
        // parse failed.
        ASSERT_EQ(intervals.size(), text.size() / (64 * 1024) + 1);
        // The last buffer read and the error worded: a few kilobytes.
        EXPECT_LE(intervals[intervals.size() - 2].peak, mebibyte);
    }
}

} // namespace
} // namespace kl
