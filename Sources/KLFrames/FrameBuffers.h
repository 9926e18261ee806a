#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kl {

// The byte buffers that frames are made in: decoded pictures and the encoder's output. A buffer given
// back is handed out again for the next frame, so that once a queue's first frames are made, making
// another takes no new memory; pictures of a few megabytes taken from the system and handed back to
// it for every frame cost as much time as decoding them. The work that owns the buffers (the
// description queue) empties them when no run is extracting and no job waits, and when it goes idle.
// Any thread may take and give back.
class FrameBuffers {
public:
    FrameBuffers() = default;
    FrameBuffers(const FrameBuffers&) = delete;
    FrameBuffers& operator=(const FrameBuffers&) = delete;

    // A buffer of `bytes` bytes whose contents are unspecified: the smallest idle one that holds them,
    // else a new one, made in place of the largest idle one (too small), so that the buffers kept
    // never outnumber those in use at once.
    std::vector<std::uint8_t> take(std::size_t bytes);
    // Keeps `buffer` for a later take.
    void giveBack(std::vector<std::uint8_t>&& buffer);
    // Frees every idle buffer.
    void empty();

    // The buffers made since the pool was, each taking its memory from the system.
    std::size_t made() const;
    // The bytes held by idle buffers now.
    std::size_t heldBytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> idle_;
    std::size_t made_ = 0;
};

} // namespace kl
