/*
 * Checks which model answers the detector takes for blind, meaning given without seeing the
 * frames. One parameterised test runs over a table whose rows each build a whole answer and state
 * the expected verdict. Rows start from an all-placeholder answer or from the same answer with one
 * real shot type, then change a few fields, so a failing row points at the rule behind those
 * fields. Rows that expect true from the real-content answer exercise the phrase search, since
 * placeholders alone cannot explain their verdict.
 */
#include "KLCore/BlindResponseDetector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kl {
namespace {

// A shot whose every examined field is a placeholder.
Shot contentlessShot() {
    Shot shot;
    shot.shotType = "unclear";
    // Padding, a newline and a capital letter: the comparison has to trim and ignore case for this
    // to count as a placeholder.
    shot.overallMood = " Unknown\n";
    shot.tags = TextList{"none", "", "N/A"};
    // The hex colours are present on purpose: only the description decides whether a palette says
    // anything.
    shot.colorPalette = ColorPalette{{"#101010", "#202020"}, "not available"};
    shot.setting = Setting{"unclear", "unknown", "UNCLEAR", "n/a", "unprocessable"};
    shot.peopleCount = 0;
    return shot;
}

// The answer of a model that saw nothing: eight frames analysed, every visual value a placeholder.
DescriptionResult blindAnswer() {
    DescriptionResult d;
    d.schemaVersion = "1.0";
    d.engine = EngineMetadata{"openai", "text-only-model", 8, "adaptive"};
    // Must not contain a no-image phrase, or the rows built on this answer would be blind for
    // another reason.
    d.summary = "The clip shows a scene whose details are unclear.";
    d.shots = {contentlessShot(), contentlessShot(), contentlessShot()};
    d.global.overallSummaryOneLine = "Unclear footage";
    d.global.primarySubjects = TextList{"unknown"};
    d.global.themes = TextList{};
    d.global.searchKeywords = TextList{"unclear"};
    return d;
}

// The same answer with one real observation in the second shot.
DescriptionResult seeingAnswer() {
    DescriptionResult d = blindAnswer();
    d.shots[1].shotType = "medium-wide";
    return d;
}

// The answer is built by a callable when its test runs, so no row sees another's changes. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
    const char* name;
    std::function<DescriptionResult()> make;
    bool blind;
};

class BlindResponseDetectorCases : public ::testing::TestWithParam<Case> {};

TEST_P(BlindResponseDetectorCases, Decides) {
    EXPECT_EQ(BlindResponseDetector::looksBlind(GetParam().make()), GetParam().blind);
}

const Case cases[] = {
    {"PlaceholdersEverywhere", [] { return blindAnswer(); }, true},
    {"OneMeaningfulShotTypeAmongManyShots", [] { return seeingAnswer(); }, false},
    {"NoFramesAnalysedIsNeverBlind",
     [] {
         DescriptionResult d = blindAnswer();
         // Every placeholder stays; the frame count going from 8 to 0 is what turns the verdict.
         d.engine.framesAnalyzed = 0;
         return d;
     },
     false},
    {"RefusalWithNoImagePhraseIsNotBlind",
     [] {
         DescriptionResult d = blindAnswer();
         // The flag outweighs both signs of blindness here: the phrase below and the placeholders
         // already in the answer.
         d.flagged = true;
         d.summary = "I cannot see the image.";
         return d;
     },
     false},
    {"NoImagePhraseWinsOverContentWhenNotFlagged",
     [] {
         DescriptionResult d = seeingAnswer();
         d.flagged = false;
         d.summary = "I cannot see the image, so here is a guess.";
         return d;
     },
     true},
    {"NoImagePhraseWithFlagAbsent",
     [] {
         DescriptionResult d = seeingAnswer();
         d.summary = "Working without access to the frames.";
         return d;
     },
     true},
    {"CapitalisedPhraseInReviewReason",
     [] {
         DescriptionResult d = seeingAnswer();
         d.reviewReason = "No Image Provided.";
         return d;
     },
     true},
    {"PhraseSpanningSummaryAndOneLineSummary",
     [] {
         DescriptionResult d = seeingAnswer();
         // The phrase lies across two fields: only joined do they read "no frames provided", so
         // searching each field alone would miss it.
         d.summary = "There were no frames";
         d.global.overallSummaryOneLine = "provided with this request";
         return d;
     },
     true},
    {"GlobalListsOfPlaceholdersAndNoShots",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots.clear();
         d.global.primarySubjects = TextList{" N/A "};
         d.global.themes = TextList{"None"};
         d.global.searchKeywords = TextList{""};
         // A no-break space is two bytes in UTF-8, so trimming ASCII whitespace alone would leave
         // this looking like real text.
         d.global.suggestedUseCases = TextList{"\u00A0unknown\t"};
         return d;
     },
     true},
    {"OneRealKeywordWithNoShots",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots.clear();
         d.global.searchKeywords = TextList{"unclear", "harbour"};
         return d;
     },
     false},
    {"OneRealSuggestedUse",
     [] {
         DescriptionResult d = blindAnswer();
         d.global.suggestedUseCases = TextList{"b-roll"};
         return d;
     },
     false},
    {"NoShotsAndEmptyGlobalLists",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots.clear();
         d.global = GlobalSummary{};
         return d;
     },
     true},
    {"DominantPaletteAndUnexaminedShotFieldsDoNotCount",
     [] {
         DescriptionResult d = blindAnswer();
         // Everything set from here on is real content that must leave the verdict at blind,
         // unlike the fields changed one at a time in the rows below.
         d.global.dominantPalette = TextList{"#ff0000", "#00ff00", "teal"};
         d.shots[0].cameraMotion = "pan";
         d.shots[0].framingNotes = "subject centred";
         d.shots[0].people = RecordList<Person>{Person{}};
         d.shots[0].faces = RecordList<FaceBox>{{0.1, 0.1, 0.2, 0.2, 0.9}};
         d.shots[0].onScreenText = TextList{"EXIT"};
         d.shots[0].timecode = "00:00:01.000";
         d.reviewFlag = true;
         d.transcript = TranscriptInfo{"hello", "openai", "whisper-1", std::nullopt, std::nullopt};
         return d;
     },
     true},
    {"LongSummaryAloneDoesNotSaveTheAnswer",
     [] {
         DescriptionResult d = blindAnswer();
         d.summary = std::string(2000, 'x') + " a lively harbour at sunset with boats and gulls";
         return d;
     },
     true},
    {"AbsentShotFieldsAreContentless",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots = {Shot{}, Shot{}};
         return d;
     },
     true},
    {"PeopleCountOfOneInOneShot",
     [] {
         DescriptionResult d = blindAnswer();
         // The smallest count above zero, in the last of three shots, so a check that stops early
         // fails.
         d.shots[2].peopleCount = 1;
         return d;
     },
     false},
    {"RealWeatherAmongUnclearSettingFields",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots[0].setting->weather = "rain";
         return d;
     },
     false},
    {"MeaningfulMood",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots[0].overallMood = "calm";
         return d;
     },
     false},
    {"OneMeaningfulTag",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots[0].tags->push_back("boats");
         return d;
     },
     false},
    {"PaletteDescription",
     [] {
         DescriptionResult d = blindAnswer();
         d.shots[0].colorPalette->description = "warm ochres";
         return d;
     },
     false},
    {"PlaceholderInsideLongerTextIsMeaningful",
     [] {
         DescriptionResult d = blindAnswer();
         // Placeholders must match the whole value; a substring search would wrongly discard this
         // one.
         d.shots[0].setting->environment = "unknown forest";
         return d;
     },
     false},
};

// Without this name generator the rows would be numbered; with it a failure reads like
// Table/BlindResponseDetectorCases.Decides/MeaningfulMood.
INSTANTIATE_TEST_SUITE_P(Table, BlindResponseDetectorCases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
} // namespace kl
