// The library's rows: what they show of a clip, and the delegate that paints them.
#include "KLCore/TextUtilities.h"
#include "KinologApp/Library/LibraryRowDelegate.h"
#include "KinologApp/Library/LibraryRowRules.h"
#include "KinologApp/Library/LibraryThumbnails.h"
#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/Views/ViewStyle.h"
#include "LibraryTestSupport.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kl {
namespace {

namespace fs = std::filesystem;
using LibraryRowRules::SwatchColor;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- Texts and derivations ----

TEST(LibraryRowRulesTest, FormatsDurations) {
    // Durations are rounded to the nearest second before they are split into parts: 59.5 becomes
    // 60 and reads "1:00", while 3599.4 becomes 3599 and reads "59:59". The hours part appears
    // from 3600 seconds on and is not wrapped into days, so 90000 gives "25:00:00".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The last cases sit on both sides of the signed 64-bit limit of about 9.22e18. 9.3e18 lies
    // beyond it and gives the placeholder, as NaN and the infinities do, while 9.2e18 still
    // formats: after 2555555555555555 hours 2000 seconds are left, which is 33:20. The small
    // negative -0.4 rounds to zero and shows no minus sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0:00"},          {59.5, "1:00"},      {61, "1:01"},       {3599.4, "59:59"},
        {3600, "1:00:00"},    {90000, "25:00:00"}, {0.5, "0:01"},      {-0.4, "0:00"},
        {599.5, "10:00"},     {3661, "1:01:01"},   {nan, "--:--"},     {infinity, "--:--"},
        {-infinity, "--:--"}, {9.3e18, "--:--"},   {-9.3e18, "--:--"}, {9.2e18, "2555555555555555:33:20"},
    };
    for (const auto& [seconds, expected] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(LibraryRowRules::formatDuration(seconds), expected);
    }
}

Shot shotWith(std::optional<std::string> type, std::optional<Setting> setting = std::nullopt) {
    Shot shot;
    shot.shotType = recordText(type);
    shot.setting = std::move(setting);
    return shot;
}

// The optional arguments let a case tell an absent text from an empty one. The chip rules treat
// the two differently for the environment, so the difference must survive up to the result under
// test.
Setting settingWith(std::optional<std::string> time, std::optional<std::string> environment,
                    std::optional<std::string> location) {
    Setting setting;
    setting.timeOfDay = recordText(time);
    setting.environment = recordText(environment);
    setting.locationType = recordText(location);
    return setting;
}

// Chips are the first shot's type, time of day and environment, in that order, with the location
// type standing in when the environment is absent. Empty texts are skipped. In the "beach" case
// with an empty environment, type and time are absent and the environment is present though empty,
// so the location is not consulted; nothing is left, and the first theme, "summer", is shown
// instead.
TEST(LibraryRowRulesTest, ChipsComeFromTheFirstShotElseTheFirstTheme) {
    struct Case {
        std::string name;
        std::vector<Shot> shots;
        std::optional<TextList> themes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"type, time and environment; themes unused",
         {shotWith("wide", settingWith("night", "urban", "street"))},
         TextList{"city"},
         {"wide", "night", "urban"}},
        {"no setting", {shotWith("close-up")}, TextList{"city"}, {"close-up"}},
        {"an empty environment hides the location type",
         {shotWith(std::nullopt, settingWith(std::nullopt, "", "beach"))},
         TextList{"summer", "sea"},
         {"summer"}},
        {"without an environment the location type counts",
         {shotWith(std::nullopt, settingWith("", std::nullopt, "beach"))},
         TextList{"summer"},
         {"beach"}},
        {"repeats in another case are dropped, the first kept",
         {shotWith("Wide", settingWith("wide", "WIDE", std::nullopt))},
         std::nullopt,
         {"Wide"}},
        {"only the first shot counts", {shotWith(std::nullopt), shotWith("wide")}, TextList{"travel"}, {"travel"}},
        {"an empty first theme gives nothing", {}, TextList{"", "later"}, {}},
        {"no themes", {}, TextList{}, {}},
        {"absent themes", {}, std::nullopt, {}},
        {"texts are kept as written, untrimmed",
         {shotWith(" wide ", settingWith("Night", std::nullopt, std::nullopt))},
         std::nullopt,
         {" wide ", "Night"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from nothing rather than from sampleResult, whose own shot already yields the chip
        // "wide" and would hide a wrong fallback to the themes.
        DescriptionResult result;
        result.shots = c.shots;
        result.global.themes = c.themes;
        EXPECT_EQ(LibraryRowRules::chips(result), c.expected);
    }
}

// An empty or absent global palette gives way to the first shot's; otherwise the shot's is
// ignored. At most five codes are kept, from the front. The codes pass through as written, so
// "bad" and the empty text survive here; what can't be read as a colour is dropped later, when
// content makes the swatches.
TEST(LibraryRowRulesTest, PaletteIsTheGlobalOneElseTheFirstShots) {
    struct Case {
        std::string name;
        std::optional<TextList> global;
        std::optional<TextList> firstShot; // none: the shot has no palette
        // Separate from firstShot, because a result without shots and a shot without a palette are
        // two different ways to end up with no colours.
        bool hasShot;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"seven codes give five",
         TextList{"#1", "#2", "#3", "#4", "#5", "#6", "#7"},
         TextList{"#shot"},
         true,
         {"#1", "#2", "#3", "#4", "#5"}},
        {"an empty global palette falls back", TextList{}, TextList{"#A", "bad", "#B"}, true, {"#A", "bad", "#B"}},
        {"an absent one too", std::nullopt, TextList{"#A"}, true, {"#A"}},
        {"no shot", TextList{}, std::nullopt, false, {}},
        {"a shot without a palette", std::nullopt, std::nullopt, true, {}},
        {"codes are not checked", TextList{"red", "", "#FF8800"}, std::nullopt, false, {"red", "", "#FF8800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptionResult result;
        result.global.dominantPalette = c.global;
        if (c.hasShot) {
            Shot shot;
            if (c.firstShot) {
                shot.colorPalette = ColorPalette{*c.firstShot, std::nullopt};
            }
            result.shots.push_back(shot);
        }
        EXPECT_EQ(LibraryRowRules::palette(result), c.expected);
    }
}

// White space around the code is trimmed, Unicode spaces included, then one leading # may go, and
// six or eight characters must remain. Six give an opaque colour. The last two of eight are the
// opacity, so "00ff0080" has 0x80, which is 128 of 255.
TEST(LibraryRowRulesTest, ParsesColourCodes) {
    // The odd accepted codes follow from reading the characters as one signed hexadecimal number.
    // "+FF880" has six characters and the value 0x0FF880, so red is 0x0F, green 0xF8 and blue
    // 0x80. "-00000" is zero and passes as black, and "-0000000" has eight characters and so an
    // opacity of zero. "-00001" is below zero and is refused, as are a second sign, a 0x prefix
    // and full-width digits.
    const std::vector<std::pair<std::string, std::optional<SwatchColor>>> cases = {
        {"#FF8800", SwatchColor{255, 136, 0, 1}},
        {"ff8800", SwatchColor{255, 136, 0, 1}},
        {"00ff0080", SwatchColor{0, 255, 0, 128 / 255.0}},
        {"#000000FF", SwatchColor{0, 0, 0, 1}},
        {" #00FF00\n", SwatchColor{0, 255, 0, 1}},
        {"\u00A0\t#00FF00\u2028", SwatchColor{0, 255, 0, 1}},
        {"+FF880", SwatchColor{0x0F, 0xF8, 0x80, 1}},
        {"-00000", SwatchColor{0, 0, 0, 1}},
        {"-0000000", SwatchColor{0, 0, 0, 0}},
        {"red", std::nullopt},
        {"#FFF", std::nullopt},
        {"#FF88001", std::nullopt},
        {"##FF8800", std::nullopt},
        {"-00001", std::nullopt},
        {"+-0000", std::nullopt},
        {"FF 880", std::nullopt},
        {"FF880G", std::nullopt},
        {"0xFF88", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"FF8800\u0301", std::nullopt},
        {"ＦＦ８８００", std::nullopt},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        const std::optional<SwatchColor> parsed = LibraryRowRules::colorFromHex(code);
        // Must stop the test on a mismatch, since the lines below dereference both optionals once
        // a colour is expected.
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(parsed->red, expected->red);
            EXPECT_EQ(parsed->green, expected->green);
            EXPECT_EQ(parsed->blue, expected->blue);
            // The opacity is a quotient such as 128 / 255.0, so it is compared with a tolerance of
            // a few rounding steps, unlike the whole-numbered channels.
            EXPECT_DOUBLE_EQ(parsed->opacity, expected->opacity);
        }
    }
}

// The rules derive the poster and the source video from this path by name alone, so the default
// folder need not exist. The list tests pass a path in a real temporary folder instead, because
// the thumbnails are loaded from there.
LoadedSidecar sidecarFor(const DescriptionResult& result, fs::path sidecar = "/clips/clip.description.json") {
    return LoadedSidecar{std::move(sidecar), result};
}

// A false flag and an absent one both give no marker, but a match of 0 is a value and shows "0%
// match", while an absent match shows nothing. An empty summary counts as no summary.
TEST(LibraryRowRulesTest, RowShowsMarkersMatchAndSummaryAsTheClipSays) {
    struct Case {
        std::string name;
        std::optional<bool> flagged;
        std::optional<bool> review;
        std::optional<int> match;
        std::optional<std::string> summary;
        std::vector<LibraryRowRules::Marker> markers;
        std::optional<std::string> matchText;
        std::optional<std::string> shownSummary;
    };
    const auto refused = LibraryRowRules::refusedMarker;
    const auto review = LibraryRowRules::reviewMarker;
    const std::vector<Case> cases = {
        {"both flags: both markers, refused first", true, true, 87, "Dusk", {refused, review}, "87% match", "Dusk"},
        {"no flags", std::nullopt, std::nullopt, std::nullopt, "Dusk", {}, std::nullopt, "Dusk"},
        {"false flags", false, false, 0, std::nullopt, {}, "0% match", std::nullopt},
        {"review only, empty summary", false, true, 100, "", {review}, "100% match", std::nullopt},
        {"refused only", true, std::nullopt, std::nullopt, "Dusk", {refused}, std::nullopt, "Dusk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample brings one shot of type "wide", which is where the chip checked below comes
        // from; a case changes the flags and the summary and must leave that chip alone.
        DescriptionResult result = test::sampleResult("clip.mp4");
        result.flagged = c.flagged;
        result.reviewFlag = c.review;
        result.global.overallSummaryOneLine = c.summary;
        const LibraryRowRules::RowContent row = LibraryRowRules::content(sidecarFor(result), c.match);
        EXPECT_EQ(row.markers, c.markers);
        EXPECT_EQ(row.matchText, c.matchText);
        EXPECT_EQ(row.summary, c.shownSummary);
        EXPECT_EQ(row.chips, std::vector<std::string>{"wide"}) << "the tag line stays";
    }
    EXPECT_EQ(refused.symbol, "xmark.octagon.fill");
    EXPECT_EQ(refused.color, ColorRole::red);
    EXPECT_EQ(refused.help, "Refused");
    EXPECT_EQ(review.symbol, "eye.fill");
    EXPECT_EQ(review.color, ColorRole::orange);
    EXPECT_EQ(review.help, "Needs review");
}

// The file name goes through as written, with & and <b> not escaped, so whoever paints or reads it
// out must treat it as plain text. Of the three codes "red" does not parse and leaves no gap: the
// two swatches around it stay in their order.
TEST(LibraryRowRulesTest, RowNamesItsFilesAndSwatchesOnlyTheCodesThatParse) {
    DescriptionResult result = test::sampleResult("dusk & <b>bar.mp4");
    result.source.durationSeconds = 65;
    result.global.dominantPalette = TextList{"#FF8800", "red", "00ff0080"};
    const LibraryRowRules::RowContent row = LibraryRowRules::content(sidecarFor(result), std::nullopt);
    EXPECT_EQ(row.fileName, "dusk & <b>bar.mp4");
    EXPECT_EQ(row.durationText, "1:05");
    EXPECT_THAT(row.swatches, ElementsAre(SwatchColor{255, 136, 0, 1}, SwatchColor{0, 255, 0, 128 / 255.0}));
    // The poster takes the sidecar's own name with .jpg in place of .json. The video is the
    // source's file name in the sidecar's folder, so the two can have different stems, as here.
    EXPECT_EQ(row.posterURL, fs::path("/clips/clip.description.jpg"));
    EXPECT_EQ(row.sourceVideoURL, fs::path("/clips/dusk & <b>bar.mp4"));
    EXPECT_EQ(LibraryRowRules::thumbnailLabel("1:05"), "Thumbnail, duration 1:05");
    // The spoken text joins its parts with commas and leaves no stray comma for a missing one.
    // Here there is a summary but no match or marker; the second check below has a match and a
    // marker but no summary. In both, the thumbnail label and the file name come first and the
    // chips last. Swatches are not read out.
    EXPECT_EQ(LibraryRowRules::accessibleText(row),
              "Thumbnail, duration 1:05, dusk & <b>bar.mp4, Test pattern with a tone, wide");

    result.flagged = true;
    result.global.overallSummaryOneLine.reset();
    EXPECT_EQ(LibraryRowRules::accessibleText(LibraryRowRules::content(sidecarFor(result), 40)),
              "Thumbnail, duration 1:05, dusk & <b>bar.mp4, 40% match, Refused, wide");
}

// Quick Look opens the video, so it is offered just when the source name is a plain file name that
// can be placed in the sidecar's folder. Showing in the file manager points at the sidecar itself
// and therefore stays available when the video can't be resolved.
TEST(LibraryRowRulesTest, ContextMenuOffersQuickLookOnlyForAResolvableSource) {
    using LibraryRowRules::Action;
    const LoadedSidecar resolvable = sidecarFor(test::sampleResult("clip.mp4"));
    EXPECT_THAT(LibraryRowRules::contextMenuActions(resolvable),
                ElementsAre(Action::quickLook, Action::showInFileManager));
    EXPECT_EQ(LibraryRowRules::actionTarget(Action::quickLook, resolvable), fs::path("/clips/clip.mp4"));
    EXPECT_EQ(LibraryRowRules::actionTarget(Action::showInFileManager, resolvable),
              fs::path("/clips/clip.description.json"));
    EXPECT_EQ(LibraryRowRules::actionTitle(Action::quickLook), "Quick Look");
    EXPECT_EQ(LibraryRowRules::actionTitle(Action::showInFileManager), "Show in File Manager");

    // An empty name, a parent folder and a name with a path separator must not lead out of the
    // sidecar's folder or to the folder itself.
    for (const std::string name : {"", "../clip.mp4", "..", "sub/clip.mp4"}) {
        SCOPED_TRACE(name);
        const LoadedSidecar unresolvable = sidecarFor(test::sampleResult(name));
        EXPECT_THAT(LibraryRowRules::contextMenuActions(unresolvable), ElementsAre(Action::showInFileManager));
        EXPECT_EQ(LibraryRowRules::actionTarget(Action::showInFileManager, unresolvable),
                  fs::path("/clips/clip.description.json"));
    }
}

// ---- Geometry of a painted row ----

LibraryRowRules::RowContent busyRow() {
    // Fills the row's parts together: two markers, a match, three chips, five colours that parse,
    // a long file name and a summary that runs past two lines at moderate widths. A narrow row
    // then has to shorten or drop some of them, which is what the geometry tests look at.
    DescriptionResult result = test::sampleResult("a-rather-long-file-name-from-the-camera-0001.mp4");
    result.flagged = true;
    result.reviewFlag = true;
    result.global.overallSummaryOneLine =
        "A long summary that goes on and on about the harbour at dusk, the boats, the gulls, the lights coming on "
        "along the quay, the people walking home after a long day, a dog chasing a ball between the nets, and a "
        "fisherman mending a net in the last light of the evening";
    result.shots.front().setting = settingWith("golden hour", "coastal harbour", std::nullopt);
    result.global.dominantPalette = TextList{"#1E5AC8", "#F0B428", "#FF8800", "00ff0080", "#202020"};
    return LibraryRowRules::content(sidecarFor(result), 87);
}

// A part that was not placed has an empty rectangle, as the match text has in a row without a
// match. QRect::contains is false for a null rectangle, so such a part must be let through first.
bool inside(const QRect& part, const QRect& row) { return part.isEmpty() || row.contains(part); }

TEST(LibraryRowDelegateTest, PartsStayInsideTheRowWithoutOverlapping) {
    const LibraryRowRules::RowContent row = busyRow();
    for (const int width : {180, 260, 420, 700, 1200}) {
        SCOPED_TRACE(width);
        // The row starts at y = 30 rather than 0, so that a part placed from the origin instead of
        // from the row's rectangle falls outside and is noticed.
        const QRect rect(0, 30, width, LibraryRowDelegate::rowHeight());
        const LibraryRowDelegate::Geometry g = LibraryRowDelegate::geometry(row, rect);
        const QRect content = rect.adjusted(0, 0, 0, 0);
        EXPECT_TRUE(content.contains(g.thumbnail));
        EXPECT_TRUE(g.thumbnail.contains(g.badge));
        std::vector<QRect> title = {g.fileName, g.matchText};
        title.insert(title.end(), g.markers.begin(), g.markers.end());
        std::vector<QRect> tags = g.chips;
        tags.insert(tags.end(), g.swatches.begin(), g.swatches.end());
        // Parts are compared pairwise within their own line; the vertical checks further down keep
        // the title, summary and tag lines apart from one another. QRect::intersects is false for
        // a null rectangle, so a part left out for lack of room does not count as an overlap.
        for (const std::vector<QRect>* line : {&title, &tags}) {
            for (std::size_t i = 0; i < line->size(); ++i) {
                EXPECT_TRUE(inside((*line)[i], content)) << i;
                EXPECT_FALSE((*line)[i].intersects(g.thumbnail)) << i;
                for (std::size_t j = i + 1; j < line->size(); ++j) {
                    EXPECT_FALSE((*line)[i].intersects((*line)[j])) << i << " " << j;
                }
            }
        }
        for (const QRect& summary : g.summaryLines) {
            EXPECT_TRUE(content.contains(summary));
        }
        // The lines follow one another from the top.
        ASSERT_EQ(g.summaryLines.size(), 2u);
        // QRect::bottom is the last pixel row inside the rectangle, so a greater top means that no
        // pixel is shared; lines may still touch.
        EXPECT_GT(g.summaryLines.front().top(), g.fileName.bottom());
        EXPECT_GT(g.summaryLines.back().top(), g.summaryLines.front().bottom());
        for (const QRect& tag : tags) {
            EXPECT_GT(tag.top(), g.summaryLines.back().bottom());
        }
        // The file name gives way to the markers, unless the column is narrower than they are.
        EXPECT_EQ(g.markers.size(), width >= 260 ? 2u : 0u);
    }

    const LibraryRowDelegate::Geometry wide =
        LibraryRowDelegate::geometry(row, QRect(0, 0, 1200, LibraryRowDelegate::rowHeight()));
    EXPECT_EQ(wide.shownFileName, QString::fromStdString(row.fileName));
    EXPECT_EQ(wide.shownChips, (std::vector<QString>{"wide", "golden hour", "coastal harbour"}));
    EXPECT_EQ(wide.swatches.size(), 5u);

    const LibraryRowDelegate::Geometry narrow =
        LibraryRowDelegate::geometry(row, QRect(0, 0, 420, LibraryRowDelegate::rowHeight()));
    EXPECT_TRUE(narrow.shownSummary.back().endsWith(QChar(0x2026))) << "the rest of the summary is elided";
    // A file name is elided in its middle, so that the beginning and the extension both stay
    // readable, whereas the summary loses its end.
    EXPECT_TRUE(narrow.shownFileName.startsWith(QStringLiteral("a-")));
    EXPECT_TRUE(narrow.shownFileName.endsWith(QStringLiteral(".mp4")));
    EXPECT_TRUE(narrow.shownFileName.contains(QChar(0x2026)));
    const LibraryRowDelegate::Geometry narrower =
        LibraryRowDelegate::geometry(row, QRect(0, 0, 260, LibraryRowDelegate::rowHeight()));
    // Three chips and five swatches would make eight.
    EXPECT_LT(narrower.chips.size() + narrower.swatches.size(), 8u) << "what does not fit is left out";
}

TEST(LibraryRowDelegateTest, WithoutSummaryTheTagLineMovesUp) {
    DescriptionResult result = test::sampleResult();
    // An empty text here, not an absent one: both have to lead to a row without summary lines.
    result.global.overallSummaryOneLine = "";
    const auto row = LibraryRowRules::content(sidecarFor(result), std::nullopt);
    const LibraryRowDelegate::Geometry g =
        LibraryRowDelegate::geometry(row, QRect(0, 0, 600, LibraryRowDelegate::rowHeight()));
    EXPECT_THAT(g.summaryLines, IsEmpty());
    ASSERT_EQ(g.chips.size(), 1u);
    // No space is held for the missing summary, so the tags start less than 12 pixels below the
    // file name.
    EXPECT_LT(g.chips.front().top() - g.fileName.bottom(), 12);
    EXPECT_TRUE(g.matchText.isNull());
    EXPECT_THAT(g.markers, IsEmpty());
}

TEST(LibraryRowDelegateTest, MarkersExplainThemselvesInTooltips) {
    const LibraryRowRules::RowContent row = busyRow();
    const QRect rect(0, 0, 700, LibraryRowDelegate::rowHeight());
    // toolTipAt is given the same row and rectangle as this call, so the centres computed here
    // fall on the parts it looks up. A different width would move the markers and the points would
    // miss them.
    const LibraryRowDelegate::Geometry g = LibraryRowDelegate::geometry(row, rect);
    ASSERT_EQ(g.markers.size(), 2u);
    EXPECT_EQ(LibraryRowDelegate::toolTipAt(row, rect, g.markers[0].center()), QStringLiteral("Refused"));
    EXPECT_EQ(LibraryRowDelegate::toolTipAt(row, rect, g.markers[1].center()), QStringLiteral("Needs review"));
    EXPECT_EQ(LibraryRowDelegate::toolTipAt(row, rect, g.fileName.center()), std::nullopt);
    EXPECT_EQ(LibraryRowDelegate::toolTipAt(row, rect, g.thumbnail.center()), std::nullopt);
}

// A text made of `piece` repeated until it holds at least `bytes` bytes.
std::string repeated(const std::string& piece, std::size_t bytes) {
    // Adds whole pieces, so a multi-byte character is not split, and the text can run past the
    // limit by less than one piece: the Japanese sentence of 45 bytes, asked for 8,000, is added
    // 178 times and gives 8,010. The piece must not be empty, or the loop would not end.
    std::string text;
    while (text.size() < bytes) {
        text += piece;
    }
    return text;
}

std::size_t codePoints(const std::string& text) {
    // UCS-4 holds one entry for a code point. The size of the QString would count UTF-16 units
    // instead, and with them a picture such as U+1F468 twice.
    return static_cast<std::size_t>(QString::fromStdString(text).toUcs4().size());
}

// Zero-width characters and combining marks.
bool takesNoWidth(char32_t c) {
    // Spacing combining marks are not listed, because they do take room. The format category
    // covers the zero-width space, the zero-width joiner, the word joiner and the byte order mark
    // that the cases below use.
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing || category == QChar::Other_Format;
}

std::size_t widthTaking(const std::string& text) {
    // Kept in a variable so that begin and end belong to the same list; two calls of toUcs4 would
    // give iterators into two different temporaries.
    const QList<uint> all = QString::fromStdString(text).toUcs4();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](uint c) { return !takesNoWidth(c); }));
}

// The text without the characters that take no width.
std::string visible(const QString& text) {
    std::u32string kept;
    for (const uint c : text.toUcs4()) {
        if (!takesNoWidth(c)) {
            kept.push_back(c);
        }
    }
    return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size())).toStdString();
}

// The most characters a summary cut for `width` pixels keeps that take room, and in all.
std::size_t roomAt(int width) { return std::max<std::size_t>(3 * (static_cast<std::size_t>(width) + 1) + 1, 32); }
// Room for one character more than roomAt allows, with up to marksKept characters without width
// beside each. At 60 pixels roomAt gives 3 * 61 + 1 = 184, so the bound is 185 * (marksKept + 1).
// At 0 pixels the formula gives 4 and the floor of 32 applies. The width must not be negative,
// since it is converted to an unsigned type.
std::size_t mostKeptAt(int width) { return (LibraryRowDelegate::marksKept + 1) * (roomAt(width) + 1); }

// summaryInView shortens the text before the costly layout, and the shortening must not be
// visible: summaryLines has to give the same lines for the cut text as for the whole one. Beyond
// that, the cut is bounded by the width, remains valid UTF-8 and does not change when it is cut
// again.
TEST(LibraryRowDelegateTest, ALongSummaryIsCutToWhatItsTwoLinesShow) {
    const std::string prose = "Fishing boats rock in a small harbour at dusk while gulls circle over the quay. ";
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string name;
        std::string summary;
        bool longWhiteSpace = false; // runs of it are shortened, not cut
    };
    const std::vector<Case> cases = {
        {"a short summary", "Fishing boats rock in a small harbour at dusk"},
        {"a short one with a line break", "Boats at dusk\nGulls over the quay"},
        {"prose", repeated(prose, 8'000)},
        {"a line break early", "Boats at dusk\n" + repeated(prose, 8'000)},
        // (Beyond its 4,096th character the layout breaks a run of white space on its own.)
        {"line breaks and spaces between lines",
         "Boats at dusk" + std::string(1'000, '\n') + repeated("\r\n  ", 2'000) + repeated(prose, 8'000), true},
        {"a long run of spaces", "Boats" + std::string(3'000, ' ') + repeated(prose, 8'000), true},
        {"spaces first", std::string(3'000, ' ') + repeated(prose, 8'000), true},
        {"spaces to the end", "Boats at dusk" + std::string(4'000, ' '), true},
        {"one endless word", std::string(8'000, 'x')},
        {"words without spaces", repeated("漁船が夕暮れの港で揺れている。", 8'000)},
        {"accents as marks of their own", repeated("Cafe\u0301 au quai, ", 8'000)},
        {"pictures joined", repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467 ", 8'000)},
    };
    for (const Case& c : cases) {
        for (const int width : {0, 60, 300, 700, 1400}) {
            SCOPED_TRACE(c.name + " at " + std::to_string(width));
            const std::string cut = LibraryRowDelegate::summaryInView(c.summary, width);
            // The row shows what the whole summary would show.
            EXPECT_EQ(LibraryRowDelegate::summaryLines(QString::fromStdString(cut), width),
                      LibraryRowDelegate::summaryLines(QString::fromStdString(c.summary), width));
            const std::size_t room = roomAt(width);
            // The count includes the ellipsis that the cut appends, so the text before it has to
            // leave a place for it.
            EXPECT_LE(widthTaking(cut), room);
            EXPECT_LE(codePoints(cut), mostKeptAt(width));
            EXPECT_TRUE(text::isValidUTF8(cut));
            // This holds when the result, ellipsis included, fits the limit it was cut to;
            // otherwise a second pass would shorten it again.
            EXPECT_EQ(LibraryRowDelegate::summaryInView(cut, width), cut) << "cut once for all";
            const std::size_t characters = widthTaking(c.summary);
            // A text that fits must come back untouched. The byte count is no smaller than the
            // character count, so it settles the matter for white space cases too: "spaces to the
            // end" has 4,013 bytes and fits the 4,204 at 1400 pixels. The 45 characters of the
            // short summary fit at 60 pixels, where the room is 184, but are cut at 0 pixels,
            // where it is 32.
            if (c.summary.size() <= room || (!c.longWhiteSpace && characters <= room)) {
                EXPECT_EQ(cut, c.summary);
            } else if (!c.longWhiteSpace) {
                // A beginning of the summary, ending between two characters as the reader sees them.
                ASSERT_TRUE(cut.ends_with(ellipsis));
                const std::string kept = cut.substr(0, cut.size() - ellipsis.size());
                EXPECT_TRUE(c.summary.starts_with(kept));
                std::size_t boundary = 0;
                // Adds up whole characters as readers see them until the cut is reached; the sum
                // matches the kept length just when the cut falls between two of them. The 64
                // extra bytes let a character that straddles the cut be seen beyond it. The joined
                // family takes 18 bytes, so a cut after its first figure would keep 4 bytes where
                // the boundary is 18.
                for (const std::string& character : text::graphemes(c.summary.substr(0, kept.size() + 64))) {
                    if (boundary >= kept.size()) {
                        break;
                    }
                    boundary += character.size();
                }
                EXPECT_EQ(boundary, kept.size());
            }
        }
    }
}

// Characters that take no width use up no room: a summary padded with them shows its words. What
// the cut keeps and looks at stays bounded however many of them there are.
TEST(LibraryRowDelegateTest, CharactersWithoutWidthTakeNoRoom) {
    const std::string words = "Boats leave the harbour at dawn";
    const std::string zeroWidthSpace = "\u200B";
    const std::string acute = "\u0301";
    struct Case {
        std::string name;
        std::string summary;
        bool wordsShown;
    };
    // The limits given to repeated are bytes, so they carry the encoded size of the padding: 3 *
    // 20'000 bytes are 20,000 zero-width spaces, and 2 * 5'000 bytes are 5,000 combining accents.
    // The fourth case is built from passedOverLimit and so follows that constant when it changes.
    const std::vector<Case> cases = {
        {"zero-width spaces first", repeated(zeroWidthSpace, 3 * 20'000) + words, true},
        {"word joiners and byte order marks between the words", repeated("Boats\u2060\uFEFF", 6 * 2'000) + words, true},
        {"a long run of combining marks on the first letter",
         std::string("B").append(repeated(acute, 2 * 5'000)) + words.substr(1), true},
        {"more padding than is looked at",
         repeated(zeroWidthSpace, 3 * (LibraryRowDelegate::passedOverLimit + 100)) + words, false},
        {"megabytes of marks alone", repeated(acute, 16 << 20), false},
    };
    for (const Case& c : cases) {
        for (const int width : {60, 300, 700}) {
            SCOPED_TRACE(c.name + " at " + std::to_string(width));
            const std::string cut = LibraryRowDelegate::summaryInView(c.summary, width);
            EXPECT_TRUE(text::isValidUTF8(cut));
            EXPECT_LE(codePoints(cut), mostKeptAt(width));
            EXPECT_EQ(LibraryRowDelegate::summaryInView(cut, width), cut) << "cut once for all";
            // Laid out from the cut text, not from the whole one, so the words must have survived
            // the cut itself.
            const std::vector<QString> lines = LibraryRowDelegate::summaryLines(QString::fromStdString(cut), width);
            ASSERT_FALSE(lines.empty());
            if (c.wordsShown) {
                // The cut may keep some of the padding, so the line is compared without it.
                EXPECT_THAT(visible(lines.front()), testing::StartsWith("Boats")) << visible(lines.front());
            } else {
                // Past the limit the words are given up rather than searched for: the cut ends in
                // an ellipsis and holds nothing of them. This is the price of a bounded effort on
                // texts of many megabytes.
                EXPECT_TRUE(cut.ends_with("\u2026"));
                EXPECT_EQ(cut.find("Boats"), std::string::npos);
            }
        }
    }
}

TEST(LibraryRowDelegateTest, ASummaryOfMegabytesIsLaidOutQuickly) {
    DescriptionResult result = test::sampleResult("clip.mp4");
    result.global.overallSummaryOneLine =
        repeated("Fishing boats rock in a small harbour at dusk while gulls circle over the quay. ", 8 << 20);
    // Built before the timer starts, so the limit below applies to the geometry alone, for a
    // summary of 8 MiB. Layout that grew with the length of the whole text would be felt whenever
    // a row is measured.
    const LibraryRowRules::RowContent row = LibraryRowRules::content(sidecarFor(result), std::nullopt);
    const QRect rect(0, 0, 1400, LibraryRowDelegate::rowHeight());
    QElapsedTimer timer;
    timer.start();
    const LibraryRowDelegate::Geometry g = LibraryRowDelegate::geometry(row, rect);
    EXPECT_LT(timer.elapsed(), 1000) << "milliseconds for one row";
    ASSERT_EQ(g.shownSummary.size(), 2u);
    EXPECT_TRUE(g.shownSummary.front().startsWith(QStringLiteral("Fishing boats rock")));
    EXPECT_TRUE(g.shownSummary.back().endsWith(QChar(0x2026)));
}

// ---- Painting in a list ----

class LibraryListFixture : public testing::Test {
protected:
    void SetUp() override {
        // Both names get the same real video. The test for painting adds a poster beside the
        // first, while the second has to get its picture from the video.
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", folder / "harbour.mp4");
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", folder / "no-poster.mp4");
    }

    // The stem names the sidecar and with it the poster, while the video's name comes from the
    // result. A row gets a generated picture only if that name is one of the files copied in
    // SetUp.
    void addRow(DescriptionResult result, const std::string& stem, std::optional<int> match) {
        auto* item = new QStandardItem;
        item->setData(
            QVariant::fromValue(LibraryRowData{sidecarFor(result, folder / (stem + ".description.json")), match}),
            LibraryRowDataRole);
        // Enabled but neither selectable nor editable, so a row is not painted in a selected or
        // edited state.
        item->setFlags(Qt::ItemIsEnabled);
        // The model takes ownership of the item, so it is not deleted here.
        model.appendRow(item);
    }

    test::TemporaryFolder folder{"kinolog-library-rows"};
    QStandardItemModel model;
};

TEST_F(LibraryListFixture, PaintsRowsWithThumbnailsMarkersChipsAndSwatches) {
    // A poster of one plain colour, so that the picture can be recognised on screen.
    QImage poster(320, 180, QImage::Format_RGB32);
    poster.fill(QColor(20, 160, 90));
    ASSERT_TRUE(poster.save(QString::fromStdString((folder / "harbour.description.jpg").string()), "JPEG", 95));

    DescriptionResult first = test::sampleResult("harbour.mp4");
    first.source.durationSeconds = 65;
    first.flagged = true;
    first.reviewFlag = true;
    first.global.overallSummaryOneLine =
        "Fishing boats rock in a small harbour at dusk while gulls circle over the quay and the lights come on "
        "one after another along the promenade & the old lighthouse";
    first.shots.front().setting = settingWith("dusk", "harbour", std::nullopt);
    first.global.dominantPalette = TextList{"#1E5AC8", "#FF8800", "red", "00ff0080", "#F0B428"};
    addRow(first, "harbour", 87);

    // Has a video but no poster file. Its 3725 seconds are 1:02:05, which puts a badge with hours
    // on the thumbnail.
    DescriptionResult second = test::sampleResult("no-poster.mp4");
    second.source.durationSeconds = 3725;
    second.global.overallSummaryOneLine.reset();
    addRow(second, "no-poster", 42);

    // Ends without a picture: there is no poster beside its sidecar, and the slash in the closing
    // tag keeps the name from being a plain file name.
    DescriptionResult third = test::sampleResult("<i>missing</i>.mp4");
    third.reviewFlag = true;
    addRow(third, "missing", std::nullopt);

    // Declared before the list, so that it is destroyed after it: the delegate is a child of the
    // list and holds a pointer to these thumbnails.
    LibraryThumbnails thumbnails;
    QListView list;
    list.setModel(&model);
    auto* delegate = new LibraryRowDelegate(&thumbnails, &list);
    list.setItemDelegate(delegate);
    list.setUniformItemSizes(true);
    list.setAlternatingRowColors(true);
    list.setSelectionMode(QAbstractItemView::NoSelection);
    // Tall enough for exactly three rows, with the frame counted at the top and the bottom, so the
    // rows are in view together and the pictures for them are asked for.
    list.resize(640, 3 * LibraryRowDelegate::rowHeight() + 2 * list.frameWidth());

    // Paints that reach the second row once its generated picture arrives.
    std::vector<QRect> painted;
    struct PaintWatcher final : QObject {
        std::vector<QRect>* rects;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                rects->push_back(static_cast<QPaintEvent*>(event)->rect());
            }
            // Lets the event go on to the viewport; returning true would swallow the paint and
            // leave the list blank.
            return false;
        }
    } watcher;
    watcher.rects = &painted;
    list.viewport()->installEventFilter(&watcher);

    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    // Thumbnail states are looked up by the poster's path, even for a row whose poster does not
    // exist on disk.
    const auto posterOf = [&](int row) {
        return model.item(row)->data(LibraryRowDataRole).value<LibraryRowData>().sidecar.posterURL();
    };
    // The three rows take the three ways a thumbnail can end: read from the poster, made from the
    // video, and failed. Waiting for them together keeps the pixel checks below from seeing a
    // placeholder.
    ASSERT_TRUE(test::waitUntil([&] {
        return thumbnails.state(posterOf(0)) == LibraryThumbnails::State::shown &&
               thumbnails.state(posterOf(1)) == LibraryThumbnails::State::shown &&
               thumbnails.state(posterOf(2)) == LibraryThumbnails::State::failed;
    }));
    const QRect secondRow = list.visualRect(model.index(1, 0));
    EXPECT_TRUE(test::waitUntil([&] {
        return std::any_of(painted.begin(), painted.end(), [&](const QRect& r) { return r.contains(secondRow); });
    })) << "the row of an arrived picture is painted again";

    test::saveScreenshot(list, "library-rows");

    // The picture as the list shows it now.
    QImage shown(list.viewport()->size(), QImage::Format_ARGB32);
    shown.fill(Qt::transparent);
    list.viewport()->render(&shown);
    // The geometry must come from the same content as the painted row, so the match of 87 is given
    // again; without it the title line would be laid out differently.
    const LibraryRowRules::RowContent firstRow =
        LibraryRowRules::content(model.item(0)->data(LibraryRowDataRole).value<LibraryRowData>().sidecar, 87);
    const LibraryRowDelegate::Geometry g = LibraryRowDelegate::geometry(firstRow, list.visualRect(model.index(0, 0)));
    const QColor posterPixel = shown.pixelColor(g.thumbnail.center() + QPoint(10, -10));
    // The poster has been through lossy JPEG and is scaled to the thumbnail, so its colour is
    // compared with some tolerance.
    EXPECT_NEAR(posterPixel.red(), 20, 8);
    EXPECT_NEAR(posterPixel.green(), 160, 8);
    EXPECT_NEAR(posterPixel.blue(), 90, 8);
    ASSERT_EQ(g.swatches.size(), 4u) << "the word takes no place";
    // "red" does not parse and is skipped, so index 1 is #FF8800 and index 2 is 00ff0080. An
    // opaque swatch shows its exact colour.
    const QColor orange = shown.pixelColor(g.swatches[1].center());
    EXPECT_EQ(orange, QColor(255, 136, 0));
    const QColor base = list.palette().color(QPalette::Base);
    // An opacity of 128 / 255 mixes about half of the swatch with what lies behind it. On a white
    // base that makes green 255 and red about 127. The plain base colour is the right one to
    // expect, as alternating rows start their second colour at row 1.
    const QColor halfGreen = shown.pixelColor(g.swatches[2].center());
    EXPECT_NEAR(halfGreen.green(), (255 + base.green()) / 2, 3);
    EXPECT_NEAR(halfGreen.red(), base.red() / 2, 3);
    // The marker's red is where the refused marker stands.
    const QColor marker = shown.pixelColor(g.markers[0].center() + QPoint(-4, 0));
    EXPECT_GT(marker.red(), 150);
    EXPECT_LT(marker.green(), 100);
}

// Summaries padded with characters that take no width show their words on screen.
TEST_F(LibraryListFixture, PaddedSummariesShowTheirWords) {
    const std::string words = "Fishing boats rock in a small harbour at dusk while gulls circle over the quay";
    DescriptionResult spaced = test::sampleResult("zero-width.mp4");
    // A pair takes 6 bytes, so this puts 10,000 pairs, or 20,000 characters without width, before
    // the first word.
    spaced.global.overallSummaryOneLine = repeated("\u200B\u2060", 6 * 10'000) + words;
    addRow(spaced, "zero-width", std::nullopt);
    DescriptionResult marked = test::sampleResult("marks.mp4");
    marked.global.overallSummaryOneLine = std::string("F").append(repeated("\u0301", 2 * 10'000)) + words.substr(1);
    addRow(marked, "marks", std::nullopt);

    QListView list;
    list.setModel(&model);
    // Without thumbnails the delegate still has to paint the texts, which is what counts here.
    list.setItemDelegate(new LibraryRowDelegate(nullptr, &list));
    list.setUniformItemSizes(true);
    list.resize(640, 2 * LibraryRowDelegate::rowHeight() + 2 * list.frameWidth());
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    test::saveScreenshot(list, "library-rows-padded");
    QImage shown(list.viewport()->size(), QImage::Format_ARGB32);
    // Starts from the list's base colour, so that a pixel nothing was drawn on does not count as
    // ink below. Alternating colours are not switched on here, so both rows have this background.
    shown.fill(list.palette().color(QPalette::Base));
    list.viewport()->render(&shown);

    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const LibraryRowData data = model.item(row)->data(LibraryRowDataRole).value<LibraryRowData>();
        // Computed again from the stored data with no match, as in addRow, so that the summary's
        // rectangle is the one the list painted into.
        LibraryRowRules::RowContent content = LibraryRowRules::content(data.sidecar, std::nullopt);
        const QRect rect = list.visualRect(model.index(row, 0));
        const LibraryRowDelegate::Geometry g = LibraryRowDelegate::geometry(content, rect);
        ASSERT_FALSE(g.shownSummary.empty());
        EXPECT_THAT(visible(g.shownSummary.front()), testing::StartsWith("Fishing boats rock"));
        // Drawn: the first line holds the ink of words, not of one "…".
        const QRect firstLine = g.summaryLines.front();
        int ink = 0;
        for (int y = firstLine.top(); y <= firstLine.bottom(); ++y) {
            for (int x = firstLine.left(); x <= firstLine.right(); ++x) {
                ink += shown.pixelColor(x, y) != list.palette().color(QPalette::Base) ? 1 : 0;
            }
        }
        EXPECT_GT(ink, 400);
    }
}

// ---- Painting after a reload ----

// A library screen on a folder, opened and listed.
std::unique_ptr<LibraryView> openedLibrary(test::ViewHarness& harness, const fs::path& folder) {
    LibraryViewActions actions;
    actions.chooseFolder = [folder](QWidget*) { return std::optional<fs::path>(folder); };
    actions.saveFile = [](QWidget*, const std::string&) { return std::optional<fs::path>(); };
    actions.chooseTrimFolder = [](QWidget*) { return std::optional<fs::path>(); };
    actions.showInFileManager = [](const fs::path&) {};
    // The view works on the harness's state, so the harness has to outlive the returned view; the
    // test below declares it first for that reason.
    auto view = std::make_unique<LibraryView>(harness.appState(), actions);
    view->resize(900, 520);
    view->show();
    view->openFolderButton()->click();
    // Loading goes on after the click, so the view is handed out once it has ended. EXPECT is
    // needed here, as an ASSERT returns without a value and can't be used in a function that
    // returns one.
    EXPECT_TRUE(test::waitUntil([&] { return !view->model().isLoading(); }));
    return view;
}

// The list's rows as they are painted now.
QImage listPicture(LibraryView& view) {
    // Handles the updates and layout requests posted by a load, so that the picture shows the
    // settled list.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    QImage picture(view.list()->viewport()->size(), QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    view.list()->viewport()->render(&picture);
    return picture;
}

// Rewrites one of two sidecars under an open list, reloads, and compares the painted rows with
// those of a second view opened afterwards. Something remembered from the old sidecar, such as its
// summary or its marker, would make the two pictures differ.
TEST(LibraryRowReloadTest, AReloadedFolderPaintsWhatItsRewrittenSidecarsSay) {
    test::ViewHarness harness;
    test::TemporaryFolder library{"kl-library-reload"};
    // The last two arguments are the flags: not flagged, but in need of review, which the counts
    // below confirm. The second clip leaves them out and is not rewritten.
    test::writeSidecar(library.path(), test::ClipSpec("C0001.MP4", "Waves break over the sea wall in a storm", {"sea"},
                                                      "dusk", "coastal", false, true));
    test::writeSidecar(library.path(), test::ClipSpec("C0002.MP4", "A heron stalks through reeds at the river's edge",
                                                      {"wildlife"}, "dawn", "rural"));
    auto view = openedLibrary(harness, library.path());
    EXPECT_EQ(view->countsLabel()->text(), QStringLiteral("2 clips · 0 flagged · 1 need review"));
    const QImage before = listPicture(*view);
    test::saveScreenshot(*view->list(), "library-rows-before-reload");

    // Described again: another summary, other tags, no longer marked for review.
    test::writeSidecar(library.path(), test::ClipSpec("C0001.MP4", "Calm water laps at the harbour steps at noon",
                                                      {"harbour"}, "midday", "urban"));
    // The sidecar was written under the same clip name, so the folder still lists two clips and
    // just the content of one row changes.
    view->model().reload();
    ASSERT_TRUE(test::waitUntil([&] { return !view->model().isLoading(); }));
    EXPECT_EQ(view->countsLabel()->text(), QStringLiteral("2 clips · 0 flagged · 0 need review"));
    const QImage reloaded = listPicture(*view);
    test::saveScreenshot(*view->list(), "library-rows-after-reload");

    // A screen that never saw the old sidecar paints the folder as it is now.
    auto fresh = openedLibrary(harness, library.path());
    const QImage truth = listPicture(*fresh);
    // Guards the comparison that follows: if the rewritten summary, tags and marker did not reach
    // the picture at all, the two views could agree without proving anything.
    EXPECT_TRUE(reloaded != before) << "the rewritten row changed";
    EXPECT_TRUE(reloaded == truth) << "the reloaded list shows the sidecars on disk";
}

} // namespace
} // namespace kl
