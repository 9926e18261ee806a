/*
 * Checks how searchable values are gathered from clip descriptions, counted over a library and
 * used to select clips. FacetIndex::values lists one clip's trimmed values for a field, build
 * merges them across clips into counts, and matches or a FoldedFacetSelection tests a clip against
 * chosen values. Values that differ only in case or in Unicode composition count as one
 * throughout. Most expectations rest on the three clips of library(), so a change there shifts the
 * tables of several tests. Building can also be stopped from outside, which is tried at several
 * points.
 */
#include "KLDescription/Facets.h"

#include "KLCore/Cancellation.h"

#include "SampleDescriptions.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace kl {
namespace {

// An absent argument leaves that one field without a value, while the setting itself still exists.
Setting setting(std::optional<std::string> timeOfDay, std::optional<std::string> lighting,
                std::optional<std::string> environment, std::optional<std::string> weather) {
    Setting s;
    s.timeOfDay = recordText(timeOfDay);
    s.lighting = recordText(lighting);
    s.environment = recordText(environment);
    s.weather = recordText(weather);
    return s;
}

// Passing no setting at all differs from passing one with absent fields; library() uses both, and
// neither may yield a value.
Shot shot(std::optional<std::string> type, std::optional<std::string> motion, std::optional<Setting> where,
          std::optional<std::string> mood) {
    Shot s;
    s.shotType = recordText(type);
    s.cameraMotion = recordText(motion);
    s.setting = std::move(where);
    s.overallMood = recordText(mood);
    return s;
}

// Clearing the shots leaves a clip with nothing to count, so a test sees only the values it adds
// itself.
DescriptionResult named(const std::string& filename) {
    DescriptionResult d = testing::minimalDescription();
    d.source.filename = filename;
    d.shots.clear();
    return d;
}

// Three clips that between them fill all eleven fields.
std::vector<DescriptionResult> library() {
    DescriptionResult a = named("a.mov");
    // The last theme is only white space and must vanish. "beach" and "Beach" below are two values
    // of this clip but add one to the count.
    a.global.themes = TextList{"Golden hour", "Travel", " \n"};
    a.global.searchKeywords = TextList{"beach", "sunset", "Beach"};
    a.global.suggestedUseCases = TextList{"b-roll"};
    a.global.primarySubjects = TextList{"surfer"};
    // Five shots of one type, one of them padded with spaces, show that repeats within a clip
    // count once. The moods cover a blank, an empty and an absent text beside "calm" and "Calm".
    a.shots = {shot("static", "pan", setting("dusk", "golden-hour", "coastal", "clear"), "calm"),
               shot("static", std::nullopt, std::nullopt, "  "),
               shot("static", std::nullopt, setting(std::nullopt, std::nullopt, std::nullopt, "Clear"), "Calm"),
               shot("static", std::nullopt, std::nullopt, ""), shot(" static ", std::nullopt, std::nullopt, {})};

    DescriptionResult b = named("b.mov");
    // The trailing space here and the capital in "Pan" below let this clip share values with the
    // first one only after trimming and case folding.
    b.global.themes = TextList{"golden hour "};
    b.global.searchKeywords = TextList{"City"};
    b.shots = {shot("wide", "Pan", setting("night", "neon", "urban", std::nullopt), "tense")};

    DescriptionResult c = named("c.mov");
    c.global.themes = TextList{"Travel"};
    c.global.searchKeywords = TextList{"city", "beach"};
    return {a, b, c};
}

// One line per value: "field | value | count".
std::string table(const FacetOptions& options) {
    std::string out;
    for (const auto& [field, values] : options) {
        for (const FacetValue& value : values) {
            out += std::string(rawValue(field)) + " | " + value.value + " | " + std::to_string(value.count) + "\n";
        }
    }
    return out;
}

TEST(FacetField, RawValuesAndLabels) {
    struct Row {
        FacetField field;
        const char* raw;
        const char* label;
    };
    const std::vector<Row> rows{
        {FacetField::theme, "theme", "Theme"},
        {FacetField::keyword, "keyword", "Keyword"},
        {FacetField::useCase, "useCase", "Use case"},
        {FacetField::subject, "subject", "Subject"},
        {FacetField::shotType, "shotType", "Shot"},
        {FacetField::cameraMotion, "cameraMotion", "Motion"},
        {FacetField::timeOfDay, "timeOfDay", "Time"},
        {FacetField::lighting, "lighting", "Lighting"},
        {FacetField::environment, "environment", "Environment"},
        {FacetField::weather, "weather", "Weather"},
        {FacetField::mood, "mood", "Mood"},
    };
    const auto all = allCases<FacetField>();
    // The sizes must agree before the loop indexes both lists; a field added to the enumeration
    // without a row here stops the test.
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(all[i], rows[i].field) << "declaration order";
        EXPECT_EQ(rawValue(rows[i].field), rows[i].raw);
        EXPECT_EQ(label(rows[i].field), rows[i].label);
        EXPECT_EQ(fromRawValue<FacetField>(rows[i].raw), rows[i].field);
    }
    // Reading a raw value is exact: another case, another spelling, empty text or a trailing space
    // gives no field.
    for (const char* text : {"Theme", "time_of_day", "", "mood "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<FacetField>(text), std::nullopt);
    }
}

TEST(FacetIndex, ValuesAreTrimmedInDescriptionOrderWithRepetitions) {
    // This must be a copy: the vector returned by library() is gone at the end of the statement,
    // and a reference into it would dangle.
    const DescriptionResult a = library()[0];
    struct Row {
        FacetField field;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows{
        {FacetField::theme, {"Golden hour", "Travel"}},
        {FacetField::keyword, {"beach", "sunset", "Beach"}},
        {FacetField::shotType, {"static", "static", "static", "static", "static"}},
        {FacetField::cameraMotion, {"pan"}},
        {FacetField::weather, {"clear", "Clear"}}, // shots without a setting give nothing
        {FacetField::timeOfDay, {"dusk"}},
        {FacetField::mood, {"calm", "Calm"}}, // blank and empty moods are dropped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(rawValue(row.field));
        EXPECT_EQ(FacetIndex::values(row.field, a), row.expected);
    }
}

TEST(FacetIndex, CountsEachValueOncePerClipShownInItsFirstForm) {
    // Within a field, higher counts come first and ties follow the folded text. "City" from the
    // second clip and "city" from the third make 2, shown as "City" because that clip comes first.
    // "static" fills five shots of one clip and still counts 1.
    EXPECT_EQ(table(FacetIndex::build(library())), "theme | Golden hour | 2\n"
                                                   "theme | Travel | 2\n"
                                                   "keyword | beach | 2\n"
                                                   "keyword | City | 2\n"
                                                   "keyword | sunset | 1\n"
                                                   "useCase | b-roll | 1\n"
                                                   "subject | surfer | 1\n"
                                                   "shotType | static | 1\n"
                                                   "shotType | wide | 1\n"
                                                   "cameraMotion | pan | 2\n"
                                                   "timeOfDay | dusk | 1\n"
                                                   "timeOfDay | night | 1\n"
                                                   "lighting | golden-hour | 1\n"
                                                   "lighting | neon | 1\n"
                                                   "environment | coastal | 1\n"
                                                   "environment | urban | 1\n"
                                                   "weather | clear | 1\n"
                                                   "mood | calm | 1\n"
                                                   "mood | tense | 1\n");
    // The pointer form gives the same.
    const std::vector<DescriptionResult> clips = library();
    // The pointers refer to elements of clips, which therefore has to stay alive and unchanged in
    // size while they are used.
    std::vector<const DescriptionResult*> pointers;
    for (const DescriptionResult& clip : clips) {
        pointers.push_back(&clip);
    }
    EXPECT_EQ(FacetIndex::build(pointers), FacetIndex::build(clips));
}

TEST(FacetIndex, UnicodeCaseAndCanonicalFormsShareOneValueOrderedByScalars) {
    // Each theme occurs in two clips in different spellings, so all counts are 2 and the text
    // alone decides the order. That order uses composed letters: in decomposed form the accented
    // words would begin with plain "a" and "e" and sort before "zebra". What is shown remains the
    // first spelling met, even a decomposed one.
    DescriptionResult a = named("a.mov");
    a.global.themes = TextList{"E\u0301te\u0301", "Zebra"}; // decomposed accents
    DescriptionResult b = named("b.mov");
    b.global.themes = TextList{"\u00E9t\u00E9", "\u00C1ngel"};
    DescriptionResult c = named("c.mov");
    c.global.themes = TextList{"\u00C1NGEL", "zebra\u00A0"}; // no-break space is white space
    // Equal counts: "zebra" before "ángel", since U+00E1 comes after "z" (no locale collation).
    EXPECT_EQ(table(FacetIndex::build({a, b, c})), "theme | Zebra | 2\n"
                                                   "theme | \u00C1ngel | 2\n"
                                                   "theme | E\u0301te\u0301 | 2\n");
    // A decomposed, upper-case choice selects the composed value.
    EXPECT_TRUE(FacetIndex::matches({{FacetField::theme, {"E\u0301TE\u0301"}}}, b));
    // Only case and composition are evened out, not accents: without the last accent this is
    // another word.
    EXPECT_FALSE(FacetIndex::matches({{FacetField::theme, {"E\u0301TE"}}}, b));
}

TEST(FacetIndex, NothingToCountGivesAnEmptyMap) {
    EXPECT_TRUE(FacetIndex::build(std::vector<DescriptionResult>{}).empty());
    // Fields without values get no entry, so clips with nothing to offer leave the whole map empty
    // instead of eleven empty lists.
    EXPECT_TRUE(FacetIndex::build({testing::minimalDescription(), named("x.mov")}).empty());
}

// A stop requested at any place the build listens ends it there, the first place and those partway
// through its clips included, with nothing returned.
TEST(FacetIndex, AStopEndsTheBuildWhereItIsHeard) {
    std::vector<DescriptionResult> clips;
    for (int i = 0; i < 5000; ++i) {
        clips.push_back(named(std::to_string(i) + ".mov"));
        clips.back().global.themes = TextList{Text("theme " + std::to_string(i))};
    }
    std::size_t places = 0;
    // A first run without a stop counts how often the build calls back, which is once for each
    // place where it listens.
    const FacetOptions options = FacetIndex::build(clips, {}, [&] { ++places; });
    ASSERT_EQ(options.at(FacetField::theme).size(), 5000U);
    // With at least three places, the first, the second and the last tried below are all
    // different.
    ASSERT_GE(places, 3U);

    for (const std::size_t at : {std::size_t{1}, std::size_t{2}, places}) {
        SCOPED_TRACE("stopped at place " + std::to_string(at) + " of " + std::to_string(places));
        // A stop cannot be taken back once requested, so each round needs its own source.
        std::stop_source stop;
        std::size_t calls = 0;
        // The stop is requested from inside the callback, so the build has to look at the token
        // after calling it, even at the last place, where a finished result would otherwise be
        // returned.
        EXPECT_THROW(FacetIndex::build(clips, stop.get_token(),
                                       [&] {
                                           if (++calls == at) {
                                               stop.request_stop();
                                           }
                                       }),
                     CancellationError);
        // Equal numbers show that the build ended at the very place of the request and did not go
        // on to another one.
        EXPECT_EQ(calls, at);
    }
}

TEST(FacetIndex, SelectionMatchesEveryChosenFieldWithAnyOfItsValues) {
    const std::vector<DescriptionResult> clips = library();
    struct Row {
        const char* name;
        FacetSelection selection;
        std::string expected; // the matching clips, as their first letters
    };
    // Values within a field are alternatives, while fields must all be met: "clear" fits only the
    // first clip and "wide" only the second, so together they select none. A field with an empty
    // set asks for nothing. Choices are folded but not trimmed, so " beach" finds no clip although
    // "beach" would.
    const std::vector<Row> rows{
        {"no choice", {}, "abc"},
        {"only empty sets", {{FacetField::theme, {}}, {FacetField::mood, {}}}, "abc"},
        {"either of two themes, any case", {{FacetField::theme, {"golden HOUR", "nothing"}}}, "ab"},
        {"two themes and a mood", {{FacetField::theme, {"Golden hour", "Travel"}}, {FacetField::mood, {"CALM"}}}, "a"},
        {"choices are not trimmed", {{FacetField::keyword, {" beach"}}}, ""},
        {"fields combine with and", {{FacetField::weather, {"clear"}}, {FacetField::shotType, {"wide"}}}, ""},
        {"shot fields over all shots", {{FacetField::cameraMotion, {"PAN"}}}, "ab"},
        {"empty set beside a choice", {{FacetField::keyword, {"city"}}, {FacetField::theme, {}}}, "bc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The selection folded once for a whole list answers as the one-off match does.
        const FoldedFacetSelection folded(row.selection);
        // Each clip adds the first letter of its filename, so "ab" stands for a.mov and b.mov in
        // library order.
        std::string matched;
        std::string matchedFolded;
        for (const DescriptionResult& clip : clips) {
            if (FacetIndex::matches(row.selection, clip)) {
                matched += clip.source.filename.front();
            }
            if (folded.matches(clip)) {
                matchedFolded += clip.source.filename.front();
            }
        }
        EXPECT_EQ(matched, row.expected);
        EXPECT_EQ(matchedFolded, row.expected);
        // This shortcut holds because no row with a real choice matches all three clips; a new row
        // that does would need its own expectation. A selection made only of empty sets counts as
        // empty too.
        EXPECT_EQ(folded.empty(), row.expected == "abc");
    }
}

} // namespace
} // namespace kl
