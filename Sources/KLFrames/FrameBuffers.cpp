#include "KLFrames/FrameBuffers.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kl {

std::vector<std::uint8_t> FrameBuffers::take(std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    {
        const std::lock_guard lock(mutex_);
        const auto byCapacity = [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); };
        auto chosen = std::max_element(idle_.begin(), idle_.end(), byCapacity);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->capacity() >= bytes && it->capacity() < chosen->capacity()) {
                chosen = it; // the smallest that fits; else the largest, to be made anew
            }
        }
        if (chosen != idle_.end()) {
            std::iter_swap(chosen, std::prev(idle_.end()));
            buffer = std::move(idle_.back());
            idle_.pop_back();
        }
        if (buffer.capacity() < bytes) {
            ++made_;
        }
    }
    if (buffer.capacity() < bytes) {
        buffer = std::vector<std::uint8_t>(); // freed before the new one is made
        buffer.reserve(bytes);
    }
    // Only bytes beyond what the buffer last held are written here; a buffer taken again for pictures
    // of one size is not touched.
    buffer.resize(bytes);
    return buffer;
}

void FrameBuffers::giveBack(std::vector<std::uint8_t>&& buffer) {
    if (buffer.capacity() == 0) {
        return;
    }
    std::vector<std::uint8_t> kept = std::move(buffer);
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(kept));
}

void FrameBuffers::empty() {
    std::vector<std::vector<std::uint8_t>> freed;
    {
        const std::lock_guard lock(mutex_);
        freed.swap(idle_);
    }
}

std::size_t FrameBuffers::made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

std::size_t FrameBuffers::heldBytes() const {
    const std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& buffer : idle_) {
        bytes += buffer.capacity();
    }
    return bytes;
}

} // namespace kl
