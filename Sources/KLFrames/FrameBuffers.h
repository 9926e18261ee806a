#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kl {

// Memory for pictures: blocks of at least `largeBlock` bytes are mapped from the system on their own,
// in pages of 2 MiB where the system offers them (its transparent huge pages), and unmapped when
// freed; smaller blocks come from the heap. A picture of a few megabytes faulted in 4 KiB at a time
// takes a fault for every page, each costing about as much as clearing it (docs/memory.md has the
// figures). Only the whole 2 MiB pages inside a block are asked for as such, so a block holds no
// memory beyond its size and its room.
// Every block, mapped or from the heap, is followed by `room` readable bytes of its own: the C
// libraries that read pictures read a little past the end of the last row (the scaler's vector code
// reads up to a few pixels on), and a picture that ended on the last byte of a page made them fault.
// Under the address sanitizer every block comes from its heap, where it watches reads and writes
// past a picture's end.
namespace pictureMemory {
constexpr std::size_t largeBlock = std::size_t{2} << 20;
constexpr std::size_t room = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool mapsLargeBlocks = false;
#else
constexpr bool mapsLargeBlocks = true;
#endif
// Whether a block of `bytes` bytes is mapped afresh, and so holds zeros when it is made.
constexpr bool mapped(std::size_t bytes) { return mapsLargeBlocks && bytes >= largeBlock; }
// A mapped block of `bytes` bytes and its room. Throws std::bad_alloc when the system has no memory
// to map.
void* allocate(std::size_t bytes);
void free(void* block, std::size_t bytes) noexcept;
} // namespace pictureMemory

// std::allocator, except that an element made without a value is default-initialised: a vector of
// bytes grown by resize() leaves the new bytes as the memory held them instead of writing zeros over
// them; large blocks are picture memory (above); and every block, large or small, has picture
// memory's room after its elements.
template <class T>
struct UnwrittenAllocator {
    using value_type = T;
    // The elements of a block's room.
    static constexpr std::size_t roomElements = (pictureMemory::room + sizeof(T) - 1) / sizeof(T);

    UnwrittenAllocator() noexcept = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>()) - roomElements) {
            throw std::bad_array_new_length();
        }
        if (pictureMemory::mapped(count * sizeof(T))) {
            return static_cast<T*>(pictureMemory::allocate(count * sizeof(T)));
        }
        return std::allocator<T>().allocate(count + roomElements);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (pictureMemory::mapped(count * sizeof(T))) {
            pictureMemory::free(pointer, count * sizeof(T));
            return;
        }
        std::allocator<T>().deallocate(pointer, count + roomElements);
    }

    template <class U>
    void construct(U* pointer) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(pointer)) U;
    }
    template <class U, class... Args>
    void construct(U* pointer, Args&&... args) {
        std::construct_at(pointer, std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const UnwrittenAllocator&, const UnwrittenAllocator<U>&) noexcept {
        return true;
    }
};

// The byte buffers that frames are made in: decoded pictures, the scaler's and the encoder's output.
// A buffer given back is handed out again for a later frame, so that once a queue's first frames are
// made, making another takes little new memory; pictures of a few megabytes taken from the system and
// handed back to it for every frame cost as much time as decoding them. Any thread may take and give
// back.
//
// What the pool keeps follows the work running now: the idle bytes never exceed twice the most bytes
// in use at once over the last `demandTakes` to 2 x `demandTakes` takes (pictures of a few sizes take
// turns in the buffers), nor what the bytes in use leave of `mostHeld`, the oldest idle going first:
// the pictures of walks that ended count against the bound of the pictures all walks decode into,
// so that walks of pictures of other sizes taking their turn one after another never hold more than
// one walk's worth beside the idle ones; an idle buffer not taken again within
// `idleTakes` takes is freed whatever the bytes; and a buffer is never handed out for a request of
// less than half its size. So a queue that goes on from large pictures to small ones lets the large
// ones go while it works. `idleTakes` is long enough that buffers of sizes that take turns are not
// freed and made again over and over.
//
// A decoder that cannot decode a whole picture leaves the rest of its buffer as it was. So a buffer
// taken for a decoder holds zeros or that decoder's own earlier pictures, never another clip's. While
// a decoder is open, the buffers it gave back wait for it alone, as libav's own pool of a decoder
// does: decoders of lanes running at once that took each other's buffers cleared a picture for
// almost every picture they decoded.
class PooledBytes;

class FrameBuffers {
public:
    // A buffer's bytes. Growing one writes nothing: a taker that writes every byte it reads needs no
    // zeros first, and a buffer for a decoder is cleared here where it must be.
    using Bytes = std::vector<std::uint8_t, UnwrittenAllocator<std::uint8_t>>;

    // The identity of a decoder that takes buffers (newDecoder()); noDecoder for the scaler, the
    // encoder and every other taker that writes each byte before it reads it.
    using Decoder = std::uint64_t;
    static constexpr Decoder noDecoder = 0;
    // An idle buffer not taken again within this many takes (of any size) is freed.
    static constexpr std::uint64_t idleTakes = 4096;
    // The bytes in use are followed over windows of this many takes.
    static constexpr std::uint64_t demandTakes = 256;

    // The bytes that the buffers in use and idle together hold at most, unless those in use hold more:
    // the budget of the pictures that all walks of the process decode into.
    static constexpr std::size_t defaultMostHeld = std::size_t{512} << 20;

    explicit FrameBuffers(std::size_t mostHeld = defaultMostHeld) : mostHeld_(mostHeld) {}
    FrameBuffers(const FrameBuffers&) = delete;
    FrameBuffers& operator=(const FrameBuffers&) = delete;

    // A new decoder identity, unique in the process.
    static Decoder newDecoder();

    // A buffer of `bytes` bytes whose contents are unspecified, for a taker that writes every byte it
    // reads: the smallest idle one that holds them and is at most twice as large and that no open
    // decoder waits for, one that no decoder left before one a decoder did; else a new one. It comes
    // back here when its holder lets it go. Throws std::bad_alloc when no memory can be had.
    PooledBytes take(std::size_t bytes);
    // A buffer of `bytes` bytes for `decoder`: one it gave back itself, as it left it (zeros past the
    // bytes it gave back), else one as take() chooses it, zeroed. It comes back as written by
    // `decoder`.
    PooledBytes takeFor(Decoder decoder, std::size_t bytes);
    // From decoderOpened until decoderClosed, what `decoder` gives back is taken by it alone. The
    // buffers of a decoder never opened here, or closed, go to any taker.
    void decoderOpened(Decoder decoder);
    void decoderClosed(Decoder decoder);
    // Frees every idle buffer.
    void empty();

    // The buffers made since the pool was, each taking its memory from the system.
    std::size_t made() const;
    // The bytes held by idle buffers now.
    std::size_t heldBytes() const;
    // The bytes of the idle buffers the pool freed on its own (not by empty()) since the last call.
    std::size_t takeFreedBytes();

    // From now on a take that needs a new buffer of more than `bytes` bytes fails with std::bad_alloc,
    // as it does when the system refuses the memory: for trying what a refusal does.
    void refuseBeyond(std::size_t bytes);
    // From now on the `nth` take for a decoder (1 the next one) fails with std::bad_alloc, whether
    // or not an idle buffer would serve it: for trying what a refusal in the middle of a stream does.
    void refuseDecoderTake(std::uint64_t nth);

private:
    friend class PooledBytes;

    struct Idle {
        Bytes bytes;
        Decoder decoder = noDecoder;
        std::uint64_t givenBackAt = 0; // the take count when it was given back
        bool waitsForDecoder = false;  // given back by a decoder still open
    };

    Bytes takeAs(Decoder decoder, std::size_t bytes);
    // Keeps `buffer` for a later take; `decoder` is the decoder that last wrote it, if any. When the
    // pool cannot note it (no memory for its list), the buffer is freed.
    void giveBack(Bytes&& buffer, Decoder decoder) noexcept;
    // Moves what the pool need not keep into `freed`. Called with the lock held, as is the next.
    void trim(std::vector<Bytes>& freed);
    Bytes removeIdle(std::size_t index);

    const std::size_t mostHeld_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    std::vector<Decoder> open_; // decoders open now: a few per walk
    std::size_t idleBytes_ = 0;
    std::size_t made_ = 0;
    std::uint64_t takes_ = 0;
    std::uint64_t windowStart_ = 0; // the take count when the current window of demandTakes began
    std::size_t inUse_ = 0;         // bytes of the buffers handed out and not given back
    std::size_t peak_ = 0;          // the most in use at once since windowStart_
    std::size_t previousPeak_ = 0;  // and over the window before
    std::size_t freedBytes_ = 0;
    std::size_t refusedBeyond_ = SIZE_MAX;
    std::uint64_t decoderTakesToRefusal_ = 0; // 0: none refused
};

// A buffer's bytes and where they go back: the buffers they were taken from, as written by the
// decoder they were taken for. They go back when the holder is destroyed or assigned over, or by
// giveBack(), whichever way its scope ends; giving back never throws (what the pool cannot note is
// freed). Bytes made without buffers are freed with their holder. Moving a holder moves the bytes,
// and the buffers must outlive every holder of their bytes.
class PooledBytes {
public:
    PooledBytes() noexcept = default;
    // `size` bytes of no pool, left unwritten.
    explicit PooledBytes(std::size_t size) : bytes_(size) {}
    PooledBytes(PooledBytes&& other) noexcept
        : bytes_(std::move(other.bytes_)), pool_(std::exchange(other.pool_, nullptr)),
          decoder_(std::exchange(other.decoder_, FrameBuffers::noDecoder)) {
        other.bytes_ = {};
    }
    PooledBytes& operator=(PooledBytes&& other) noexcept {
        if (this != &other) {
            giveBack();
            bytes_ = std::exchange(other.bytes_, {});
            pool_ = std::exchange(other.pool_, nullptr);
            decoder_ = std::exchange(other.decoder_, FrameBuffers::noDecoder);
        }
        return *this;
    }
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;
    ~PooledBytes() { giveBack(); }

    // Gives the bytes back now, or frees them when they belong to no pool; holds none afterwards.
    void giveBack() noexcept {
        if (pool_ != nullptr) {
            std::exchange(pool_, nullptr)->giveBack(std::exchange(bytes_, {}), decoder_);
        } else {
            bytes_ = {};
        }
    }
    // Frees the bytes without giving them back (their pool may be gone); holds none afterwards.
    void free() noexcept {
        pool_ = nullptr;
        bytes_ = {};
    }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t index) noexcept { return bytes_[index]; }
    const std::uint8_t& operator[](std::size_t index) const noexcept { return bytes_[index]; }
    auto begin() noexcept { return bytes_.begin(); }
    auto end() noexcept { return bytes_.end(); }
    auto begin() const noexcept { return bytes_.begin(); }
    auto end() const noexcept { return bytes_.end(); }
    // Within what the buffer holds, neither allocates nor writes bytes it is not given.
    void resize(std::size_t size) { bytes_.resize(size); }
    void assign(std::size_t size, std::uint8_t value) { bytes_.assign(size, value); }

    friend bool operator==(const PooledBytes& a, const PooledBytes& b) { return a.bytes_ == b.bytes_; }

private:
    friend class FrameBuffers;
    PooledBytes(FrameBuffers::Bytes bytes, FrameBuffers* pool, FrameBuffers::Decoder decoder) noexcept
        : bytes_(std::move(bytes)), pool_(pool), decoder_(decoder) {}

    FrameBuffers::Bytes bytes_;
    FrameBuffers* pool_ = nullptr;
    FrameBuffers::Decoder decoder_ = FrameBuffers::noDecoder;
};

} // namespace kl
