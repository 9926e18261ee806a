/*
 * Builds clip descriptions in memory and checks how their shots turn into named time ranges, then
 * how lists of such items are written as CSV markers, an edit decision list and FCPXML. One test
 * goes through ExportItem::make; the writer tests fill the ranges by hand, so the rules for shots
 * cannot affect them. A shared set of awkward names passes through all three writers and is
 * compared with golden text. Two tests also hand the output to outside programs, so they need
 * python3 and xmllint, and they write their files below TestFolder's root.
 */
#include "Golden.h"
#include "TestFolder.h"

#include "KLDescription/Export/CSVMarkersExporter.h"
#include "KLDescription/Export/EDLExporter.h"
#include "KLDescription/Export/ExportItem.h"
#include "KLDescription/Export/FCPXMLExporter.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>

namespace kl::testing {
namespace {

using ::testing::ElementsAre;

// The timecode places a shot in the clip; framing notes and tags are what its range can be named
// after. Arguments left out stay absent, which lets a case show which source of a name comes next.
Shot shotAt(std::optional<std::string> timecode, std::optional<std::string> framingNotes = std::nullopt,
            std::optional<TextList> tags = std::nullopt) {
    Shot shot;
    shot.timecode = recordText(timecode);
    shot.framingNotes = recordText(framingNotes);
    shot.tags = std::move(tags);
    return shot;
}

// Nothing is checked here, so cases can pass a rate of 0 or a negative duration on to the code
// under test.
DescriptionResult clip(std::string filename, double duration, double rate, std::vector<Shot> shots,
                       std::optional<std::string> oneLine = std::nullopt) {
    DescriptionResult result;
    result.schemaVersion = "1.0";
    result.source.filename = std::move(filename);
    result.source.durationSeconds = duration;
    result.source.frameRate = rate;
    result.shots = std::move(shots);
    result.global.overallSummaryOneLine = std::move(oneLine);
    return result;
}

TEST(ExportItem, RangesFromTheShots) {
    struct Case {
        std::string what;
        DescriptionResult result;
        bool wholeClip;
        std::vector<ExportRange> ranges;
    };
    // Timed shots are sorted, each range runs to the next shot, and the last ends at the duration:
    // shots at 0 and 5 in a clip of 12 seconds give 0 to 5 and 5 to 12. The name comes from the
    // framing notes, else the first tag, else the one-line summary. Only empty text is passed
    // over: the tag "second" is not tried after an empty first one, while notes of a single space
    // stand as a name.
    const Case cases[] = {
        {"two shots",
         clip("a.mov", 12, 25, {shotAt("00:00:00.000", "Wide"), shotAt("00:00:05.000", std::nullopt, TextList{"boat"})},
              "Summary"),
         false,
         {{0, 5, "Wide"}, {5, 12, "boat"}}},
        {"out of order",
         clip("a.mov", 12, 25, {shotAt("00:00:05.000", "Second"), shotAt("00:00:00.000", "First")}),
         false,
         {{0, 5, "First"}, {5, 12, "Second"}}},
        {"one timed shot",
         clip("a.mov", 12, 25, {shotAt("00:00:02.000", "x"), shotAt(std::nullopt, "y")}, "Sum"),
         false,
         {{0, 12, "Sum"}}},
        {"same time",
         clip("a.mov", 12, 25, {shotAt("00:00:03.000", "A"), shotAt("00:00:03.000", "B")}),
         false,
         {{3, 12, "B"}}},
        {"last at the end",
         clip("a.mov", 12, 25, {shotAt("00:00:12.000", "A"), shotAt("00:00:12.000", "B")}, "S"),
         false,
         {{0, 12, "S"}}},
        {"empty first tag",
         clip("a.mov", 10, 25, {shotAt("00:00:00.000", "", TextList{"", "second"}), shotAt("00:00:04.000", " ")},
              "One line"),
         false,
         {{0, 4, "One line"}, {4, 10, " "}}},
        {"negative duration", clip("a.mov", -3, 25, {}), false, {{0, 0, std::nullopt}}},
        {"whole clip asked",
         clip("a.mov", 8, 25, {shotAt("00:00:00.000", "A"), shotAt("00:00:04.000", "B")}, "S"),
         true,
         {{0, 8, "S"}}},
        {"unparsable times",
         clip("a.mov", 8, 25, {shotAt("00:00:inf", "A"), shotAt("00:00:1e300", "B")}),
         false,
         {{0, 8, std::nullopt}}},
    };
    // Ranges without length are dropped: with two shots at 3, A would run from 3 to 3, so only B
    // remains. If none is left, or fewer than two shots have a usable time, one range covers the
    // clip and takes the summary as its name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExportItem::make("/v/a.mov", c.result, c.wholeClip).ranges, c.ranges);
    }
    // A rate of 0 cannot turn seconds into frames, so 25 takes its place; 29.97 is passed on
    // unrounded.
    EXPECT_EQ(ExportItem::make("/v/a.mov", clip("a.mov", 1, 0, {}), false).frameRate(), 25.0);
    EXPECT_EQ(ExportItem::make("/v/a.mov", clip("a.mov", 1, 29.97, {}), false).frameRate(), 29.97);
}

// One fixture set whose names hold commas, quotes, line feeds, ampersands and letters beyond ASCII.
std::vector<ExportItem> hostileItems() {
    ExportItem first{"/footage/Hafen, \"Nord\".mov",
                     clip("Hafen, \"Nord\".mov", 12, 25, {}),
                     {{0, 5, "Wide, \"establishing\""}, {5, 12, "Close\non the <rope> & 'knot'"}}};
    // Ranges set by hand can hold what the shots would not give: the middle one runs backwards,
    // from 10 to 9. The writers still have to put out an entry for it.
    ExportItem second{"/footage/Été/Kochen am Feuer.mp4",
                      clip("Kochen am Feuer\nTeil 2 — Ä.mp4", 30, 29.97, {}),
                      {{2.5, 10, std::nullopt}, {10, 9, ""}, {10, 30, "Grillen\r\nAbend"}}};
    ExportItem third{"/footage/clip&amp;.mkv", clip("clip&amp;.mkv", 4, 0, {}), {{0, 4, "ends"}}};
    return {first, second, third};
}

TEST(Exporters, CSVMarkersOfTheFixtureSet) {
    EXPECT_EQ(CSVMarkersExporter::exportItems({}), "file,tc_in,tc_out,name\n");
    const std::string csv = CSVMarkersExporter::exportItems(hostileItems());
    expectMatchesGolden("markers.csv", csv);
}

// A standard CSV reader (Python's) reads the markers back into the same four fields.
TEST_F(TestFolder, CSVMarkersReadBackWithAStandardReader) {
    const std::string csv = CSVMarkersExporter::exportItems(hostileItems());
    writeText(root / "markers.csv", csv);
    // With newline='' the csv module sees line ends untouched; otherwise Python would turn the
    // "\r\n" inside a name into "\n". json.dumps escapes letters beyond ASCII by default, so the
    // redirected output does not depend on the locale.
    const std::string script = "import csv,json,sys\n"
                               "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
                               "print(json.dumps(rows))\n";
    writeText(root / "read.py", script);
    const std::string command = "python3 '" + (root / "read.py").string() + "' '" + (root / "markers.csv").string() +
                                "' > '" + (root / "rows.json").string() + "'";
    // A failed script leaves no usable rows.json, so the test stops here instead of parsing it.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const json::Value rows = json::parse(readText(root / "rows.json"));
    // The header plus one row per range: 1 + 2 + 3 + 1.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], json::parse(R"(["file","tc_in","tc_out","name"])"));
    EXPECT_EQ(rows[1], json::parse(R"(["Hafen, \"Nord\".mov","00:00:00:00","00:00:05:00","Wide, \"establishing\""])"));
    EXPECT_EQ(rows[2][3], "Close\non the <rope> & 'knot'");
    // Timecode at 29.97 counts 30 frames to a second: 2.5 seconds is nearest to frame 75, which is
    // 2 x 30 + 15. The absent name reads back as an empty field.
    EXPECT_EQ(rows[3], json::parse(R"(["Kochen am Feuer\nTeil 2 — Ä.mp4","00:00:02:15","00:00:10:00",""])"));
    EXPECT_EQ(rows[5][3], "Grillen\r\nAbend");
    EXPECT_EQ(rows[6], json::parse(R"(["clip&amp;.mkv","00:00:00:00","00:00:04:00","ends"])")) << "rate 0 is 25";
}

TEST(Exporters, EditDecisionListOfTheFixtureSet) {
    EXPECT_EQ(EDLExporter::exportItems({}, "Empty"), "TITLE: Empty\nFCM: NON-DROP FRAME\n");
    const std::string edl = EDLExporter::exportItems(hostileItems(), "Harbour\ncut\rone");
    expectMatchesGolden("timeline.edl", edl);
    // No line of the list starts inside a name: every line is a header, an event or a note.
    std::size_t start = 0;
    while (start < edl.size()) {
        const std::size_t end = edl.find('\n', start);
        const std::string line = edl.substr(start, end - start);
        // The space after a timecode is optional in the pattern because the fourth one ends the
        // line.
        EXPECT_TRUE(line.starts_with("TITLE: ") || line.starts_with("FCM: ") || line.starts_with("* ") ||
                    std::regex_match(line, std::regex(R"(\d{3,}  AX       V     C        (\d\d:\d\d:\d\d:\d\d ?){4})")))
            << line;
        EXPECT_EQ(line.find('\r'), std::string::npos);
        start = end + 1;
    }
}

TEST(Exporters, EventNumbersContinueAndPrintAllTheirDigits) {
    ExportItem item{"/v/a.mov", clip("a.mov", 2000, 25, {}), {}};
    // The ranges lie end to end from 0, so source and timeline positions agree. Event 1000 is i =
    // 999, from 16:39 to 16:40 in both pairs of times.
    for (int i = 0; i < 1000; ++i) {
        item.ranges.push_back({static_cast<double>(i), static_cast<double>(i) + 1, std::nullopt});
    }
    const std::string edl = EDLExporter::exportItems({item}, "Long");
    EXPECT_NE(edl.find("\n001  AX"), std::string::npos);
    EXPECT_NE(edl.find("\n1000  AX       V     C        00:16:39:00 00:16:40:00 00:16:39:00 00:16:40:00\n"),
              std::string::npos);
}

TEST(Exporters, FCPXMLOfTheFixtureSet) {
    const std::string xml = FCPXMLExporter::exportItems(hostileItems(), "Hafen & \"Feuer\" <1>");
    expectMatchesGolden("timeline.fcpxml", xml);
}

// The document is well-formed XML (xmllint reads it) and every reference names an asset or format.
TEST_F(TestFolder, FCPXMLIsWellFormedAndItsReferencesResolve) {
    std::vector<ExportItem> items = hostileItems();
    // Characters XML cannot hold at all.
    items.push_back({"/v/odd.mov", clip(std::string("bell\x07tab\tbroken\xff.mov"), 3, 50, {}), {{0, 3, "x\x01y"}}});
    const std::string xml = FCPXMLExporter::exportItems(items, std::string("Pro\x1bject"));
    writeText(root / "timeline.fcpxml", xml);
    const std::string command = "xmllint --noout '" + (root / "timeline.fcpxml").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << xml;

    std::set<std::string> ids;
    // The leading space keeps the pattern from matching the tail of a longer attribute name.
    const std::regex id(R"re( id="(r\d+)")re");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), id); it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1]);
    }
    const std::regex reference(R"re( (?:ref|format)="([^"]*)")re");
    std::size_t references = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reference); it != std::sregex_iterator(); ++it) {
        ++references;
        EXPECT_TRUE(ids.contains((*it)[1])) << (*it)[1];
    }
    // The ranges give 2 + 3 + 1 + 1 = 7 clips, each with a ref and a format, so 19 references in
    // all. Without this count the loop above would also pass if its pattern matched nothing.
    EXPECT_EQ(references, 4u + 2u * 7u + 1u) << "the formats of four assets, seven clips and the sequence; the clips' refs";
}

TEST(Exporters, FCPXMLFormatsAndAssetsShareTheirCounter) {
    const std::vector<ExportItem> items = {{"/v/a.mov", clip("a.mov", 1, 25, {}), {{0, 1, std::nullopt}}},
                                           {"/v/b.mov", clip("b.mov", 1, 29.97, {}), {{0, 1, std::nullopt}}},
                                           {"/v/c.mov", clip("c.mov", 1, 25, {}), {{0, 1, std::nullopt}}}};
    const std::string xml = FCPXMLExporter::exportItems(items, "P");
    // Each distinct rate gets one format, numbered before the assets: 25 and 29.97 take r1 and r2,
    // so assets start at r3 and c.mov shares r1 with a.mov. At 29.97 one second becomes 30 frames
    // of 1001/30000, hence 30030/30000. The offset of b.mov is counted in 25ths, but its start and
    // duration in its own units.
    for (
        const char* expected :
        {R"(<format id="r1" name="FFVideoFormat" frameDuration="1/25s"/>)",
         R"(<format id="r2" name="FFVideoFormat" frameDuration="1001/30000s"/>)",
         R"(<asset id="r3" name="a.mov" start="0s" duration="25/25s" hasVideo="1" format="r1">)",
         R"(<asset id="r4" name="b.mov" start="0s" duration="30030/30000s" hasVideo="1" format="r2">)",
         R"(<asset id="r5" name="c.mov" start="0s" duration="25/25s" hasVideo="1" format="r1">)",
         R"(<asset-clip ref="r4" offset="25/25s" name="b.mov" start="0/30000s" duration="30030/30000s" format="r2"/>)"}) {
        EXPECT_NE(xml.find(expected), std::string::npos) << expected;
    }
    const std::string empty = FCPXMLExporter::exportItems({}, "Empty");
    EXPECT_NE(empty.find(R"(<sequence format="r1" duration="0/25s">)"), std::string::npos);
    EXPECT_NE(empty.find("  <resources>\n  </resources>\n"), std::string::npos);
}

} // namespace
} // namespace kl::testing
