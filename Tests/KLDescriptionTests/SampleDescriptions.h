/*
 * Builds the two descriptions the tests render: one with nearly everything filled in, one with the
 * bare minimum. Each call returns a new value, so a test may change its copy freely.
 */
#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <string>

// Descriptions shared by the tests of this module.
namespace kl::testing {

// Every section of the Markdown present, with table cells holding "|" and line feeds.
inline DescriptionResult richDescription() {
    Person full;
    full.approximateAgeRange = "30-40";
    full.perceivedGenderPresentation = "feminine";
    full.skinTone = "medium";
    // The empty text sits between two filled ones, so output that joins the parts has a gap to
    // deal with.
    full.hair = PersonHair{"brown", "", "ponytail"};
    full.eyes = "green";
    full.pose = "standing";
    full.expression = "smiling";
    full.perceivedMood = "joyful";
    full.moodConfidence = 0.856;
    full.clothing = PersonClothing{"blue jacket", "jeans", TextList{"watch", "scarf"}, "casual"};

    // A person with a confidence but no mood, next to one with both.
    Person onlyConfidence;
    onlyConfidence.moodConfidence = 0.4;

    Shot first;
    first.timecode = "00:00:01.500";
    first.shotType = "medium-wide";
    first.cameraMotion = "pan";
    first.framingNotes = "subject on the left third";
    first.people = RecordList<Person>{full, onlyConfidence};
    // Set by hand, so it has to be kept equal to the length of the list above.
    first.peopleCount = 2;
    first.setting = Setting{"outdoor", "harbour", "golden-hour", "clear", "golden-hour"};
    first.colorPalette = ColorPalette{{"#112233", "#445566"}, "warm"};
    first.overallMood = "calm";
    first.tags = TextList{"harbour", "boats"};
    first.faces = RecordList<FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.98}, {0.5, 0.2, 0.1, 0.1, 0.7}};
    first.onScreenText = TextList{"EXIT", "OPEN 24/7"};

    // Its fields are present but empty, unlike those of the default Shot{} placed before it in the
    // list, which are unset. The renderer tells the two apart, for instance in the timecode of a
    // heading.
    Shot third;
    third.timecode = "";
    third.setting = Setting{};
    third.colorPalette = ColorPalette{{}, ""};
    third.faces = RecordList<FaceBox>{};
    third.framingNotes = "";

    DescriptionResult d;
    d.schemaVersion = "1.0";
    // Filled by position, so the values must follow the order of the members.
    d.source = SourceMetadata{"harbour | walk.final.mov",
                              61.5,
                              "1920x1080",
                              29.97,
                              "h264 | high\nprofile",
                              73400320,
                              Text(64, 'a'),
                              Date::fromUnixSeconds(1738324800), // 2025-01-31T12:00:00Z
                              GPS{48.8566, 2.3522, 12.4, "Paris | Quai\nde la Tournelle"}};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = "A walk along the harbour at *sunset* with _boats_.";
    d.shots = {first, Shot{}, third};
    d.global = GlobalSummary{
        "Harbour walk at sunset",       TextList{"boats", "walker"},   TextList{"travel"},
        TextList{"#aabbcc", "#ddeeff"}, TextList{"harbour", "sunset"}, TextList{"b-roll", "travel intro"}};
    d.flagged = true;
    d.reviewFlag = true;
    d.reviewReason = "lens flare";
    // The second turn starts past the hour: 3725.25 seconds is 1 hour, 2 minutes and 5.25 seconds.
    d.transcript =
        TranscriptInfo{"hello there", "openai", "whisper-1", "en",
                       RecordList<TranscriptSpeakerTurn>{{0, 0.4, 6.1, "hello"}, {1, 3725.25, 3727.0, "there"}}};
    return d;
}

// Only what a description cannot do without, and one shot with no fields.
inline DescriptionResult minimalDescription() {
    DescriptionResult d;
    d.schemaVersion = "1.0";
    // The two absent values are the 64-character text and the GPS position that the rich
    // description has.
    d.source = SourceMetadata{"clip.mov", 3, "640x360", 25, "h264", 850000, std::nullopt, Date{0}, std::nullopt};
    d.engine = EngineMetadata{"mock", "mock-vision", 1, "even-distribution"};
    d.summary = "A test pattern.";
    // Tests edit shots[0] directly, so the list must keep at least this one shot.
    d.shots = {Shot{}};
    return d;
}

} // namespace kl::testing
