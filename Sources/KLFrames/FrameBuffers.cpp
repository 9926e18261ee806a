#include "KLFrames/FrameBuffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace kl {

namespace {

std::size_t pageSize() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Makes the whole pages of `bytes` bytes at `start` present and writable, as writing them would, but
// in one call: each fault taken on a first write costs about as much as clearing its page.
void faultIn(std::uint8_t* start, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = pageSize();
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
    if (end > first) {
        // A system without it says so and the pages fault in as they are written.
        static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE));
    }
#else
    static_cast<void>(start);
    static_cast<void>(bytes);
#endif
}

} // namespace

namespace {

// The length of the mapping that holds a block of `bytes` bytes and its room: whole pages.
std::size_t mappedLength(std::size_t bytes) {
    const std::size_t page = pageSize();
    if (bytes > SIZE_MAX - pictureMemory::room - page) {
        return SIZE_MAX;
    }
    return (bytes + pictureMemory::room + page - 1) / page * page;
}

} // namespace

void* pictureMemory::allocate(std::size_t bytes) {
    const std::size_t length = mappedLength(bytes);
    if (length > SIZE_MAX - largeBlock) {
        throw std::bad_alloc();
    }
    // Mapped with room to start on a 2 MiB boundary; the room before and after is unmapped again.
    void* const reserved =
        ::mmap(nullptr, length + largeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto first = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t start = (first + largeBlock - 1) / largeBlock * largeBlock;
    const std::uintptr_t end = first + length + largeBlock;
    if (start > first) {
        ::munmap(reserved, start - first);
    }
    if (end > start + length) {
        ::munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    }
#if defined(MADV_HUGEPAGE)
    // A system without them, or with them switched off, faults the block in 4 KiB pages.
    static_cast<void>(::madvise(reinterpret_cast<void*>(start), bytes / largeBlock * largeBlock, MADV_HUGEPAGE));
#endif
    return reinterpret_cast<void*>(start);
}

void pictureMemory::free(void* block, std::size_t bytes) noexcept {
    if (block != nullptr) {
        ::munmap(block, mappedLength(bytes));
    }
}

FrameBuffers::Decoder FrameBuffers::newDecoder() {
    static std::atomic<Decoder> last{noDecoder};
    return ++last;
}

PooledBytes FrameBuffers::take(std::size_t bytes) { return PooledBytes(takeAs(noDecoder, bytes), this, noDecoder); }

PooledBytes FrameBuffers::takeFor(Decoder decoder, std::size_t bytes) {
    return PooledBytes(takeAs(decoder, bytes), this, decoder);
}

FrameBuffers::Bytes FrameBuffers::takeAs(Decoder decoder, std::size_t bytes) {
    Bytes buffer;
    bool zero = false;
    std::vector<Bytes> freed;
    {
        const std::lock_guard lock(mutex_);
        if (decoder != noDecoder && decoderTakesToRefusal_ > 0 && --decoderTakesToRefusal_ == 0) {
            throw std::bad_alloc();
        }
        if (++takes_ - windowStart_ >= demandTakes) {
            previousPeak_ = peak_;
            peak_ = inUse_;
            windowStart_ = takes_;
        }
        // The decoder's own before any other, else one no decoder wrote before one a decoder did;
        // then the smallest.
        const auto rank = [&](const Idle& idle) { return std::pair{idle.decoder != decoder, idle.bytes.capacity()}; };
        std::size_t chosen = idle_.size();
        for (std::size_t i = 0; i < idle_.size(); ++i) {
            const std::size_t capacity = idle_[i].bytes.capacity();
            if (capacity >= bytes && capacity - bytes <= bytes &&
                (!idle_[i].waitsForDecoder || idle_[i].decoder == decoder) &&
                (chosen == idle_.size() || rank(idle_[i]) < rank(idle_[chosen]))) {
                chosen = i;
            }
        }
        if (chosen < idle_.size()) {
            zero = decoder != noDecoder && idle_[chosen].decoder != decoder;
            buffer = removeIdle(chosen);
            inUse_ += buffer.capacity();
        } else {
            if (bytes > refusedBeyond_) {
                throw std::bad_alloc();
            }
            ++made_;
            inUse_ += bytes;
        }
        peak_ = std::max(peak_, inUse_);
        trim(freed);
    }
    freed.clear();
    const bool fresh = buffer.capacity() == 0;
    if (fresh) {
        try {
            buffer.reserve(bytes);
        } catch (...) {
            // Not in use after all.
            const std::lock_guard lock(mutex_);
            inUse_ -= std::min(inUse_, bytes);
            throw;
        }
    }
    if (decoder == noDecoder) {
        // Nothing is written: the taker writes every byte it reads.
        buffer.resize(bytes);
    } else if (fresh) {
        // New memory from the heap may hold what another clip's picture left in it when it was freed,
        // and is cleared whole; a large block is mapped afresh, and the system hands it out as zeros.
        // Either way its pages are faulted in first, in one call rather than one fault for each.
        faultIn(buffer.data(), bytes);
        if (pictureMemory::mapped(buffer.capacity())) {
            buffer.resize(bytes);
        } else {
            buffer.assign(bytes, 0);
        }
    } else if (zero) {
        // Another taker's buffer holds that taker's bytes.
        buffer.assign(bytes, 0);
    } else {
        // The decoder's own: only bytes beyond what it gave back are cleared, since past them the
        // buffer may hold what an earlier taker left there. A buffer taken again for pictures of one
        // size is not touched.
        const std::size_t kept = buffer.size();
        buffer.resize(bytes);
        if (bytes > kept) {
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(kept), buffer.end(), std::uint8_t{0});
        }
    }
    return buffer;
}

void FrameBuffers::giveBack(Bytes&& buffer, Decoder decoder) noexcept {
    if (buffer.capacity() == 0) {
        return;
    }
    Bytes kept = std::move(buffer);
    std::vector<Bytes> freed; // freed after the lock is let go
    const std::lock_guard lock(mutex_);
    const std::size_t capacity = kept.capacity();
    inUse_ -= std::min(inUse_, capacity);
    const bool open = decoder != noDecoder && std::find(open_.begin(), open_.end(), decoder) != open_.end();
    try {
        idle_.push_back(Idle{std::move(kept), decoder, takes_, open});
    } catch (const std::bad_alloc&) {
        return; // no room in the list: the buffer is freed instead of kept
    }
    idleBytes_ += capacity;
    trim(freed);
}

void FrameBuffers::decoderOpened(Decoder decoder) {
    if (decoder == noDecoder) {
        return;
    }
    const std::lock_guard lock(mutex_);
    open_.push_back(decoder);
}

void FrameBuffers::decoderClosed(Decoder decoder) {
    const std::lock_guard lock(mutex_);
    std::erase(open_, decoder);
    for (Idle& idle : idle_) {
        if (idle.decoder == decoder) {
            idle.waitsForDecoder = false;
        }
    }
}

void FrameBuffers::trim(std::vector<Bytes>& freed) {
    const auto free = [&](std::size_t index) {
        Bytes bytes = removeIdle(index);
        freedBytes_ += bytes.capacity();
        try {
            freed.push_back(std::move(bytes));
        } catch (const std::bad_alloc&) {
            // Freed here, with the lock held, instead of after it.
        }
    };
    for (std::size_t i = 0; i < idle_.size();) {
        if (takes_ - idle_[i].givenBackAt > idleTakes) {
            free(i);
        } else {
            ++i;
        }
    }
    // Pictures of a few sizes take turns, and a request is not met from a buffer over twice its size:
    // the bytes in use alone would not hold them. What the buffers in use leave of the bound is kept
    // at most, so that idle pictures of walks that ended never come on top of a full budget.
    const std::size_t keep = std::min(2 * std::max(peak_, previousPeak_), mostHeld_ - std::min(mostHeld_, inUse_));
    while (idleBytes_ > keep) {
        const auto oldest = std::min_element(
            idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) { return a.givenBackAt < b.givenBackAt; });
        free(static_cast<std::size_t>(oldest - idle_.begin()));
    }
}

FrameBuffers::Bytes FrameBuffers::removeIdle(std::size_t index) {
    Bytes bytes = std::move(idle_[index].bytes);
    idleBytes_ -= bytes.capacity();
    if (index + 1 < idle_.size()) {
        idle_[index] = std::move(idle_.back());
    }
    idle_.pop_back();
    return bytes;
}

void FrameBuffers::empty() {
    std::vector<Idle> freed;
    {
        const std::lock_guard lock(mutex_);
        freed.swap(idle_);
        idleBytes_ = 0;
    }
}

std::size_t FrameBuffers::made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

std::size_t FrameBuffers::heldBytes() const {
    const std::lock_guard lock(mutex_);
    return idleBytes_;
}

void FrameBuffers::refuseBeyond(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    refusedBeyond_ = bytes;
}

void FrameBuffers::refuseDecoderTake(std::uint64_t nth) {
    const std::lock_guard lock(mutex_);
    decoderTakesToRefusal_ = nth;
}

std::size_t FrameBuffers::takeFreedBytes() {
    const std::lock_guard lock(mutex_);
    return std::exchange(freedBytes_, 0);
}

} // namespace kl
