/*
 * Checks the hashing, scaling, JPEG coding and turning of pictures on small generated images whose
 * right answer can be worked out by hand. A helper paints grey pictures from a formula, and the
 * tests compare hash bits, sizes and a few pixels with what that formula predicts. Where the input
 * repeats one shape, a table of cases drives a loop, and a trace names the failing row in several
 * of them. JPEG is lossy, so comparisons with a source picture allow a small difference, while
 * hashes, sizes and turned pixels must match exactly.
 */
#include "KLCore/Errors.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/Picture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace kl {
namespace {

// A picture whose grey level at (x, y) is `level(x, y)`.
Picture greyPicture(std::int64_t width, std::int64_t height,
                    const std::function<std::uint8_t(std::int64_t, std::int64_t)>& level) {
    Picture picture = Picture::filled(width, height, 0, 0, 0);
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint8_t* p = picture.pixel(x, y);
            // All three channels get one value, so a test may read whichever channel it likes. The
            // level is asked for once per pixel.
            p[0] = p[1] = p[2] = level(x, y);
        }
    }
    return picture;
}

// A bit is set where a thumbnail cell is brighter than its right-hand neighbour: eight comparisons
// in each of eight rows, from nine columns. Equal or rising brightness gives 0, so a plain picture
// and one going from black to white both hash to 0.
TEST(PerceptualHash, SetsTheBitsOfTheDifferenceLayout) {
    struct Case {
        const char* name;
        Picture picture;
        std::uint64_t hash;
    };
    // In a picture 90 wide each thumbnail column covers 10 pixels, so an edge at x = 40 lies
    // between columns 3 and 4. Only the comparison at c = 3 sees a drop, and with column 0 as the
    // highest bit of the byte that is 0x10 in each row. At 180 wide a column covers 20 pixels and
    // the edge at 80 falls in the same place. With 40 rows, y < 5 is exactly thumbnail row 0.
    const Case cases[] = {
        {"uniform", Picture::filled(50, 40, 120, 60, 200), 0},
        {"white to black, left to right",
         greyPicture(90, 40,
                     [](std::int64_t x, std::int64_t) { return static_cast<std::uint8_t>(255 - x * 255 / 89); }),
         ~std::uint64_t{0}},
        {"black left half, white right half",
         greyPicture(90, 40, [](std::int64_t x, std::int64_t) { return x < 45 ? 0 : 255; }), 0},
        // The edge falls between the fourth and fifth thumbnail columns: one bit per row, at c = 3.
        {"white left, black right", greyPicture(90, 40, [](std::int64_t x, std::int64_t) { return x < 40 ? 255 : 0; }),
         0x1010101010101010},
        {"the same at another size and aspect",
         greyPicture(180, 16, [](std::int64_t x, std::int64_t) { return x < 80 ? 255 : 0; }), 0x1010101010101010},
        // Row 0 is the top of the picture and fills the most significant byte.
        {"edge in the top eighth only",
         greyPicture(90, 40, [](std::int64_t x, std::int64_t y) { return y < 5 && x < 40 ? 255 : 0; }),
         0x1000000000000000},
        {"empty picture", Picture{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameExtractor::perceptualHash(c.picture), c.hash);
    }
}

TEST(Downscale, BringsTheLongerSideToTheBoundAndNeverEnlarges) {
    struct Case {
        std::int64_t width, height, maxEdge, expectedWidth, expectedHeight;
    };
    // The shorter side follows in proportion: 1080 * 1568 / 1920 = 882. For 20000 x 5 it would be
    // 5 * 1568 / 20000 = 0.39, which truncates to 0. A bound of 0 means no scaling.
    const Case cases[] = {
        {1920, 1080, 1568, 1568, 882}, {1080, 1920, 1568, 882, 1568},  {4000, 3000, 1568, 1568, 1176},
        {1280, 720, 1568, 1280, 720},  {1568, 1000, 1568, 1568, 1000}, {100, 50, 1568, 100, 50},
        {20000, 5, 1568, 20000, 5}, // the new height would be 0: left as it is
        {640, 360, 0, 640, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.maxEdge));
        Picture picture = Picture::filled(c.width, c.height, 10, 20, 30);
        // The address is noted before the move, so that it can show afterwards whether the same
        // memory came back or a new picture was made.
        const std::uint8_t* pixels = picture.rgb.data();
        const Picture scaled = FrameExtractor::downscale(std::move(picture), c.maxEdge);
        EXPECT_EQ(scaled.width, c.expectedWidth);
        EXPECT_EQ(scaled.height, c.expectedHeight);
        EXPECT_EQ(scaled.rgb.size(), static_cast<std::size_t>(c.expectedWidth * c.expectedHeight * 3));
        const bool unchanged = c.expectedWidth == c.width && c.expectedHeight == c.height;
        EXPECT_EQ(scaled.rgb.data() == pixels, unchanged) << "a picture within the bound is passed through as is";
        EXPECT_THAT(std::vector<std::uint8_t>(scaled.pixel(0, 0), scaled.pixel(0, 0) + 3),
                    ::testing::ElementsAre(10, 20, 30));
    }
}

TEST(Downscale, KeepsTheContentInPlace) {
    // The scale is 4 to 1, so the edge at x = 200 lands at 50. Columns 10 and 90 lie far from it,
    // where blending around the edge cannot reach.
    Picture split = greyPicture(400, 100, [](std::int64_t x, std::int64_t) { return x < 200 ? 0 : 255; });
    const Picture scaled = FrameExtractor::downscale(std::move(split), 100);
    ASSERT_EQ(scaled.width, 100);
    ASSERT_EQ(scaled.height, 25);
    EXPECT_LT(scaled.pixel(10, 12)[0], 10);
    EXPECT_GT(scaled.pixel(90, 12)[0], 245);
}

TEST(Jpeg, RoundTripsSizeAndContent) {
    // The brightest level is 63 * 3 + 47 = 236, so the ramp never wraps round and leaves no sharp
    // jumps that would raise the coding error.
    const Picture gradient =
        greyPicture(64, 48, [](std::int64_t x, std::int64_t y) { return static_cast<std::uint8_t>(x * 3 + y); });
    const auto bytes = FrameExtractor::jpegData(gradient, 0.85);
    // The size is asserted first because the next lines index the bytes. FF D8 is the marker that
    // starts a JPEG file.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    const auto decoded = jpeg::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
    for (const auto& [x, y] : {std::pair{5, 5}, std::pair{40, 30}, std::pair{63, 47}}) {
        EXPECT_NEAR(decoded->pixel(x, y)[0], gradient.pixel(x, y)[0], 6) << x << "," << y;
    }
    EXPECT_LT(FrameExtractor::jpegData(gradient, 0.1).size(), FrameExtractor::jpegData(gradient, 0.95).size());
}

// A file cut short still gives a picture, every byte of it written by the decoder: decoded into a
// buffer that held zeros or one that held 0xFF, it is the same picture.
TEST(Jpeg, ACutShortFileDecodesTheSameWhateverItsBufferHeld) {
    // The products exceed 255 and are cut to their low byte, which gives a busy pattern instead of
    // a smooth ramp.
    const Picture gradient = greyPicture(
        320, 240, [](std::int64_t x, std::int64_t y) { return static_cast<std::uint8_t>((x * 7) ^ (y * 13)); });
    const auto whole = FrameExtractor::jpegData(gradient, 0.85);
    const std::vector<std::uint8_t> cut(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 5));
    const auto decodedOver = [&](std::uint8_t held) {
        FrameBuffers buffers;
        // The buffer has the size of the decoded picture, 320 * 240 * 3 = 230400 bytes, so that
        // the decoder's request can be met by the one given back. The address comparison below
        // proves that it was; otherwise the fill value would test nothing.
        auto before = buffers.take(gradient.rgb.size());
        std::fill(before.begin(), before.end(), held);
        const auto* bytes = before.data();
        before.giveBack();
        auto picture = jpeg::decode(cut, &buffers);
        EXPECT_TRUE(picture);
        EXPECT_EQ(picture ? picture->rgb.data() : nullptr, bytes) << "the buffer was not taken";
        // The bytes are copied out because the pool is local to this lambda. The checks inside do
        // not stop the test, as a fatal assertion needs a function that returns nothing.
        return picture ? std::vector<std::uint8_t>(picture->rgb.begin(), picture->rgb.end())
                       : std::vector<std::uint8_t>{};
    };
    const auto overZeros = decodedOver(0x00);
    // Without this check two failed decodes would give two empty vectors, and the comparison below
    // would pass.
    ASSERT_EQ(overZeros.size(), gradient.rgb.size());
    EXPECT_TRUE(overZeros == decodedOver(0xFF));
}

TEST(Jpeg, RefusesWhatItCannotHandle) {
    try {
        // Encoding reports failure by throwing, whereas decoding returns an empty result for bytes
        // it cannot read, including none at all.
        FrameExtractor::jpegData(Picture{}, 0.85);
        FAIL() << "an empty picture was encoded";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: JPEG encoding failed");
    }
    const std::vector<std::uint8_t> notJpeg{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(jpeg::decode(notJpeg));
    EXPECT_FALSE(jpeg::decode({}));
}

// A file decoded reduced comes out at the smallest of the decoder's reductions that still reaches
// both sides asked for, never enlarged, and shows the same picture.
TEST(Jpeg, DecodesReducedToTheSmallestSizeThatStillCoversTheBox) {
    struct Case {
        std::int64_t width, height, minWidth, minHeight, expectedWidth, expectedHeight;
    };
    // Reductions go in eighths and both sides must reach the box. For 600 x 360 from 1000 x 600,
    // four eighths give 500 x 300, too small, and five give 625 x 375. Rounding up shows in 882 /
    // 8 = 110.25, which becomes 111.
    const Case cases[] = {
        {3840, 2160, 142, 80, 480, 270},   // a 4K frame for a thumbnail: an eighth
        {3840, 2160, 284, 160, 480, 270},  // the same thumbnail on a doubled screen
        {3840, 2160, 500, 100, 960, 540},  // an eighth is too narrow: a quarter
        {1568, 882, 142, 80, 196, 111},    // sides that do not divide by 8 are rounded up
        {1000, 600, 600, 360, 625, 375},   // five eighths, between a half and three quarters
        {1568, 882, 1568, 882, 1568, 882}, // asked for the whole size
        {100, 60, 142, 80, 100, 60},       // smaller than asked: whole, not enlarged
    };
    Picture gradient;
    std::vector<std::uint8_t> bytes;
    for (const Case& c : cases) {
        // Neighbouring cases of one source size share the picture and its file; a new size
        // rebuilds both together, so they always match. The level depends on the relative position
        // and peaks below 250, so it never wraps.
        if (gradient.width != c.width || gradient.height != c.height) {
            gradient = greyPicture(c.width, c.height, [&](std::int64_t x, std::int64_t y) {
                return static_cast<std::uint8_t>(x * 200 / c.width + y * 50 / c.height);
            });
            bytes = FrameExtractor::jpegData(gradient, 0.9);
        }
        const auto reduced = jpeg::decodeReduced(bytes, c.minWidth, c.minHeight);
        ASSERT_TRUE(reduced) << c.width << "x" << c.height;
        EXPECT_EQ(reduced->width, c.expectedWidth) << c.width << "x" << c.height << " for " << c.minWidth;
        EXPECT_EQ(reduced->height, c.expectedHeight) << c.width << "x" << c.height << " for " << c.minWidth;
        ASSERT_EQ(reduced->rgb.size(), reduced->rowBytes() * static_cast<std::size_t>(reduced->height));
        // The same fraction of each side is looked up in both pictures. For 480 x 270 from 3840 x
        // 2160, 0.1 gives (48, 27) and (384, 216), where the level is 20 + 5 = 25.
        for (const auto& [fx, fy] : {std::pair{0.1, 0.1}, std::pair{0.5, 0.5}, std::pair{0.9, 0.8}}) {
            const auto x = static_cast<std::int64_t>(fx * static_cast<double>(reduced->width));
            const auto y = static_cast<std::int64_t>(fy * static_cast<double>(reduced->height));
            const auto sourceX = static_cast<std::int64_t>(fx * static_cast<double>(c.width));
            const auto sourceY = static_cast<std::int64_t>(fy * static_cast<double>(c.height));
            EXPECT_NEAR(reduced->pixel(x, y)[1], gradient.pixel(sourceX, sourceY)[1], 6)
                << c.width << "x" << c.height << " at " << fx << "," << fy;
        }
    }
}

TEST(Jpeg, DecodesNothingReducedFromWhatIsNoJpeg) {
    const Picture grey = greyPicture(64, 48, [](std::int64_t, std::int64_t) { return std::uint8_t{128}; });
    const auto whole = FrameExtractor::jpegData(grey, 0.85);
    const std::vector<std::uint8_t> notJpeg{'h', 'e', 'l', 'l', 'o'};
    // Unlike the file cut at two fifths above, one that ends after 20 bytes yields no picture. The
    // whole file is decoded with the same box last, so the refusals must come from the input and
    // not from the box.
    const std::vector<std::uint8_t> headerCut(whole.begin(), whole.begin() + 20);
    EXPECT_FALSE(jpeg::decodeReduced(notJpeg, 8, 8));
    EXPECT_FALSE(jpeg::decodeReduced({}, 8, 8));
    EXPECT_FALSE(jpeg::decodeReduced(headerCut, 8, 8));
    EXPECT_TRUE(jpeg::decodeReduced(whole, 8, 8));
}

TEST(Picture, TurnsByQuarterTurns) {
    Picture picture = Picture::filled(2, 1, 0, 0, 0);
    picture.pixel(0, 0)[0] = 1; // left
    picture.pixel(1, 0)[0] = 2; // right
    struct Case {
        int turns;
        std::int64_t width, height;
        std::vector<std::uint8_t> firstChannel; // row by row
    };
    // One clockwise turn brings the left pixel to the top, so {1, 2} now reads downwards. Three
    // turns put the right pixel on top, and -1 must equal 3.
    const Case cases[] = {
        {0, 2, 1, {1, 2}}, {1, 1, 2, {1, 2}}, {2, 2, 1, {2, 1}}, {3, 1, 2, {2, 1}}, {-1, 1, 2, {2, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turns);
        const Picture turned = rotatedClockwise(picture, c.turns);
        ASSERT_EQ(turned.width, c.width);
        ASSERT_EQ(turned.height, c.height);
        std::vector<std::uint8_t> first;
        for (std::int64_t y = 0; y < turned.height; ++y) {
            for (std::int64_t x = 0; x < turned.width; ++x) {
                first.push_back(turned.pixel(x, y)[0]);
            }
        }
        EXPECT_EQ(first, c.firstChannel);
    }
}

} // namespace
} // namespace kl
