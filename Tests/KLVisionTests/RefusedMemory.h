#pragma once

#include <cstddef>

namespace kl::test {

// While one lives, operator new on the thread that made it refuses every block larger than `bytes`
// with std::bad_alloc, as a system out of memory would. Other threads allocate as usual.
class RefuseMemoryAbove {
public:
    explicit RefuseMemoryAbove(std::size_t bytes) noexcept;
    ~RefuseMemoryAbove();
    RefuseMemoryAbove(const RefuseMemoryAbove&) = delete;
    RefuseMemoryAbove& operator=(const RefuseMemoryAbove&) = delete;

private:
    std::size_t previous_;
};

} // namespace kl::test
