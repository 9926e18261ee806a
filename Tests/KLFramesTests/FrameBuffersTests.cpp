#include "KLFrames/FrameBuffers.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// A buffer is taken again when one held fits: the smallest that does, so that a small picture does
// not take the large one a later frame needs; when none fits, the largest held goes and one is made.
// Emptied, the pool holds nothing.
TEST(FrameBuffers, TakesTheSmallestThatFitsElseMakesOneInPlaceOfTheLargest) {
    FrameBuffers buffers;
    auto small = buffers.take(100);
    auto large = buffers.take(1000);
    EXPECT_EQ(buffers.made(), 2u);
    EXPECT_EQ(small.size(), 100u);
    const auto* smallBytes = small.data();
    const auto* largeBytes = large.data();
    buffers.giveBack(std::move(large));
    buffers.giveBack(std::move(small));
    EXPECT_EQ(buffers.heldBytes(), 1100u);

    auto again = buffers.take(50);
    EXPECT_EQ(again.data(), smallBytes);
    EXPECT_EQ(again.size(), 50u);
    auto bigger = buffers.take(500);
    EXPECT_EQ(bigger.data(), largeBytes);
    EXPECT_EQ(buffers.made(), 2u);
    buffers.giveBack(std::move(again));
    buffers.giveBack(std::move(bigger));

    auto larger = buffers.take(5000); // none fits: made in place of the 1000-byte one
    EXPECT_EQ(larger.size(), 5000u);
    EXPECT_EQ(buffers.made(), 3u);
    EXPECT_EQ(buffers.heldBytes(), 100u);
    buffers.giveBack(std::move(larger));

    buffers.empty();
    EXPECT_EQ(buffers.heldBytes(), 0u);
    buffers.take(10);
    EXPECT_EQ(buffers.made(), 4u);
}

} // namespace
} // namespace kl
