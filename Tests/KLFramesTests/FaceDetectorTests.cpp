/*
 * Checks face detection on whole JPEGs and, separately, the arithmetic that turns raw detector
 * output into boxes. One real photo gives the reference answer: its bytes go through detect, and
 * other tests compare that result with those for an enlarged copy, for parallel threads and for
 * detection in shared buffers. Clips are sampled into JPEG frames that go through the same call.
 * Box coordinates are fractions of the picture measured from its top left corner, which lets
 * pictures of different sizes be compared. The conversion and confidence tests use static
 * functions and need no image.
 */
#include "KLFrames/FaceDetector.h"

#include "KLCore/Errors.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::SizeIs;

const fs::path portrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// A file that cannot be opened gives an empty vector here, not an error; detect then reports it as
// undecodable input.
std::vector<std::uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators take each byte as it is, where formatted reading would skip those
    // that look like white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<ExtractedFrame> evenFrames(const std::string& fixture, std::int64_t count) {
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = count;
    return FrameExtractor().extract(fs::path(KINOLOG_FIXTURE_DIR) / fixture, config).frames;
}

// Stricter than what faceBoxes guarantees: a converted box may start at a negative x or be wider
// than 1, so this is a check on real detections. A confidence above 0.5 means a level weight above
// 0.
bool insideThePicture(const FaceBox& box) {
    return box.x >= 0 && box.y >= 0 && box.width > 0 && box.height > 0 && box.x + box.width <= 1 &&
           box.y + box.height <= 1 && box.confidence > 0.5 && box.confidence <= 1;
}

TEST(FaceDetector, FindsTheOneFaceOfThePortrait) {
    const auto faces = FaceDetector().detect(bytesOf(portrait));
    // Stops the test here on a wrong count, because faces[0] is read next.
    ASSERT_THAT(faces, SizeIs(1));
    const FaceBox& face = faces[0];
    EXPECT_TRUE(insideThePicture(face));
    // The face sits in the upper middle of the 512 x 600 photo, around pixels (150 … 380, 100 … 330).
    EXPECT_NEAR(face.x + face.width / 2, 0.52, 0.05);
    // (100 + 330) / 2 = 215 of 600 pixels is 0.36, as (150 + 380) / 2 = 265 of 512 is the 0.52
    // above and 380 - 150 = 230 of 512 is the 0.45 below.
    EXPECT_NEAR(face.y + face.height / 2, 0.36, 0.05);
    EXPECT_NEAR(face.width, 0.45, 0.08);
}

TEST(FaceDetector, BoxesOfALargeFrameAreMappedBackToTheWholeFrame) {
    // The portrait enlarged twice and placed at the left of a 2048 x 1200 frame: detection runs on a
    // copy scaled to 640 pixels, and the box must still be a fraction of the whole frame.
    const Picture photo = *jpeg::decode(bytesOf(portrait));
    Picture frame = Picture::filled(2048, 1200, 90, 90, 90);
    for (std::int64_t y = 0; y < photo.height * 2; ++y) {
        for (std::int64_t x = 0; x < photo.width * 2; ++x) {
            // Halving the target coordinates repeats each source pixel in a 2 x 2 block, three
            // bytes at a time.
            std::copy_n(photo.pixel(x / 2, y / 2), 3, frame.pixel(x, y));
        }
    }
    const auto small = FaceDetector().detect(bytesOf(portrait));
    const auto large = FaceDetector().detect(jpeg::encode(frame, 0.9));
    ASSERT_THAT(small, SizeIs(1));
    ASSERT_THAT(large, SizeIs(1));
    EXPECT_TRUE(insideThePicture(large[0]));
    // The 1024 x 1200 enlargement fills the left half and the full height. Source column 256 was
    // 256 / 512 = 0.5 and is now 512 / 2048 = 0.25, so x and width halve while y and height keep
    // their fractions.
    EXPECT_NEAR(large[0].x, small[0].x / 2, 0.02);
    EXPECT_NEAR(large[0].width, small[0].width / 2, 0.02);
    EXPECT_NEAR(large[0].y, small[0].y, 0.02);
    EXPECT_NEAR(large[0].height, small[0].height, 0.02);
}

TEST(FaceDetector, FramesOfAClipFromThePortraitHaveOneFaceAndATestPatternNone) {
    const auto faceFrames = evenFrames("face.mp4", 3);
    ASSERT_THAT(faceFrames, SizeIs(3));
    for (const auto& frame : faceFrames) {
        SCOPED_TRACE(frame.timecode.seconds);
        const auto faces = FaceDetector().detect(frame.jpegData);
        ASSERT_THAT(faces, SizeIs(1));
        EXPECT_TRUE(insideThePicture(faces[0]));
    }
    for (const auto& frame : evenFrames("clip.mp4", 2)) {
        EXPECT_THAT(FaceDetector().detect(frame.jpegData), SizeIs(0));
    }
}

TEST(FaceDetector, ThreadsDetectAtTheSameTimeWithTheSameResult) {
    const auto jpeg = bytesOf(portrait);
    const auto expected = FaceDetector().detect(jpeg);
    // Sized before the threads start, so the references they hold stay valid and each thread
    // writes an element of its own.
    std::vector<std::vector<FaceBox>> results(4);
    {
        // The inner scope matters: jthread joins when destroyed, so all results are written before
        // they are compared.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&jpeg, &result] { result = FaceDetector().detect(jpeg); });
        }
    }
    EXPECT_THAT(results, Each(expected));
}

// A frame's full-size pictures come from a queue's buffers and go back to them: the same boxes, and
// no new memory for the next frame, small (detected at its own size) or large (scaled down first).
TEST(FaceDetector, ADetectionInAQueuesBuffersFindsTheSameAndReusesTheirMemory) {
    const Picture photo = *jpeg::decode(bytesOf(portrait));
    Picture frame = Picture::filled(2048, 1200, 90, 90, 90);
    for (std::int64_t y = 0; y < photo.height; ++y) {
        // Copies whole rows at the original size, so the photo covers only the top left 512 x 600
        // pixels of the frame.
        std::copy_n(photo.pixel(0, y), photo.rowBytes(), frame.pixel(0, y));
    }
    for (const std::vector<std::uint8_t>& jpeg : {bytesOf(portrait), jpeg::encode(frame, 0.9)}) {
        SCOPED_TRACE(jpeg.size());
        const std::vector<FaceBox> alone = FaceDetector().detect(jpeg);
        ASSERT_THAT(alone, SizeIs(1));
        // New for each picture, so the count of buffers made starts over and the second detection
        // is measured against the first alone.
        FrameBuffers buffers;
        EXPECT_EQ(FaceDetector().detect(jpeg, &buffers), alone);
        const std::size_t made = buffers.made();
        EXPECT_EQ(made, 2u) << "the picture and its grey copy";
        EXPECT_EQ(FaceDetector().detect(jpeg, &buffers), alone);
        EXPECT_EQ(buffers.made(), made);
    }
}

TEST(FaceDetector, UndecodableInputAndAMissingModelAreErrors) {
    const auto jpeg = bytesOf(portrait);
    const std::vector<std::vector<std::uint8_t>> undecodable = {
        {},
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
        std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20), // the header cut short
    };
    for (const auto& bytes : undecodable) {
        SCOPED_TRACE(bytes.size());
        try {
            (void)FaceDetector().detect(bytes);
            // Without this a call that returns normally would pass unnoticed, since the
            // expectation sits in the handler.
            ADD_FAILURE() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error, KLError::frameExtractionFailed("face detection: input is not a decodable image"));
        }
    }
    // The picture is a good one, so the error can only come from the model; the try block covers
    // both construction and detection.
    try {
        (void)FaceDetector("/nonexistent/cascade.xml").detect(jpeg);
        ADD_FAILURE() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(
            error.message(),
            "Frame extraction failed: face detection failed: cannot load the face model /nonexistent/cascade.xml");
    }
    // A failed load is not remembered: the same thread then loads the right file.
    EXPECT_THAT(FaceDetector().detect(jpeg), SizeIs(1));
}

TEST(FaceDetector, ObservationsBecomeRoundedTopLeftBoxesInOrder) {
    using O = FaceDetector::Observation;
    struct Case {
        std::string name;
        std::vector<O> observations;
        std::vector<FaceBox> expected;
    };
    // Observations measure y from the bottom edge, boxes from the top: 1 - 0.2 - 0.3 = 0.5. The
    // result is held within 0 and 1, so 1 - 0.8 - 0.4 = -0.2 becomes 0 and 1 + 0.6 - 0.4 = 1.2
    // becomes 1, while the height stays as it was. Sorting goes by x, then by the converted y, and
    // full ties must keep their input order.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"y from the top", {{0.1, 0.2, 0.25, 0.3, 0.9}}, {{0.1, 0.5, 0.25, 0.3, 0.9}}},
        {"top edge above the picture", {{0.1, 0.8, 0.2, 0.4, 0.5}}, {{0.1, 0, 0.2, 0.4, 0.5}}},
        {"wholly below the picture", {{0.1, -0.6, 0.2, 0.4, 0.5}}, {{0.1, 1, 0.2, 0.4, 0.5}}},
        {"negative x and an overlong width stay", {{-0.05, 0.2, 1.2, 0.3, 0.5}}, {{-0.05, 0.5, 1.2, 0.3, 0.5}}},
        {"six decimals, halves away from zero",
         {{0.1234564, 0.2, 0.9999999, 0.25, 0.0000005}},
         {{0.123456, 0.55, 1.0, 0.25, 0.000001}}},
        {"single-precision confidence", {{0, 0, 0.5, 0.5, static_cast<double>(0.9f)}}, {{0, 0.5, 0.5, 0.5, 0.9}}},
        {"sorted by x",
         {{0.3, 0.5, 0.1, 0.1, 0.7}, {0.1, 0.5, 0.1, 0.1, 0.8}},
         {{0.1, 0.4, 0.1, 0.1, 0.8}, {0.3, 0.4, 0.1, 0.1, 0.7}}},
        {"equal x: the higher face first",
         {{0.2, 0.1, 0.1, 0.1, 0.7}, {0.2, 0.6, 0.1, 0.1, 0.8}},
         {{0.2, 0.3, 0.1, 0.1, 0.8}, {0.2, 0.8, 0.1, 0.1, 0.7}}},
        {"equal x and y keep detector order",
         {{0.2, 0.1, 0.1, 0.1, 0.7}, {0.2, 0.1, 0.1, 0.1, 0.8}},
         {{0.2, 0.8, 0.1, 0.1, 0.7}, {0.2, 0.8, 0.1, 0.1, 0.8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FaceDetector::faceBoxes(c.observations), c.expected);
    }
}

TEST(FaceDetector, ConfidenceIsTheLogisticOfTheLevelWeight) {
    EXPECT_DOUBLE_EQ(FaceDetector::confidence(0), 0.5);
    EXPECT_NEAR(FaceDetector::confidence(4), 0.982014, 1e-6);
    // The curve is symmetric: the values for w and -w add up to 1.
    EXPECT_NEAR(FaceDetector::confidence(-4), 1 - 0.982014, 1e-6);
    // Extreme weights must give exactly 0 and 1. The exponential of 1000 overflows a double to
    // infinity, and a formula dividing infinity by infinity would give NaN.
    EXPECT_EQ(FaceDetector::confidence(-1000), 0.0);
    EXPECT_EQ(FaceDetector::confidence(1000), 1.0);
}

} // namespace
} // namespace kl
