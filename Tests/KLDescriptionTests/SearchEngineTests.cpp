/*
 * Pins down how a text query is turned into ranked clips: how words are split, which fields score
 * and with what weight, how near matches count, and how keyword scores blend with similarities by
 * meaning. Small helpers build descriptions with little in them, number them with sidecar paths
 * and load the same list into a SearchIndex. Most query tests then ask the plain scan in
 * SearchEngine and the index the same question and expect the same answer. A seeded random library
 * widens that comparison, and larger lists try the threaded build of the index and its
 * cancellation.
 */
#include "KLDescription/SearchEngine.h"

#include "KLCore/Cancellation.h"
#include "KLCore/NumberText.h"
#include "SampleDescriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using SearchEngine::unlimited;

// Summary and shots are emptied because both feed scored fields; what a test then puts in is what
// its query matches. The other values stay as minimalDescription sets them.
DescriptionResult clip(const std::string& filename) {
    DescriptionResult d = testing::minimalDescription();
    d.source.filename = filename;
    d.summary.clear();
    d.shots.clear();
    return d;
}

// Lets a shot be filled inside an initializer list, so a test sets just the member it is about and
// the rest keep their defaults.
Shot shotWith(const std::function<void(Shot&)>& fill) {
    Shot shot;
    fill(shot);
    return shot;
}

// The path holds the position in the list, so "/lib/3.description.json" is the fourth description.
// Tests rely on this to tell apart clips with equal file names and to check input order.
std::vector<IndexedResult> indexed(const std::vector<DescriptionResult>& descriptions) {
    std::vector<IndexedResult> out;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        out.emplace_back(descriptions[i], "/lib/" + std::to_string(i) + ".description.json");
    }
    return out;
}

// Keeps the order and paths of the items. Both matter when scan and index are compared: ties fall
// back to input order, and similarities are looked up by path.
std::shared_ptr<const std::vector<LoadedSidecar>> sidecars(const std::vector<IndexedResult>& items) {
    auto list = std::make_shared<std::vector<LoadedSidecar>>();
    for (const IndexedResult& item : items) {
        list->push_back(LoadedSidecar{item.sidecarURL, item.result});
    }
    return list;
}

// "name score" per hit, for readable comparisons.
std::string ranking(const std::vector<SearchHit>& hits) {
    // Scores are written as their shortest decimal text, so an expected string such as "b.mov 3.0,
    // c.mov 3.0" checks names, order and scores together, with no tolerance for rounding. Matched
    // terms and paths are not part of it.
    std::string out;
    for (const SearchHit& hit : hits) {
        out += (out.empty() ? "" : ", ") + hit.filename + " " + number::shortestText(hit.score);
    }
    return out;
}

// A description that is not found counts as 0.0, which lets the tables below write "no match" as a
// score. The list has one entry, so the front hit can only be that description.
double scoreOf(const std::string& query, const DescriptionResult& description) {
    const auto hits = SearchEngine::search(query, std::vector{description}, {}, unlimited);
    return hits.empty() ? 0.0 : hits.front().score;
}

// Tokens come back in lower case and in text order, with repeats kept and stopwords dropped: "Show
// me clips of the Beach!" leaves just "beach".
TEST(SearchEngine, Tokenizer) {
    struct Row {
        const char* text;
        std::vector<std::string> tokens;
    };
    // The x1 to x25 row has a different separator at each gap, while the row after it shows
    // characters that stay inside a word, such as "-", "_" and "%". Typographic quotes, the
    // ellipsis and the en dash do not split either. Accents written as combining marks come out
    // composed, but "ß" is not folded to "ss", so "strasse" and "straße" remain two tokens.
    const std::vector<Row> rows{
        {"Show me clips of the Beach!", {"beach"}},
        {"B-Roll, sunset", {"b-roll", "sunset"}},
        {"beach beach BEACH", {"beach", "beach", "beach"}},
        {"x1.x2,x3;x4:x5?x6!x7\"x8'x9(x10)x11[x12]x13{x14}x15/x16\\x17|x18*x19#x20@x21$x22&x23+x24=x25",
         {"x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11", "x12", "x13",
          "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25"}},
        {"a-b_c<d>e%f~g^h`i 4k 24fps", {"a-b_c<d>e%f~g^h`i", "4k", "24fps"}},
        {"\u201Cquoted\u201D wait\u2026 x\u2013y", {"\u201Cquoted\u201D", "wait\u2026", "x\u2013y"}},
        {"tab\tline\nfeed\r\nform\fvertical\v", {"tab", "line", "feed", "form", "vertical"}},
        {"no\u00A0break\u2003em\u2028line\u3000ideographic", {"no", "break", "em", "line", "ideographic"}},
        {"zero\u200Bwidth", {"zero\u200Bwidth"}}, // U+200B has no White_Space property
        {"semi\u037Ecolon", {"semi", "colon"}},   // canonically a semicolon
        {"\u00C9T\u00C9 e\u0301te\u0301", {"\u00E9t\u00E9", "\u00E9t\u00E9"}},
        {"\u0130stanbul STRASSE Stra\u00DFe", {"i\u0307stanbul", "strasse", "stra\u00DFe"}},
        {".\u0301x", {".\u0301x"}}, // a full stop with a combining mark is another character
        {"the a an of", {}},
        {"", {}},
        {" ,;. ", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(SearchEngine::tokenize(row.text), row.tokens);
    }
}

// Puts one text into exactly one of the scored fields.
struct FieldCase {
    const char* name;
    double weight;
    // Overwrites the field it targets, so a case can be applied to a fresh clip without any other
    // preparation.
    std::function<void(DescriptionResult&, const std::string&)> put;
};

// The order is part of the contract: FieldWeights compares case i with scored field i and with
// fieldWeights[i]. A new field has to be added at the same position in both, and the transcript
// must stay last, at index 12.
std::vector<FieldCase> fieldCases() {
    return {
        {"search keywords", 3.0,
         [](auto& d, const auto& t) {
             // The text is the second entry, so a scorer that read just the first keyword would
             // fail here.
             d.global.searchKeywords = TextList{"x", Text(t)};
         }},
        {"themes", 3.0, [](auto& d, const auto& t) { d.global.themes = TextList{Text(t)}; }},
        {"use cases", 2.5, [](auto& d, const auto& t) { d.global.suggestedUseCases = TextList{Text(t)}; }},
        {"subjects", 2.0, [](auto& d, const auto& t) { d.global.primarySubjects = TextList{Text(t)}; }},
        {"one-line summary", 2.0, [](auto& d, const auto& t) { d.global.overallSummaryOneLine = t; }},
        {"summary", 1.0, [](auto& d, const auto& t) { d.summary = t; }},
        {"tags", 2.0,
         [](auto& d, const auto& t) {
             // An empty shot comes first, so tags must be gathered from later shots too and a shot
             // without tags must do no harm.
             d.shots = {Shot{}, shotWith([&](Shot& s) { s.tags = TextList{Text(t)}; })};
         }},
        {"setting", 2.0,
         [](auto& d, const auto& t) {
             d.shots = {shotWith([&](Shot& s) {
                 s.setting = Setting{std::nullopt, std::nullopt, std::nullopt, t, std::nullopt};
             })};
         }},
        {"camera motion", 1.5,
         [](auto& d, const auto& t) { d.shots = {shotWith([&](Shot& s) { s.cameraMotion = t; })}; }},
        {"shot type", 1.5, [](auto& d, const auto& t) { d.shots = {shotWith([&](Shot& s) { s.shotType = t; })}; }},
        {"framing notes", 1.0,
         [](auto& d, const auto& t) { d.shots = {shotWith([&](Shot& s) { s.framingNotes = t; })}; }},
        {"on-screen text", 1.5,
         [](auto& d, const auto& t) { d.shots = {shotWith([&](Shot& s) { s.onScreenText = TextList{Text(t)}; })}; }},
        {"transcript", 1.5,
         [](auto& d, const auto& t) {
             // The provider and model names beside the text are not meant to score;
             // OnlyTheScoredFieldsAreSearched covers that.
             d.transcript = TranscriptInfo{Text(t), "openai", "whisper-1", {}, {}};
         }},
    };
}

// Each field is tried alone, so the score of a one-word query is the field's weight times the
// match quality. For themes, "beach" gives 3.0 and the prefix "beac" gives 3.0 * 0.6.
TEST(SearchEngine, FieldWeights) {
    const std::vector<FieldCase> cases = fieldCases();
    // Fails as soon as a scored field is added without a case for it, before the loop could
    // compare the wrong positions.
    ASSERT_EQ(cases.size(), SearchEngine::fieldCount);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        DescriptionResult d = clip("a.mov");
        cases[i].put(d, "Sunny BEACH day");
        EXPECT_EQ(scoreOf("beach", d), cases[i].weight);
        EXPECT_EQ(scoreOf("beac", d), cases[i].weight * 0.6);
        const std::vector<ScoredField> fields = SearchEngine::buildScoredFields(d);
        // The transcript is the one field that may be absent: 12 fields without it, 13 with it.
        // That works only because it comes last, so leaving it out does not shift the weights of
        // the others.
        ASSERT_EQ(fields.size(), i == 12 ? 13U : 12U);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            EXPECT_EQ(fields[f].weight, SearchEngine::fieldWeights[f]);
            // Looks in both directions: the text must reach its own field and must not leak into
            // any other, which a check of the score alone could not pin to a field.
            EXPECT_EQ(fields[f].tokens.contains("beach"), f == i) << "field " << f;
        }
    }
    DescriptionResult empty = clip("a.mov");
    // A transcript that exists but has empty text is treated like none, so no thirteenth field is
    // made for it.
    empty.transcript = TranscriptInfo{"", "openai", "whisper-1", {}, {}};
    EXPECT_EQ(SearchEngine::buildScoredFields(empty).size(), 12U);
}

// The query word is placed in the file name, technical data, palette, people, mood and review
// reason, none of which may produce a hit. Some of these can still be reached another way, for
// example mood as a facet.
TEST(SearchEngine, OnlyTheScoredFieldsAreSearched) {
    DescriptionResult d = clip("beach.mov");
    d.source.codec = "beach";
    d.source.resolution = "beach";
    d.engine.model = "beach";
    d.reviewReason = "beach";
    d.global.dominantPalette = TextList{"beach"};
    Person person;
    person.pose = "beach";
    d.shots = {shotWith([&](Shot& s) {
        s.timecode = "beach";
        s.overallMood = "beach";
        s.people = RecordList<Person>{person};
        s.colorPalette = ColorPalette{{"beach"}, "beach"};
    })};
    // The spoken text is "hello"; "beach" stands only in the values around it and in a speaker
    // turn, so a hit would mean more than the transcript text is being read.
    d.transcript =
        TranscriptInfo{"hello", "beach", "beach", "beach", RecordList<TranscriptSpeakerTurn>{{0, 0, 1, "beach"}}};
    EXPECT_TRUE(SearchEngine::search("beach", std::vector{d}, {}, unlimited).empty());
}

// Match quality has three steps: 1.0 for an equal token, 0.6 when the query word is a prefix of
// the token, and 0.5 for a small edit distance. A prefix needs a word of at least 3 characters and
// a fuzzy match at least 5. The distance allowed is 1, and 2 from 10 characters on.
TEST(SearchEngine, ExactPrefixAndFuzzyMatches) {
    struct Row {
        const char* word;
        const char* token;
        double quality;
    };
    // Lengths are counted in characters as a reader sees them, not in bytes or code points.
    // "naïve" has 5 and may match "naive" loosely, while "café" has 4 and may not match "cafe".
    // The prefix rule runs one way: "sunset" does not find the shorter token "sun".
    const std::vector<Row> rows{
        {"beach", "beach", 1.0},
        {"cat", "cats", 0.6},
        {"cat", "car", 0.0}, // fewer than 5 characters: no fuzzy match
        {"ca", "cats", 0.0}, // fewer than 3: exact only
        {"ca", "ca", 1.0},
        {"sunsat", "sunset", 0.5},
        {"sunst", "sunset", 0.5},  // one insertion
        {"beachy", "beach", 0.5},  // the word may be the longer one
        {"beach", "beaches", 0.6}, // a prefix counts whatever the length gap
        {"photo", "photography", 0.6},
        {"photography", "fotography", 0.5}, // 11 characters: threshold 2
        {"abcdefghi", "abcdefgxy", 0.0},    // 9 characters: threshold 1
        {"abcdefghij", "abcdefghxy", 0.5},  // 10 characters: threshold 2
        {"abcdefghij", "abcdefgxyz", 0.0},
        {"sunset", "sunsetxyz", 0.6},
        {"sunset", "sun", 0.0},
        {"abcde", "abxde", 0.5},
        {"abcd", "abxd", 0.0},
        {"na\u00EFve", "naive", 0.5}, // 5 characters in 6 bytes
        {"caf\u00E9", "cafe", 0.0},   // 4 characters
        {"e\u0301te\u0301", "\u00E9t\u00E9", 1.0},
        {"\u00E9t\u00E9", "\u00E9t\u00E9s", 0.6},
        {"\U0001F1EB\U0001F1F7abcd", "\U0001F1E9\U0001F1EAabcd", 0.5}, // a flag is one character
        {"q\u0301xy", "q\u0301xyz", 0.6},
        {"abq", "abq\u0301x", 0.0}, // "q" is not the third character of "abq́x"
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.word) + " / " + row.token);
        DescriptionResult d = clip("a.mov");
        d.global.searchKeywords = TextList{row.token};
        // 3.0 is the weight of the search keywords. The expected value is multiplied out here
        // rather than written as a decimal, because the comparison is exact and 3.0 * 0.6 is not
        // the same double as 1.8.
        EXPECT_EQ(scoreOf(row.word, d), 3.0 * row.quality);
    }
    // Among several tokens of one field the best match counts, once.
    DescriptionResult d = clip("a.mov");
    // The three tokens are worth 0.5, 0.6 and 1.0 for "sunset". Adding them up would give 6.3;
    // taking the best gives 3.0. The weakest stands first, so stopping at the first match would
    // fail as well.
    d.global.searchKeywords = TextList{"sunsat", "sunsets", "sunset"};
    EXPECT_EQ(scoreOf("sunset", d), 3.0);
    // Without the equal token the prefix match on "sunsets" wins over the fuzzy match on "sunsat",
    // although the fuzzy one comes first.
    d.global.searchKeywords = TextList{"sunsat", "sunsets"};
    EXPECT_EQ(scoreOf("sunset", d), 3.0 * 0.6);
}

// The threshold is inclusive: "kitten" and "sitting" are 3 edits apart, so 3 passes and 2 does
// not. With an empty side the distance is the length of the other.
TEST(SearchEngine, EditDistanceWithinThreshold) {
    struct Row {
        const char* a;
        const char* b;
        int threshold;
        bool expected;
    };
    // Comparison is by whole character. Two flags differ in both of their code points yet count as
    // one substitution, so threshold 1 is enough. A negative threshold allows nothing, not even
    // equal strings.
    const std::vector<Row> rows{
        {"kitten", "sitting", 3, true},
        {"kitten", "sitting", 2, false},
        {"flaw", "lawn", 2, true},
        {"flaw", "lawn", 1, false},
        {"", "ab", 2, true},
        {"", "abc", 2, false},
        {"abc", "", 2, false},
        {"abc", "abc", 0, true},
        {"abc", "abd", 0, false},
        {"abcdef", "badcfe", 2, false},
        {"\u00E9", "e\u0301", 0, true},                              // canonically equal
        {"\U0001F1EB\U0001F1F7x", "\U0001F1E9\U0001F1EAx", 1, true}, // flags are single characters
        {"a\r\nb", "a\nb", 1, true},                                 // CR LF is one character
        {"abc", "abc", -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b + " / " + std::to_string(row.threshold));
        EXPECT_EQ(SearchEngine::editDistanceWithinThreshold(row.a, row.b, row.threshold), row.expected);
    }
}

// Scores are stretched linearly so that the lowest becomes 0 and the highest 1: in {1, 3, 2} the
// last is (2 - 1) / (3 - 1) = 0.5. A range of zero needs its own rule: a single score becomes 1.0,
// but two or more equal scores all become 0.0. The hybrid results further down depend on both.
TEST(SearchEngine, NormalizeScores) {
    struct Row {
        std::vector<double> in;
        std::vector<double> out;
    };
    const std::vector<Row> rows{
        {{}, {}}, {{5}, {1.0}}, {{2, 2}, {0.0, 0.0}}, {{1, 3, 2}, {0.0, 1.0, 0.5}}, {{-4, 0}, {0.0, 1.0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SearchEngine::normalizeScores(row.in), row.out);
    }
}

// Fields add up: 3.0 for the equal keyword plus 3.0 * 0.6 for the theme "beaches" makes 4.8.
TEST(SearchEngine, WorkedExampleScoresEveryMatchingField) {
    DescriptionResult d = clip("a.mov");
    d.global.searchKeywords = TextList{"beach"};
    d.global.themes = TextList{"beaches"};
    d.global.overallSummaryOneLine = "Waves";
    const auto hits = SearchEngine::search("beach", std::vector{d}, {}, unlimited);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_DOUBLE_EQ(hits[0].score, 4.8);
    EXPECT_EQ(hits[0].filename, "a.mov");
    EXPECT_EQ(hits[0].oneLine, "Waves");
    EXPECT_EQ(hits[0].matchedTerms, std::vector<std::string>{"beach"});

    // A word typed twice is scored twice, so 4.8 becomes 9.6, yet it is listed once among the
    // matched terms. "nothing" matches no field, which neither lowers the score nor drops the
    // clip: one matching word is enough.
    const auto twice = SearchEngine::search("Beach beach nothing", std::vector{d}, {}, unlimited);
    ASSERT_EQ(twice.size(), 1U);
    EXPECT_DOUBLE_EQ(twice[0].score, 9.6);
    EXPECT_EQ(twice[0].matchedTerms, std::vector<std::string>{"beach"});

    d.summary = "surf and sunsets";
    // Matched terms come back in alphabetical order, not in the order of the query, and may stem
    // from different fields: here the keywords, the summary and the one-line summary.
    const auto terms = SearchEngine::search("waves surf beach", std::vector{d}, {}, unlimited);
    ASSERT_EQ(terms.size(), 1U);
    EXPECT_EQ(terms[0].matchedTerms, (std::vector<std::string>{"beach", "surf", "waves"}));
}

// The clips are listed out of name order, so a result sorted by name cannot be mistaken for one
// left in input order.
TEST(SearchEngine, WhatAQueryFinds) {
    std::vector<DescriptionResult> list;
    for (const char* name : {"d.mov", "b.mov", "c.mov", "a.mov"}) {
        list.push_back(clip(name));
        list.back().global.overallSummaryOneLine = std::string("clip ") + name;
    }
    // Keywords and themes both weigh 3.0, so the three "beach" clips tie and the file name
    // decides. The clip b.mov is the one not set as flagged, which separates the queries with a
    // predicate from those without.
    list[0].global.searchKeywords = TextList{"beach"};
    list[0].flagged = true;
    list[1].global.searchKeywords = TextList{"beach"};
    list[2].global.themes = TextList{"beach"};
    list[2].flagged = true;
    list[3].global.themes = TextList{"city"};
    list[3].flagged = true;
    const std::vector<IndexedResult> items = indexed(list);
    const SearchIndex index(sidecars(items));

    struct Row {
        const char* query;
        FacetSelection facets;
        std::size_t limit;
        std::string expected;
    };
    // A query needs a word that is not a stopword, a predicate or a facet with at least one value;
    // otherwise nothing is found, not the whole library. With only a predicate or facet, the clips
    // that pass are listed at score 0.0. Facet values ignore case, as "BEACH" shows.
    const std::vector<Row> rows{
        {"", {}, unlimited, ""},
        {"  the clips of ", {}, unlimited, ""},
        {"", {{FacetField::theme, {}}}, unlimited, ""},
        {"beach", {}, unlimited, "b.mov 3.0, c.mov 3.0, d.mov 3.0"}, // equal scores by file name
        {"beach", {}, 0, ""},
        {"beach", {}, 2, "b.mov 3.0, c.mov 3.0"},
        {"flagged:true", {}, unlimited, "a.mov 0.0, c.mov 0.0, d.mov 0.0"},
        {"beach flagged:true", {}, unlimited, "c.mov 3.0, d.mov 3.0"},
        {"city flagged:false", {}, unlimited, ""},
        {"beach", {{FacetField::theme, {"BEACH"}}}, unlimited, "c.mov 3.0"},
        {"", {{FacetField::keyword, {"beach"}}}, unlimited, "b.mov 0.0, d.mov 0.0"},
        {"nothing flagged:true", {}, unlimited, ""}, // free words must match
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        EXPECT_EQ(ranking(SearchEngine::search(row.query, items, row.facets, row.limit)), row.expected);
        EXPECT_EQ(ranking(index.search(row.query, row.facets, row.limit)), row.expected);
    }
    // Hits found by a predicate alone have no matched terms but still carry the one-line summary
    // and path. The clip a.mov was added last, hence path number 3.
    const auto flagged = SearchEngine::search("flagged:true", items, {}, unlimited);
    ASSERT_EQ(flagged.size(), 3U);
    EXPECT_TRUE(flagged[0].matchedTerms.empty());
    EXPECT_EQ(flagged[0].oneLine, "clip a.mov");
    EXPECT_EQ(flagged[0].sidecarURL, "/lib/3.description.json");
}

// Ties are settled by file name first and input order last. B.MP4 moves to the front from position
// 2, and the three clips named C0001.MP4 keep the order 0, 1, 3.
TEST(SearchEngine, EqualScoresAndNamesKeepInputOrder) {
    std::vector<DescriptionResult> list{clip("C0001.MP4"), clip("C0001.MP4"), clip("B.MP4"), clip("C0001.MP4")};
    for (DescriptionResult& d : list) {
        d.global.themes = TextList{"surf"};
    }
    const std::vector<IndexedResult> items = indexed(list);
    const SearchIndex index(sidecars(items));
    // The two result lists go through the same expectations, first the scan, then the index.
    for (const auto& hits : {SearchEngine::search("surf", items, {}, unlimited), index.search("surf", {}, unlimited)}) {
        ASSERT_EQ(hits.size(), 4U);
        EXPECT_EQ(hits[0].sidecarURL, "/lib/2.description.json");
        EXPECT_EQ(hits[1].sidecarURL, "/lib/0.description.json");
        EXPECT_EQ(hits[2].sidecarURL, "/lib/1.description.json");
        EXPECT_EQ(hits[3].sidecarURL, "/lib/3.description.json");
    }
}

// The hybrid search's worked example: A and B found by keyword, C and D only by meaning.
struct HybridLibrary {
    // The items have to be complete before the index is made from them, so the index is held by
    // pointer and created at the end of the constructor body.
    HybridLibrary() {
        DescriptionResult a = clip("A.mov");
        a.global.searchKeywords = TextList{"beach"};
        a.global.themes = TextList{"beaches"}; // 4.8
        DescriptionResult b = clip("B.mov");
        // Both fields weigh 1.5: an equal match on the shot type and a prefix match on the camera
        // motion. That gives B exactly half the score of A.
        b.shots = {shotWith([](Shot& s) {
            s.shotType = "beach";
            s.cameraMotion = "beaches";
        })}; // 1.5 + 0.9 = 2.4
        DescriptionResult c = clip("C.mov");
        c.global.themes = TextList{"waves"};
        // C is the only clip set as flagged, so a flagged predicate decides whether a clip known
        // just by meaning may enter.
        c.flagged = true;
        DescriptionResult d = clip("D.mov");
        items = indexed({a, b, c, d});
        index = std::make_unique<SearchIndex>(sidecars(items));
    }

    // The arguments follow the order A, B, C, D. Pairs are tied to a clip by its sidecar path, not
    // by its file name.
    std::vector<SemanticMatch> similarities(double a, double b, double c, double d) const {
        return {{items[0].sidecarURL, a}, {items[1].sidecarURL, b}, {items[2].sidecarURL, c}, {items[3].sidecarURL, d}};
    }

    std::vector<IndexedResult> items;
    std::unique_ptr<SearchIndex> index;
};

// Keyword scores are normalized, so 4.8 and 2.4 become 1 and 0. A similarity s becomes (s + 1) /
// 2. With weight 0.5, A gets 0.5 * 1 + 0.5 * 0.8 = 0.9, C gets 0.5 * 0.75 = 0.375 and B gets 0.5 *
// 0.55 = 0.275.
TEST(HybridSearch, WorkedExample) {
    const HybridLibrary library;
    const auto keyword = SearchEngine::search("beach", library.items, {}, unlimited);
    ASSERT_EQ(keyword.size(), 2U);
    EXPECT_DOUBLE_EQ(keyword[0].score, 4.8);
    EXPECT_DOUBLE_EQ(keyword[1].score, 2.4);

    const auto semantic = library.similarities(0.6, 0.1, 0.5, 0.1);
    for (const auto& hits : {SearchEngine::hybridSearch("beach", library.items, semantic, 0.5, 0.2, {}, unlimited),
                             library.index->hybridSearch("beach", semantic, 0.5, 0.2, {}, unlimited)}) {
        // D is missing because it has no keyword hit and its 0.1 lies under the floor of 0.2. B
        // has the same similarity but stays, since the floor only decides whether a clip may enter
        // by meaning alone.
        ASSERT_EQ(hits.size(), 3U);
        EXPECT_EQ(hits[0].filename, "A.mov");
        EXPECT_DOUBLE_EQ(hits[0].score, 0.9);
        EXPECT_EQ(hits[0].matchedTerms, std::vector<std::string>{"beach"});
        EXPECT_EQ(hits[1].filename, "C.mov");
        EXPECT_DOUBLE_EQ(hits[1].score, 0.375);
        EXPECT_TRUE(hits[1].matchedTerms.empty());
        EXPECT_EQ(hits[2].filename, "B.mov");
        EXPECT_DOUBLE_EQ(hits[2].score, 0.275);
    }
}

// The rows vary one input at a time around the worked example, so a changed result can be traced
// to the weight, the floor, a filter, the limit or the pairs.
TEST(HybridSearch, WeightsFloorsAndFilters) {
    const HybridLibrary library;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        const char* query;
        // Pairs may name a sidecar that is not in the list, which is ignored, or name one twice,
        // in which case the last counts: C with 0.9 and then 0.5 scores 0.5 * 0.75 = 0.375. A
        // value that is not finite is treated as if the pair were absent.
        std::vector<SemanticMatch> semantic;
        // The share of the similarity; the keyword score gets the rest. Values outside 0 to 1 are
        // clamped and NaN acts as 0. At weight 0 a clip found by meaning is still listed, with
        // score 0.0.
        double weight;
        // Inclusive: a similarity of exactly 0.2 lets C in with (0.2 + 1) / 2 = 0.6, while 0.19
        // leaves D out.
        double floor;
        // Facets and predicates also apply to clips found by meaning. With "flagged:true" C is the
        // only keyword hit, so its 0.0 normalizes to 1.0 and the result is 0.5 + 0.375 = 0.875.
        FacetSelection facets;
        std::size_t limit;
        // Unlike the plain search, an empty query or one of stopwords still ranks clips here, as
        // long as some similarity reaches the floor.
        std::string expected;
    };
    const auto s = [&](double a, double b, double c, double d) { return library.similarities(a, b, c, d); };
    const std::vector<Row> rows{
        {"weight 0", "beach", s(0.6, 0.1, 0.5, 0.1), 0, 0.2, {}, unlimited, "A.mov 1.0, B.mov 0.0, C.mov 0.0"},
        {"weight 1", "beach", s(0.6, 0.1, 0.5, 0.1), 1, 0.2, {}, unlimited, "A.mov 0.8, C.mov 0.75, B.mov 0.55"},
        {"weight 1.7 acts as 1",
         "beach",
         s(0.6, 0.1, 0.5, 0.1),
         1.7,
         0.2,
         {},
         unlimited,
         "A.mov 0.8, C.mov 0.75, B.mov 0.55"},
        {"weight -0.3 acts as 0",
         "beach",
         s(0.6, 0.1, 0.5, 0.1),
         -0.3,
         0.2,
         {},
         unlimited,
         "A.mov 1.0, B.mov 0.0, C.mov 0.0"},
        {"weight NaN acts as 0",
         "beach",
         s(0.6, 0.1, 0.5, 0.1),
         nan,
         0.2,
         {},
         unlimited,
         "A.mov 1.0, B.mov 0.0, C.mov 0.0"},
        {"keyword hit without a pair",
         "beach",
         {{library.items[1].sidecarURL, 0.1}},
         1,
         0.2,
         {},
         unlimited,
         "B.mov 0.55, A.mov 0.0"},
        {"a similarity at the floor is taken",
         "beach",
         s(0.6, 0.1, 0.2, 0.19),
         1,
         0.2,
         {},
         unlimited,
         "A.mov 0.8, C.mov 0.6, B.mov 0.55"},
        {"stopwords only", "the clips", s(0.6, 0.1, 0.5, 0.1), 0.5, 0.2, {}, unlimited, "A.mov 0.4, C.mov 0.375"},
        {"empty query", "", s(0.6, 0.1, 0.5, 0.1), 0.5, 0.2, {}, unlimited, "A.mov 0.4, C.mov 0.375"},
        {"nothing to rank", "", {}, 0.5, 0.2, {}, unlimited, ""},
        {"a predicate keeps out the semantic clip",
         "beach flagged:false",
         s(0.6, 0.1, 0.5, 0.1),
         0.5,
         0.2,
         {},
         unlimited,
         "A.mov 0.9, B.mov 0.275"},
        {"a predicate lets it in", "flagged:true", s(0.6, 0.1, 0.5, 0.1), 0.5, 0.2, {}, unlimited, "C.mov 0.875"},
        {"a facet keeps out the semantic clip",
         "beach",
         s(0.6, 0.1, 0.5, 0.1),
         0.5,
         0.2,
         {{FacetField::keyword, {"beach"}}},
         unlimited,
         "A.mov 0.9"},
        {"no similarities, weight 0.5", "beach", {}, 0.5, 0.2, {}, unlimited, "A.mov 0.5, B.mov 0.0"},
        {"no similarities, weight 1", "beach", {}, 1, 0.2, {}, unlimited, "A.mov 0.0, B.mov 0.0"},
        {"limit 0", "beach", s(0.6, 0.1, 0.5, 0.1), 0.5, 0.2, {}, 0, ""},
        {"limit 2", "beach", s(0.6, 0.1, 0.5, 0.1), 0.5, 0.2, {}, 2, "A.mov 0.9, C.mov 0.375"},
        {"similarities that are not finite",
         "beach",
         s(nan, 0.1, inf, -inf),
         0.5,
         0.2,
         {},
         unlimited,
         "A.mov 0.5, B.mov 0.275"},
        {"unknown sidecars and repeated pairs",
         "beach",
         {{"/elsewhere/C.description.json", 0.9},
          {library.items[2].sidecarURL, 0.9},
          {library.items[2].sidecarURL, 0.5}},
         0.5,
         0.2,
         {},
         unlimited,
         "A.mov 0.5, C.mov 0.375, B.mov 0.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ranking(SearchEngine::hybridSearch(row.query, library.items, row.semantic, row.weight, row.floor,
                                                     row.facets, row.limit)),
                  row.expected);
        EXPECT_EQ(
            ranking(library.index->hybridSearch(row.query, row.semantic, row.weight, row.floor, row.facets, row.limit)),
            row.expected);
    }
}

// Results must be tied together by sidecar path. If the file name were the key, these two clips
// would merge, or one would receive the other's similarity or summary.
TEST(SearchEngine, ClipsSharingAFileNameAreEachFoundOnce) {
    DescriptionResult first = clip("C0001.MP4");
    first.global.themes = TextList{"surfing"};
    first.global.overallSummaryOneLine = "Day one";
    DescriptionResult second = clip("C0001.MP4");
    second.summary = "surfing at dusk";
    second.global.overallSummaryOneLine = "Day two";
    std::vector<IndexedResult> items;
    items.emplace_back(first, "/lib/day 1/C0001.description.json");
    items.emplace_back(second, "/lib/day 2/C0001.description.json");
    const SearchIndex index(sidecars(items));
    // Listed in the opposite order to the items, so matching pairs to clips by position would swap
    // the two.
    const std::vector<SemanticMatch> semantic{{"/lib/day 2/C0001.description.json", 0.9},
                                              {"/lib/day 1/C0001.description.json", 0.3}};

    // Order is left open because it differs between the searches below. What must hold is that
    // both clips appear and each carries the summary of its own folder.
    const auto check = [](const std::vector<SearchHit>& hits) {
        ASSERT_EQ(hits.size(), 2U);
        EXPECT_EQ(hits[0].filename, "C0001.MP4");
        EXPECT_EQ(hits[1].filename, "C0001.MP4");
        EXPECT_NE(hits[0].sidecarURL, hits[1].sidecarURL);
        for (const SearchHit& hit : hits) {
            // The folder is all that distinguishes the two paths, so it tells which summary
            // belongs to the hit.
            EXPECT_EQ(hit.oneLine, hit.sidecarURL.parent_path().filename() == "day 1" ? "Day one" : "Day two");
        }
    };
    check(SearchEngine::search("surfing", items, {}, unlimited));
    check(index.search("surfing", {}, unlimited));
    check(SearchEngine::hybridSearch("surfing", items, semantic, 0.5, 0.2, {}, unlimited));
    check(index.hybridSearch("surfing", semantic, 0.5, 0.2, {}, unlimited));
    // By meaning alone, both clear the floor.
    check(SearchEngine::hybridSearch("ocean", items, semantic, 1, 0.2, {}, unlimited));
    // "ocean" occurs in neither clip, so both can only come in through their similarities, 0.9 and
    // 0.3.
    check(index.hybridSearch("ocean", semantic, 1, 0.2, {}, unlimited));
    const auto byMeaning = index.hybridSearch("ocean", semantic, 1, 0.2, {}, unlimited);
    EXPECT_EQ(byMeaning[0].sidecarURL, "/lib/day 2/C0001.description.json");
    // At weight 1 the score is the rescaled similarity alone: (0.9 + 1) / 2 = 0.95 and (0.3 + 1) /
    // 2 = 0.65.
    EXPECT_DOUBLE_EQ(byMeaning[0].score, 0.95);
    EXPECT_DOUBLE_EQ(byMeaning[1].score, 0.65);
    // Equal in score and name: input order.
    const std::vector<SemanticMatch> equal{{"/lib/day 2/C0001.description.json", 0.5},
                                           {"/lib/day 1/C0001.description.json", 0.5}};
    for (const auto& hits : {SearchEngine::hybridSearch("ocean", items, equal, 1, 0.2, {}, unlimited),
                             index.hybridSearch("ocean", equal, 1, 0.2, {}, unlimited)}) {
        ASSERT_EQ(hits.size(), 2U);
        // The pairs name day 2 first, yet day 1 leads: the order that settles a tie is that of the
        // items, not that of the similarities.
        EXPECT_EQ(hits[0].sidecarURL, "/lib/day 1/C0001.description.json");
        EXPECT_EQ(hits[1].sidecarURL, "/lib/day 2/C0001.description.json");
    }
}

// A random library and random queries: the index must answer exactly as the plain scan.
class RandomLibrary {
public:
    // All choices are drawn from this one generator, so adding, removing or moving a draw changes
    // everything generated after it.
    explicit RandomLibrary(unsigned seed) : random_(seed) {}

    // The words are chosen to collide: equal words, prefixes, near misses around the length
    // limits, composed and combining accents, and stopwords. Unrelated words would rarely reach
    // the prefix and fuzzy rules.
    std::string word() {
        static const std::vector<std::string> words{
            "beach",      "beaches",       "beachy",      "sunset",   "sunsat",  "sunsets",    "photography",
            "fotography", "photo",         "cat",         "cats",     "car",     "ca",         "city",
            "citylights", "surf",          "surfer",      "surfing",  "naive",   "na\u00EFve", "caf\u00E9",
            "cafe\u0301", "\u00E9t\u00E9", "Stra\u00DFe", "strasse",  "drone",   "dron",       "golden",
            "goldenhour", "hour",          "wide",        "static",   "pan",     "tilt",       "b-roll",
            "the",        "clips",         "of",          "4k",       "24fps",   "abcdefghij", "abcdefghxy",
            "abcdefgxyz", "q\u0301xyz",    "xyz",         "sea",      "seas",    "season",     "reason",
            "treason",    "ocean",         "oceans",      "forest",   "forests", "fores",      "night",
            "nite",       "light",         "lights",      "lighting", "sight"};
        std::string w = words[pick(words.size())];
        if (pick(5) == 0 && !w.empty()) {
            // The cast is needed because toupper is undefined for a negative char. Only the first
            // byte is touched; in the default C locale a byte of a multi-byte character stays as
            // it is.
            w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        }
        return w;
    }

    // Joins 1 to `most` words, so `most` must be at least 1. The separators include a no-break
    // space and " - ", whose hyphen stands alone between spaces.
    std::string text(std::size_t most) {
        static const std::vector<std::string> separators{" ", ", ", ".", "/", " - ", "\n", "!", "\u00A0", ":"};
        std::string out;
        const std::size_t count = 1 + pick(most);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                out += separators[pick(separators.size())];
            }
            out += word();
        }
        return out;
    }

    // Yields a missing list, an empty one or up to three entries of one or two words, since
    // missing and empty must both be handled.
    std::optional<TextList> list() {
        if (pick(4) == 0) {
            return std::nullopt;
        }
        TextList out;
        const std::size_t count = pick(4);
        for (std::size_t i = 0; i < count; ++i) {
            out.emplace_back(text(2));
        }
        return out;
    }

    std::optional<Text> maybe(std::size_t most) {
        return pick(3) == 0 ? std::nullopt : std::optional(Text(text(most)));
    }

    DescriptionResult description() {
        // Only 12 names for a library of 200 clips, so many share one and ties often have to fall
        // through to input order.
        DescriptionResult d = clip("C" + std::to_string(pick(12)) + ".MP4");
        // Ranges from 0 to 59, so the predicate "duration:>20" splits the library instead of
        // passing or failing it whole.
        d.source.durationSeconds = static_cast<double>(pick(60));
        d.summary = pick(2) == 0 ? "" : text(8);
        d.global.searchKeywords = list();
        d.global.themes = list();
        d.global.suggestedUseCases = list();
        d.global.primarySubjects = list();
        d.global.overallSummaryOneLine = maybe(5);
        const std::size_t shots = pick(4);
        for (std::size_t s = 0; s < shots; ++s) {
            Shot shot;
            shot.tags = list();
            if (pick(2) == 0) {
                // All five parts of the setting may be filled, not just the one used in the field
                // table, so the two searches must agree on which of them count.
                shot.setting = Setting{maybe(1), maybe(1), maybe(1), maybe(1), maybe(1)};
            }
            shot.cameraMotion = maybe(1);
            shot.shotType = maybe(1);
            shot.framingNotes = maybe(4);
            shot.onScreenText = list();
            shot.overallMood = maybe(1);
            if (pick(2) == 0) {
                shot.peopleCount = static_cast<std::int64_t>(pick(4));
            }
            d.shots.push_back(shot);
        }
        if (pick(3) == 0) {
            // A quarter of the transcripts have empty text, the case in which the transcript field
            // is left out.
            d.transcript = TranscriptInfo{Text(pick(4) == 0 ? "" : text(10)), "openai", "whisper-1", {}, {}};
        }
        if (pick(2) == 0) {
            d.flagged = pick(2) == 0;
        }
        return d;
    }

    // Gives 0 to 3 words, sometimes with a predicate, so an empty query and a predicate alone both
    // occur. "duration:>x" has no number to compare with; whatever it is taken to mean, scan and
    // index must agree on it.
    std::string query() {
        static const std::vector<std::string> predicates{"flagged:true", "review:false",        "duration:>20",
                                                         "people:>=1",   "has-transcript:true", "duration:>x"};
        std::string out;
        const std::size_t words = pick(4);
        for (std::size_t i = 0; i < words; ++i) {
            out += (out.empty() ? "" : " ") + word();
        }
        if (pick(4) == 0) {
            out += " " + predicates[pick(predicates.size())];
        }
        return out;
    }

    // Three times in four there is no facet. Otherwise a keyword facet with two values is joined
    // by a mood facet with none.
    FacetSelection facets() {
        if (pick(4) != 0) {
            return {};
        }
        return {{FacetField::keyword, {word(), text(1)}}, {FacetField::mood, {}}};
    }

    // About a third of the clips get no pair. Values run from -1.00 to 0.99, on both sides of the
    // floor, and a path that belongs to no clip is added at the end.
    std::vector<SemanticMatch> semantic(const std::vector<IndexedResult>& items) {
        std::vector<SemanticMatch> out;
        for (const IndexedResult& item : items) {
            if (pick(3) != 0) {
                out.push_back({item.sidecarURL, static_cast<double>(pick(200)) / 100.0 - 1.0});
            }
        }
        out.push_back({"/nowhere.description.json", 0.9});
        return out;
    }

    // Returns 0 to count - 1. The count must not be 0: the subtraction would wrap around to the
    // largest value. The standard does not fix how the distribution maps its input, so a seed
    // gives the same library only with the same standard library.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

private:
    std::mt19937 random_;
};

// The plain scan serves as the reference. Whole hits are compared rather than their ranking text,
// and the first difference ends the test with seed, round and query in the trace.
TEST(SearchIndex, AnswersExactlyAsThePlainScan) {
    constexpr unsigned seed = 20240917;
    RandomLibrary random(seed);
    std::vector<DescriptionResult> list;
    for (std::size_t i = 0; i < 200; ++i) {
        list.push_back(random.description());
    }
    const std::vector<IndexedResult> items = indexed(list);
    const SearchIndex index(sidecars(items));
    std::size_t withHits = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string query = random.query();
        const FacetSelection facets = random.facets();
        // In about a third of the rounds the limit is 0 to 9, so cutting the list short is
        // compared too, including where ties cross the cut.
        const std::size_t limit = random.pick(3) == 0 ? random.pick(10) : unlimited;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": \"" + query + "\"");
        const auto expected = SearchEngine::search(query, items, facets, limit);
        ASSERT_EQ(index.search(query, facets, limit), expected);
        // Counts rounds with an answer, because two searches that both find nothing would also
        // agree. The check after the loop wants more than half of the 200 rounds to have hits.
        withHits += expected.empty() ? 0U : 1U;

        const auto semantic = random.semantic(items);
        // One of 0, 0.25, 0.5, 0.75 and 1, so both ends of the blend occur.
        const double weight = static_cast<double>(random.pick(5)) / 4.0;
        ASSERT_EQ(index.hybridSearch(query, semantic, weight, 0.2, facets, limit),
                  SearchEngine::hybridSearch(query, items, semantic, weight, 0.2, facets, limit));
    }
    EXPECT_GT(withHits, 100U) << "the random queries should mostly find something";
}

// Lists that the index shares out among threads by their text: many short clips, a few long
// transcripts, and one transcript longer than the rest of its list together (the runs beside it hold
// no clip).
struct ListCase {
    const char* name;
    std::vector<DescriptionResult> list;
};

std::vector<ListCase> listsSharedOutByText() {
    RandomLibrary random(77);
    // A transcript of about `bytes`, a sentence said again and again.
    const auto withTranscript = [&](std::size_t bytes) {
        DescriptionResult d = random.description();
        std::string text;
        // The running number makes each sentence differ a little and adds new tokens as the text
        // grows. The text ends with a whole sentence, so it may exceed `bytes` by part of one. It
        // contains "ca", "drone" and "photography", which the queries of the next test look for.
        for (std::size_t take = 0; text.size() < bytes; ++take) {
            text += "Take " + std::to_string(take) + ": the surfer flies a drone over the ca harbour for photography. ";
        }
        d.transcript = TranscriptInfo{Text(std::move(text)), "openai", "whisper-1", {}, {}};
        return d;
    };
    std::vector<ListCase> cases{{"many short clips", {}}, {"long transcripts", {}}, {"one very long transcript", {}}};
    // The sizes set the shape of the work: 4100 short clips, 30 transcripts of 130,000 bytes,
    // about 3.9 million together, and one of 6 million between two small clips.
    for (std::size_t i = 0; i < 4100; ++i) {
        cases[0].list.push_back(random.description());
    }
    for (std::size_t i = 0; i < 30; ++i) {
        cases[1].list.push_back(withTranscript(130'000));
    }
    cases[2].list = {random.description(), withTranscript(6'000'000), random.description()};
    return cases;
}

// However the clips are shared out among threads, the finished index must not show it: hits,
// scores and the order of ties have to equal the scan's.
TEST(SearchIndex, ALongListMadeOnSeveralThreadsAnswersAsThePlainScan) {
    for (const ListCase& c : listsSharedOutByText()) {
        const std::vector<IndexedResult> items = indexed(c.list);
        const SearchIndex index(sidecars(items));
        // The three queries cover a fuzzy word next to an exact one, a word too short for prefix
        // matches, and accents written as combining marks.
        for (const char* query : {"sunsat photography", "ca", "e\u0301te\u0301 drone"}) {
            SCOPED_TRACE(std::string(c.name) + ": " + query);
            const auto expected = SearchEngine::search(query, items, {}, unlimited);
            // Keeps the comparison from passing on two empty results.
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(index.search(query, {}, unlimited), expected);
        }
    }
}

// A build listens for its stop wherever it is: on each of its threads between clips and inside a long
// transcript, and as it puts the words together. Stopped at the first, a middle or the last of the
// places it listens, it ends with CancellationError at once: no thread listens more than once more.
TEST(SearchIndex, AStopIsHeardWhereverTheBuildIs) {
    // hardware_concurrency may return 0 when the number is unknown; at least one thread is assumed
    // so that the bound at the end can be met.
    const std::size_t threads = std::max(1U, std::thread::hardware_concurrency());
    for (const ListCase& c : listsSharedOutByText()) {
        const auto list = sidecars(indexed(c.list));
        // Atomic because the callback is run from several building threads at once.
        std::atomic<std::size_t> places = 0;
        // A first build with a stop token that never fires counts the places. The stopped builds
        // below use the same list and rely on reaching that many places again.
        const SearchIndex whole(list, {}, [&] { ++places; });
        // With fewer than two places the middle one would be 0, a number the counter below never
        // takes, and that build would run to its end without being stopped.
        ASSERT_GE(places.load(), 3U) << c.name;
        for (const std::size_t at : {std::size_t{1}, places / 2, places.load()}) {
            SCOPED_TRACE(std::string(c.name) + ": stopped at place " + std::to_string(at) + " of " +
                         std::to_string(places));
            std::stop_source stop;
            std::atomic<std::size_t> reached = 0;
            std::atomic<std::size_t> after = 0;
            const auto build = [&] {
                const SearchIndex index(list, stop.get_token(), [&] {
                    // The number is taken once, in the same step as the increment, so exactly one
                    // thread sees `at`. Reading the counter again could return a number that
                    // belongs to another thread.
                    const std::size_t place = ++reached;
                    if (place == at) {
                        // The stop is requested from inside the callback, even at the last place.
                        // For the build to throw there, it has to look at the token after the
                        // callback returns.
                        stop.request_stop();
                    } else if (place > at) {
                        ++after;
                    }
                });
            };
            EXPECT_THROW(build(), CancellationError);
            // The thread that asked for the stop ends there. Each of the others may already be on
            // its way into one more call, so 8 threads allow at most 7 further calls.
            EXPECT_LT(after.load(), threads);
        }
    }
}

} // namespace
} // namespace kl
