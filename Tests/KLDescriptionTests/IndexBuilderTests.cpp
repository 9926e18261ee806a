/*
 * Checks how described clips become a folder index and how that index is written as Markdown and
 * JSON. Descriptions go through IndexBuilder::build, which sorts the clips, adds up totals and
 * counts themes; the renderers then turn the result into text. One test runs the whole path from
 * sidecar files on disk to golden files, while the others build descriptions in memory and compare
 * exact strings. The time of generation is passed in rather than read from a clock, so the
 * expected text can be fixed.
 */
#include "KLDescription/IndexBuilder.h"

#include "KLCore/Json.h"
#include "KLDescription/LibraryModel.h"

#include "Golden.h"
#include "SampleDescriptions.h"
#include "TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::minimalDescription;
using testing::richDescription;

// Handed to each build as the time of generation, so the "Generated" line and generated_at read
// the same on every run.
const Date january31 = Date::fromUnixSeconds(1738324800); // 2025-01-31T12:00:00Z

// The default of 3 seconds is what shows as 0:03 in the rows expected below, and the summary left
// from minimalDescription is their "A test pattern."
DescriptionResult clip(const std::string& filename, double seconds = 3) {
    DescriptionResult d = minimalDescription();
    d.source.filename = filename;
    d.source.durationSeconds = seconds;
    return d;
}

// The list is taken as given, with empty and repeated entries, because TopThemes checks how build
// treats those.
DescriptionResult withThemes(const std::string& filename, TextList themes) {
    DescriptionResult d = clip(filename);
    d.global.themes = std::move(themes);
    return d;
}

// The table row of the only clip of an index.
std::string onlyRow(const FolderIndex& index) {
    // Everything after the separator is returned, not just one line, so a second row or text after
    // the table also fails an exact comparison.
    const std::string md = IndexBuilder::renderMarkdown(index);
    const std::string header = "|---|---|---|---|\n";
    return md.substr(md.find(header) + header.size());
}

// Keeps the order of the index and any repeated names, so a comparison checks the sorting as well
// as the content.
std::vector<std::string> filenames(const FolderIndex& index) {
    std::vector<std::string> names;
    for (const IndexedClip& c : index.clips) {
        names.push_back(c.filename);
    }
    return names;
}

class IndexBuilderFolderTest : public testing::TestFolder {};

// A described folder as the library screen sees it: loaded from its sidecars, copies and broken
// files left out, then indexed and rendered.
TEST_F(IndexBuilderFolderTest, RenderingsOfAFixtureFolder) {
    const fs::path folder = root / "Harbour Shoot";

    // 3599.6 seconds lies just past the rounding step into hours: by the rule in
    // DurationsAsMinutesOrHours it shows as 1:00:00, not 59:60. The summary below has 120
    // characters and no one-line summary stands in for it, so the row has to cut it at 80.
    DescriptionResult longSummary = clip("C0002.MP4", 3599.6);
    longSummary.summary = "A long static shot of the quay at dawn while the fishing boats leave one by one and "
                          "gulls circle above the harbour wall.";
    // The empty theme must not be counted. Over the three clips "harbour" comes to 3 and "dawn" to
    // 2.
    longSummary.global.themes = TextList{"harbour", "dawn", ""};
    longSummary.global.primarySubjects = TextList{"boats", "gulls"};
    longSummary.global.searchKeywords = TextList{"quay", "fishing"};

    DescriptionResult broll = clip("b-roll.mov", 12.25);
    // Present but empty, which differs from absent: the row's summary cell stays empty instead of
    // falling back to the summary.
    broll.global.overallSummaryOneLine = "";
    // Four subjects, one with a line feed: a row shows the first three and turns the line feed
    // into a space, giving "rope, net float, crate".
    broll.global.primarySubjects = TextList{"rope", "net\nfloat", "crate", "hook"};
    // Case is kept apart when themes are counted, so "Harbour" is a theme of its own beside
    // "harbour".
    broll.global.themes = TextList{"harbour", "Harbour", "detail"};
    broll.global.dominantPalette = TextList{"#203040"};
    broll.global.suggestedUseCases = TextList{"cutaway"};
    // A transcript without text, which the index counts as no transcript.
    broll.transcript = TranscriptInfo{"", "openai", "whisper-1", std::nullopt, std::nullopt};
    broll.flagged = true;

    DescriptionResult rich = richDescription();
    rich.global.themes = TextList{"harbour", "sunset", "dawn"};

    for (const auto& [name, d] :
         std::vector<std::pair<std::string, DescriptionResult>>{{"harbour walk.description.json", rich},
                                                                {"C0002.description.json", longSummary},
                                                                {"b-roll.description.json", broll},
                                                                {"b-roll.description (2).json", clip("copy.mov")}}) {
        test::writeFileMakingFolders(folder / name, json::encodeText(d));
    }
    // Cut off after its first brace, so it cannot be decoded and the load has to pass over it.
    writeText(folder / "broken.description.json", "{");

    const std::vector<LoadedSidecar> sidecars = LibraryModel::loadSidecars(folder, false);
    std::vector<DescriptionResult> descriptions;
    for (const LoadedSidecar& sidecar : sidecars) {
        descriptions.push_back(sidecar.result());
    }
    // Five files were written; the numbered copy and the broken one drop out. The check is fatal
    // because the goldens below describe exactly these three clips.
    ASSERT_EQ(descriptions.size(), 3U);
    const FolderIndex index = IndexBuilder::build(folder, descriptions, january31);
    EXPECT_EQ(IndexBuilder::buildForSidecars(folder, sidecars, january31), index) << "the loaded list read in place";

    // The temporary folder differs per run; the goldens show it as /footage.
    auto placed = [&](std::string text) {
        // The search starts over after each replacement and ends once no occurrence of the root is
        // left.
        for (std::size_t at = text.find(root.string()); at != std::string::npos; at = text.find(root.string())) {
            text.replace(at, root.string().size(), "/footage");
        }
        return text;
    };
    testing::expectMatchesGolden("_INDEX.json", placed(IndexBuilder::renderJSON(index)));
    testing::expectMatchesGolden("_INDEX.md", placed(IndexBuilder::renderMarkdown(index)));
    // Decodes the text with its real path, not the placed one, since the index it must equal still
    // holds the path of this run.
    EXPECT_EQ(json::decodeText<FolderIndex>(IndexBuilder::renderJSON(index)), index);
}

TEST(IndexBuilder, EmptyFolder) {
    // The trailing slash is given on purpose: the index drops it, so the heading can take "Empty"
    // from the last part of the path.
    const FolderIndex index = IndexBuilder::build("/footage/Empty/", {}, january31);

    EXPECT_EQ(index.folder, "/footage/Empty");
    EXPECT_EQ(index.schemaVersion, "1.0");
    EXPECT_EQ(index.totalClips, 0);
    EXPECT_EQ(index.totalDurationSeconds, 0.0);
    EXPECT_TRUE(index.themesTop.empty());
    // With no themes the whole "Top themes" section is absent, and zero flag counts add nothing to
    // the totals line, but the table header is still written.
    EXPECT_EQ(IndexBuilder::renderMarkdown(index), "# Index — Empty\n\n"
                                                   "0 clips · 0:00 total\n\n"
                                                   "> Generated 2025-01-31T12:00:00Z\n\n"
                                                   "## Clips\n\n"
                                                   "| File | Duration | Subjects | Summary |\n"
                                                   "|---|---|---|---|\n");
    // Keys come in alphabetical order, empty lists and zero counts are written out rather than
    // omitted, and the total duration keeps its decimal even when it is zero.
    EXPECT_EQ(IndexBuilder::renderJSON(index), "{\n"
                                               "  \"clips\": [],\n"
                                               "  \"flagged_count\": 0,\n"
                                               "  \"folder\": \"/footage/Empty\",\n"
                                               "  \"generated_at\": \"2025-01-31T12:00:00Z\",\n"
                                               "  \"review_count\": 0,\n"
                                               "  \"schema_version\": \"1.0\",\n"
                                               "  \"themes_top\": [],\n"
                                               "  \"total_clips\": 0,\n"
                                               "  \"total_duration_seconds\": 0.0\n"
                                               "}");
}

TEST(IndexBuilder, TotalsLine) {
    DescriptionResult flagged = clip("f.mov", 10);
    flagged.flagged = true;
    DescriptionResult review = clip("r.mov", 20);
    review.reviewFlag = true;
    DescriptionResult both = clip("b.mov", 3600);
    both.flagged = true;
    both.reviewFlag = true;
    // Flags that are set to false, as opposed to absent, must not be counted. The 0.4 seconds also
    // show that a fraction is summed before rounding: 65 + 0.4 still reads 1:05.
    DescriptionResult falseFlags = clip("n.mov", 0.4);
    falseFlags.flagged = false;
    falseFlags.reviewFlag = false;
    struct Case {
        std::string name;
        std::vector<DescriptionResult> descriptions;
        std::string line;
    };
    // In the flags case the durations add up to 10 + 20 + 3600 + 0.4 = 3630.4 seconds, shown as
    // 1:00:30. The clip with both flags counts once in each tally, so each comes to 2. A tally of
    // zero is left out, and only a single clip takes the singular.
    const std::vector<Case> cases{
        {"one", {clip("a.mov", 65)}, "1 clip · 1:05 total"},
        {"two", {clip("a.mov", 65), falseFlags}, "2 clips · 1:05 total"},
        {"flags",
         {flagged, review, both, falseFlags},
         "4 clips · 1:00:30 total · ⚠️ 2 flagged · 👀 2 need review"},
        {"review only", {review}, "1 clip · 0:20 total · 👀 1 need review"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string md = IndexBuilder::renderMarkdown(IndexBuilder::build("/f/Day", c.descriptions, january31));
        // Matching through to "> Generated" makes sure that nothing follows the expected text on
        // the totals line.
        EXPECT_THAT(md, HasSubstr("# Index — Day\n\n" + c.line + "\n\n> Generated"));
    }
}

TEST(IndexBuilder, DurationsAsMinutesOrHours) {
    const double infinity = std::numeric_limits<double>::infinity();
    // Seconds are rounded to a whole number before they are split, so 59.5 becomes 60 and shows as
    // 1:00, and 3599.5 becomes 3600 and gains an hours part. Hours are not wrapped into days:
    // 360000 gives 100:00:00. A small negative value shows no minus sign, and a value that is not
    // finite or far too large shows dashes.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0:00"},         {59.4, "0:59"},      {59.5, "1:00"},          {3599.4, "59:59"},
        {3599.5, "1:00:00"}, {3600, "1:00:00"},   {37230, "10:20:30"},     {360000, "100:00:00"},
        {-0.4, "0:00"},      {infinity, "--:--"}, {std::nan(""), "--:--"}, {1e300, "--:--"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        const FolderIndex index = IndexBuilder::build("/f", {clip("c.mov", seconds)}, january31);
        EXPECT_EQ(onlyRow(index), "| `c.mov` | " + text + " |  | A test pattern. |\n");
        // With a single clip the total equals its duration, so the totals line must format it just
        // as the row does.
        EXPECT_THAT(IndexBuilder::renderMarkdown(index), HasSubstr("1 clip · " + text + " total"));
    }
}

TEST(IndexBuilder, ClipsSortedByFileNameInScalarOrder) {
    const std::string composed = "\xC3\xA9.mov";    // é
    const std::string decomposed = "e\xCC\x81.mov"; // e + combining acute, the same name composed
    DescriptionResult first = clip("same.mov", 1);
    DescriptionResult second = clip("same.mov", 2);

    const FolderIndex index = IndexBuilder::build(
        "/f", {clip("b.mov"), clip(decomposed), first, clip("f.mov"), clip("B.mov"), clip(composed), second},
        january31);

    // Capitals sort before small letters, as their scalar values do. Both spellings of é compare
    // in composed form, which places them after "s"; by raw bytes the decomposed one would land
    // between "b" and "f". They compare as equal, so they keep the order in which they were given.
    EXPECT_EQ(filenames(index),
              (std::vector<std::string>{"B.mov", "b.mov", "f.mov", "same.mov", "same.mov", decomposed, composed}));
    // The durations tell the two clips of one name apart and show that equal names also stay in
    // the given order.
    EXPECT_EQ(index.clips[3].durationSeconds, 1);
    EXPECT_EQ(index.clips[4].durationSeconds, 2);
}

TEST(IndexBuilder, TopThemes) {
    struct Case {
        std::string name;
        std::vector<DescriptionResult> descriptions;
        std::vector<FolderIndex::TopCount> top;
    };
    // At most ten themes are kept: of eleven used once each, "k" is dropped. Neither case nor
    // spaces are folded, so " night" and "Night" stand apart from "night". Ties follow the
    // composed spelling, where é comes after z, so "Cafz" precedes "Café"; compared as decomposed
    // text, the plain e would put it the other way round.
    const std::vector<Case> cases{
        {"ten alphabetically first of eleven",
         {withThemes("a.mov", {"k", "j", "i", "h", "g"}), withThemes("b.mov", {"f", "e", "d", "c", "b", "a"})},
         {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}, {"i", 1}, {"j", 1}}},
        {"most used first", {withThemes("a.mov", {"a", "b"}), withThemes("b.mov", {"b"})}, {{"b", 2}, {"a", 1}}},
        {"as written, repeats counted, empty left out",
         {withThemes("a.mov", {"Night", "night", "night", "", " night"})},
         {{"night", 2}, {" night", 1}, {"Night", 1}}},
        // Given out of file name order: the spelling shown is the one of the first clip by name.
        {"two spellings of one theme count as one, shown as first met",
         {withThemes("b.mov", {"Caf\u00E9", "Night"}), withThemes("a.mov", {"Cafe\u0301", "Night"}),
          withThemes("c.mov", {"Cafe", "Caf\u00E9"})},
         {{"Cafe\u0301", 3}, {"Night", 2}, {"Cafe", 1}}},
        {"ties ordered by the composed spelling",
         {withThemes("a.mov", {"Cafe\u0301s", "Cafz", "Cafe\u0301"})},
         {{"Cafz", 1}, {"Cafe\u0301", 1}, {"Cafe\u0301s", 1}}},
        {"no themes", {clip("a.mov"), withThemes("b.mov", {""})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IndexBuilder::build("/f", c.descriptions, january31).themesTop, c.top);
    }
    const std::string md = IndexBuilder::renderMarkdown(
        IndexBuilder::build("/f", {withThemes("a.mov", {"a", "b"}), withThemes("b.mov", {"b"})}, january31));
    // The text runs from the blank line before the section to the Clips heading, so it checks the
    // section's place and that it lists nothing else.
    EXPECT_THAT(md, HasSubstr("\n\n## Top themes\n\n- **b** — 2\n- **a** — 1\n\n## Clips\n\n"));
}

TEST(IndexBuilder, ClipRows) {
    const std::string eighty(80, 's');
    // 81 characters make 162 scalars and 243 bytes. The cut after 80 characters falls at byte 240,
    // which is why the expected row takes substr(0, 240); counting scalars would keep only 40
    // characters.
    const std::string accented = [] {
        std::string text;
        for (int i = 0; i < 81; ++i) {
            text += "e\xCC\x81"; // one character of two scalars
        }
        return text;
    }();
    struct Case {
        std::string name;
        DescriptionResult description;
        std::string row;
    };
    // Each case starts from a fresh clip, so a row differs from the plain one only by what its
    // change sets.
    auto with = [](auto change) {
        DescriptionResult d = clip("c.mov");
        change(d);
        return d;
    };
    // A summary of exactly 80 characters stays whole; one more and the first 80 are followed by an
    // ellipsis. The 81st is a "t" so that it would be noticed if it slipped through. A one-line
    // summary takes precedence whenever it is present, even when empty.
    const std::vector<Case> cases{
        {"80 characters whole", with([&](DescriptionResult& d) { d.summary = eighty; }),
         "| `c.mov` | 0:03 |  | " + eighty + " |\n"},
        {"81 characters cut", with([&](DescriptionResult& d) { d.summary = eighty + "t"; }),
         "| `c.mov` | 0:03 |  | " + eighty + "… |\n"},
        {"characters, not scalars", with([&](DescriptionResult& d) { d.summary = accented; }),
         "| `c.mov` | 0:03 |  | " + accented.substr(0, 240) + "… |\n"},
        {"one line wins", with([&](DescriptionResult& d) { d.global.overallSummaryOneLine = "Short."; }),
         "| `c.mov` | 0:03 |  | Short. |\n"},
        {"empty one line", with([&](DescriptionResult& d) { d.global.overallSummaryOneLine = ""; }),
         "| `c.mov` | 0:03 |  |  |\n"},
        {"cells escaped", with([](DescriptionResult& d) {
             // A bare pipe would end the table cell and a line feed would end the row, so pipes
             // are escaped, also inside the code span of the file name, and line feeds become
             // spaces.
             d.source.filename = "a|b.mov";
             d.summary = "one\ntwo | three";
             d.global.primarySubjects = TextList{"dog\ncat", "x|y", "z", "left out"};
         }),
         "| `a\\|b.mov` | 0:03 | dog cat, x\\|y, z | one two \\| three |\n"},
        {"both marks, warning first", with([](DescriptionResult& d) {
             d.flagged = true;
             d.reviewFlag = true;
         }),
         "| `c.mov` ⚠️ 👀 | 0:03 |  | A test pattern. |\n"},
        {"review mark", with([](DescriptionResult& d) { d.reviewFlag = true; }),
         "| `c.mov` 👀 | 0:03 |  | A test pattern. |\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onlyRow(IndexBuilder::build("/f", {c.description}, january31)), c.row);
    }
}

TEST(IndexBuilder, ClipFieldsFromTheDescription) {
    DescriptionResult emptyTranscript = clip("e.mov");
    emptyTranscript.transcript = TranscriptInfo{"", "openai", "whisper-1", std::nullopt, std::nullopt};

    const IndexedClip bare = IndexedClip::from(clip("c.mov", 4.5));
    // Absent lists become empty lists and absent flags become false, while the one-line summary,
    // GPS and review reason stay absent. Values are matched to fields by position, so a field
    // added to IndexedClip must be added at the same place here.
    EXPECT_EQ(bare, (IndexedClip{"c.mov",
                                 4.5,
                                 "A test pattern.",
                                 std::nullopt,
                                 {},
                                 {},
                                 {},
                                 {},
                                 {},
                                 std::nullopt,
                                 false,
                                 false,
                                 std::nullopt,
                                 false}));
    EXPECT_FALSE(IndexedClip::from(emptyTranscript).hasTranscript);

    const DescriptionResult rich = richDescription();
    const IndexedClip full = IndexedClip::from(rich);
    // Most expected values are read from the sample itself, so it may change freely, but its lists
    // are dereferenced and have to be present. The flags, "lens flare" and the transcript are
    // fixed here and must stay so in richDescription.
    EXPECT_EQ(full,
              (IndexedClip{std::string(rich.source.filename), rich.source.durationSeconds, std::string(rich.summary),
                           plainText(rich.global.overallSummaryOneLine), *rich.global.primarySubjects,
                           *rich.global.themes, *rich.global.searchKeywords, *rich.global.suggestedUseCases,
                           *rich.global.dominantPalette, rich.source.gps, true, true, "lens flare", true}));

    // Absent optional values are left out of the JSON; present ones are written.
    const json::Value bareJSON = json::encode(bare);
    // The full clip is checked for the same keys, so a misspelt key cannot pass merely by being
    // absent.
    for (const char* key : {"one_line", "gps", "review_reason"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(bareJSON.contains(key));
        EXPECT_TRUE(json::encode(full).contains(key));
    }
}

TEST(IndexBuilder, JSONRefusesNumbersItCannotWrite) {
    // Building accepts the infinite duration, and Markdown has dashes for it; only the JSON
    // rendering has to refuse, because JSON has no way to write infinity.
    const FolderIndex index =
        IndexBuilder::build("/f", {clip("c.mov", std::numeric_limits<double>::infinity())}, january31);
    EXPECT_THROW(IndexBuilder::renderJSON(index), json::EncodeError);
}

} // namespace
} // namespace kl
