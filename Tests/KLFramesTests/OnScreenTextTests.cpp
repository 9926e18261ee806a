/*
 * Checks that text visible in a video frame is recognised from the frame's JPEG bytes and returned
 * as clean lines. Frames come from a fixture clip or are painted in memory, encoded, and handed to
 * an extractor built with a confidence floor. One extractor is shared by several threads, with and
 * without a common pool of picture buffers, and must give the same lines each time. The last test
 * bypasses recognition and feeds candidates straight to the line selection, where the floor,
 * trimming and duplicates are decided.
 */
#include "KLFrames/OnScreenTextExtractor.h"

#include "KLCore/Errors.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Three evenly spread frames are asked for and the second is taken, away from both ends of the
// clip. With fewer than two frames, at() throws and the test fails instead of reading past the
// end.
ExtractedFrame middleFrame(const std::string& fixture) {
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = 3;
    return FrameExtractor().extract(fs::path(KINOLOG_FIXTURE_DIR) / fixture, config).frames.at(1);
}

TEST(OnScreenText, ReadsDarkTextOnALightBox) {
    const auto lines = OnScreenTextExtractor(0.4f).recognize(middleFrame("text.mp4").jpegData);
    EXPECT_THAT(lines, Contains(HasSubstr("KINOLOG TEST 42")));
    for (const auto& line : lines) {
        EXPECT_FALSE(line.empty());
        EXPECT_NE(line.back(), '\n');
    }
}

// The picture goes through the JPEG encoder because the recogniser takes encoded bytes, not
// pixels.
TEST(OnScreenText, AFrameWithoutTextYieldsNoLines) {
    const Picture plain = Picture::filled(640, 360, 200, 210, 220);
    EXPECT_THAT(OnScreenTextExtractor(0.4f).recognize(jpeg::encode(plain, 0.85)), IsEmpty());
}

TEST(OnScreenText, ThreadsRecogniseAtTheSameTime) {
    const auto jpeg = middleFrame("text.mp4").jpegData;
    const OnScreenTextExtractor extractor(0.4f);
    std::vector<std::vector<std::string>> results(3);
    {
        // Results are sized before the threads start, so each one writes to its own element and no
        // reference moves. The jthreads join when the inner block closes; reading the results
        // before that would be a data race.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&] { result = extractor.recognize(jpeg); });
        }
    }
    for (const auto& lines : results) {
        EXPECT_THAT(lines, Contains(HasSubstr("KINOLOG TEST 42")));
    }
}

// The recogniser's pictures of a frame this large come from a queue's buffers and go back to them:
// the same lines are read, and a later frame, on this thread or on others at once, takes no new
// memory.
TEST(OnScreenText, ARecognitionInAQueuesBuffersReadsTheSameAndReusesTheirMemory) {
    const std::optional<Picture> small = jpeg::decode(middleFrame("text.mp4").jpegData);
    ASSERT_TRUE(small);
    Picture large = Picture::filled(small->width * 2, small->height * 2, 0, 0, 0);
    for (std::int64_t y = 0; y < large.height; ++y) {
        for (std::int64_t x = 0; x < large.width; ++x) {
            // Each source pixel becomes a 2 by 2 block: the target pixel (5, 7) copies the three
            // colour bytes of (2, 3).
            std::copy_n(small->pixel(x / 2, y / 2), 3, large.pixel(x, y));
        }
    }
    const std::vector<std::uint8_t> jpeg = jpeg::encode(large, 0.9);
    const OnScreenTextExtractor extractor(0.4f);
    // Read without a pool, this is the reference that every pooled run below must equal.
    const std::vector<std::string> alone = extractor.recognize(jpeg);
    ASSERT_THAT(alone, Contains(HasSubstr("KINOLOG TEST 42")));

    FrameBuffers buffers;
    EXPECT_EQ(extractor.recognize(jpeg, &buffers), alone);
    const std::size_t made = buffers.made();
    EXPECT_GT(made, 2u) << "the frame and the recogniser's own pictures";
    EXPECT_EQ(extractor.recognize(jpeg, &buffers), alone);
    EXPECT_EQ(buffers.made(), made);

    std::vector<std::vector<std::string>> results(3);
    {
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&] { result = extractor.recognize(jpeg, &buffers); });
        }
    }
    for (const auto& lines : results) {
        EXPECT_EQ(lines, alone);
    }
    // Simultaneous runs may need more buffers than one run did, so the count is taken afresh after
    // the threads have joined. The single runs that follow must leave it unchanged.
    const std::size_t madeAtOnce = buffers.made();
    for (auto& result : results) {
        result = extractor.recognize(jpeg, &buffers);
        EXPECT_EQ(result, alone);
    }
    EXPECT_EQ(buffers.made(), madeAtOnce);
}

// Covers no bytes at all and a bare JPEG start marker with nothing behind it; neither may pass as
// a frame without text.
TEST(OnScreenText, UndecodableInputIsAnError) {
    for (const std::vector<std::uint8_t>& bytes :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xFF, 0xD8}}) {
        try {
            (void)OnScreenTextExtractor(0.4f).recognize(bytes);
            ADD_FAILURE() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error.message(), "Frame extraction failed: OCR: input is not a decodable image");
        }
    }
}

// A score equal to the floor is kept: 0.4 passes at 0.4, 0.39 does not. Trimming comes before the
// duplicate check, so "EXIT\n" repeats "EXIT", and it also removes the no-break space and the line
// separator. Composed and decomposed "é" count as equal, and the first spelling stays. The floor
// is applied before a text is remembered, so "TWICE" at 0.3 does not suppress the one at 0.6.
TEST(OnScreenText, SelectsBestCandidatesAboveTheFloorTrimmedAndOnce) {
    using C = OnScreenTextExtractor::Candidate;
    using Lines = std::vector<std::optional<C>>;
    struct Case {
        std::string name;
        float floor;
        Lines lines;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", 0.4f, {}, {}},
        {"the floor passes, below it not", 0.4f, {C{"AT", 0.4f}, C{"BELOW", 0.39f}}, {"AT"}},
        {"a line without a candidate", 0.4f, {std::nullopt, C{"NEXT", 0.9f}}, {"NEXT"}},
        {"trimmed; blank lines dropped",
         0.4f,
         {C{"  SALE  ", 0.9f}, C{" \t\n", 0.9f}, C{"\u00a0Open\u2028", 0.9f}},
         {"SALE", "Open"}},
        {"repeats once, case counts", 0.4f, {C{"EXIT", 0.9f}, C{"EXIT\n", 0.8f}, C{"Exit", 0.9f}}, {"EXIT", "Exit"}},
        {"canonically equal texts are one", 0.4f, {C{"caf\u00e9", 0.9f}, C{"cafe\u0301", 0.9f}}, {"caf\u00e9"}},
        {"a dropped line does not take its text", 0.5f, {C{"TWICE", 0.3f}, C{"TWICE", 0.6f}}, {"TWICE"}},
        {"floor 0 keeps every non-empty line", 0.0f, {C{"a", 0.0f}, C{"", 0.5f}, C{"b", 0.01f}}, {"a", "b"}},
        {"a floor above 1 keeps none", 1.01f, {C{"a", 1.0f}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OnScreenTextExtractor extractor(c.floor);
        EXPECT_EQ(extractor.minConfidence(), c.floor);
        EXPECT_EQ(extractor.selectLines(c.lines), c.expected);
    }
}

} // namespace
} // namespace kl
