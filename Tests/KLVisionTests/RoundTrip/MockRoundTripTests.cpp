/*
 * Feeds the mock provider's answer through the real description builder, which shows that the two
 * agree on the format without any network. The result is then encoded to JSON and decoded again to
 * check that nothing is lost.
 */
#include "KLDescription/DescriptionBuilder.h"
#include "KLVision/MockProvider.h"

#include "../VisionTestSupport.h"
#include "KLCore/Json.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(MockProvider, ItsAnswerBuildsIntoAValidDescription) {
    const VisionRequest request = test::sampleRequest();
    const VisionResponse response = MockProvider().describe(request, {});
    // The engine data is taken from the response and the request, as the builder receives it
    // separately from the answer text.
    const EngineMetadata engine{"mock", Text(response.modelId), static_cast<std::int64_t>(request.frames.size()),
                                "adaptive"};
    const DescriptionResult result =
        DescriptionBuilder::build(response.rawText, request.sourceContext, engine, std::nullopt);

    EXPECT_EQ(result.schemaVersion, "1.0");
    EXPECT_EQ(result.source, request.sourceContext);
    EXPECT_EQ(result.engine, engine);
    EXPECT_EQ(result.summary, "Mock description of harbour walk.mp4 with 3 frames.");
    // One shot per frame; the checks below index up to shots[2].
    ASSERT_EQ(result.shots.size(), 3u);
    EXPECT_EQ(result.shots[2].timecode, "00:01:01.250");
    EXPECT_EQ(result.shots[2].tags, (TextList{"mock", "frame-3"}));
    ASSERT_TRUE(result.shots[0].setting.has_value());
    EXPECT_FALSE(result.shots[0].setting->weather.has_value());
    EXPECT_EQ(result.global.searchKeywords, (TextList{"mock", "test"}));
    EXPECT_NE(result.flagged, true);
    // Compares the whole value, so a field dropped or altered on the way through JSON fails here
    // even if no check above names it.
    EXPECT_EQ(json::decodeText<DescriptionResult>(json::encodeText(result)), result);
}

} // namespace
} // namespace kl
