/*
 * Checks the label and value rows that SourceTabFormatter::rows builds from a description and a
 * video path. One test compares the whole output for a plain description, and a parameterised
 * suite changes a new minimal description per case and compares what follows the first eight rows.
 * A last test varies only the duration. The fixed rows are addressed by position, so adding or
 * moving one means updating the offset 8 and the index 5 used below.
 */
#include "KLDescription/SourceTabFormatter.h"

#include "CaseName.h"
#include "SampleDescriptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kl {
namespace {

using Row = SourceTabFormatter::Row;
using testing::minimalDescription;

const std::filesystem::path videoPath = "/Volumes/Shoot Day 1/clip.mov";

// Whole vectors are compared, so this pins labels, values and order at once, and also that a plain
// description yields no GPS, transcript, status or face row.
TEST(SourceTabFormatter, PlainDescriptionGivesTheEightFixedRows) {
    const std::vector<Row> expected{
        {"File", "/Volumes/Shoot Day 1/clip.mov"},
        {"Provider", "mock"},
        {"Model", "mock-vision"},
        {"Frames analyzed", "1"},
        {"Sampling", "even-distribution"},
        {"Duration", "3.00s"},
        {"Resolution", "640x360"},
        {"Codec", "h264"},
    };
    EXPECT_EQ(SourceTabFormatter::rows(minimalDescription(), videoPath), expected);
}

// One case: change edits a minimal description in place, and extraRows lists what that edit must
// add. An empty list means the edit must add nothing.
struct ExtraRowsCase {
    const char* name;
    std::function<void(DescriptionResult&)> change;
    std::vector<Row> extraRows; // after the eight fixed rows
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// a raw byte dump of the struct.
std::ostream& operator<<(std::ostream& out, const ExtraRowsCase& c) { return out << c.name; }

class SourceTabExtraRows : public ::testing::TestWithParam<ExtraRowsCase> {};

TEST_P(SourceTabExtraRows, FollowTheFixedRows) {
    DescriptionResult d = minimalDescription();
    GetParam().change(d);
    const std::vector<Row> rows = SourceTabFormatter::rows(d, videoPath);
    // Has to be a fatal assertion: with fewer than eight rows, begin() + 8 below would run past
    // the end, which is undefined behaviour.
    ASSERT_GE(rows.size(), 8u);
    EXPECT_EQ(std::vector<Row>(rows.begin() + 8, rows.end()), GetParam().extraRows);
}

// Builds one shot per entry. An empty optional leaves the shot without a face list, while 0 gives
// it a list with no faces; the cases below rely on that difference.
std::vector<Shot> shotsWithFaces(std::vector<std::optional<std::size_t>> counts) {
    std::vector<Shot> shots;
    for (const auto& count : counts) {
        Shot shot;
        if (count) {
            // Parentheses pass the count as a size, so 3 gives three default face boxes; only
            // their number matters here.
            shot.faces = RecordList<FaceBox>(*count);
        }
        shots.push_back(shot);
    }
    return shots;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceTabExtraRows,
    ::testing::Values(ExtraRowsCase{"GPSWithoutPlaceOrAltitude",
                                    [](DescriptionResult& d) {
                                        d.source.gps = GPS{48.8566, 2.3522, std::nullopt, std::nullopt};
                                    },
                                    {{"GPS", "48.856600, 2.352200"}}},
                      ExtraRowsCase{"GPSWithAltitude",
                                    [](DescriptionResult& d) {
                                        // The altitude is rounded to whole metres, 35.6 becoming
                                        // 36, and an empty place name gives the same layout as a
                                        // missing one.
                                        d.source.gps = GPS{48.8566, 2.3522, 35.6, ""};
                                    },
                                    {{"GPS", "48.856600, 2.352200 (alt 36 m)"}}},
                      ExtraRowsCase{"GPSWithPlace",
                                    [](DescriptionResult& d) {
                                        // With a place, the coordinates move into the brackets
                                        // after it and the altitude joins them there, rather than
                                        // getting brackets of its own.
                                        d.source.gps = GPS{-33.8568, 151.2153, 4.0, "Sydney"};
                                    },
                                    {{"GPS", "Sydney (-33.856800, 151.215300, alt 4 m)"}}},
                      ExtraRowsCase{"TranscriptWithLanguage",
                                    [](DescriptionResult& d) {
                                        d.transcript = TranscriptInfo{"hi", "openai", "whisper-1", "de", std::nullopt};
                                    },
                                    {{"Transcript", "openai/whisper-1 (de)"}}},
                      ExtraRowsCase{"TranscriptWithEmptyTextAndLanguage",
                                    [](DescriptionResult& d) {
                                        // An empty transcript text still produces the row, since
                                        // it reports provider and model; an empty language drops
                                        // the bracketed suffix.
                                        d.transcript = TranscriptInfo{"", "local", "sphinx", "", std::nullopt};
                                    },
                                    {{"Transcript", "local/sphinx"}}},
                      ExtraRowsCase{"RefusalWinsOverReview",
                                    [](DescriptionResult& d) {
                                        // Both flags are set, yet a single Status row is expected,
                                        // and the review reason does not appear in it.
                                        d.flagged = true;
                                        d.reviewFlag = true;
                                        d.reviewReason = "blurry";
                                    },
                                    {{"Status", "Refused by model"}}},
                      ExtraRowsCase{"ReviewWithEmptyReason",
                                    [](DescriptionResult& d) {
                                        // An empty reason must not leave a dangling dash after the
                                        // status text.
                                        d.reviewFlag = true;
                                        d.reviewReason = "";
                                    },
                                    {{"Status", "Needs review"}}},
                      ExtraRowsCase{"ReviewWithReason",
                                    [](DescriptionResult& d) {
                                        // An explicit false here must behave like no refusal,
                                        // letting the review status through.
                                        d.flagged = false;
                                        d.reviewFlag = true;
                                        d.reviewReason = "blurry";
                                    },
                                    {{"Status", "Needs review \u2014 blurry"}}},
                      ExtraRowsCase{
                          "ReasonWithoutReviewFlag", [](DescriptionResult& d) { d.reviewReason = "blurry"; }, {}},
                      ExtraRowsCase{"NoShotHasAFaceList",
                                    [](DescriptionResult& d) {
                                        // No list on either shot means no row at all, as opposed
                                        // to a count of zero.
                                        d.shots = shotsWithFaces({std::nullopt, std::nullopt});
                                    },
                                    {}},
                      ExtraRowsCase{"OneEmptyFaceList",
                                    [](DescriptionResult& d) {
                                        // A single present list is enough for the row, even when
                                        // it is empty and the other shot has none.
                                        d.shots = shotsWithFaces({std::nullopt, 0});
                                    },
                                    {{"Faces detected", "0"}}},
                      ExtraRowsCase{"FacesAreSummedOverShots",
                                    [](DescriptionResult& d) {
                                        // The shot without a list is skipped, so the total is 2 +
                                        // 3 = 5.
                                        d.shots = shotsWithFaces({2, std::nullopt, 3});
                                    },
                                    {{"Faces detected", "5"}}},
                      ExtraRowsCase{"AllInOrder",
                                    [](DescriptionResult& d) {
                                        // Sets every optional part together to fix the order GPS,
                                        // Transcript, Status, Faces detected. The whole-number
                                        // coordinates also show that six decimals are padded with
                                        // zeros.
                                        d.source.gps = GPS{1, 2, std::nullopt, std::nullopt};
                                        d.transcript = TranscriptInfo{"x", "p", "m", std::nullopt, std::nullopt};
                                        d.reviewFlag = true;
                                        d.shots = shotsWithFaces({1});
                                    },
                                    {{"GPS", "1.000000, 2.000000"},
                                     {"Transcript", "p/m"},
                                     {"Status", "Needs review"},
                                     {"Faces detected", "1"}}}),
    testing::CaseName());

TEST(SourceTabFormatter, DurationHasTwoDecimalsAndTheLetterS) {
    // The double nearest to 0.005 lies slightly above it, so two decimals give 0.01 and not 0.00.
    // 61.5 shows that values over a minute stay in seconds.
    for (const auto& [seconds, text] :
         {std::pair{3.0, "3.00s"}, std::pair{61.5, "61.50s"}, std::pair{0.005, "0.01s"}, std::pair{0.0, "0.00s"}}) {
        DescriptionResult d = minimalDescription();
        d.source.durationSeconds = seconds;
        // Index 5 is the Duration row among the fixed eight. The extra parentheses around Row keep
        // the preprocessor from splitting the macro argument at the comma inside the braces.
        EXPECT_EQ(SourceTabFormatter::rows(d, videoPath)[5], (Row{"Duration", text}));
    }
}

} // namespace
} // namespace kl
