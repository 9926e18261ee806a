/*
 * Implements the per-thread choice of record memory and the arena that can stand behind it.
 * RecordScope swaps a thread-local pointer, which currentRecordResource() reads whenever an
 * allocator is made. The arena bumps an offset through shared pages and gives large blocks pages
 * of their own; mark() and rewind() save and restore that position.
 */
#include "KLCore/RecordMemory.h"

#include "KLCore/SystemPages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace kl {

namespace {

thread_local std::pmr::memory_resource* recordResource = nullptr;
std::atomic<std::size_t> mappedByArenas{0};

using systemPages::roundUp;

} // namespace

std::pmr::memory_resource* currentRecordResource() noexcept {
    return recordResource != nullptr ? recordResource : std::pmr::new_delete_resource();
}

// Keeping the previous resource lets scopes nest; they must end on the thread that made them,
// innermost first.
RecordScope::RecordScope(std::pmr::memory_resource* resource) noexcept
    : outer_(std::exchange(recordResource, resource)) {}

RecordScope::~RecordScope() { recordResource = outer_; }

RecordArena::~RecordArena() {
    for (const Page& page : pages_) {
        unmap(page);
    }
    for (const Page& page : ownPages_) {
        unmap(page);
    }
}

RecordArena::Page RecordArena::map(std::size_t size) {
    void* start = systemPages::map(size);
    mappedByArenas += size;
    return Page{static_cast<std::byte*>(start), size};
}

void RecordArena::unmap(const Page& page) noexcept {
    systemPages::unmap(page.start, page.size);
    mappedByArenas -= page.size;
}

std::size_t RecordArena::mappedInProcess() noexcept { return mappedByArenas.load(); }

std::size_t RecordArena::nextPageBytes() const noexcept {
    // A quarter of 1 MiB mapped gives a 256 KiB page; an empty arena starts at 64 KiB.
    return roundUp(std::clamp(mapped_ / 4, firstPageBytes, largestPageBytes), systemPages::pageBytes());
}

void* RecordArena::do_allocate(std::size_t bytes, std::size_t alignment) {
    bytes = std::max<std::size_t>(bytes, 1);
    if (alignment > systemPages::pageBytes()) {
        throw std::bad_alloc(); // no record asks for more than its own type's alignment
    }
    const std::size_t pageBytes = nextPageBytes();
    if (bytes > pageBytes / 2) {
        // Room in the list is made before mapping, so push_back cannot throw and lose a page that
        // is already mapped.
        ownPages_.reserve(ownPages_.size() + 1);
        const Page page = map(roundUp(bytes, systemPages::pageBytes()));
        ownPages_.push_back(page);
        mapped_ += page.size;
        handedOut_ += bytes;
        return page.start;
    }
    // The shared pages from the one being filled on; pages kept after a rewind are filled again.
    for (;;) {
        if (current_ < pages_.size()) {
            const Page& page = pages_[current_];
            const auto address = reinterpret_cast<std::uintptr_t>(page.start) + used_;
            // For alignment 8 and an address ending 5 past a multiple of 8, the padding is 3; the
            // outer remainder turns 8 into 0 for an aligned address.
            const std::size_t padding = (alignment - address % alignment) % alignment;
            if (padding + bytes <= page.size - used_) {
                void* block = page.start + used_ + padding;
                used_ += padding + bytes;
                handedOut_ += padding + bytes;
                return block;
            }
            if (current_ + 1 < pages_.size()) {
                ++current_;
                used_ = 0;
                continue;
            }
        }
        pages_.reserve(pages_.size() + 1);
        pages_.push_back(map(pageBytes));
        mapped_ += pageBytes;
        current_ = pages_.size() - 1;
        // The next round succeeds: the block is at most half the new page, whose start is aligned.
        used_ = 0;
    }
}

RecordArena::Mark RecordArena::mark() const noexcept { return Mark{current_, used_, ownPages_.size(), handedOut_}; }

void RecordArena::rewind(const Mark& mark) noexcept {
    // Own pages are appended in order, so those beyond the marked count are the ones made since.
    // Shared pages stay counted in mapped_.
    while (ownPages_.size() > mark.ownPages) {
        unmap(ownPages_.back());
        mapped_ -= ownPages_.back().size;
        ownPages_.pop_back();
    }
    current_ = mark.page;
    used_ = mark.used;
    handedOut_ = mark.handedOut;
}

} // namespace kl
