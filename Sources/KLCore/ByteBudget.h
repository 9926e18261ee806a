#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace kl {

// The bytes that work on outside files running in parallel (sidecars being decoded, caches being
// filled) may hold at once. Each piece of work takes a lease before it holds memory and grows it as
// it holds more, so a folder of hostile files costs time, never the machine's memory:
// - a lease is granted, in the order asked, when its bytes fit beside what the others hold, or when
//   nothing is held at all (one piece larger than the whole budget runs on its own);
// - a holder that wants to grow waits while its bytes do not fit; when every holder waits so and
//   none of them can go on, the one that asked last is refused: it gives back what it holds and does
//   its work again later, with a lease of what it needed or one taken alone.
// More than the capacity is thus only ever held by one piece of work that alone needs more. A wait
// given a stop token ends with CancellationError once the stop is requested, taking nothing.
// What work leaves behind can be handed to the budget to be freed on a thread of its own (see
// freeLater), so that stopped work returns at once; that thread is joined when the budget goes.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t capacity);
    // Frees what was handed over and not yet freed.
    ~ByteBudget();
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // The budget the whole program shares (256 MiB).
    static ByteBudget& shared();

    // Bytes held from a budget; given back when released or destroyed.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { release(); }

        // Takes `bytes` more, waiting while they do not fit. Returns false, taking nothing, when this
        // holder is the one refused: it must then drop what it holds and release the lease.
        [[nodiscard]] bool grow(std::size_t bytes, std::stop_token stop = {});
        void release();
        std::size_t bytes() const { return bytes_; }

    private:
        friend class ByteBudget;
        Lease(ByteBudget* budget, std::size_t bytes, bool alone) : budget_(budget), bytes_(bytes), alone_(alone) {}

        ByteBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        bool alone_ = false;
    };

    // Waits until `bytes` may be held (see above).
    Lease acquire(std::size_t bytes, std::stop_token stop = {});
    // Waits until nothing is held, then keeps every other request waiting until the lease goes. Its
    // growth is never refused.
    Lease acquireAlone(std::stop_token stop = {});

    // Frees `value`, then gives back `lease`, on the budget's own thread, in the order handed over:
    // a value of millions of parts takes long to free, and its bytes stay counted until they are.
    // Freed here at once when no thread can be started.
    template <class T>
    void freeLater(T&& value, Lease&& lease = {}) noexcept {
        static_assert(!std::is_lvalue_reference_v<T>, "hand over the value itself");
        try {
            handOver(std::make_unique<Held<T>>(std::move(lease), std::move(value)));
        } catch (...) {
            // No room to hand it over: freed here.
        }
    }

    std::size_t capacity() const { return capacity_; }
    std::size_t inFlight() const;
    // The most bytes held at once since the budget was made.
    std::size_t highWater() const;

private:
    struct Growth {
        std::size_t held;
        std::size_t bytes;
    };

    void admit(std::unique_lock<std::mutex>& lock, std::size_t bytes, bool alone, const std::stop_token& stop);
    bool grow(Lease& lease, std::size_t bytes, const std::stop_token& stop);
    void release(Lease& lease);
    bool fits(const Growth& growth) const;
    void refuseWhenStuck();
    void add(std::size_t bytes);

    struct Disposable {
        virtual ~Disposable() = default;
    };
    // The value is freed before the lease is given back.
    template <class T>
    struct Held final : Disposable {
        Held(Lease&& l, T&& v) : lease(std::move(l)), value(std::move(v)) {}
        Lease lease;
        T value;
    };
    void handOver(std::unique_ptr<Disposable> held);
    void freeHeld(const std::stop_token& stop);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t inFlight_ = 0;
    std::size_t highWater_ = 0;
    // Leases that hold bytes or were taken alone.
    std::size_t holders_ = 0;
    bool alone_ = false;
    std::uint64_t nextTicket_ = 0;
    std::set<std::uint64_t> asking_;          // new leases waiting, oldest first
    std::map<std::uint64_t, Growth> growing_; // holders waiting to grow, oldest first
    std::optional<std::uint64_t> refused_;    // the holder told to give back, until it has seen it

    std::mutex freeMutex_;
    std::condition_variable_any handedOver_;
    std::deque<std::unique_ptr<Disposable>> toFree_;
    std::jthread freer_; // started when first needed; joined first, while the rest still stands
};

// Hands memory that finished work has freed back to the system: the free pages inside every thread's
// heap. It walks and locks each heap in turn and hears no stop (a large heap takes long), so
// it is called only where nothing that a stop ends waits for it: on the description queue's own
// threads, once the pictures of its extractions are freed and when it goes idle. The library calls
// it nowhere: its descriptions lie in arenas of their own, given back whole (RecordArena), and its
// loads parse in scratch memory of their threads' own (ScratchArena).
void returnFreedMemory();

// Sets up how this process allocates, once, before anything else: the program's main, the shared
// set-up of the tests and that of the benchmarks each call it first, so that all of them run with
// the same allocator. Nothing changes it later.
void setUpProcessAllocator();

// What returnFreedMemory does. Tests put a function of their own in its place to see where and when
// memory is given back; returns the one it replaces.
using MemoryReturner = void (*)();
MemoryReturner replaceMemoryReturner(MemoryReturner returner);

} // namespace kl
