/*
 * Supplies the slow path behind ScratchArena's inline allocate, and a process-wide tally of what
 * the arenas use. allocate advances used_ only as far as counted_; past that, allocateFurther
 * counts another step of the page, moves to the next page or maps one, then calls allocate again.
 * Blocks too large to share a page get a mapping of their own. clear and the destructor take the
 * arena's share, countedInAll_, back out of the shared atomic total, so each count must go into
 * both.
 */
#include "KLCore/ScratchMemory.h"

#include "KLCore/SystemPages.h"

#include <algorithm>
#include <atomic>

namespace kl {

namespace {

using systemPages::roundUp;

std::atomic<std::size_t> usedByArenas{0};
std::atomic<std::size_t> peakOfArenas{0};

} // namespace

ScratchArena::~ScratchArena() {
    usedByArenas -= countedInAll_;
    for (const Page& page : pages_) {
        unmap(page);
    }
    for (const Page& page : ownPages_) {
        unmap(page);
    }
}

ScratchArena::Page ScratchArena::map(std::size_t size) {
    void* start = systemPages::map(size);
    return Page{static_cast<std::byte*>(start), size};
}

void ScratchArena::unmap(const Page& page) noexcept { systemPages::unmap(page.start, page.size); }

void ScratchArena::use(std::size_t page) noexcept {
    current_ = page;
    start_ = pages_[page].start;
    size_ = pages_[page].size;
    used_ = 0;
    // With counted_ at 0 the next allocate fails its inline test, so the page's first step is
    // counted before a block comes from it.
    counted_ = 0;
}

void ScratchArena::count(std::size_t bytes) noexcept {
    countedInAll_ += bytes;
    const std::size_t now = usedByArenas += bytes;
    std::size_t peak = peakOfArenas.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored a peak at
    // least as high.
    while (now > peak && !peakOfArenas.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

std::size_t ScratchArena::usedInProcess() noexcept { return usedByArenas.load(); }

std::size_t ScratchArena::peakInProcess() noexcept { return peakOfArenas.load(); }

void ScratchArena::resetPeakInProcess() noexcept { peakOfArenas.store(usedByArenas.load()); }

void* ScratchArena::allocateFurther(std::size_t bytes, std::size_t alignment) {
    bytes = std::max<std::size_t>(bytes, 1);
    if (alignment > systemPages::pageBytes()) {
        throw std::bad_alloc(); // no value asks for more than its own type's alignment
    }
    const std::size_t pageBytes = pages_.empty() ? firstPageBytes : std::min(2 * pages_.back().size, largestPageBytes);
    if (bytes > pageBytes / 2) {
        // Room is reserved before mapping, so that push_back cannot throw and lose a page just
        // mapped.
        ownPages_.reserve(ownPages_.size() + 1);
        const Page page = map(roundUp(bytes, systemPages::pageBytes()));
        ownPages_.push_back(page);
        mapped_ += page.size;
        count(page.size);
        return page.start;
    }
    // Within the page being filled, counted a step further; else the next page kept from an earlier
    // file, or a new one (a block of at most half a page fits in an empty one).
    const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (start_ != nullptr && at < size_ && bytes <= size_ - at) {
        // A first block of 100 bytes in a 256 KiB page gives max(100, 0 + 64 KiB) = 64 KiB; the
        // page's end caps the last step.
        const std::size_t counted = std::min(size_, std::max(at + bytes, counted_ + countStep));
        count(counted - counted_);
        counted_ = counted;
        return allocate(bytes, alignment);
    }
    if (start_ != nullptr && current_ + 1 < pages_.size()) {
        // A kept page may be too small for the block; the allocate below then comes back here and
        // moves on.
        use(current_ + 1);
    } else {
        pages_.reserve(pages_.size() + 1);
        pages_.push_back(map(pageBytes));
        mapped_ += pageBytes;
        use(pages_.size() - 1);
    }
    return allocate(bytes, alignment);
}

bool ScratchArena::holds(const void* block) const noexcept {
    const auto* at = static_cast<const std::byte*>(block);
    const auto inside = [&](const Page& page) { return at >= page.start && at < page.start + page.size; };
    return std::any_of(pages_.begin(), pages_.end(), inside) || std::any_of(ownPages_.begin(), ownPages_.end(), inside);
}

void ScratchArena::clear() noexcept {
    usedByArenas -= countedInAll_;
    countedInAll_ = 0;
    for (const Page& page : ownPages_) {
        unmap(page);
        mapped_ -= page.size;
    }
    ownPages_.clear();
    std::size_t kept = 0;
    std::size_t keptPages = 0;
    // With pages of 256 KiB, 512 KiB, 1, 2 and 4 MiB the sum is 7.75 MiB, so a following 8 MiB
    // page is unmapped.
    while (keptPages < pages_.size() && kept + pages_[keptPages].size <= keptBytes) {
        kept += pages_[keptPages++].size;
    }
    while (pages_.size() > keptPages) {
        unmap(pages_.back());
        mapped_ -= pages_.back().size;
        pages_.pop_back();
    }
    if (pages_.empty()) {
        start_ = nullptr;
        size_ = 0;
        used_ = 0;
        current_ = 0;
    } else {
        use(0);
    }
}

} // namespace kl
