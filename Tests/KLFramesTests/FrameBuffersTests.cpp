#include "KLFrames/FrameBuffers.h"
#include "Support/ResidentMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kl {
namespace {

bool allZero(const PooledBytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

using test::residentKilobytes;

// A buffer is taken again when one held fits and is at most twice the request: the smallest that
// does, so that a small picture does not take the large one a later frame needs; else one is made.
// Emptied, the pool holds nothing.
TEST(FrameBuffers, TakesTheSmallestThatFitsAtMostTwiceTheRequest) {
    FrameBuffers buffers;
    auto small = buffers.take(100);
    auto large = buffers.take(1000);
    EXPECT_EQ(buffers.made(), 2u);
    EXPECT_EQ(small.size(), 100u);
    const auto* smallBytes = small.data();
    const auto* largeBytes = large.data();
    large.giveBack();
    small.giveBack();
    EXPECT_EQ(buffers.heldBytes(), 1100u);

    auto again = buffers.take(50);
    EXPECT_EQ(again.data(), smallBytes);
    EXPECT_EQ(again.size(), 50u);
    auto bigger = buffers.take(500);
    EXPECT_EQ(bigger.data(), largeBytes);
    EXPECT_EQ(buffers.made(), 2u);
    again.giveBack();
    bigger.giveBack();

    auto tiny = buffers.take(40); // the 100-byte buffer is more than twice as large
    EXPECT_NE(tiny.data(), smallBytes);
    EXPECT_EQ(buffers.made(), 3u);
    tiny.giveBack();
    auto larger = buffers.take(5000); // none fits
    EXPECT_EQ(larger.size(), 5000u);
    EXPECT_EQ(buffers.made(), 4u);
    larger.giveBack();

    buffers.empty();
    EXPECT_EQ(buffers.heldBytes(), 0u);
    buffers.take(10);
    EXPECT_EQ(buffers.made(), 5u);
}

// A buffer taken for a decoder holds zeros or that decoder's own earlier bytes: whatever another
// decoder, or a taker that is no decoder, left in it is cleared over all the bytes handed out.
TEST(FrameBuffers, ADecoderGetsZerosOrItsOwnBytes) {
    const FrameBuffers::Decoder first = FrameBuffers::newDecoder();
    const FrameBuffers::Decoder second = FrameBuffers::newDecoder();
    ASSERT_NE(first, second);
    ASSERT_NE(first, FrameBuffers::noDecoder);
    struct Case {
        std::string name;
        FrameBuffers::Decoder writer;
        FrameBuffers::Decoder taker;
        bool keepsBytes;
    };
    const Case cases[] = {
        {"its own", first, first, true},
        {"another decoder's", first, second, false},
        {"a scaler's", FrameBuffers::noDecoder, second, false},
        {"a decoder's, for the scaler", first, FrameBuffers::noDecoder, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBuffers buffers;
        auto written = buffers.takeFor(c.writer, 600);
        std::fill(written.begin(), written.end(), std::uint8_t{0xEE});
        const auto* bytes = written.data();
        written.resize(400); // given back shorter than it was taken: the rest still holds its bytes
        written.giveBack();
        const auto taken = c.taker == FrameBuffers::noDecoder ? buffers.take(550) : buffers.takeFor(c.taker, 550);
        ASSERT_EQ(taken.data(), bytes) << "the buffer was not taken again";
        ASSERT_EQ(taken.size(), 550u);
        if (c.keepsBytes) {
            EXPECT_EQ(taken[399], 0xEE);
        } else {
            EXPECT_TRUE(allZero(taken));
        }
    }
}

// A decoder that takes its own buffer again for more bytes than it gave back finds its bytes, then
// zeros: past them the buffer still holds what the taker before the decoder wrote there.
TEST(FrameBuffers, ADecoderGrowingItsOwnBufferFindsZerosPastItsBytes) {
    const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
    FrameBuffers buffers;
    auto scaled = buffers.take(1000);
    std::fill(scaled.begin(), scaled.end(), std::uint8_t{0xEE});
    const auto* bytes = scaled.data();
    scaled.giveBack();
    auto picture = buffers.takeFor(decoder, 600);
    ASSERT_EQ(picture.data(), bytes) << "the buffer was not taken again";
    ASSERT_TRUE(allZero(picture));
    std::fill(picture.begin(), picture.end(), std::uint8_t{0x11});
    picture.giveBack();
    const auto larger = buffers.takeFor(decoder, 900);
    ASSERT_EQ(larger.data(), bytes) << "the buffer was not taken again";
    ASSERT_EQ(larger.size(), 900u);
    EXPECT_TRUE(std::all_of(larger.begin(), larger.begin() + 600, [](std::uint8_t byte) { return byte == 0x11; }));
    EXPECT_TRUE(std::all_of(larger.begin() + 600, larger.end(), [](std::uint8_t byte) { return byte == 0; }));
}

// A decoder takes its own idle buffer before another's of the same size, and the scaler one no
// decoder wrote, so that neither costs a clearing while one that needs none is there.
TEST(FrameBuffers, EachTakerPrefersABufferItNeedNotClear) {
    const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
    FrameBuffers buffers;
    auto own = buffers.takeFor(decoder, 1000);
    auto scaled = buffers.take(1000);
    const auto* ownBytes = own.data();
    const auto* scaledBytes = scaled.data();
    own.giveBack();
    scaled.giveBack();
    auto forScaler = buffers.take(900);
    EXPECT_EQ(forScaler.data(), scaledBytes);
    forScaler.giveBack();
    auto forDecoder = buffers.takeFor(decoder, 1000);
    EXPECT_EQ(forDecoder.data(), ownBytes);
}

// While a decoder is open, what it gave back waits for it: another decoder and the scaler get other
// buffers, so that decoders running at once do not clear each other's pictures over and over. Closed,
// it leaves its buffers to any taker, cleared for a decoder, also one it gives back only after.
TEST(FrameBuffers, AnOpenDecodersBuffersWaitForIt) {
    const FrameBuffers::Decoder first = FrameBuffers::newDecoder();
    const FrameBuffers::Decoder second = FrameBuffers::newDecoder();
    const FrameBuffers::Decoder third = FrameBuffers::newDecoder();
    FrameBuffers buffers;
    buffers.decoderOpened(first);
    buffers.decoderOpened(second);
    buffers.decoderOpened(third);
    auto picture = buffers.takeFor(first, 1000);
    auto late = buffers.takeFor(first, 1000);
    std::fill(picture.begin(), picture.end(), std::uint8_t{0xEE});
    std::fill(late.begin(), late.end(), std::uint8_t{0xDD});
    const auto* pictureBytes = picture.data();
    const auto* lateBytes = late.data();
    picture.giveBack();

    auto forSecond = buffers.takeFor(second, 1000);
    auto forScaler = buffers.take(900);
    EXPECT_NE(forSecond.data(), pictureBytes);
    EXPECT_NE(forScaler.data(), pictureBytes);
    auto again = buffers.takeFor(first, 1000);
    ASSERT_EQ(again.data(), pictureBytes);
    EXPECT_EQ(again[999], 0xEE);
    EXPECT_EQ(buffers.made(), 4u);
    again.giveBack();
    forSecond.giveBack();
    forScaler.giveBack();

    buffers.decoderClosed(first);
    late.giveBack();
    const auto one = buffers.takeFor(third, 1000); // the scaler's is too small for these two
    const auto other = buffers.takeFor(third, 1000);
    EXPECT_EQ(std::set({one.data(), other.data()}), std::set({pictureBytes, lateBytes}));
    EXPECT_TRUE(allZero(one));
    EXPECT_TRUE(allZero(other));
    EXPECT_EQ(buffers.made(), 4u);
}

// After large pictures the work goes on with small ones: the large buffers are never handed to a
// small request and are freed while the small work goes on, so that what stays idle follows what
// the work now needs; the bytes freed so are reported once.
TEST(FrameBuffers, WhatStaysIdleFollowsTheWorkGoingOn) {
    constexpr std::size_t large = 24 << 20;
    constexpr std::size_t small = 300 << 10;
    const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
    FrameBuffers buffers;
    {
        std::vector<PooledBytes> pictures;
        for (int i = 0; i < 4; ++i) {
            pictures.push_back(buffers.takeFor(decoder, large));
        }
        for (auto& picture : pictures) {
            picture.giveBack();
        }
    }
    EXPECT_EQ(buffers.heldBytes(), 4 * large);
    const FrameBuffers::Decoder next = FrameBuffers::newDecoder();
    for (std::uint64_t take = 0; take < 2 * FrameBuffers::demandTakes; ++take) {
        auto picture = buffers.takeFor(next, small);
        auto scaled = buffers.take(small / 2);
        ASSERT_LE(picture.capacity(), 2 * small) << "take " << take;
        ASSERT_LE(scaled.capacity(), small) << "take " << take;
        scaled.giveBack();
        picture.giveBack();
    }
    EXPECT_LE(buffers.heldBytes(), 2 * small) << "the large buffers stayed";
    EXPECT_GE(buffers.takeFreedBytes(), 4 * large);
    EXPECT_EQ(buffers.takeFreedBytes(), 0u);
}

// Walks of 4K 10-bit 4:2:2 clips one after another, each decoding its pictures and ending (its
// decoders closed, its pictures given back): the next walk's pictures are a little larger (4096 x 2304
// after 3840 x 2160, 4:4:4 after that), so the idle ones cannot be taken for them. What the pool holds
// idle beside the pictures in use stays within the bound of all pictures, however much the walks
// before used; within it, the idle pictures of an ended walk are kept for the next walk of their size.
// The pictures and the bound are a 64th of their size, as a bound of its own allows.
TEST(FrameBuffers, IdlePicturesOfEndedWalksStayWithinTheBound) {
    constexpr std::size_t scale = 64;
    constexpr std::size_t uhd422 = 3840 * 2160 * 4 / scale;
    constexpr std::size_t dci422 = 4096 * 2304 * 4 / scale;
    constexpr std::size_t uhd444 = 3840 * 2160 * 6 / scale;
    constexpr std::size_t bound = FrameBuffers::defaultMostHeld / scale;
    FrameBuffers buffers(bound);
    struct Walk {
        std::size_t picture;
        int pictures;
    };
    // Each in use about as much as the bound allows (seven threads' worth of 4:2:2, two of 4:4:4).
    const Walk walks[] = {{uhd422, 14}, {dci422, 12}, {uhd444, 9}, {uhd422, 14}};
    for (const Walk& walk : walks) {
        SCOPED_TRACE(std::to_string(walk.picture) + " bytes");
        const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
        buffers.decoderOpened(decoder);
        std::vector<PooledBytes> pictures;
        std::size_t inUse = 0;
        std::size_t largest = 0; // a picture may be met by a larger idle one
        for (int i = 0; i < walk.pictures; ++i) {
            pictures.push_back(buffers.take(walk.picture));
            inUse += pictures.back().capacity();
            largest = std::max(largest, pictures.back().capacity());
            EXPECT_LE(buffers.heldBytes() + inUse, std::max(bound, inUse)) << "picture " << i;
        }
        buffers.decoderClosed(decoder);
        pictures.clear();
        EXPECT_LE(buffers.heldBytes(), bound) << "the walk ended";
        EXPECT_GE(buffers.heldBytes() + largest, std::min(inUse, bound)) << "its pictures are kept for a walk like it";
    }
}

// A buffer of a size no longer asked for goes once it has not been taken for idleTakes takes, even
// while the work in use would leave room for it; one taken meanwhile stays.
TEST(FrameBuffers, ABufferNotTakenForLongIsFreed) {
    constexpr std::size_t inUse = 4 << 20;
    FrameBuffers buffers;
    auto held = buffers.take(inUse); // in use throughout
    buffers.take(100 << 10).giveBack();
    auto used = buffers.take(30 << 10); // the 100 KiB buffer is too large for it
    const auto* usedBytes = used.data();
    used.giveBack();
    ASSERT_EQ(buffers.heldBytes(), std::size_t{130} << 10);
    for (std::uint64_t take = 0; take < FrameBuffers::idleTakes; ++take) {
        auto again = buffers.take(30 << 10);
        ASSERT_EQ(again.data(), usedBytes);
        again.giveBack();
    }
    EXPECT_EQ(buffers.heldBytes(), std::size_t{30} << 10);
    held.giveBack();
}

// A new buffer for a decoder holds zeros, whatever the memory held before: a small one is cleared, a
// large one is mapped afresh. Here each follows a buffer of its size that the scaler filled and the
// pool freed; large blocks are usable over their whole length and start on a 2 MiB boundary, where
// the system can give them whole large pages.
TEST(FrameBuffers, ANewBufferForADecoderHoldsZerosWhereAFreedPictureWas) {
    const FrameBuffers::Decoder decoder = FrameBuffers::newDecoder();
    for (const std::size_t size : {std::size_t{600}, std::size_t{100} << 10, pictureMemory::largeBlock,
                                   (std::size_t{3} << 20) + 4321, std::size_t{25} << 20}) {
        SCOPED_TRACE(size);
        FrameBuffers buffers;
        for (int round = 0; round < 3; ++round) {
            auto scaled = buffers.take(size);
            std::fill(scaled.begin(), scaled.end(), std::uint8_t{0xEE});
            scaled.giveBack();
            buffers.empty();
            auto picture = buffers.takeFor(decoder, size);
            ASSERT_EQ(picture.size(), size);
            ASSERT_TRUE(allZero(picture)) << "round " << round;
            if (pictureMemory::mapped(size)) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(picture.data()) % pictureMemory::largeBlock, 0u);
            }
            std::fill(picture.begin(), picture.end(), std::uint8_t{0x11});
            picture.giveBack();
            buffers.empty();
        }
    }
}

// Large buffers go back to the system as soon as the pool lets them go, even where a block still in
// use was made after them (in a heap, freed blocks below one in use stay with the process until a
// trim): resident memory falls by what they held.
TEST(FrameBuffers, LargeBuffersFreedGoBackToTheSystemAtOnce) {
    if (!pictureMemory::mapsLargeBlocks) {
        GTEST_SKIP() << "the address sanitizer keeps what is freed";
    }
    constexpr std::size_t size = std::size_t{4} << 20;
    constexpr int count = 16;
    FrameBuffers buffers;
    std::vector<PooledBytes> taken;
    for (int i = 0; i < count; ++i) {
        taken.push_back(buffers.take(size));
        std::fill(taken.back().begin(), taken.back().end(), std::uint8_t{0x5A});
    }
    const auto after = std::make_unique<char[]>(std::size_t{1} << 20);
    std::fill_n(after.get(), std::size_t{1} << 20, char{1});
    const long holding = residentKilobytes();
    for (auto& buffer : taken) {
        buffer.giveBack();
    }
    buffers.empty();
    const long left = residentKilobytes();
    ASSERT_GT(holding, 0);
    EXPECT_GE(holding - left, static_cast<long>(count * size / 1024) * 9 / 10)
        << "resident: " << holding << " kB holding, " << left << " kB after";
}

} // namespace
} // namespace kl
