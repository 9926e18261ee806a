#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/Models/Job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl {
namespace {

using ::testing::HasSubstr;

DescriptionResult fullDescription() {
    Person person;
    person.approximateAgeRange = "30-40";
    person.perceivedGenderPresentation = "feminine";
    person.skinTone = "medium";
    person.hair = PersonHair{"brown", "long", "ponytail"};
    person.eyes = "green";
    person.pose = "standing";
    person.expression = "smiling";
    person.perceivedMood = "joyful";
    person.moodConfidence = 0.75;
    person.clothing = PersonClothing{"blue jacket", "jeans", TextList{"watch", "scarf"}, "casual"};

    Shot shot;
    shot.timecode = "00:00:01.500";
    shot.shotType = "Medium-Wide!"; // kept exactly as written
    shot.cameraMotion = "pan";
    shot.framingNotes = "subject | left third\nsecond line";
    shot.people = std::vector<Person>{person};
    shot.peopleCount = 1;
    shot.setting = Setting{"outdoor", "harbour", "golden-hour", "clear", "golden-hour"};
    shot.colorPalette = ColorPalette{{"#112233", "#445566"}, "warm"};
    shot.overallMood = "calm";
    shot.tags = TextList{"harbour", "boats"};
    shot.faces = std::vector<FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.987654}};
    shot.onScreenText = TextList{"EXIT"};

    DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = SourceMetadata{"harbour_walk.mov", 42.5,     "1920x1080", 29.97,
                              "avc1",             73400320, std::string(64, 'a'),
                              Date::fromUnixSeconds(1747214813), GPS{43.2951, 5.3744, 12.0, "Marseille"}};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = "A walk along the harbour. \u00c9t\u00e9 \U0001F3D6";
    d.shots = {shot, Shot{}};
    d.global = GlobalSummary{"Harbour walk at sunset", TextList{"boats"}, TextList{"travel"},
                             TextList{"#aabbcc"}, TextList{"harbour", "sunset"}, TextList{"b-roll"}};
    d.flagged = false;
    d.reviewFlag = true;
    d.reviewReason = "lens flare";
    d.transcript = TranscriptInfo{"hello there", "openai", "whisper-1", "en",
                                  std::vector<TranscriptSpeakerTurn>{{0, 0.4, 6.1, "hello"}, {1, 6.1, 7.0, "there"}}};
    return d;
}

DescriptionResult minimalDescription() {
    DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = SourceMetadata{"a.mp4", 1.0, "2x2", 25.0, "h264", 10, std::nullopt, Date{0}, std::nullopt};
    d.engine = EngineMetadata{"mock", "mock-1", 0, "adaptive"};
    return d;
}

TEST(DescriptionRecord, FullAndMinimalRecordsSurviveATextRoundTrip) {
    for (const DescriptionResult& original : {fullDescription(), minimalDescription()}) {
        const std::string text = json::encodeText(original);
        const auto back = json::decodeText<DescriptionResult>(text);
        EXPECT_EQ(back, original);
        EXPECT_EQ(hashValue(back), hashValue(original));
        EXPECT_EQ(json::encodeText(back), text);
    }
}

TEST(DescriptionRecord, MinimalRecordWritesNoAbsentKeysButEmptyLists) {
    const json::Value v = json::encode(minimalDescription());
    EXPECT_FALSE(v.contains("flagged"));
    EXPECT_FALSE(v.contains("transcript"));
    EXPECT_FALSE(v["source"].contains("sha256"));
    EXPECT_FALSE(v["source"].contains("gps"));
    EXPECT_TRUE(v["shots"].is_array());
    EXPECT_TRUE(v["shots"].empty());
    EXPECT_EQ(v["global"], json::Value::object());
    EXPECT_EQ(v["source"]["described_at"], "2001-01-01T00:00:00Z");
    EXPECT_EQ(json::encodeText(minimalDescription()).find("null"), std::string::npos);
}

} // namespace
} // namespace kl
