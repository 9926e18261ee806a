/*
 * Checks the text that MarkdownRenderer::render returns. Whole outputs are compared with golden
 * files, and a table of small edits to the minimal description pins single pieces of the layout.
 * The locale tests change process-wide state, so they render their reference text first, switch
 * the locale, render again and expect equal text. A guard object then puts the earlier locales
 * back for the tests that follow.
 */
#include "KLDescription/MarkdownRenderer.h"

#include "CaseName.h"
#include "Golden.h"
#include "SampleDescriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <locale>
#include <string>

namespace kl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::minimalDescription;
using ::testing::Not;
using testing::richDescription;

TEST(MarkdownRenderer, RichAndMinimalDescriptionsMatchTheirGoldenFiles) {
    testing::expectMatchesGolden("rich.description.md", MarkdownRenderer::render(richDescription()));
    testing::expectMatchesGolden("minimal.description.md", MarkdownRenderer::render(minimalDescription()));
}

struct FragmentCase {
    const char* name;
    // Edits the minimal description in place. A row about the unedited output has an empty body.
    std::function<void(DescriptionResult&)> change;
    std::string fragment;
    // Rows that leave this out expect the fragment; false makes the row check that the fragment
    // appears nowhere in the output.
    bool present = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, so it
// has to stay in the namespace of FragmentCase.
std::ostream& operator<<(std::ostream& out, const FragmentCase& c) { return out << c.name; }

class MarkdownFragments : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(MarkdownFragments, RenderAsTheLayoutSays) {
    // Built anew for each row, so one row's change can't reach another.
    DescriptionResult d = minimalDescription();
    GetParam().change(d);
    const std::string markdown = MarkdownRenderer::render(d);
    if (GetParam().present) {
        EXPECT_THAT(markdown, HasSubstr(GetParam().fragment));
    } else {
        EXPECT_THAT(markdown, Not(HasSubstr(GetParam().fragment)));
    }
}

GPS paris(std::optional<double> altitude, std::optional<std::string> place) {
    return GPS{48.8566, 2.3522, altitude, recordText(place)};
}

// The line feeds in a fragment pin its neighbours: "# clip\n\n## Summary" fails if anything comes
// between title and summary. File sizes use steps of 1000, so 73400320 bytes is 73.4 MB. 999999
// bytes would round to 1000 KB, and so is expected as 1 MB.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownFragments,
    ::testing::Values(
        FragmentCase{"TitleDropsOnlyTheLastExtension",
                     [](DescriptionResult& d) { d.source.filename = "my.trip.final.mp4"; }, "# my.trip.final\n\n"},
        FragmentCase{"TitleOfANameWithoutExtension", [](DescriptionResult& d) { d.source.filename = "clip"; },
                     "# clip\n\n## Summary"},
        FragmentCase{"EmptyReviewReasonKeepsTheDash",
                     [](DescriptionResult& d) {
                         // An empty reason counts as present, so the dash is written with nothing
                         // after it; the next row leaves the reason unset and expects no dash.
                         d.reviewFlag = true;
                         d.reviewReason = "";
                     },
                     "> \U0001F440 **Needs review** \u2014 \n\n"},
        FragmentCase{"AbsentReviewReasonEndsTheQuote", [](DescriptionResult& d) { d.reviewFlag = true; },
                     "> \U0001F440 **Needs review**\n\n## Summary"},
        FragmentCase{"ReviewFlagFalseWritesNoNote",
                     [](DescriptionResult& d) {
                         d.reviewFlag = false;
                         d.reviewReason = "ignored";
                     },
                     "Needs review", false},
        FragmentCase{"FlagWarningComesBeforeTheReviewNote",
                     [](DescriptionResult& d) {
                         // The fragment spans the end of the warning and the whole note, so it
                         // matches only when they are adjacent and in this order.
                         d.flagged = true;
                         d.reviewFlag = true;
                     },
                     "Some fields may be redacted.\n\n> \U0001F440 **Needs review**\n\n"},
        FragmentCase{"EmptyOneLineSummaryWritesNoQuote",
                     [](DescriptionResult& d) { d.global.overallSummaryOneLine = ""; }, "> _", false},
        FragmentCase{"TranscriptWithEmptyTextIsLeftOutEvenWithTurns",
                     [](DescriptionResult& d) {
                         // The text alone decides whether the section exists: it is empty here,
                         // and the one turn does not bring the section back.
                         d.transcript = TranscriptInfo{"", "openai", "whisper-1", "en",
                                                       RecordList<TranscriptSpeakerTurn>{{0, 0, 1, "hi"}}};
                     },
                     "## Transcript", false},
        FragmentCase{
            "TranscriptWithoutTurnsShowsItsText",
            [](DescriptionResult& d) {
                d.transcript = TranscriptInfo{"hello", "local", "sphinx", "", RecordList<TranscriptSpeakerTurn>{}};
            },
            "## Transcript\n\n> `local/sphinx`\n\nhello\n\n## Shots"},
        FragmentCase{"ShotWithoutFieldsIsAHeadingAndTwoBlankLines", [](DescriptionResult&) {},
                     "## Shots\n\n### Shot 1 \u2014 \u2014\n\n\n"},
        FragmentCase{"EmptyTimecodeLeavesNothingAfterTheDash", [](DescriptionResult& d) { d.shots[0].timecode = ""; },
                     "### Shot 1 \u2014 \n\n"},
        FragmentCase{"SettingWithoutFieldsIsADash", [](DescriptionResult& d) { d.shots[0].setting = Setting{}; },
                     "- **Setting:** \u2014\n"},
        FragmentCase{"EmptyLocationAndTimeOfDayAreStillParts",
                     [](DescriptionResult& d) {
                         // Five empty texts give two empty parts with the separator between them,
                         // while the row above, with nothing set, gives a single dash.
                         d.shots[0].setting = Setting{"", "", "", "", ""};
                     },
                     "- **Setting:**  \u00B7 \n"},
        FragmentCase{"PersonWithOnlyConfidenceIsJustItsHeading",
                     [](DescriptionResult& d) {
                         // A confidence without a mood has nothing to qualify. The blank lines
                         // after the heading would not match if a line for it were written.
                         Person p;
                         p.moodConfidence = 0.9;
                         d.shots[0].people = RecordList<Person>{p};
                     },
                     "\n**People**\n\n**Person 1**\n\n\n\n"},
        FragmentCase{"EmptyFaceListWritesNoFacesLine",
                     [](DescriptionResult& d) { d.shots[0].faces = RecordList<FaceBox>{}; }, "Faces detected", false},
        FragmentCase{"GPSWithPlaceAndAltitude", [](DescriptionResult& d) { d.source.gps = paris(12.4, "Paris"); },
                     "| GPS | Paris (48.856600, 2.352200, alt 12 m) |\n"},
        FragmentCase{"GPSWithAltitudeWithoutPlace", [](DescriptionResult& d) { d.source.gps = paris(12.4, ""); },
                     "| GPS | 48.856600, 2.352200 (alt 12 m) |\n"},
        FragmentCase{"GPSWithPlaceWithoutAltitude",
                     [](DescriptionResult& d) { d.source.gps = paris(std::nullopt, "Paris"); },
                     "| GPS | Paris (48.856600, 2.352200) |\n"},
        FragmentCase{"FileSizeInKilobytes", [](DescriptionResult& d) { d.source.fileSizeBytes = 850000; },
                     "| File size | 850 KB |\n"},
        FragmentCase{"FileSizeInMegabytes", [](DescriptionResult& d) { d.source.fileSizeBytes = 73400320; },
                     "| File size | 73.4 MB |\n"},
        FragmentCase{"FileSizeInGigabytes", [](DescriptionResult& d) { d.source.fileSizeBytes = 1200000000; },
                     "| File size | 1.2 GB |\n"},
        FragmentCase{"FileSizeRoundingUpMovesToTheNextUnit",
                     [](DescriptionResult& d) { d.source.fileSizeBytes = 999999; }, "| File size | 1 MB |\n"},
        FragmentCase{"FileSizeOfAFewBytesIsStillInKilobytes",
                     [](DescriptionResult& d) { d.source.fileSizeBytes = 300; }, "| File size | 0.3 KB |\n"}),
    testing::CaseName());

// A numpunct that writes a decimal comma, as a German or French locale would.
class CommaDecimals : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The characters of this string are numbers, not digits: the byte 3 asks for groups of three,
    // so 1920 would print as 1.920.
    std::string do_grouping() const override { return "\3"; }
};

// Restores both the C++ and the C locale when the scope ends, which also covers a test that
// returns early through GTEST_SKIP.
class LocaleGuard {
public:
    // A null name only asks for the current C locale. The result is copied into a string because
    // later setlocale calls may overwrite the buffer it points to.
    LocaleGuard() : cpp_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() {
        // This goes first because setting a named C++ locale also sets the C locale; the saved C
        // locale must have the last word.
        std::locale::global(cpp_);
        std::setlocale(LC_ALL, c_.c_str());
    }
    // A copy would restore the locales a second time, at a moment of its own.
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::locale cpp_;
    std::string c_;
};

TEST(MarkdownRendererLocale, DecimalCommaInTheGlobalCppLocaleChangesNothing) {
    // Rendered before the switch; afterwards both texts would follow the new locale and agree even
    // if the renderer depended on it.
    const std::string expected = MarkdownRenderer::render(richDescription());
    LocaleGuard guard;
    // The new locale owns the facet and deletes it with the last locale that refers to it, so
    // there is no delete here.
    std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    EXPECT_EQ(MarkdownRenderer::render(richDescription()), expected);
}

TEST(MarkdownRendererLocale, GermanOrFrenchProcessLocaleChangesNothing) {
    const std::string expected = MarkdownRenderer::render(richDescription());
    LocaleGuard guard;
    const char* chosen = nullptr;
    // Spellings differ between systems. A name that is not installed returns null and leaves the
    // locale as it was; the first that succeeds is already in force when the loop ends.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no German or French locale is installed (see `locale -a`)";
    }
    // setlocale reaches only the C functions; streams take their format from the global C++
    // locale, so both are switched.
    std::locale::global(std::locale(chosen));
    EXPECT_EQ(MarkdownRenderer::render(richDescription()), expected) << "under " << chosen;
}

} // namespace
} // namespace kl
