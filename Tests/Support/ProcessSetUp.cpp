// Linked into every test executable: the process is set up as the program sets itself up, before any
// test runs, so that the tests see the allocator the program runs with.

#include "KLCore/ByteBudget.h"

namespace {

const bool processSetUp = [] {
    kl::setUpProcessAllocator();
    return true;
}();

} // namespace
