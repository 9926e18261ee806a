/*
 * Checks how description records become JSON and come back, which malformed documents the reader
 * refuses, and when two records count as equal. Two builder functions supply the material: a
 * densely filled record and the smallest valid one. The tests encode one of them, alter either the
 * JSON tree or the record itself, then decode, compare or hash the result. No state is shared
 * between tests, since each calls the builders for fresh values, but several tests rely on
 * particular fields being filled in or left out there.
 */
#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/Models/Job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

namespace kl {
namespace {

using ::testing::HasSubstr;

// Later tests reach into this record without checking that a value is present: they use its GPS
// place, the first shot's first face, the search keywords and the second speaker turn. Those
// optional fields must stay filled here, or the tests would dereference empty optionals.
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
    // The line break has to be escaped inside a JSON string, so this value shows in the round trip
    // that escaping and unescaping match.
    shot.framingNotes = "subject | left third\nsecond line";
    shot.people = RecordList<Person>{person};
    shot.peopleCount = 1;
    shot.setting = Setting{"outdoor", "harbour", "golden-hour", "clear", "golden-hour"};
    shot.colorPalette = ColorPalette{{"#112233", "#445566"}, "warm"};
    shot.overallMood = "calm";
    shot.tags = TextList{"harbour", "boats"};
    shot.faces = RecordList<FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.987654}};
    shot.onScreenText = TextList{"EXIT"};

    DescriptionResult d;
    d.schemaVersion = "1.0";
    // The values are given by position. 42.5 and 29.97 are both plain numbers, so swapping them
    // would still compile, and a round trip would not notice.
    d.source = SourceMetadata{"harbour_walk.mov",
                              42.5,
                              "1920x1080",
                              29.97,
                              "avc1",
                              73400320,
                              Text(64, 'a'),
                              Date::fromUnixSeconds(1747214813),
                              GPS{43.2951, 5.3744, 12.0, "Marseille"}};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = "A walk along the harbour. \u00c9t\u00e9 \U0001F3D6";
    // The second shot has nothing set, so the round trip also covers a shot without its optional
    // fields standing next to a filled one.
    d.shots = {shot, Shot{}};
    d.global = GlobalSummary{"Harbour walk at sunset", TextList{"boats"}, TextList{"travel"},
                             TextList{"#aabbcc"}, TextList{"harbour", "sunset"}, TextList{"b-roll"}};
    // A present false must stay distinct from an absent flag, so one flag is false here and the
    // other true.
    d.flagged = false;
    d.reviewFlag = true;
    d.reviewReason = "lens flare";
    d.transcript = TranscriptInfo{"hello there", "openai", "whisper-1", "en",
                                  RecordList<TranscriptSpeakerTurn>{{0, 0.4, 6.1, "hello"}, {1, 6.1, 7.0, "there"}}};
    return d;
}

// Base for the malformed documents, so it must itself be readable; otherwise those cases could
// fail for a reason other than their own change. The round-trip test establishes that. Optional
// fields stay unset, and the ones that must be given by position are passed as nullopt.
DescriptionResult minimalDescription() {
    DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = SourceMetadata{"a.mp4", 1.0, "2x2", 25.0, "h264", 10, std::nullopt, Date{0}, std::nullopt};
    d.engine = EngineMetadata{"mock", "mock-1", 0, "adaptive"};
    return d;
}

TEST(DescriptionRecord, FullAndMinimalRecordsSurviveATextRoundTrip) {
    // The braced list keeps both records alive for the whole loop, so the reference stays valid in
    // the body.
    for (const DescriptionResult& original : {fullDescription(), minimalDescription()}) {
        const std::string text = json::encodeText(original);
        const auto back = json::decodeText<DescriptionResult>(text);
        EXPECT_EQ(back, original);
        EXPECT_EQ(hashValue(back), hashValue(original));
        // Comparing the text again is stricter than comparing records: 0.0 and -0.0 are equal as
        // values, yet could be written differently.
        EXPECT_EQ(json::encodeText(back), text);
    }
}

TEST(DescriptionRecord, MinimalRecordWritesNoAbsentKeysButEmptyLists) {
    const json::Value v = json::encode(minimalDescription());
    EXPECT_FALSE(v.contains("flagged"));
    EXPECT_FALSE(v.contains("transcript"));
    EXPECT_FALSE(v["source"].contains("sha256"));
    EXPECT_FALSE(v["source"].contains("gps"));
    // The shot list is not optional: with no shots it is written as an empty array, while an unset
    // optional list has its key left out.
    EXPECT_TRUE(v["shots"].is_array());
    EXPECT_TRUE(v["shots"].empty());
    // The key has to be there even with nothing inside, because the reader refuses a document
    // without it.
    EXPECT_EQ(v["global"], json::Value::object());
    // Date{0} is the start of 2001 in UTC, not of 1970, so the stored seconds differ from Unix
    // time by a fixed offset.
    EXPECT_EQ(v["source"]["described_at"], "2001-01-01T00:00:00Z");
    // This searches the whole text, values included, so it holds only while no string in the
    // minimal record contains the letters "null".
    EXPECT_EQ(json::encodeText(minimalDescription()).find("null"), std::string::npos);
}

// Each document is the minimal valid description with one change; every one must fail to read,
// with an error that names what went wrong.
TEST(DescriptionRecord, MalformedDocumentsFailWithAnError) {
    // Encoded once and copied for each case, so one case's change cannot leak into the next.
    const json::Value valid = json::encode(minimalDescription());
    struct Case {
        const char* name;
        std::function<void(json::Value&)> mutate;
        const char* messagePart;
    };
    // Nested braces build JSON values: a list of key and value pairs becomes an object, and a
    // further pair of braces wraps it in an array. {{{"people_count", "3"}}} is therefore one shot
    // with one key, which the expected path shots[0].people_count bears out. The out-of-range
    // number, 9223372036854775808.0, is 2^63, one more than a signed 64-bit integer can hold, so
    // it is refused although it is whole.
    const std::vector<Case> cases = {
        {"missing schema_version", [](json::Value& v) { v.erase("schema_version"); }, "schema_version"},
        {"missing global", [](json::Value& v) { v.erase("global"); }, "global"},
        {"missing described_at", [](json::Value& v) { v["source"].erase("described_at"); }, "described_at"},
        {"missing file_size_bytes", [](json::Value& v) { v["source"].erase("file_size_bytes"); }, "file_size_bytes"},
        {"null summary", [](json::Value& v) { v["summary"] = nullptr; }, "summary"},
        {"case-different key", [](json::Value& v) {
             // The value is copied before the old key is erased. The document then still holds the
             // version, under a key that differs only in case, and the reader must not accept it.
             v["Schema_Version"] = v["schema_version"];
             v.erase("schema_version");
         }, "schema_version"},
        {"gps without latitude", [](json::Value& v) { v["source"]["gps"] = {{"longitude", 1.0}}; }, "latitude"},
        {"fractional file size", [](json::Value& v) { v["source"]["file_size_bytes"] = 2.5; }, "source.file_size_bytes"},
        {"fractional frame count", [](json::Value& v) { v["engine"]["frames_analyzed"] = 8.5; }, "frames_analyzed"},
        {"string duration", [](json::Value& v) { v["source"]["duration_seconds"] = "42"; }, "duration_seconds"},
        {"numeric date", [](json::Value& v) { v["source"]["described_at"] = 12345; }, "described_at"},
        {"free-text date", [](json::Value& v) { v["source"]["described_at"] = "yesterday"; }, "described_at"},
        {"integer out of range", [](json::Value& v) { v["source"]["file_size_bytes"] = 9223372036854775808.0; }, "file_size_bytes"},
        {"string people_count deep in a shot", [](json::Value& v) { v["shots"] = {{{"people_count", "3"}}}; }, "shots[0].people_count"},
        {"null element in tags", [](json::Value& v) { v["shots"] = {{{"tags", {"a", nullptr}}}}; }, "shots[0].tags[1]"},
        {"tags as a string", [](json::Value& v) { v["shots"] = {{{"tags", "a"}}}; }, "tags"},
        {"hair as a string", [](json::Value& v) { v["shots"] = {{{"people", {{{"hair", "brown"}}}}}}; }, "hair"},
        {"palette without dominant", [](json::Value& v) { v["shots"] = {{{"color_palette", json::Value::object()}}}; }, "dominant"},
        {"null dominant", [](json::Value& v) { v["shots"] = {{{"color_palette", {{"dominant", nullptr}}}}}; }, "dominant"},
        {"face without confidence", [](json::Value& v) {
             // Whole numbers are accepted where a fraction could stand, so the four zeros and ones
             // are valid and the absent key is the sole reason to fail.
             v["shots"] = {{{"faces", {{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}}};
         }, "confidence"},
        {"speaker as fraction", [](json::Value& v) {
             v["transcript"] = {{"text", ""}, {"provider", "p"}, {"model", "m"},
                                {"speakers", {{{"speaker", 0.5}, {"start_seconds", 0}, {"end_seconds", 1}, {"text", ""}}}}};
         }, "speaker"},
        {"mood confidence as string", [](json::Value& v) { v["shots"] = {{{"people", {{{"mood_confidence", "high"}}}}}}; }, "mood_confidence"},
        {"top level array", [](json::Value& v) { v = json::Value::array(); }, "object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value doc = valid;
        c.mutate(doc);
        try {
            (void)json::decode<DescriptionResult>(doc);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "read without error";
        } catch (const json::DecodeError& error) {
            // Compares a part of the message, which leaves the wording free to change as long as
            // the offending key or path is named.
            EXPECT_THAT(error.what(), HasSubstr(c.messagePart));
        }
    }
}

// Shows what the reader lets pass. A null optional counts as absent, unknown keys are skipped at
// the top level as well as inside a shot and a person's clothing, the schema version is not
// compared with a known one, and 3.0 is accepted for an integer, where the malformed cases refuse
// 2.5.
TEST(DescriptionRecord, LenientPartsOfTheReader) {
    json::Value doc = json::encode(minimalDescription());
    doc["flagged"] = nullptr;
    doc["review_flag"] = false;
    doc["extra"] = {{"nested", 1}};
    doc["schema_version"] = "2.0";
    doc["source"]["file_size_bytes"] = 3.0; // a whole number written with a fraction
    // Of these six keys three have an effect. The null shot_type reads as absent, and unknown_key
    // and mood are skipped, which is why the shot is later written back with three keys.
    doc["shots"] = {{{"shot_type", nullptr}, {"unknown_key", 1}, {"mood", "x"}, {"people_count", 3.0},
                     {"people", {{{"mood_confidence", 1}, {"clothing", {{"unlisted", true}}}}}},
                     {"color_palette", {{"dominant", json::Value::array()}}}}};
    const auto d = json::decode<DescriptionResult>(doc);
    EXPECT_FALSE(d.flagged.has_value());
    // Compared with a filled optional, so an absent flag would fail here instead of passing as
    // false.
    EXPECT_EQ(d.reviewFlag, std::optional<bool>(false));
    EXPECT_EQ(d.schemaVersion, "2.0");
    EXPECT_EQ(d.source.fileSizeBytes, 3);
    // A fatal check, because the lines below index the first shot.
    ASSERT_EQ(d.shots.size(), 1u);
    EXPECT_FALSE(d.shots[0].shotType.has_value());
    EXPECT_EQ(d.shots[0].peopleCount, std::optional<std::int64_t>(3));
    EXPECT_EQ(d.shots[0].people->at(0).moodConfidence, std::optional<double>(1.0));
    // An object holding nothing but an unknown key reads as present with no fields set. It is
    // written back as an empty object, not dropped.
    EXPECT_EQ(d.shots[0].people->at(0).clothing, PersonClothing{});

    const json::Value again = json::encode(d);
    EXPECT_FALSE(again.contains("flagged"));
    EXPECT_FALSE(again.contains("extra"));
    EXPECT_EQ(again["review_flag"], false);
    EXPECT_EQ(again["shots"][0].size(), 3u); // people, people_count, color_palette
    // The empty list has to be written, since a palette without this key cannot be read back.
    EXPECT_EQ(again["shots"][0]["color_palette"], (json::Value{{"dominant", json::Value::array()}}));
    EXPECT_EQ(again["shots"][0]["people"][0]["clothing"], json::Value::object());
}

TEST(DescriptionRecord, AbsentAndEmptyAndFalseAreDifferentValues) {
    Shot withoutTags;
    Shot withEmptyTags;
    withEmptyTags.tags = TextList{};
    EXPECT_NE(withoutTags, withEmptyTags);
    EXPECT_FALSE(json::encode(withoutTags).contains("tags"));
    EXPECT_EQ(json::encode(withEmptyTags)["tags"], json::Value::array());

    DescriptionResult a = minimalDescription();
    DescriptionResult b = a;
    // The minimal record leaves this flag unset, so the two differ only in absent against false.
    b.reviewFlag = false;
    EXPECT_NE(a, b);

    TranscriptInfo noTurns{"t", "p", "m", std::nullopt, std::nullopt};
    TranscriptInfo emptyTurns{"t", "p", "m", std::nullopt, RecordList<TranscriptSpeakerTurn>{}};
    EXPECT_NE(noTurns, emptyTurns);
    EXPECT_EQ(json::encode(emptyTurns)["speakers"], json::Value::array());

    // Lists compare in order, so the same two themes the other way round make a different summary.
    GlobalSummary g1;
    g1.themes = TextList{"a", "b"};
    GlobalSummary g2;
    g2.themes = TextList{"b", "a"};
    EXPECT_NE(g1, g2);

    // The two zeros have different bit patterns but compare equal. Equal records must have equal
    // hashes, so a hash taken over the raw bits would break this.
    FaceBox zero{0.0, 0, 0, 0, 0};
    FaceBox negativeZero{-0.0, 0, 0, 0, 0};
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(hashValue(zero), hashValue(negativeZero));
}

TEST(DescriptionRecord, ChangingAnyFieldMakesRecordsUnequal) {
    const DescriptionResult base = fullDescription();
    // Each entry makes one change at a different place: a plain field, an optional, an element
    // inside a nested list, or the length of a list. The trace below prints the entry's index in
    // this list.
    const std::vector<std::function<void(DescriptionResult&)>> changes = {
        [](DescriptionResult& d) { d.schemaVersion = "1.1"; },
        [](DescriptionResult& d) { d.source.sha256.reset(); },
        [](DescriptionResult& d) { d.source.gps->placeName.reset(); },
        [](DescriptionResult& d) { d.source.describedAt.secondsSinceReferenceDate += 1; },
        [](DescriptionResult& d) { d.engine.framesAnalyzed = 9; },
        [](DescriptionResult& d) { d.shots[0].faces->at(0).confidence = 0.5; },
        [](DescriptionResult& d) { d.shots.pop_back(); },
        [](DescriptionResult& d) { d.global.searchKeywords->push_back("x"); },
        [](DescriptionResult& d) { d.flagged.reset(); },
        [](DescriptionResult& d) { d.transcript->speakers->at(1).text = "here"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        DescriptionResult changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base);
        // Unequal values may share a hash in general. What is checked here is that each of these
        // particular changes reaches the hash.
        EXPECT_NE(hashValue(changed), hashValue(base));
    }
}

TEST(DescriptionRecord, DatesAreWrittenInWholeSecondsOfUTC) {
    DescriptionResult d = minimalDescription();
    d.source.describedAt = Date::fromUnixSeconds(1747214813.750); // 2025-05-14T09:26:53.750Z
    const json::Value v = json::encode(d);
    // The fraction is cut off, not rounded: 53.750 seconds would round to 54, but 53 is written.
    EXPECT_EQ(v["source"]["described_at"], "2025-05-14T09:26:53Z");
    const auto back = json::decode<DescriptionResult>(v);
    EXPECT_NE(back, d); // the fraction is gone
    EXPECT_EQ(back.source.describedAt, Date::fromUnixSeconds(1747214813));
}

TEST(DescriptionRecord, NonFiniteNumbersCannotBeWrittenAndNothingReachesTheDisk) {
    // The random name keeps runs at the same time apart and makes sure the folder starts empty,
    // which the check at the end depends on.
    const auto folder = std::filesystem::temp_directory_path() / ("kl-nan-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    // JSON has no notation for NaN or infinity, so writing must fail instead of producing a text
    // that cannot be read back.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        DescriptionResult d = minimalDescription();
        d.source.durationSeconds = bad;
        EXPECT_THROW((void)json::encodeText(d), json::EncodeError);
        // Encoding the record is part of the checked expression, so the error may come from there
        // or from the writing. In either case the folder must stay empty.
        EXPECT_THROW(json::writeFile(folder / "clip.description.json", json::encode(d)), json::EncodeError);
    }
    DescriptionResult deep = fullDescription();
    deep.shots[0].faces->at(0).x = std::numeric_limits<double>::quiet_NaN();
    try {
        (void)json::encodeText(deep);
        ADD_FAILURE() << "wrote a NaN";
    } catch (const json::EncodeError& error) {
        // The message carries the full path to the number, so a bad value deep in a long record
        // can be found.
        EXPECT_THAT(error.what(), HasSubstr("shots[0].faces[0].x"));
    }
    // Rules out a leftover temporary file as well as a half-written target.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace kl
