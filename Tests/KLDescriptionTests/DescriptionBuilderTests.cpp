/*
 * Follows a model's raw answer into a DescriptionResult and then through the steps that attach
 * faces and on-screen text to its shots. Two parameterised suites feed the builder answers it must
 * accept and answers it must refuse, the latter with the kind and wording of the error. The facts
 * about the source, the engine and the transcript come from the caller and are compared whole, so
 * that an answer that invents its own is noticed. The attach tests start from a built description
 * whose two shots differ in what they already hold.
 */
#include "KLDescription/DescriptionBuilder.h"
#include "KLDescription/FaceAttachment.h"

#include "KLCore/Errors.h"

#include "CaseName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// These are passed to the builder as the caller's facts and then compared with the result by ==,
// so a field the builder drops or changes fails the test.
const SourceMetadata source{"clip.mov", 12.5, "1920x1080", 25, "h264", 1000, std::nullopt, Date{100}, std::nullopt};
const EngineMetadata engine{"mock", "mock-vision", 4, "adaptive"};
const TranscriptInfo transcript{"hello", "openai", "whisper-1", "en", std::nullopt};

// The answer most cases wrap in fences or prose. It has the three parts the builder insists on: a
// summary that is not empty, at least one shot, and a global object.
const std::string object =
    R"({"schema_version":"1.0","summary":"Boats","shots":[{"shot_type":"wide"}],"global":{"themes":["sea"]}})";

DescriptionResult build(const std::string& raw) { return DescriptionBuilder::build(raw, source, engine, transcript); }

// The defaults match `object`, so a case states only what differs from it. gtest requires `name`
// to be unique within the suite and made of letters, digits or underscores, since it becomes part
// of the test's name.
struct AcceptedCase {
    const char* name;
    std::string raw;
    std::string summary = "Boats";
    std::string schemaVersion = "1.0";
};

class AcceptedAnswers : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedAnswers, YieldTheObject) {
    const DescriptionResult d = build(GetParam().raw);
    EXPECT_EQ(std::string(d.summary), GetParam().summary);
    EXPECT_EQ(std::string(d.schemaVersion), GetParam().schemaVersion);
    // Each accepted answer holds exactly one shot. The check is the same for all of them, so a
    // case with more shots would need a field of its own.
    ASSERT_EQ(d.shots.size(), 1u);
    // This matters most for ExtraKeysIgnored, whose answer carries its own "source" and "engine":
    // the caller's values must win.
    EXPECT_EQ(d.source, source);
    EXPECT_EQ(d.engine, engine);
    EXPECT_EQ(d.transcript, transcript);
}

// The cases mark fine borders. A missing version becomes "1.0" but an empty one stays empty. A
// summary of one space is accepted, while RefusedAnswers shows that an empty one is not. The
// whitespace around the last answer lies outside ASCII and takes several bytes a character in
// UTF-8, so trimming by single ASCII bytes would leave it in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedAnswers,
    ::testing::Values(
        AcceptedCase{"Plain", object}, AcceptedCase{"JsonFence", "```json\n" + object + "\n```"},
        AcceptedCase{"FenceWithoutLanguage", "\n  ```\n" + object + "\n```\n\n"},
        AcceptedCase{"FenceWithProseAround", "Here you go:\n```json\n" + object + "\n```\nHope this helps."},
        AcceptedCase{"ProseAroundWithoutFence", "Sure! " + object + " Let me know if you need more."},
        AcceptedCase{"FenceOnOneLine", "```" + object + "```"},
        AcceptedCase{"ExtraKeysIgnored",
                     R"({"summary":"Boats","shots":[{}],"global":{},"source":{"filename":"fake.mov"},)"
                     R"("engine":"invented","confidence":0.9})"},
        AcceptedCase{"NullOptionalsAndNoVersion",
                     R"({"summary":"Boats","shots":[{}],"global":{},"flagged":null,"review_reason":null})"},
        AcceptedCase{"OtherVersionKept", R"({"schema_version":"2.7","summary":"Boats","shots":[{}],"global":{}})",
                     "Boats", "2.7"},
        AcceptedCase{"EmptyVersionKept", R"({"schema_version":"","summary":"Boats","shots":[{}],"global":{}})", "Boats",
                     ""},
        AcceptedCase{"BlankSummaryNotTrimmed", R"({"summary":" ","shots":[{}],"global":{}})", " "},
        AcceptedCase{"UnicodeWhitespaceAroundTrimmed",
                     "\u00A0\u2028" + std::string(R"({"summary":"Boats","shots":[{}],"global":{}})") + "\u3000"}),
    testing::CaseName());

// The kind tells two stages apart: providerDecodeFailure for text that cannot be read as JSON of
// the expected types, schemaValidationFailed for an answer that was read but lacks a required
// part.
struct RefusedCase {
    const char* name;
    std::string raw;
    KLError::Case kind;
    std::string message; // the whole message, or its start for a parser's message
    bool wholeMessage = true;
};

class RefusedAnswers : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAnswers, FailWithTheExactMessage) {
    try {
        build(GetParam().raw);
        // Reached only when the builder did not throw. An exception of another type is not caught
        // here and fails the test through gtest.
        FAIL() << "the answer was accepted";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), GetParam().kind);
        if (GetParam().wholeMessage) {
            EXPECT_EQ(error.message(), GetParam().message);
        } else {
            EXPECT_THAT(error.message(), StartsWith(GetParam().message));
            // Without this an error holding the bare prefix would pass, although the reason from
            // the parser had been lost.
            EXPECT_GT(error.message().size(), GetParam().message.size()) << "the parser's description is missing";
        }
    }
}

const std::string decodePrefix = "Could not parse model response: could not decode JSON: ";
const std::string schemaPrefix = "Generated description failed schema validation: ";

// An absent key, null and an empty list all count as missing shots, and null counts as a missing
// global. When both summary and shots are missing, the summary is reported, so the order of those
// checks is part of what callers see. Type errors name the place, as in shots[0].people_count. In
// NotUTF8 the byte E9 is followed by a quote and so cannot begin a valid UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAnswers,
    ::testing::Values(
        RefusedCase{"NotUTF8", "{\"summary\":\"caf\xE9\",\"shots\":[{}],\"global\":{}}",
                    KLError::Case::providerDecodeFailure, "Could not parse model response: response not UTF-8"},
        RefusedCase{"NoJSONAtAll", "  I cannot describe this video.  ", KLError::Case::providerDecodeFailure,
                    decodePrefix, false},
        RefusedCase{"InvalidJSON", "{summary: 'Boats'}", KLError::Case::providerDecodeFailure, decodePrefix, false},
        RefusedCase{"EmptyAnswer", "", KLError::Case::providerDecodeFailure, decodePrefix, false},
        RefusedCase{"NotAnObject", "[1, 2]", KLError::Case::providerDecodeFailure,
                    decodePrefix + "expected an object at the top level, found an array"},
        RefusedCase{"FlaggedAsText", R"({"summary":"Boats","shots":[{}],"global":{},"flagged":"true"})",
                    KLError::Case::providerDecodeFailure,
                    decodePrefix + "expected true or false at flagged, found a string"},
        RefusedCase{"ShotFieldOfWrongType", R"({"summary":"Boats","shots":[{"people_count":"two"}],"global":{}})",
                    KLError::Case::providerDecodeFailure,
                    decodePrefix + "expected an integer at shots[0].people_count, found a string"},
        RefusedCase{"EmptySummary", R"({"summary":"","shots":[{}],"global":{}})", KLError::Case::schemaValidationFailed,
                    schemaPrefix + "missing 'summary'"},
        RefusedCase{"NoSummaryAndNoShotsReportsTheSummary", R"({"global":{}})", KLError::Case::schemaValidationFailed,
                    schemaPrefix + "missing 'summary'"},
        RefusedCase{"EmptyShots", R"({"summary":"Boats","shots":[],"global":{}})",
                    KLError::Case::schemaValidationFailed, schemaPrefix + "missing or empty 'shots'"},
        RefusedCase{"NullShots", R"({"summary":"Boats","shots":null,"global":{}})",
                    KLError::Case::schemaValidationFailed, schemaPrefix + "missing or empty 'shots'"},
        RefusedCase{"NullGlobal", R"({"summary":"Boats","shots":[{}],"global":null})",
                    KLError::Case::schemaValidationFailed, schemaPrefix + "missing 'global'"},
        RefusedCase{"NoGlobal", R"(```json
{"summary":"Boats","shots":[{}]}
```)",
                    KLError::Case::schemaValidationFailed, schemaPrefix + "missing 'global'"}),
    testing::CaseName());

TEST(DescriptionBuilder, TakesEveryAnswerFieldAndOnlyTheCallersFacts) {
    const std::string raw = R"({
        "schema_version": "1.0", "summary": "Two people on a pier.",
        "shots": [{"timecode": "00:00:00.000", "people_count": 2,
                   "faces": [{"x": 0, "y": 0, "width": 1, "height": 1, "confidence": 1}],
                   "on_screen_text": ["model text"], "setting": {"location_type": "outdoor"}},
                  {}],
        "global": {"search_keywords": ["pier"]},
        "flagged": false, "review_flag": true, "review_reason": "dark frames",
        "source": {"filename": "other.mov"}, "transcript": {"text": "invented"}
    })";
    // The transcript is passed as absent while the answer contains one; it must still be absent in
    // the result.
    const DescriptionResult d = DescriptionBuilder::build(raw, source, engine, std::nullopt);
    EXPECT_EQ(d.summary, "Two people on a pier.");
    ASSERT_EQ(d.shots.size(), 2u);
    EXPECT_EQ(d.shots[0].peopleCount, 2);
    EXPECT_EQ(d.shots[0].setting->locationType, "outdoor");
    EXPECT_EQ(d.shots[0].faces->size(), 1u); // kept until the attach steps replace them
    EXPECT_EQ(d.shots[0].onScreenText, TextList{"model text"});
    // An empty object in the answer equals a default Shot: fields that were not given stay absent
    // and are not filled in.
    EXPECT_EQ(d.shots[1], Shot{});
    EXPECT_EQ(d.global.searchKeywords, TextList{"pier"});
    EXPECT_EQ(d.flagged, false);
    EXPECT_EQ(d.reviewFlag, true);
    EXPECT_EQ(d.reviewReason, "dark frames");
    EXPECT_EQ(d.source, source);
    EXPECT_EQ(d.engine, engine);
    EXPECT_FALSE(d.transcript.has_value());

    // The counterpart of the `flagged` check above: a value of false that was given must differ
    // from no value at all.
    const DescriptionResult bare = build(R"({"summary":"Boats","shots":[{}],"global":{}})");
    EXPECT_FALSE(bare.flagged.has_value());
    EXPECT_FALSE(bare.reviewFlag.has_value());
    EXPECT_FALSE(bare.reviewReason.has_value());
}

// Shot 0 comes from `object` and has neither faces nor on-screen text; shot 1 has one of each.
// Together they show both filling an absent list and replacing a present one.
DescriptionResult twoShots() {
    DescriptionResult d = build(object);
    d.shots.push_back(Shot{});
    d.shots[1].faces = RecordList<FaceBox>{{0.5, 0.5, 0.1, 0.1, 0.3}};
    d.shots[1].onScreenText = TextList{"from the model"};
    return d;
}

TEST(FaceAttachment, FacesReplaceTheShotsListsAndOutOfRangeKeysAreIgnored) {
    const DescriptionResult original = twoShots();
    EXPECT_EQ(attachFaces(original, {}), original);
    // With two shots the valid keys are 0 and 1. Both -1 and 5 must leave the description as it
    // was, without an error.
    EXPECT_EQ(attachFaces(original, {{-1, {FaceBox{}}}, {5, {FaceBox{}}}}), original);

    const FaceBox box{0.1, 0.2, 0.3, 0.4, 0.9};
    // Shot 1 held one box with confidence 0.3. Afterwards it holds exactly the two new boxes, so
    // the lists are replaced and not joined.
    const DescriptionResult attached = attachFaces(original, {{0, {}}, {1, {box, box}}});
    EXPECT_EQ(attached.shots[0].faces, RecordList<FaceBox>{}); // an empty list, not absent
    EXPECT_EQ(attached.shots[1].faces, (RecordList<FaceBox>{box, box}));
    EXPECT_EQ(attached.shots[1].onScreenText, original.shots[1].onScreenText);
}

TEST(FaceAttachment, OnScreenTextReplacesOnlyWithLinesAndInRange) {
    const DescriptionResult original = twoShots();
    // Unlike faces, an empty list of lines changes nothing: shot 1 keeps "from the model". The key
    // 2 is the first one past the end, so it tests the boundary exactly.
    EXPECT_EQ(attachOnScreenText(original, {{1, {}}, {-1, {"x"}}, {2, {"x"}}}), original);

    const DescriptionResult attached = attachOnScreenText(original, {{0, {"EXIT"}}, {1, {"OPEN", "24/7"}}});
    EXPECT_EQ(attached.shots[0].onScreenText, TextList{"EXIT"});
    EXPECT_EQ(attached.shots[1].onScreenText, (TextList{"OPEN", "24/7"}));
    // Each attach step touches its own list only, so the two can be applied one after the other.
    EXPECT_EQ(attached.shots[1].faces, original.shots[1].faces);
}

} // namespace
} // namespace kl
