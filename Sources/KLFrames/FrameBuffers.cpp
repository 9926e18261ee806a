#include "KLFrames/FrameBuffers.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kl {

FrameBuffers::Decoder FrameBuffers::newDecoder() {
    static std::atomic<Decoder> last{noDecoder};
    return ++last;
}

std::vector<std::uint8_t> FrameBuffers::take(std::size_t bytes) { return takeAs(noDecoder, bytes); }

std::vector<std::uint8_t> FrameBuffers::takeFor(Decoder decoder, std::size_t bytes) { return takeAs(decoder, bytes); }

std::vector<std::uint8_t> FrameBuffers::takeAs(Decoder decoder, std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    bool zero = false;
    std::vector<std::vector<std::uint8_t>> freed;
    {
        const std::lock_guard lock(mutex_);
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
                (chosen == idle_.size() || rank(idle_[i]) < rank(idle_[chosen]))) {
                chosen = i;
            }
        }
        if (chosen < idle_.size()) {
            zero = decoder != noDecoder && idle_[chosen].decoder != decoder;
            buffer = removeIdle(chosen);
            inUse_ += buffer.capacity();
        } else {
            ++made_;
            inUse_ += bytes;
        }
        peak_ = std::max(peak_, inUse_);
        trim(freed);
    }
    freed.clear();
    if (buffer.capacity() == 0) {
        // New memory may hold what another clip's picture left in it when it was freed. Zeroed, as
        // std::vector makes it; a taker that writes every byte would not need it.
        buffer.resize(bytes);
    } else if (zero) {
        buffer.assign(bytes, 0);
    } else {
        // Only bytes beyond what the buffer last held are written here; a buffer taken again for
        // pictures of one size is not touched.
        buffer.resize(bytes);
    }
    return buffer;
}

void FrameBuffers::giveBack(std::vector<std::uint8_t>&& buffer, Decoder decoder) {
    if (buffer.capacity() == 0) {
        return;
    }
    std::vector<std::uint8_t> kept = std::move(buffer);
    std::vector<std::vector<std::uint8_t>> freed;
    {
        const std::lock_guard lock(mutex_);
        const std::size_t capacity = kept.capacity();
        inUse_ -= std::min(inUse_, capacity);
        idleBytes_ += capacity;
        idle_.push_back(Idle{std::move(kept), decoder, takes_});
        trim(freed);
    }
}

void FrameBuffers::trim(std::vector<std::vector<std::uint8_t>>& freed) {
    const auto free = [&](std::size_t index) {
        freed.push_back(removeIdle(index));
        freedBytes_ += freed.back().capacity();
    };
    for (std::size_t i = 0; i < idle_.size();) {
        if (takes_ - idle_[i].givenBackAt > idleTakes) {
            free(i);
        } else {
            ++i;
        }
    }
    // Pictures of a few sizes take turns, and a request is not met from a buffer over twice its size:
    // the bytes in use alone would not hold them.
    const std::size_t keep = 2 * std::max(peak_, previousPeak_);
    while (idleBytes_ > keep) {
        const auto oldest = std::min_element(
            idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) { return a.givenBackAt < b.givenBackAt; });
        free(static_cast<std::size_t>(oldest - idle_.begin()));
    }
}

std::vector<std::uint8_t> FrameBuffers::removeIdle(std::size_t index) {
    std::vector<std::uint8_t> bytes = std::move(idle_[index].bytes);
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

std::size_t FrameBuffers::takeFreedBytes() {
    const std::lock_guard lock(mutex_);
    return std::exchange(freedBytes_, 0);
}

} // namespace kl
