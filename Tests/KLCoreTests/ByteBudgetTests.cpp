#include "KLCore/ByteBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudget, LeasesWaitUntilTheirBytesFitAndALargerOneUntilNothingIsHeld) {
    ByteBudget budget(10);
    ByteBudget::Lease first = budget.acquire(6);
    ByteBudget::Lease second = budget.acquire(4);
    EXPECT_EQ(budget.inFlight(), 10U);

    auto third = std::async(std::launch::async, [&] { return budget.acquire(3); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    first.release();
    ByteBudget::Lease thirdLease = third.get(); // 4 + 3 fit
    EXPECT_EQ(budget.inFlight(), 7U);

    auto huge = std::async(std::launch::async, [&] { return budget.acquire(25); });
    second.release();
    EXPECT_EQ(huge.wait_for(50ms), std::future_status::timeout) << "something is still held";
    thirdLease.release();
    ByteBudget::Lease hugeLease = huge.get();
    EXPECT_EQ(budget.inFlight(), 25U);
    EXPECT_EQ(budget.highWater(), 25U);
    hugeLease.release();
    EXPECT_EQ(budget.inFlight(), 0U);
}

TEST(ByteBudget, WhenEveryHolderWaitsToGrowOneIsRefusedAndTheOtherGoesOn) {
    ByteBudget budget(10);
    ByteBudget::Lease first = budget.acquire(5);
    ByteBudget::Lease second = budget.acquire(5);
    // Whichever asks last is refused; it gives back what it holds, and the other then fits.
    auto growOrGiveBack = [](ByteBudget::Lease& lease) {
        const bool grown = lease.grow(3);
        if (!grown) {
            lease.release();
        }
        return grown;
    };
    auto one = std::async(std::launch::async, [&] { return growOrGiveBack(first); });
    auto other = std::async(std::launch::async, [&] { return growOrGiveBack(second); });
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_NE(one.get(), other.get());
    EXPECT_EQ(budget.inFlight(), 8U);
    EXPECT_EQ(budget.highWater(), 10U);
}

TEST(ByteBudget, ALeaseTakenAloneKeepsEveryoneElseWaitingAndGrowsFreely) {
    ByteBudget budget(10);
    ByteBudget::Lease held = budget.acquire(2);
    auto alone = std::async(std::launch::async, [&] { return budget.acquireAlone(); });
    EXPECT_EQ(alone.wait_for(50ms), std::future_status::timeout);
    held.release();
    ByteBudget::Lease aloneLease = alone.get();

    auto other = std::async(std::launch::async, [&] { return budget.acquire(1); });
    EXPECT_TRUE(aloneLease.grow(40));
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    aloneLease.release();
    EXPECT_EQ(other.get().bytes(), 1U);
    EXPECT_EQ(budget.highWater(), 40U);
}

} // namespace
} // namespace kl
