/*
 * Fixes the text forms and equality rules of the job and configuration models, along with the
 * vocabulary lists. Models go to a JSON value and back through json::encode and json::decode; the
 * tests then add, drop or spoil one key at a time to show what reading tolerates. Unknown keys are
 * ignored, while a missing required key or an unknown enum text throws. For optional fields,
 * absent and empty are kept apart, both in comparison and in JSON.
 */
#include "KLCore/DefaultModels.h"
#include "KLCore/Json.h"
#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/Job.h"
#include "KLCore/Vocabularies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kl {
namespace {

using ::testing::ElementsAre;

TEST(CMTimecode, FormatsToTheNearestMillisecond) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 3725.4567 s is 1 h (3600), 2 min (120) and 5.4567 s, which rounds to 05.457. -0.0001 s
    // rounds to zero milliseconds and so loses its sign. NaN and the infinities cannot be split
    // into hours and minutes and give a placeholder.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "00:00:00.000"},
        {3725.4567, "01:02:05.457"},
        {0.0625, "00:00:00.063"}, // 62.5 ms rounds away from zero
        {59.9995, "00:01:00.000"}, // rounding carries into the minutes
        {86400, "24:00:00.000"},
        {360000, "100:00:00.000"},
        {-1.5, "-00:00:01.500"},
        {-0.0001, "00:00:00.000"},
        {nan, "--:--:--.---"},
        {inf, "--:--:--.---"},
        {-inf, "--:--:--.---"},
        {1e300, "2562047788015:12:55.807"}, // capped at the largest millisecond count
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(CMTimecode{seconds}.formatted(), text);
    }
    EXPECT_EQ(CMTimecode{0.0}, CMTimecode{-0.0});
    // The two zeros compare equal but differ in their sign bit, so a hash taken from the raw bits
    // would break the rule that equal values hash alike.
    EXPECT_EQ(hashValue(CMTimecode{0.0}), hashValue(CMTimecode{-0.0}));
}

TEST(Job, BadgeFollowsTheResultFlags) {
    Job job(Uuid::random(), "/videos/a.mov", JobStatus::done, 1.0);
    EXPECT_EQ(job.badge(), JobBadge::none());

    job.result = DescriptionResult{};
    EXPECT_EQ(job.badge(), JobBadge::none());
    job.result->flagged = true;
    // With both flags set the refusal wins; the review badge shows once flagged is unset or false.
    job.result->reviewFlag = true;
    EXPECT_EQ(job.badge(), JobBadge::refused());
    job.result->flagged.reset();
    EXPECT_EQ(job.badge(), JobBadge::needsReview(std::nullopt));
    // A missing reason and an empty one are different badges, so the optional must not be
    // flattened to "".
    EXPECT_NE(job.badge(), JobBadge::needsReview(""));
    job.result->reviewReason = "lens cap";
    EXPECT_EQ(job.badge(), JobBadge::needsReview("lens cap"));
    job.result->flagged = false;
    job.result->reviewFlag = false;
    EXPECT_EQ(job.badge(), JobBadge::none());
}

TEST(Job, StoresWhatItIsGivenAndComparesEveryField) {
    const Uuid id = Uuid::random();
    const ExtractedFrame frame{CMTimecode{1.5}, {0xFF, 0xD8, 0x01}, 320, 180};
    Job a(id, "/videos/a.mov", JobStatus::queued, 1.5, std::nullopt, std::nullopt, std::nullopt,
          std::vector<ExtractedFrame>{frame}, std::nullopt, Date{10});
    // Progress is stored as given: 1.5 is not clamped to 1.
    EXPECT_EQ(a.progress, 1.5);
    EXPECT_EQ(a.id(), id);

    Job b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashValue(a), hashValue(b));
    // Copies own their frames, so this edit leaves a untouched. One changed image byte is enough
    // to make the jobs unequal, which shows that comparison reaches into the frame data.
    b.frames->at(0).jpegData[2] = 0x02;
    EXPECT_NE(a, b);

    Job noFrames = a;
    noFrames.frames.reset();
    Job emptyFrames = a;
    emptyFrames.frames = std::vector<ExtractedFrame>{};
    EXPECT_NE(noFrames, emptyFrames);

    // All arguments match those of a except the id, the date included, so the id alone makes the
    // difference.
    Job other(Uuid::random(), "/videos/a.mov", JobStatus::queued, 1.5, std::nullopt, std::nullopt, std::nullopt,
              std::vector<ExtractedFrame>{frame}, std::nullopt, Date{10});
    EXPECT_NE(a, other);
}

TEST(RawEnums, RawTextsAreExactAndOrdered) {
    EXPECT_EQ(fromRawValue<JobStatus>("queued"), JobStatus::queued);
    // Matching is exact: no case folding, no trimming, and no underscore in place of a hyphen. A
    // miss gives an empty optional here, whereas json::decode turns it into a DecodeError.
    EXPECT_EQ(fromRawValue<JobStatus>("Queued"), std::nullopt);
    EXPECT_EQ(fromRawValue<SamplingStrategy>("even-distribution"), SamplingStrategy::evenDistribution);
    EXPECT_EQ(fromRawValue<SamplingStrategy>("Adaptive"), std::nullopt);
    EXPECT_EQ(fromRawValue<SamplingStrategy>("fixed_interval"), std::nullopt);
    EXPECT_EQ(fromRawValue<ShotType>("wide"), ShotType::wide);
    EXPECT_EQ(fromRawValue<ShotType>("Wide"), std::nullopt);
    EXPECT_EQ(fromRawValue<ShotType>(" wide"), std::nullopt);

    EXPECT_THAT(allCases<SamplingStrategy>(), ElementsAre(SamplingStrategy::fixedInterval,
                                                          SamplingStrategy::evenDistribution,
                                                          SamplingStrategy::adaptive));
    EXPECT_THAT(allRawValues<OutputFormat>(), ElementsAre("markdown", "json", "both"));
    EXPECT_THAT(allRawValues<ConflictPolicy>(), ElementsAre("skip-existing", "overwrite", "suffix"));
    EXPECT_THAT(allRawValues<PromptProfile>(), ElementsAre("standard", "unrestricted"));
    EXPECT_THAT(allRawValues<JobStatus>(),
                ElementsAre("queued", "extracting", "calling", "writing", "done", "failed", "cancelled"));
    for (const JobStatus status : allCases<JobStatus>()) {
        EXPECT_EQ(isTerminal(status),
                  status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled);
    }
    EXPECT_EQ(displayName(PromptProfile::standard), "Standard");
    EXPECT_EQ(displayName(PromptProfile::unrestricted), "Unrestricted (cataloging)");
    EXPECT_EQ(DefaultModels::anthropicVision, "claude-sonnet-4-5");
    EXPECT_EQ(DefaultModels::whisperOpenAI, "whisper-1");
    EXPECT_EQ(DefaultModels::whisper, "whisper-large-v3");

    EXPECT_EQ(json::decode<JobStatus>("done"), JobStatus::done);
    EXPECT_THROW((void)json::decode<JobStatus>("Done"), json::DecodeError);
}

// The order and the " | " separator are part of the expected text, so reordering an enum's cases
// changes these strings as well.
TEST(Vocabularies, JoinEachListInDeclarationOrder) {
    EXPECT_EQ(Vocab::locations(), "indoor | outdoor | studio | mixed | unclear");
    EXPECT_EQ(Vocab::shotTypes(), "super-wide | wide | medium-wide | medium | medium-close | close | extreme-close");
    EXPECT_EQ(Vocab::cameraMotions(), "static | handheld-static | pan | tilt | dolly | zoom | crane | drone | unknown");
    EXPECT_EQ(Vocab::moods(), "joyful | content | neutral | pensive | sad | anxious | angry | surprised | fearful | "
                              "disgusted | unclear");
    EXPECT_EQ(Vocab::timesOfDay(), "dawn | morning | midday | afternoon | golden-hour | dusk | night | unclear");
    EXPECT_EQ(Vocab::lighting(),
              "golden-hour | bright-daylight | overcast | dim-interior | nighttime | mixed | unclear");
}

TEST(EngineSnapshot, ReadsAllFiveKeysStrictly) {
    const EngineSnapshot snapshot{"anthropic", "Anthropic", "claude-sonnet-4-5", "standard", "adaptive"};
    json::Value v = json::encode(snapshot);
    EXPECT_EQ(v.size(), 5u);
    v["extra"] = 1;
    EXPECT_EQ(json::decode<EngineSnapshot>(v), snapshot);
    v.erase("providerDisplay");
    EXPECT_THROW((void)json::decode<EngineSnapshot>(v), json::DecodeError);
}

TEST(SamplingConfig, DefaultsAndStrictReading) {
    const SamplingConfig expected{SamplingStrategy::adaptive, 5.0, 8, 12, 1568, 0.85};
    EXPECT_EQ(SamplingConfig::defaultConfig, expected);
    const json::Value v = json::encode(SamplingConfig::defaultConfig);
    EXPECT_EQ(json::decode<SamplingConfig>(v), expected);
    EXPECT_EQ(v["strategy"], "adaptive");
    EXPECT_EQ(v["maxEdgePixels"], 1568);

    json::Value extra = v;
    extra["more"] = true;
    EXPECT_EQ(json::decode<SamplingConfig>(extra), expected);
    json::Value noQuality = v;
    noQuality.erase("jpegQuality");
    EXPECT_THROW((void)json::decode<SamplingConfig>(noQuality), json::DecodeError);
    json::Value badStrategy = v;
    // An unknown strategy is an error and does not fall back to the default, adaptive.
    badStrategy["strategy"] = "random";
    EXPECT_THROW((void)json::decode<SamplingConfig>(badStrategy), json::DecodeError);
}

TEST(OutputConfig, FolderIsAnOptionalFileURL) {
    const OutputConfig plain{OutputFormat::both, ConflictPolicy::skipExisting, std::nullopt};
    const json::Value v = json::encode(plain);
    // An unset folder is left out when writing instead of being written as null. Reading accepts
    // both forms, as the null case below shows.
    EXPECT_FALSE(v.contains("sidecarDirectory"));
    EXPECT_EQ(v["conflictPolicy"], "skip-existing");

    json::Value nullFolder = v;
    nullFolder["sidecarDirectory"] = nullptr;
    EXPECT_EQ(json::decode<OutputConfig>(nullFolder), plain);

    const OutputConfig withFolder{OutputFormat::json, ConflictPolicy::suffix, "/home/me/Side Cars"};
    EXPECT_NE(plain, withFolder);
    const json::Value w = json::encode(withFolder);
    EXPECT_EQ(w["sidecarDirectory"], "file:///home/me/Side%20Cars");
    EXPECT_EQ(json::decode<OutputConfig>(w), withFolder);

    json::Value noPolicy = v;
    noPolicy.erase("conflictPolicy");
    EXPECT_THROW((void)json::decode<OutputConfig>(noPolicy), json::DecodeError);
    // A folder that is present but unusable throws; it is not treated as unset. That covers the
    // empty text, a text that is no URL, a scheme other than file, and a file URL naming another
    // host.
    for (const char* bad : {"", "not a url", "https://example.com/out", "file://otherhost/out"}) {
        SCOPED_TRACE(bad);
        json::Value badFolder = v;
        badFolder["sidecarDirectory"] = bad;
        EXPECT_THROW((void)json::decode<OutputConfig>(badFolder), json::DecodeError);
    }
}

} // namespace
} // namespace kl
