#include "RefusedMemory.h"

#include <cstdlib>
#include <new>

namespace {
// 0: nothing is refused.
thread_local std::size_t refusedAbove = 0;
} // namespace

namespace kl::test {

RefuseMemoryAbove::RefuseMemoryAbove(std::size_t bytes) noexcept : previous_(refusedAbove) { refusedAbove = bytes; }
RefuseMemoryAbove::~RefuseMemoryAbove() { refusedAbove = previous_; }

} // namespace kl::test

// The test program's operator new and delete, every form that takes no alignment: the ones of the
// C++ library, except for the refusal above. All of them are replaced together, so that what one
// form allocates any other frees.
void* operator new(std::size_t size) {
    if (refusedAbove != 0 && size > refusedAbove) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
