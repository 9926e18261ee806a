#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Where the texts and lists of descriptions take their memory. Outside a RecordScope that is
// the heap, as std::allocator would take it. A library load decodes each sidecar's description inside
// a scope of an arena of its own, so that the description's parts lie together in memory the load
// owns: once the last of a load's descriptions is gone the arena gives its pages back to the system
// in one step, and the thread heaps are left without the load's millions of small blocks between
// other memory.
namespace kl {

// The resource the records made on this thread take from now: the innermost RecordScope's, else the
// heap.
std::pmr::memory_resource* currentRecordResource() noexcept;

// An allocator that takes, when made, the resource of the thread making it (see above), and keeps it
// for as long as it lives: a value moved keeps its memory, a value copied takes the resource of the
// thread copying it. So a description copied out of a load's arena lives on the heap, and one moved
// about inside the load stays in its arena.
template <class T>
class RecordAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using is_always_equal = std::false_type;

    RecordAllocator() noexcept : resource_(currentRecordResource()) {}
    explicit RecordAllocator(std::pmr::memory_resource* resource) noexcept : resource_(resource) {}
    template <class U>
    RecordAllocator(const RecordAllocator<U>& other) noexcept : resource_(other.resource()) {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(resource_->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        resource_->deallocate(pointer, count * sizeof(T), alignof(T));
    }
    RecordAllocator select_on_container_copy_construction() const noexcept { return RecordAllocator(); }

    std::pmr::memory_resource* resource() const noexcept { return resource_; }

    template <class U>
    friend bool operator==(const RecordAllocator& a, const RecordAllocator<U>& b) noexcept {
        return a.resource() == b.resource();
    }

private:
    std::pmr::memory_resource* resource_;
};

// The text and list types of descriptions.
using Text = std::basic_string<char, std::char_traits<char>, RecordAllocator<char>>;
template <class T>
using RecordList = std::vector<T, RecordAllocator<T>>;

// Makes `resource` the resource of records made on this thread until the scope ends.
class RecordScope {
public:
    explicit RecordScope(std::pmr::memory_resource* resource) noexcept;
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    std::pmr::memory_resource* outer_;
};

// A text of a record joined to one of the program's other strings gives the program's string.
inline std::string operator+(const std::string& a, const Text& b) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    return std::move(joined.append(a).append(b));
}
inline std::string operator+(std::string&& a, const Text& b) { return std::move(a.append(b)); }
inline std::string operator+(const Text& a, const std::string& b) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    return std::move(joined.append(a).append(b));
}

inline bool operator==(const Text& a, const std::string& b) noexcept { return std::string_view(a) == b; }

// Memory that records are decoded into and that is given back whole: it hands out blocks from pages
// of its own mapped from the system, frees nothing on its own, and unmaps every page when it goes.
// One thread allocates from it at a time (the one inside a RecordScope of it); blocks given back to it from any
// thread are left where they are. What a failed decode made since a mark is taken back with
// rewind().
class RecordArena final : public std::pmr::memory_resource {
public:
    RecordArena() = default;
    ~RecordArena() override;
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // How far the arena has handed out: rewind() to it takes back everything handed out since.
    struct Mark {
        std::size_t page = 0;
        std::size_t used = 0;
        std::size_t ownPages = 0;
        std::size_t handedOut = 0;
    };
    Mark mark() const noexcept;
    // Takes back what was handed out since `mark`; nothing made since may still be used. Shared pages
    // taken since stay mapped for the blocks to come; pages of single blocks are unmapped.
    void rewind(const Mark& mark) noexcept;

    // The bytes handed out and not taken back by rewind().
    std::size_t handedOut() const noexcept { return handedOut_; }
    // The bytes of the pages mapped.
    std::size_t mappedBytes() const noexcept { return mapped_; }
    // The bytes of the pages all arenas of the process have mapped now.
    static std::size_t mappedInProcess() noexcept;

    // Shared pages are mapped a quarter of what the arena has mapped at a time, within these bounds,
    // so that a large load maps few of them; a block of more than half a page gets a page of its own.
    static constexpr std::size_t firstPageBytes = std::size_t{64} * 1024;
    static constexpr std::size_t largestPageBytes = std::size_t{16} * 1024 * 1024;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    struct Page {
        std::byte* start;
        std::size_t size;
    };
    static Page map(std::size_t size);
    static void unmap(const Page& page) noexcept;
    std::size_t nextPageBytes() const noexcept;

    std::vector<Page> pages_;    // shared pages, in the order they were mapped
    std::vector<Page> ownPages_; // pages of single blocks
    std::size_t current_ = 0;    // the shared page being filled, if any
    std::size_t used_ = 0;       // the bytes of it handed out
    std::size_t handedOut_ = 0;
    std::size_t mapped_ = 0;
};

} // namespace kl
