#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// Memory for values that a thread builds and drops again for every file it reads, as a library
// load builds the document of each sidecar it parses. The values are made in a ScratchArena that the
// reading thread owns: blocks are handed out from pages the arena maps from the system and are never
// freed one by one; once the file is done the arena is emptied whole, keeping some of its pages for
// the next file, and its pages go back to the system when it goes. So the parse's memory is neither
// faulted in afresh for every file nor left in the thread heaps between what the load keeps.
namespace kl {

class ScratchArena {
public:
    ScratchArena() = default;
    ~ScratchArena();
    ScratchArena(const ScratchArena&) = delete;
    ScratchArena& operator=(const ScratchArena&) = delete;

    void* allocate(std::size_t bytes, std::size_t alignment) {
        const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
        if (at < counted_ && bytes <= counted_ - at) {
            used_ = at + bytes;
            return start_ + at;
        }
        return allocateFurther(bytes, alignment);
    }

    // Whether `block` lies in the arena's pages.
    bool holds(const void* block) const noexcept;

    // Ends the life of everything made in the arena. Its first pages, up to keptBytes, stay mapped
    // for what is made next (touched already, they are not faulted in again); the rest is unmapped.
    void clear() noexcept;

    // The bytes of the pages mapped now.
    std::size_t mappedBytes() const noexcept { return mapped_; }

    // What all arenas of the process have handed out since they were last emptied, counted ahead
    // countStep bytes at a time (a block of its own whole), and the most that was at once since
    // resetPeakInProcess().
    static std::size_t usedInProcess() noexcept;
    static std::size_t peakInProcess() noexcept;
    static void resetPeakInProcess() noexcept;
    static constexpr std::size_t countStep = std::size_t{64} * 1024;

    // Pages are mapped twice as large as the last one, within these bounds; a block of more than
    // half the next page gets pages of its own, unmapped when the arena is emptied.
    static constexpr std::size_t firstPageBytes = std::size_t{256} * 1024;
    static constexpr std::size_t largestPageBytes = std::size_t{32} * 1024 * 1024;
    static constexpr std::size_t keptBytes = std::size_t{8} * 1024 * 1024;

private:
    struct Page {
        std::byte* start;
        std::size_t size;
    };
    void* allocateFurther(std::size_t bytes, std::size_t alignment);
    void use(std::size_t page) noexcept;
    void count(std::size_t bytes) noexcept;
    static Page map(std::size_t size);
    static void unmap(const Page& page) noexcept;

    std::vector<Page> pages_;    // shared pages, in the order they were mapped
    std::vector<Page> ownPages_; // pages of single blocks
    std::size_t current_ = 0;    // the shared page being filled, when start_ is set
    std::byte* start_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t counted_ = 0; // of the page being filled: blocks up to here are counted as used
    std::size_t mapped_ = 0;
    std::size_t countedInAll_ = 0;
};

// Makes `arena` the memory of what a ScratchAllocator allocates on this thread until the scope ends,
// then empties the arena (the values made in it must not be used, or freed, once the scope is gone).
class ScratchScope {
public:
    explicit ScratchScope(ScratchArena& arena) noexcept : arena_(arena), outer_(current_) { current_ = &arena; }
    ~ScratchScope() {
        current_ = outer_;
        arena_.clear();
    }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    // The arena of the innermost scope of this thread; none outside every scope.
    static ScratchArena* current() noexcept { return current_; }

private:
    static inline thread_local ScratchArena* current_ = nullptr;
    ScratchArena& arena_;
    ScratchArena* outer_;
};

// A stateless allocator (so that it can stand for a library's allocator made anew for every call,
// as nlohmann's values make theirs): inside a ScratchScope it allocates from the scope's arena and
// leaves what is freed to it there; outside every scope it is std::allocator. A value made inside a
// scope must therefore be done with before the scope ends, on the thread that made it; a value made
// outside one may be freed inside one (its blocks are told apart by the arena).
template <class T>
class ScratchAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;

    ScratchAllocator() noexcept = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (ScratchArena* arena = ScratchScope::current()) {
            if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
                throw std::bad_array_new_length();
            }
            return static_cast<T*>(arena->allocate(count * sizeof(T), alignof(T)));
        }
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        const ScratchArena* arena = ScratchScope::current();
        if (arena == nullptr || !arena->holds(pointer)) {
            std::allocator<T>().deallocate(pointer, count);
        }
    }

    template <class U>
    friend bool operator==(const ScratchAllocator&, const ScratchAllocator<U>&) noexcept {
        return true;
    }
};

} // namespace kl
