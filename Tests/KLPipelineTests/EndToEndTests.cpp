#include "KLCore/Json.h"
#include "KLPipeline/JobOrchestrator.h"

#include "PipelineFakes.h"
#include "Support/NamedPipe.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;

// Settings for a real run with the mock model, on `frames` evenly spread frames.
AppSettings mockRunSettings(std::int64_t frames) {
    AppSettings settings;
    settings.providerId = "mock";
    settings.sampling.strategy = SamplingStrategy::evenDistribution;
    settings.sampling.evenFrameCount = frames;
    return settings;
}

// A real run: frames from a generated clip, faces and on-screen text, the mock model, and the
// sidecars written beside the clip.
TEST(EndToEnd, AClipIsDescribedWithTheMockProvider) {
    test::TemporaryFolder folder{"kinolog-e2e"};
    const fs::path clip = folder / "sign.mp4";
    fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "text.mp4", clip);
    AppSettings settings = mockRunSettings(3);
    settings.faceDetectionEnabled = true;
    settings.ocrEnabled = true;

    UpdateLog log;
    Job job(Uuid::random(), clip, JobStatus::queued, 0);
    {
        JobOrchestrator orchestrator(settings, std::make_shared<const SecretsStore>(folder / "secrets.json"),
                                     log.handler());
        orchestrator.add({job});
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done, std::chrono::seconds(120)))
            << (log.of(job.id()).empty() ? "" : log.of(job.id()).back().error.value_or(""));
    }
    const auto updates = log.of(job.id());
    std::vector<std::pair<JobStatus, double>> stages;
    for (const Job& update : updates) {
        if (update.status != JobStatus::extracting || update.progress == 0) {
            stages.emplace_back(update.status, update.progress);
        } else {
            EXPECT_LE(update.progress, 0.4);
        }
    }
    EXPECT_THAT(stages,
                ::testing::ElementsAre(std::pair{JobStatus::extracting, 0.0}, std::pair{JobStatus::calling, 0.45},
                                       std::pair{JobStatus::writing, 0.85}, std::pair{JobStatus::done, 1.0}));
    EXPECT_EQ(updates.size(), stages.size() + 3) << "one progress update per frame";

    for (const char* name : {"sign.description.md", "sign.description.json", "sign.description.jpg"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    }
    const auto written = json::decodeText<DescriptionResult>(test::readFile(folder / "sign.description.json"));
    EXPECT_EQ(json::encode(written), json::encode(*updates.back().result)); // the date loses its fraction
    EXPECT_EQ(written.source.filename, "sign.mp4");
    EXPECT_EQ(written.source.resolution, "640x360");
    EXPECT_EQ(written.source.sha256->size(), 64u);
    ASSERT_EQ(written.shots.size(), 3u);
    bool sawText = false;
    for (const Shot& shot : written.shots) {
        EXPECT_TRUE(shot.faces.has_value()) << "face detection ran on every frame";
        if (shot.onScreenText) {
            for (const auto& line : *shot.onScreenText) {
                sawText = sawText || line.find("KINOLOG TEST 42") != std::string::npos;
            }
        }
    }
    EXPECT_TRUE(sawText);
    EXPECT_THAT(test::readFile(folder / "sign.description.md"), HasSubstr("Mock description of sign.mp4"));
    const auto& frames = *updates.back().frames;
    EXPECT_EQ(test::readFile(folder / "sign.description.jpg"),
              std::string(frames[1].jpegData.begin(), frames[1].jpegData.end()));
}

// Named pipes handed over as videos (with no writer) ahead of a real clip, one job at a time: each
// pipe's job fails at once with the file's name, on either road, and gets no transcript, and the clip
// behind them is described with its sound transcribed. A job that waited for a writer would hold the
// clip back for good.
TEST(EndToEnd, ANamedPipeFailsItsJobAtOnceAndTheClipBehindItIsDescribed) {
    test::TemporaryFolder folder{"kinolog-e2e"};
    const fs::path clip = folder / "clip.mp4";
    fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", clip);
    AppSettings settings = mockRunSettings(2);
    settings.maxConcurrentJobs = 1;
    settings.transcriptionEnabled = true;
    PipelineServices services = PipelineServices::real();
    const auto transcriber = std::make_shared<FixedTranscriber>("a steady tone");
    services.buildTranscriptionProvider = [transcriber](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const TranscriptionProvider>(transcriber);
    };

    UpdateLog log;
    JobOrchestrator orchestrator(settings, std::make_shared<const SecretsStore>(folder / "secrets.json"), log.handler(),
                                 services);
    // Made after the orchestrator, so that a run still waiting on one is freed before the
    // orchestrator joins it.
    test::NamedPipe mp4(folder / "pipe.mp4");
    test::NamedPipe mkv(folder / "pipe.mkv");
    const std::vector<Job> jobs{Job(Uuid::random(), mp4.path(), JobStatus::queued, 0),
                                Job(Uuid::random(), mkv.path(), JobStatus::queued, 0),
                                Job(Uuid::random(), clip, JobStatus::queued, 0)};
    orchestrator.add(jobs);
    ASSERT_TRUE(log.waitForStatus(jobs[2].id(), JobStatus::done, std::chrono::seconds(60)))
        << "the clip was not described";

    for (const auto& [job, name] : {std::pair{jobs[0], "pipe.mp4"}, std::pair{jobs[1], "pipe.mkv"}}) {
        SCOPED_TRACE(name);
        const std::vector<Job> updates = log.of(job.id());
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().status, JobStatus::failed);
        EXPECT_EQ(updates.back().error, std::string(name) + ": Not a regular file");
        EXPECT_FALSE(updates.back().frames.has_value());
    }
    const DescriptionResult described = *log.of(jobs[2].id()).back().result;
    EXPECT_EQ(described.source.filename, "clip.mp4");
    ASSERT_TRUE(described.transcript.has_value());
    EXPECT_EQ(described.transcript->text, "a steady tone");
    EXPECT_EQ(transcriber->calls(), 1) << "only the clip has sound to send";
}

// The queue's buffers refuse new memory past a size, as a system short of memory does: a clip whose
// pictures need more fails with a message that says memory ran short (whether the decoder or the
// scaler was refused), and the smaller clip behind it, one job at a time, is described.
TEST(EndToEnd, AClipRefusedMemoryFailsSayingSoAndTheSmallerClipBehindItIsDescribed) {
    struct Case {
        const char* name;
        std::size_t refusedBeyond; // 960x540: decoded pictures about 0.8 MB, RGB pictures 1.6 MB
    };
    const Case cases[] = {{"the decoder refused", 600 << 10}, {"the scaler refused", 1200 << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder{"kinolog-e2e"};
        const fs::path large = folder / "large.mp4";
        const fs::path small = folder / "small.mov";
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "red960.mp4", large);
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "red.mov", small);
        PipelineServices services = PipelineServices::real();
        services.extractFrames = [extract = services.extractFrames,
                                  limit = c.refusedBeyond](const fs::path& video, const SamplingConfig& config,
                                                           const PipelineServices::Progress& progress,
                                                           const PipelineServices::FrameReady& frameReady,
                                                           FrameBuffers& buffers, std::stop_token stop) {
            buffers.refuseBeyond(limit);
            return extract(video, config, progress, frameReady, buffers, stop);
        };
        UpdateLog log;
        const Job largeJob(Uuid::random(), large, JobStatus::queued, 0);
        const Job smallJob(Uuid::random(), small, JobStatus::queued, 0);
        {
            AppSettings settings = mockRunSettings(4);
            settings.maxConcurrentJobs = 1;
            JobOrchestrator orchestrator(settings, std::make_shared<const SecretsStore>(folder / "secrets.json"),
                                         log.handler(), std::move(services));
            orchestrator.add({largeJob, smallJob});
            ASSERT_TRUE(log.waitForStatus(largeJob.id(), JobStatus::failed, std::chrono::seconds(60)));
            ASSERT_TRUE(log.waitForStatus(smallJob.id(), JobStatus::done, std::chrono::seconds(60)))
                << (log.of(smallJob.id()).empty() ? "" : log.of(smallJob.id()).back().error.value_or(""));
        }
        const std::string error = log.of(largeJob.id()).back().error.value_or("");
        EXPECT_THAT(error, AnyOf(HasSubstr("Not enough memory"), HasSubstr("Cannot allocate memory"))) << error;
        EXPECT_FALSE(fs::exists(folder / "large.description.json"));
        EXPECT_TRUE(fs::is_regular_file(folder / "small.description.json"));
    }
}

} // namespace
} // namespace kl
