/*
 * Checks the parts of a description that JobEnrichment gathers besides the model's answer: the
 * engine snapshot, the faces and text found in frames, and the facts about the source file. Frame
 * analysis is exercised in two forms, as calls over a finished list of frames and as a
 * FrameAnalysis that is fed through add and read through finish; both put their work on a
 * FramePool. The fakes tell frames apart by the third byte of the JPEG data, which carries the
 * frame's number, so results can be matched to frames in whatever order the pool ran them.
 */
#include "KLPipeline/JobEnrichment.h"

#include "PipelineFakes.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace kl {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The id is copied into the snapshot unchanged, while the display name falls back to
// "Anthropic-compatible" for an id that matches neither "openai" nor "mock", the empty one
// included.
TEST(JobEnrichment, EngineSnapshotNamesTheProviderAsTheSettingsSay) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"openai", "OpenAI-compatible"},       {"mock", "Mock (no API call)"}, {"anthropic", "Anthropic-compatible"},
        {"Anthropic", "Anthropic-compatible"}, {"", "Anthropic-compatible"},
    };
    for (const auto& [id, display] : cases) {
        SCOPED_TRACE(id);
        AppSettings settings;
        settings.providerId = id;
        settings.modelId = "m-1";
        settings.promptProfile = PromptProfile::unrestricted;
        settings.sampling.strategy = SamplingStrategy::evenDistribution;
        EXPECT_EQ(JobEnrichment::currentEngineSnapshot(settings),
                  (EngineSnapshot{id, display, "m-1", "unrestricted", "even-distribution"}));
    }
}

TEST(JobEnrichment, FacesAndTextArePerFrameAndFailuresDropOnlyTheirFrame) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    // Atomic because the pool's three threads may run the detector at the same time.
    std::atomic<int> detections{0};
    services.detectFaces = [&](std::span<const std::uint8_t> jpeg, FrameBuffers&) {
        ++detections;
        // Frame 1 has a face, frame 2 fails, and the other four have none: six calls that should
        // leave five entries.
        switch (jpeg[2]) {
        case 1:
            return std::vector<FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.9}};
        case 2:
            throw std::runtime_error("broken frame");
        default:
            return std::vector<FaceBox>{};
        }
    };
    services.recognizeText = [](std::span<const std::uint8_t> jpeg, float floor, FrameBuffers&) {
        EXPECT_FLOAT_EQ(floor, 0.4f);
        // Fails on a different frame than the detector does, so a failure in one kind of analysis
        // can't be mistaken for one in the other.
        if (jpeg[2] == 3) {
            throw std::runtime_error("no tessdata");
        }
        return jpeg[2] == 1 ? std::vector<std::string>{"EXIT"} : std::vector<std::string>{};
    };
    const auto frames = fakeFrames(6);
    FramePool pool(3);
    FrameBuffers buffers;
    AppSettings settings;

    // Both steps are off in default settings: they return empty maps, and the detector is not
    // called at all.
    EXPECT_THAT(JobEnrichment::runFaceDetection(frames, settings, services, pool, buffers, {}), IsEmpty());
    EXPECT_THAT(JobEnrichment::runOCR(frames, settings, services, pool, buffers, {}), IsEmpty());
    EXPECT_EQ(detections.load(), 0);

    settings.faceDetectionEnabled = true;
    settings.ocrEnabled = true;
    const auto faces = JobEnrichment::runFaceDetection(frames, settings, services, pool, buffers, {});
    EXPECT_EQ(detections.load(), 6);
    EXPECT_EQ(faces.size(), 5u);
    EXPECT_FALSE(faces.contains(2));
    // A frame that was examined and has no faces keeps an empty entry, which sets it apart from
    // frame 2, whose detection failed and which has no entry.
    EXPECT_THAT(faces.at(0), IsEmpty());
    EXPECT_EQ(faces.at(1).size(), 1u);
    const auto texts = JobEnrichment::runOCR(frames, settings, services, pool, buffers, {});
    // Text differs from faces here: a frame without text gets no entry, so of six frames just
    // frame 1 remains, and the failed frame 3 looks the same as an empty one.
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts.at(1), ElementsAre("EXIT"));
}

TEST(JobEnrichment, FrameAnalysisKeysEachFrameByTheIndexItWasHandedInWith) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    services.detectFaces = [](std::span<const std::uint8_t> jpeg, FrameBuffers&) {
        // Puts the frame's number in the box's x, so a result filed under the wrong index is
        // visible below.
        return std::vector<FaceBox>{{static_cast<double>(jpeg[2]), 0, 0.1, 0.1, 0.9}};
    };
    services.recognizeText = [](std::span<const std::uint8_t> jpeg, float, FrameBuffers&) {
        return std::vector<std::string>{"frame " + std::to_string(jpeg[2])};
    };
    const auto frames = fakeFrames(5);
    FramePool pool(2);
    FrameBuffers buffers;
    AppSettings settings;
    settings.faceDetectionEnabled = true;
    settings.ocrEnabled = true;
    JobEnrichment::FrameAnalysis analysis(settings, services, pool, buffers, {});
    // Frames arrive as extraction finishes them, not in list order; a copy of the bytes is kept.
    for (const std::size_t index : {3u, 0u, 4u, 1u, 2u}) {
        ExtractedFrame passing = frames[index];
        analysis.add(index, passing);
        // Overwrites the caller's bytes while the work may still be queued. An analysis that kept
        // a reference would read number 0 for frames 1 to 4, or a destroyed frame. Three bytes are
        // kept so that the fakes' jpeg[2] stays in range.
        passing.jpegData.assign(3, 0);
    }
    // The results are complete once this returns, so it comes after the last add.
    const auto found = analysis.finish();
    ASSERT_EQ(found.faces.size(), 5u);
    ASSERT_EQ(found.texts.size(), 5u);
    for (std::int64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(found.faces.at(i).at(0).x, static_cast<double>(i));
        EXPECT_THAT(plainTexts(found.texts.at(i)), ElementsAre("frame " + std::to_string(i)));
    }
}

// A text recognition costs about ten times a face detection: with the pool's threads busy when the
// frames come, the recognitions of every frame go first, and the detections fill in behind them,
// each kind in the order the frames came.
TEST(JobEnrichment, FrameAnalysisRecognisesTextBeforeItDetectsFaces) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    std::mutex mutex;
    std::vector<std::string> calls;
    services.detectFaces = [&](std::span<const std::uint8_t> jpeg, FrameBuffers&) {
        const std::lock_guard lock(mutex);
        calls.push_back("faces " + std::to_string(jpeg[2]));
        return std::vector<FaceBox>{};
    };
    services.recognizeText = [&](std::span<const std::uint8_t> jpeg, float, FrameBuffers&) {
        const std::lock_guard lock(mutex);
        calls.push_back("text " + std::to_string(jpeg[2]));
        return std::vector<std::string>{};
    };
    const auto frames = fakeFrames(3);
    FramePool pool(1);
    FrameBuffers buffers;
    // The pool's one thread is busy until the frames are all handed in.
    std::promise<void> handedIn;
    // Has to be queued before the analysis gets its frames. With the one thread free, the first
    // frame's work could start before the others arrived, and the order would depend on timing.
    FramePool::Batch busy(pool, {});
    busy.add([ready = handedIn.get_future().share()] { ready.wait(); });
    AppSettings settings;
    settings.faceDetectionEnabled = true;
    settings.ocrEnabled = true;
    JobEnrichment::FrameAnalysis analysis(settings, services, pool, buffers, {});
    // Out of index order, so the expected list tells arrival order (1, 0, 2) from index order (0,
    // 1, 2).
    for (const std::size_t index : {1u, 0u, 2u}) {
        analysis.add(index, frames[index]);
    }
    // Must come before finish, which waits for work that the blocked thread could not otherwise
    // reach.
    handedIn.set_value();
    analysis.finish();
    EXPECT_THAT(calls, ElementsAre("text 1", "text 0", "text 2", "faces 1", "faces 0", "faces 2"));
}

TEST(JobEnrichment, SourceFactsComeFromTheFileTheVideoAndTheOptionalSteps) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    int geocodeCalls = 0;
    services.geocode = [&](double latitude, double longitude, std::stop_token) {
        ++geocodeCalls;
        EXPECT_EQ(latitude, 48.8566);
        EXPECT_EQ(longitude, 2.3522);
        return std::string("Paris, France");
    };
    VideoMetadata meta;
    meta.duration = 12.5;
    meta.width = 1280;
    meta.height = 720;
    meta.frameRate = 29.97;
    meta.codec = "avc1";
    // Different from the 1234 that the fake file-size service reports, so the checks can tell
    // which source was used.
    meta.fileSize = 999;
    AppSettings settings;

    // No recorded position: never geocoded, whatever the setting.
    settings.geocodingEnabled = true;
    SourceMetadata source = JobEnrichment::sourceFacts("/videos/trip.mov", meta, settings, services, {});
    EXPECT_EQ(geocodeCalls, 0);
    EXPECT_FALSE(source.gps.has_value());
    EXPECT_EQ(source.filename, "trip.mov");
    EXPECT_EQ(source.resolution, "1280x720");
    EXPECT_EQ(source.durationSeconds, 12.5);
    EXPECT_EQ(source.frameRate, 29.97);
    EXPECT_EQ(source.codec, "avc1");
    EXPECT_EQ(source.fileSizeBytes, 1234); // the attributes win over the extractor's size
    EXPECT_EQ(plainText(source.sha256), std::string(64, 'a'));
    // The description time is taken from the clock during the call, so it is compared within five
    // seconds and not exactly.
    EXPECT_LE(std::abs(source.describedAt.secondsSinceReferenceDate - Date::now().secondsSinceReferenceDate), 5.0);

    // Has a position and an altitude but no place name; with geocoding off it must come through
    // unchanged.
    meta.gps = GPS{48.8566, 2.3522, 35.0, std::nullopt};
    settings.geocodingEnabled = false;
    source = JobEnrichment::sourceFacts("/videos/trip.mov", meta, settings, services, {});
    EXPECT_EQ(geocodeCalls, 0);
    EXPECT_EQ(source.gps, meta.gps);

    settings.geocodingEnabled = true;
    services.fileSize = [](const std::filesystem::path&) { return std::optional<std::int64_t>(); };
    source = JobEnrichment::sourceFacts("/videos/trip.mov", meta, settings, services, {});
    // The counter runs over the whole test, so 1 means that this call made the one lookup and the
    // two earlier calls made none.
    EXPECT_EQ(geocodeCalls, 1);
    EXPECT_EQ(plainText(source.gps->placeName), std::optional<std::string>("Paris, France"));
    EXPECT_EQ(source.gps->altitudeMeters, std::optional<double>(35.0));
    EXPECT_EQ(source.fileSizeBytes, 999); // no size attribute: the extractor's

    // An absent size falls back to the extractor's, but an error while reading it is passed on to
    // the caller and ends the step.
    services.fileSize = [](const std::filesystem::path& file) -> std::optional<std::int64_t> {
        throw PlatformError::fromErrno(EACCES, file.string());
    };
    EXPECT_THROW(JobEnrichment::sourceFacts("/videos/trip.mov", meta, settings, services, {}), PlatformError);
}

TEST(JobEnrichment, AStoppedRunEndsInTheHashingInsteadOfGoingOnWithoutTheHash) {
    const test::TemporaryFolder folder("kl-enrichment");
    const std::filesystem::path video = folder / "long.mov";
    test::writeFile(video, std::string(3 * 1024 * 1024, 'v'));
    FakeServices fakes;
    PipelineServices services = fakes.make();
    // The real hash replaces the fake one, since it is the hashing itself that has to notice the
    // stop request.
    services.sha256 = PipelineServices::real().sha256;
    const VideoMetadata meta;
    const AppSettings settings;

    // The same call without a stop request comes first, to show that the file can be hashed and
    // that the exception below is due to the stop alone.
    EXPECT_EQ(plainText(JobEnrichment::sourceFacts(video, meta, settings, services, {}).sha256),
              std::optional<std::string>("e8d7c15d292488902443b878901b19d1d65721212b594bd13ff9f911f0aecb21"));

    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on how fast the file is read. The
    // cancellation must leave sourceFacts as an exception; returning facts with an empty sha256
    // would let a stopped run carry on.
    stop.request_stop();
    EXPECT_THROW(JobEnrichment::sourceFacts(video, meta, settings, services, stop.get_token()), CancellationError);
}

} // namespace
} // namespace kl
