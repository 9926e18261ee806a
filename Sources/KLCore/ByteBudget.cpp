#include "KLCore/ByteBudget.h"

#include "KLCore/Cancellation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

// glibc's heaps only. Under the address sanitizer the sanitizer allocates and glibc's heaps hold
// nothing: they are left alone there, never set up by a hand-back (see docs/memory.md).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define KL_GLIBC_HEAPS 1
#include <malloc.h>
#endif

namespace kl {

ByteBudget::ByteBudget(std::size_t capacity) : capacity_(capacity) {}

ByteBudget::~ByteBudget() {
    if (freer_.joinable()) {
        freer_.request_stop();
        freer_.join(); // it frees all that is left first
    }
}

void ByteBudget::handOver(std::unique_ptr<Disposable> held) {
    const std::lock_guard lock(freeMutex_);
    if (!freer_.joinable()) {
        freer_ = std::jthread([this](std::stop_token stop) { freeHeld(stop); });
    }
    toFree_.push_back(std::move(held));
    handedOver_.notify_one();
}

void ByteBudget::freeHeld(const std::stop_token& stop) {
    std::unique_lock lock(freeMutex_);
    for (;;) {
        handedOver_.wait(lock, stop, [&] { return !toFree_.empty(); });
        if (toFree_.empty()) {
            return; // stopped, and all was freed
        }
        while (!toFree_.empty()) {
            std::unique_ptr<Disposable> next = std::move(toFree_.front());
            toFree_.pop_front();
            lock.unlock();
            next.reset();
            lock.lock();
        }
    }
}

ByteBudget& ByteBudget::shared() {
    static ByteBudget budget(std::size_t{256} * 1024 * 1024);
    return budget;
}

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      alone_(std::exchange(other.alone_, false)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        alone_ = std::exchange(other.alone_, false);
    }
    return *this;
}

bool ByteBudget::Lease::grow(std::size_t bytes, std::stop_token stop) {
    if (bytes == 0 || budget_ == nullptr) {
        return true;
    }
    return budget_->grow(*this, bytes, stop);
}

void ByteBudget::Lease::release() {
    if (budget_ != nullptr) {
        budget_->release(*this);
    }
    budget_ = nullptr;
    bytes_ = 0;
    alone_ = false;
}

ByteBudget::Lease ByteBudget::acquire(std::size_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    admit(lock, bytes, false, stop);
    return Lease(this, bytes, false);
}

ByteBudget::Lease ByteBudget::acquireAlone(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    admit(lock, 0, true, stop);
    return Lease(this, 0, true);
}

std::size_t ByteBudget::inFlight() const {
    const std::lock_guard lock(mutex_);
    return inFlight_;
}

std::size_t ByteBudget::highWater() const {
    const std::lock_guard lock(mutex_);
    return highWater_;
}

void ByteBudget::admit(std::unique_lock<std::mutex>& lock, std::size_t bytes, bool alone, const std::stop_token& stop) {
    const std::uint64_t ticket = nextTicket_++;
    asking_.insert(ticket);
    // Holders that wait to grow come first: what they hold is only given back once they are done.
    const bool admitted = changed_.wait(lock, stop, [&] {
        if (*asking_.begin() != ticket || !growing_.empty() || alone_) {
            return false;
        }
        return alone ? holders_ == 0 : fits(Growth{0, bytes});
    });
    asking_.erase(ticket);
    if (!admitted) {
        changed_.notify_all(); // the next in line may be first now
        throw CancellationError();
    }
    alone_ = alone;
    if (alone || bytes > 0) {
        ++holders_;
    }
    add(bytes);
    changed_.notify_all(); // the next in line may fit as well
}

bool ByteBudget::grow(Lease& lease, std::size_t bytes, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (lease.bytes_ == 0 && !lease.alone_) {
        // Holding nothing, it waits in line like a new lease and is never refused.
        admit(lock, bytes, false, stop);
        lease.bytes_ = bytes;
        return true;
    }
    const Growth growth{lease.bytes_, bytes};
    if (!fits(growth)) {
        const std::uint64_t ticket = nextTicket_++;
        growing_.emplace(ticket, growth);
        refuseWhenStuck();
        const bool ended = changed_.wait(lock, stop, [&] { return fits(growth) || refused_ == ticket; });
        growing_.erase(ticket);
        if (refused_ == ticket) {
            refused_.reset();
        }
        changed_.notify_all();
        if (!ended) {
            throw CancellationError(); // it still holds what it held: given back when the lease goes
        }
        if (!fits(growth)) {
            return false;
        }
    }
    add(bytes);
    lease.bytes_ += bytes;
    return true;
}

void ByteBudget::release(Lease& lease) {
    const std::lock_guard lock(mutex_);
    inFlight_ -= lease.bytes_;
    if (lease.bytes_ > 0 || lease.alone_) {
        --holders_;
    }
    if (lease.alone_) {
        alone_ = false;
    }
    refuseWhenStuck();
    changed_.notify_all();
}

// Nothing else held (the one way a piece larger than the budget goes on), or room beside the rest.
bool ByteBudget::fits(const Growth& growth) const {
    return inFlight_ == growth.held || (inFlight_ <= capacity_ && growth.bytes <= capacity_ - inFlight_);
}

// When every holder waits to grow and none of them fits, nothing would ever be given back: the
// holder that asked last is refused.
void ByteBudget::refuseWhenStuck() {
    if (refused_ || growing_.empty() || growing_.size() < holders_) {
        return;
    }
    if (std::any_of(growing_.begin(), growing_.end(), [&](const auto& waiting) { return fits(waiting.second); })) {
        return;
    }
    refused_ = growing_.rbegin()->first;
    changed_.notify_all();
}

void ByteBudget::add(std::size_t bytes) {
    inFlight_ += bytes;
    highWater_ = std::max(highWater_, inFlight_);
}

namespace {

void trimHeaps() {
#if defined(KL_GLIBC_HEAPS)
    ::malloc_trim(0);
#endif
}

std::atomic<MemoryReturner> memoryReturner{&trimHeaps};

} // namespace

void setUpProcessAllocator() {
#if defined(KL_GLIBC_HEAPS)
    // glibc gives threads heaps of their own. It keeps small freed blocks aside unmerged, and free
    // space at the top of each heap up to a trim threshold that follows the largest mapped block
    // freed; a trim gives back the free pages inside a thread's heap but never its top. So, for the
    // whole process (docs/memory.md has the measurements behind the figures):
    // - freed blocks are merged with their free neighbours at once (no fast bins), and the top of a
    //   heap keeps 256 KiB: what threads free at the top beyond that goes back as it is freed, and
    //   what they free inside a heap goes back when work ends (returnFreedMemory). A heap also grows
    //   by that much beyond what is asked: with less, the threads of a library load grow and shrink
    //   their heaps' tops over and over;
    // - the thresholds stay fixed: blocks up to 32 MiB (glibc's own ceiling) come from the heaps,
    //   larger ones are mapped on their own. Pictures and buffers of a few megabytes that
    //   the recogniser and the decoders take for every frame are then reused from the heap rather
    //   than mapped afresh and faulted in each time. Describing takes its own frames from the
    //   queue's FrameBuffers;
    // - at most one heap per processor. By default a thread that finds every heap busy makes another,
    //   up to eight per processor, and a heap once made stays for the life of the process with 64 MiB
    //   of address space reserved: the decoders' threads of one large clip left heaps behind that the
    //   clip after it, under a bound on the address space, could no longer start its threads beside.
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TOP_PAD, 256 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 1024u)));
#endif
}

void returnFreedMemory() { memoryReturner.load()(); }

MemoryReturner replaceMemoryReturner(MemoryReturner returner) { return memoryReturner.exchange(returner); }

} // namespace kl
