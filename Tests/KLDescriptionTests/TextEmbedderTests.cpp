/*
 * Pins down the text that CompositeDocument::make assembles from a description, and the vector
 * arithmetic in EmbeddingMath. The document tests compare the complete string, so line order,
 * separators and the absence of a trailing newline all count. Most start from a description that
 * yields no text and add only the fields under test. The arithmetic tests are tables that cover
 * ordinary vectors as well as empty, mismatched, tiny and non-finite ones.
 */
#include "KLDescription/TextEmbedder.h"

#include "SampleDescriptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kl {
namespace {

using testing::minimalDescription;
using testing::richDescription;

// The minimal description yields a Description line by itself. Overwriting its summary with
// whitespace and its shots with one default shot brings the document down to an empty string.
DescriptionResult emptyDescription() {
    DescriptionResult d = minimalDescription();
    d.summary = " \n\t ";
    d.shots = {Shot{}};
    return d;
}

TEST(CompositeDocument, RichFixtureGivesEveryLineInItsFixedOrder) {
    // The repeated golden-hour in the Setting line is expected: equal values from different
    // setting fields are not merged. Markdown marks in the description also pass through
    // unchanged.
    EXPECT_EQ(CompositeDocument::make(richDescription()),
              "Summary: Harbour walk at sunset\n"
              "Keywords: harbour, sunset\n"
              "Themes: travel\n"
              "Use cases: b-roll, travel intro\n"
              "Subjects: boats, walker\n"
              "Description: A walk along the harbour at *sunset* with _boats_.\n"
              "Tags: harbour, boats\n"
              "Framing: subject on the left third\n"
              "Mood: calm\n"
              "Setting: outdoor, golden-hour, golden-hour, harbour, clear\n"
              "On-screen text: EXIT, OPEN 24/7\n"
              "Transcript: hello there");
}

TEST(CompositeDocument, FoxAtDuskExample) {
    DescriptionResult d = emptyDescription();
    d.global.overallSummaryOneLine = "Fox at dusk";
    d.global.searchKeywords = TextList{"fox", " wildlife "};
    d.summary = "A red fox crosses a field.";
    Shot shot;
    shot.tags = TextList{"fox", "field"};
    shot.setting = Setting{"rural", std::nullopt, "dusk", std::nullopt, std::nullopt};
    d.shots = {shot};
    EXPECT_EQ(CompositeDocument::make(d), "Summary: Fox at dusk\nKeywords: fox, wildlife\nDescription: A red fox "
                                          "crosses a field.\nTags: fox, field\nSetting: rural, dusk");
}

TEST(CompositeDocument, TrimsDropsBlanksAndConcatenatesShots) {
    DescriptionResult d = emptyDescription();
    // Trimming has to cover Unicode spaces too: a no-break space here, an em space in the themes
    // below.
    d.global.searchKeywords = TextList{"  ", "\u00A0\n"};         // only blanks: no line
    d.global.themes = TextList{"night", "night", " Night\u2003"}; // kept as given, trimmed
    d.global.primarySubjects = TextList{};                        // empty: no line
    d.global.dominantPalette = TextList{"#000000"};               // never in the document
    Shot first;
    first.tags = TextList{"a", ""};
    first.framingNotes = "  close  ";
    first.setting = Setting{}; // contributes nothing
    first.onScreenText = TextList{"EXIT"};
    Shot second;
    second.tags = TextList{"b"};
    second.overallMood = "\ttense\n";
    // Setting values are not written in initialiser order: the last one, low, comes out ahead of
    // forest and rain.
    second.setting = Setting{std::nullopt, "forest", std::nullopt, "rain", "low"};
    second.onScreenText = TextList{" ", "STOP"};
    // Neither the shot type nor the people count shows up in the expected text.
    second.shotType = "wide";
    second.peopleCount = 3;
    d.shots = {first, second};
    d.transcript = TranscriptInfo{"\n  spoken words \n", "openai", "whisper-1", "en", std::nullopt};
    EXPECT_EQ(CompositeDocument::make(d), "Themes: night, night, Night\nTags: a, b\nFraming: close\nMood: tense\n"
                                          "Setting: low, forest, rain\nOn-screen text: EXIT, STOP\n"
                                          "Transcript: spoken words");
}

// Each description is built by a lambda called on the spot, so every row holds its own finished
// value and no case affects another.
TEST(CompositeDocument, SingleLinesAndEmptyDocuments) {
    const struct {
        const char* name;
        DescriptionResult description;
        std::string expected;
    } cases[] = {
        {"nothing usable", emptyDescription(), ""},
        {"blank transcript",
         [] {
             DescriptionResult d = emptyDescription();
             d.transcript = TranscriptInfo{"   ", "p", "m", std::nullopt, std::nullopt};
             return d;
         }(),
         ""},
        {"transcript only",
         [] {
             DescriptionResult d = emptyDescription();
             d.transcript = TranscriptInfo{" hi there ", "p", "m", std::nullopt, std::nullopt};
             return d;
         }(),
         "Transcript: hi there"},
        {"one-line summary only",
         [] {
             DescriptionResult d = emptyDescription();
             d.global.overallSummaryOneLine = "x";
             return d;
         }(),
         "Summary: x"},
        {"minimal", minimalDescription(), "Description: A test pattern."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompositeDocument::make(c.description), c.expected);
    }
}

// Vectors of unequal length give 0 for both functions rather than an error, and a zero or empty
// vector has cosine 0. For {1, 2} and {3, 4} the dot product is 3 + 8 = 11 and the norms are √5
// and 5.
TEST(EmbeddingMath, CosineDotAndNormalizeTable) {
    using V = std::vector<float>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        V a;
        V b;
        double cosine;
        double dot;
    } cases[] = {
        {{1, 0}, {2, 0}, 1, 2},
        {{1, 0}, {0, 1}, 0, 0},
        {{1, 0}, {-1, 0}, -1, -1},
        {{1, 2, 3}, {1, 2}, 0, 0},
        {{0, 0}, {1, 1}, 0, 0},
        {{}, {}, 0, 0},
        {{1, 2}, {3, 4}, 11 / (std::sqrt(5.0) * 5.0), 11},
        // Below the norm threshold: the product of the norms is 1e-14.
        {{1e-7F, 0}, {1e-7F, 0}, 0, static_cast<double>(1e-7F) * static_cast<double>(1e-7F)},
        // A product of norms that is not a number.
        {{std::numeric_limits<float>::infinity(), 0}, {0, 0}, 0, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " . " + ::testing::PrintToString(c.b));
        EXPECT_DOUBLE_EQ(EmbeddingMath::cosine(c.a, c.b), c.cosine);
        // NaN compares unequal even to itself, so EXPECT_DOUBLE_EQ could never pass for that row.
        // Infinity times 0 makes the dot product NaN, while the cosine must still be 0.
        if (std::isnan(c.dot)) {
            EXPECT_TRUE(std::isnan(EmbeddingMath::dot(c.a, c.b)));
        } else {
            EXPECT_DOUBLE_EQ(EmbeddingMath::dot(c.a, c.b), c.dot);
        }
    }

    // Widened before multiplying: the 32-bit product would round.
    const V odd{4097.0F};
    // 4097 squared is 16785409, an odd number above 2^24, which a float cannot hold; it would
    // become 16785408. Exact equality is therefore intended.
    EXPECT_EQ(EmbeddingMath::dot(odd, odd), 16785409.0);

    // {3, 4} has norm 5 and becomes {0.6, 0.8}. An input as short as 1e-13 comes back as zeros
    // instead of being scaled up to length 1, and an empty input stays empty.
    const struct {
        V in;
        V out;
    } norms[] = {
        {{3, 4}, {0.6F, 0.8F}}, {{0, 0, 0}, {0, 0, 0}}, {{}, {}}, {{1e-13F, 0}, {0, 0}}, {{-2}, {-1}},
    };
    for (const auto& c : norms) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(EmbeddingMath::normalize(c.in), c.out);
    }
}

} // namespace
} // namespace kl
