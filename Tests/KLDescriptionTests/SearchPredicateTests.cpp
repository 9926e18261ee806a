/*
 * Follows a search query from text to verdict: a number with its comparison sign, a single word, a
 * whole query split into predicates and free text, and last the parsed predicates applied to
 * hand-built descriptions. The steps are checked bottom up, so a fault in number parsing shows in
 * its own test before it blurs the later ones. The tables give the row's own text to SCOPED_TRACE,
 * which is what names the failing row. An empty optional stands for text that is not a predicate,
 * and parsing reports no errors beyond that.
 */
#include "KLDescription/SearchPredicate.h"

#include "SampleDescriptions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kl {

namespace Predicate {
// Readable failures.
void PrintTo(const Duration& p, std::ostream* os) { *os << "duration:" << rawValue(p.op) << p.seconds; }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stay in the
// namespace of the predicate types. In the unnamed namespace below they would not be found.
void PrintTo(const People& p, std::ostream* os) { *os << "people:" << rawValue(p.op) << p.count; }
void PrintTo(const Flagged& p, std::ostream* os) { *os << "flagged:" << p.value; }
void PrintTo(const Review& p, std::ostream* os) { *os << "review:" << p.value; }
void PrintTo(const HasTranscript& p, std::ostream* os) { *os << "has-transcript:" << p.value; }
} // namespace Predicate

namespace {

// Expected both for a spelled-out infinity and for a literal that overflows, such as 1e999.
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PredicateParser, NumericValues) {
    struct Row {
        const char* text;
        std::optional<std::pair<NumericOp, double>> expected;
    };
    using enum NumericOp;
    // The longer operator has to win: ">=30" is greaterThanOrEqual with 30, not greaterThan with a
    // leftover "=30". After the operator the whole rest must be one number, so a unit, a blank or
    // a second sign rejects the text. Hexadecimal is read too: 0x1p-2 is 1 times 2 to the power
    // -2, which is 0.25.
    const std::vector<Row> rows{
        {">=30", std::pair{greaterThanOrEqual, 30.0}},
        {">=1e2", std::pair{greaterThanOrEqual, 100.0}},
        {"=12.5", std::pair{equal, 12.5}},
        {"<=-3", std::pair{lessThanOrEqual, -3.0}},
        {"<.5", std::pair{lessThan, 0.5}},
        {">+5", std::pair{greaterThan, 5.0}},
        {">0x10", std::pair{greaterThan, 16.0}},
        {"<0x1p-2", std::pair{lessThan, 0.25}},
        {">inf", std::pair{greaterThan, inf}},
        {">-INFINITY", std::pair{greaterThan, -inf}},
        {"<1e999", std::pair{lessThan, inf}}, // too large for a double: an infinity, never an error
        {">1e-999", std::pair{greaterThan, 0.0}},
        {"30", std::nullopt}, // a bare number is no comparison
        {">", std::nullopt},
        {">=", std::nullopt},
        {">30s", std::nullopt},
        {">two", std::nullopt},
        {"> 30", std::nullopt},
        {">\t30", std::nullopt},
        {">30 ", std::nullopt},
        {">12,5", std::nullopt},
        {"=>5", std::nullopt},
        {">>5", std::nullopt},
        {">+-5", std::nullopt},
        {">0x", std::nullopt},
        {">1e", std::nullopt},
        {"\u22655", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(PredicateParser::parseNumericValue(row.text), row.expected);
    }
    // NaN stays out of the table because it is unequal to itself, so comparing the pairs would
    // fail even on a correct parse.
    const auto nan = PredicateParser::parseNumericValue("<=nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_EQ(nan->first, lessThanOrEqual);
    EXPECT_TRUE(std::isnan(nan->second));
}

TEST(PredicateParser, NumbersIgnoreTheProcessLocale) {
    // Copied into a string because a later setlocale call may overwrite the buffer the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // German writes the decimal point as a comma. A parser that followed the process locale would
    // stop at the point in "12.5" and accept "12,5", the reverse of what is expected below.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/install-deps.sh installs de_DE.UTF-8";
    const auto point = PredicateParser::parseNumericValue(">=12.5");
    const auto comma = PredicateParser::parseNumericValue(">=12,5");
    // Restored before the checks, so neither their failure messages nor the tests that follow run
    // under the German locale.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(point, std::pair(NumericOp::greaterThanOrEqual, 12.5));
    EXPECT_EQ(comma, std::nullopt);
}

TEST(PredicateParser, Words) {
    struct Row {
        const char* word;
        std::optional<SearchPredicate> expected;
    };
    using namespace Predicate;
    using enum NumericOp;
    // Names and the values true and false match in either case. Splitting happens at the first
    // colon only: "people:>=1:2" hands ">=1:2" to the number parser, which refuses the leftover
    // ":2".
    const std::vector<Row> rows{
        {"duration:>=30", Duration{greaterThanOrEqual, 30}},
        {"DURATION:<10", Duration{lessThan, 10}},
        {"people:>2", People{greaterThan, 2}},
        {"People:=0", People{equal, 0}},
        {"flagged:TRUE", Flagged{true}},
        {"FLAGGED:true", Flagged{true}},
        {"flagged:false", Flagged{false}},
        {"review:false", Review{false}},
        {"Review:True", Review{true}},
        {"has-transcript:true", HasTranscript{true}},
        {"HAS-TRANSCRIPT:False", HasTranscript{false}},
        {"flagged:yes", std::nullopt},
        {":true", std::nullopt},
        {"flagged:", std::nullopt},
        {"has-transcript:true:extra", std::nullopt}, // the value is everything after the first colon
        {"duration:30", std::nullopt},
        {"duration:>", std::nullopt},
        {"duration:>30s", std::nullopt},
        {"people:>two", std::nullopt},
        {"people:>=1:2", std::nullopt},
        {"duration::>5", std::nullopt},
        {"has_transcript:true", std::nullopt},
        {"colour:red", std::nullopt},
        {"flagged", std::nullopt},
        {"beach", std::nullopt},
        {"flagged:\u0301true", std::nullopt},
        {"flagged:\u0301", std::nullopt}, // a colon with a combining mark is no colon
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(PredicateParser::parseToken(row.word), row.expected);
    }
}

TEST(PredicateParser, QueriesSplitIntoPredicatesAndFreeText) {
    struct Row {
        const char* query;
        std::vector<SearchPredicate> predicates;
        std::string freeText;
    };
    using namespace Predicate;
    using enum NumericOp;
    // Unicode blanks such as U+00A0, U+2028 and U+3000 separate words just as a space does, and
    // the remaining words are joined by one plain space. A word that looks like a predicate but
    // does not parse stays in the free text unchanged. Predicates keep the order in which they
    // were typed.
    const std::vector<Row> rows{
        {"Duration:>=30 beach", {Duration{greaterThanOrEqual, 30}}, "beach"},
        {" \t\nbeach  flagged:true\r\n\tsunset \u2003", {Flagged{true}}, "beach sunset"},
        {"flagged:true", {Flagged{true}}, ""},
        {"duration:>10 duration:<20", {Duration{greaterThan, 10}, Duration{lessThan, 20}}, ""},
        {"duration:30 flagged:maybe", {}, "duration:30 flagged:maybe"},
        {"surf\u00A0city\u2028review:true", {Review{true}}, "surf city"},
        {"", {}, ""},
        {" \u3000 ", {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        const ParsedQuery parsed = PredicateParser::parse(row.query);
        EXPECT_EQ(parsed.predicates, row.predicates);
        EXPECT_EQ(parsed.freeText, row.freeText);
    }
}

// Builds a shot where only the people count is set, since that is the part of a shot the people
// predicate adds up.
Shot counted(std::optional<std::int64_t> people) {
    Shot shot;
    shot.peopleCount = people;
    return shot;
}

TEST(SearchPredicate, HoldsOnDescriptions) {
    std::map<std::string, DescriptionResult> clips;
    DescriptionResult base = testing::minimalDescription();
    base.source.durationSeconds = 30;
    clips["plain"] = base; // one shot without a count, no flags, no transcript
    clips["three people"] = base;
    clips["three people"].shots = {counted(1), counted(1), counted(1)};
    clips["no shots"] = base;
    clips["no shots"].shots.clear();
    clips["huge counts"] = base;
    // The sum is 2 * (2^63 - 1) + 2, exactly 2^64 or about 1.8e19. Wrapped to 64 bits it would be
    // 0 and fail "people:>1e19".
    clips["huge counts"].shots = {counted(std::numeric_limits<std::int64_t>::max()),
                                  counted(std::numeric_limits<std::int64_t>::max()), counted(2)};
    clips["huge negative counts"] = base;
    // One below the smallest 64-bit value. Wrapping would turn it into the largest positive one,
    // and "people:<-9.2e18" would fail.
    clips["huge negative counts"].shots = {counted(std::numeric_limits<std::int64_t>::min()), counted(-1)};
    clips["flagged for review"] = base;
    clips["flagged for review"].flagged = true;
    clips["flagged for review"].reviewFlag = true;
    clips["empty transcript"] = base;
    clips["empty transcript"].transcript = TranscriptInfo{"", "openai", "whisper-1", std::nullopt, std::nullopt};
    clips["transcript"] = base;
    clips["transcript"].transcript = TranscriptInfo{"hi", "openai", "whisper-1", std::nullopt, std::nullopt};

    struct Row {
        const char* query;
        const char* clip;
        bool expected;
    };
    // People are summed over the shots, 1 + 1 + 1 = 3 for "three people", and a shot without a
    // count adds nothing. All predicates of a query must hold, so an empty query holds on any clip
    // here. Comparisons with NaN are false, for "=" as well as for "<" and ">".
    const std::vector<Row> rows{
        {"people:>2", "three people", true},
        {"people:>2", "plain", false},
        {"people:=0", "plain", true},
        {"people:=0", "no shots", true},
        {"people:>1e19", "huge counts", true}, // the sum leaves the 64-bit range and does not wrap
        {"people:<0", "huge counts", false},
        {"people:<-9.2e18", "huge negative counts", true},
        {"review:false", "plain", true},
        {"review:true", "plain", false},
        {"review:true", "flagged for review", true},
        {"flagged:false", "plain", true},
        {"flagged:true flagged:true", "flagged for review", true},
        {"has-transcript:true", "empty transcript", false},
        {"has-transcript:true", "plain", false},
        {"has-transcript:false", "empty transcript", true},
        {"has-transcript:true", "transcript", true},
        {"duration:>10 duration:<20", "plain", false},
        {"duration:>10 duration:<40", "plain", true},
        {"duration:>=30 duration:<=30 duration:=30", "plain", true},
        {"duration:<inf duration:>-inf", "plain", true},
        {"duration:>1e999", "plain", false},
        {"duration:>nan", "plain", false},
        {"duration:<nan", "plain", false},
        {"duration:=nan", "plain", false},
        {"people:<nan", "no shots", false},
        {"", "plain", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.query) + " on " + row.clip);
        // at() throws on a clip name missing from the map, where operator[] would quietly test an
        // empty description.
        EXPECT_EQ(holdsAll(PredicateParser::parse(row.query).predicates, clips.at(row.clip)), row.expected);
    }
}

} // namespace
} // namespace kl
