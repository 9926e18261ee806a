/*
 * Pins the canned answer of the mock provider, so that code relying on it gets the same JSON each
 * time. One test sends the sample request and compares the summary, the global block and each
 * shot; the other sends no frames and checks what is left.
 */
#include "KLVision/MockProvider.h"

#include "KLCore/Json.h"
#include "VisionTestSupport.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(MockProvider, AnswersOneShotPerFrameInFrameOrder) {
    const MockProvider mock;
    EXPECT_EQ(mock.providerId(), "mock");
    EXPECT_EQ(mock.modelId(), "mock-v1");
    const VisionResponse response = mock.describe(test::sampleRequest(), {});
    EXPECT_EQ(response.modelId, "mock-v1");
    // Input tokens follow the frames, 3000 for three here and 0 for none in the next test, while
    // output tokens stay at 800.
    EXPECT_EQ(response.inputTokens, 3000);
    EXPECT_EQ(response.outputTokens, 800);

    const json::Value answer = json::parse(response.rawText);
    EXPECT_EQ(answer["schema_version"], "1.0");
    EXPECT_EQ(answer["summary"], "Mock description of harbour walk.mp4 with 3 frames.");
    EXPECT_EQ(answer["flagged"], false);
    // The key has to be absent altogether, not present with a null value.
    EXPECT_FALSE(answer.contains("review_flag"));
    EXPECT_EQ(answer["global"],
              json::parse(R"({"overall_summary_one_line":"Mock one-line summary.","primary_subjects":["mock"],)"
                          R"("themes":["mock"],"dominant_palette":["#888888","#444444","#cccccc"],)"
                          R"("search_keywords":["mock","test"]})"));
    const char* timecodes[] = {"00:00:00.000", "00:00:01.500", "00:01:01.250"};
    // ASSERT, because the loop below indexes three shots and must not run on a shorter array.
    ASSERT_EQ(answer["shots"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Frames are numbered from 1 in the text: index 0 gives "frame 1" in the notes and the tag
        // "frame-1".
        const std::string k = std::to_string(i + 1);
        // Parsed before comparing, so whitespace in the provider's JSON does not matter but an
        // extra or missing field does.
        const json::Value expected = json::parse(
            R"({"timecode":")" + std::string(timecodes[i]) +
            R"(","shot_type":"medium","camera_motion":"static","framing_notes":"Mock framing notes for frame )" + k +
            R"(","people":[],"setting":{"location_type":"unclear","environment":"Mocked environment",)"
            R"("time_of_day":"unclear","weather":null},"color_palette":{"dominant":["#888888","#444444","#222222",)"
            R"("#cccccc","#666666"],"description":"neutral grays"},"overall_mood":"neutral","tags":["mock","frame-)" +
            k + R"("]})");
        EXPECT_EQ(answer["shots"][i], expected);
    }
}

TEST(MockProvider, NoFramesGiveNoShotsAndNoInputTokens) {
    VisionRequest request = test::sampleRequest({});
    // Neither setting may shape the answer: even with a limit of 1 token, the output count below
    // is still 800.
    request.maxTokens = 1;
    request.temperature = 1.5;
    const VisionResponse response = MockProvider().describe(request, {});
    const json::Value answer = json::parse(response.rawText);
    EXPECT_EQ(answer["shots"], json::Value::array());
    EXPECT_EQ(answer["summary"], "Mock description of harbour walk.mp4 with 0 frames.");
    EXPECT_EQ(response.inputTokens, 0);
    EXPECT_EQ(response.outputTokens, 800);
}

} // namespace
} // namespace kl
