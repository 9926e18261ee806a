#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

// Pages mapped from the system for memory an owner hands out itself and gives back whole (the
// arenas of descriptions and of parses).
namespace kl::systemPages {

// The size of the system's pages.
inline std::size_t pageBytes() {
    static const std::size_t bytes = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return bytes;
}

inline std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

// `size` bytes of fresh private pages; throws std::bad_alloc when the system has none to map.
inline void* map(std::size_t size) {
    void* start = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return start;
}

inline void unmap(void* start, std::size_t size) noexcept { ::munmap(start, size); }

} // namespace kl::systemPages
