#include "KLPipeline/JobOrchestrator.h"

#include "PipelineFakes.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/ByteBudget.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/MarkdownRenderer.h"
#include "KLPersistence/CrashRecords.h"
#include "KLPersistence/WritingRecords.h"
#include "Support/HeldHandBacks.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

namespace kl {
namespace {

using namespace testing;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

AppSettings settingsWithLimit(std::int64_t limit) {
    AppSettings settings;
    settings.providerId = "mock";
    settings.maxConcurrentJobs = limit;
    return settings;
}

std::vector<JobStatus> statuses(const std::vector<Job>& updates) {
    std::vector<JobStatus> out;
    for (const Job& job : updates) {
        if (out.empty() || out.back() != job.status) {
            out.push_back(job.status);
        }
    }
    return out;
}

TEST(JobOrchestrator, ASuccessfulRunReportsEveryStageInOrder) {
    FakeServices fakes;
    fakes.frameCount = 4;
    UpdateLog log;
    Job job = queuedJob("harbour.mov");
    {
        JobOrchestrator orchestrator(settingsWithLimit(2), unusedSecrets(), log.handler(), fakes.make());
        orchestrator.add({job});
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    }
    const std::vector<Job> updates = log.of(job.id());
    EXPECT_THAT(statuses(updates),
                ElementsAre(JobStatus::extracting, JobStatus::calling, JobStatus::writing, JobStatus::done));
    double last = -1;
    for (const Job& update : updates) {
        EXPECT_GT(update.progress, last) << "progress went backwards or repeated";
        last = update.progress;
        if (update.status == JobStatus::extracting) {
            EXPECT_LE(update.progress, 0.4);
            ASSERT_TRUE(update.engineSnapshot.has_value());
            EXPECT_EQ(update.engineSnapshot->providerDisplay, "Mock (no API call)");
        }
    }
    EXPECT_EQ(updates.front().progress, 0.0);
    const Job& calling =
        *std::find_if(updates.begin(), updates.end(), [](const Job& j) { return j.status == JobStatus::calling; });
    EXPECT_EQ(calling.progress, 0.45);
    EXPECT_EQ(calling.frames->size(), 4u);
    const Job& writing =
        *std::find_if(updates.begin(), updates.end(), [](const Job& j) { return j.status == JobStatus::writing; });
    EXPECT_EQ(writing.progress, 0.85);
    EXPECT_THAT(*writing.rawResponse, HasSubstr("Mock description of harbour.mov"));
    const Job& done = updates.back();
    EXPECT_EQ(done.progress, 1.0);
    ASSERT_TRUE(done.result.has_value());
    EXPECT_EQ(done.result->engine.provider, "mock");
    EXPECT_EQ(done.result->engine.framesAnalyzed, 4);
    EXPECT_EQ(done.result->source.resolution, "640x360");
    EXPECT_EQ(plainText(done.result->source.sha256), std::string(64, 'a'));

    ASSERT_EQ(fakes.sidecars.size(), 1u);
    EXPECT_EQ(fakes.sidecars[0].video, job.sourceURL);
    EXPECT_EQ(fakes.sidecars[0].config, AppSettings().output);
    ASSERT_EQ(fakes.posters.size(), 1u);
    EXPECT_EQ(fakes.posters[0], fakeFrames(4)[2].jpegData); // the later of the two middle frames
}

TEST(JobOrchestrator, RunsAtMostTheLimitFirstInFirstOutAndCancelsPendingAndRunningJobs) {
    for (const std::int64_t limit : {0, 2}) {
        SCOPED_TRACE(limit);
        FakeServices fakes;
        fakes.provider = std::make_shared<GatedProvider>(true);
        UpdateLog log;
        std::vector<Job> jobs;
        for (int i = 0; i < 5; ++i) {
            jobs.push_back(queuedJob("clip" + std::to_string(i) + ".mov"));
        }
        const std::size_t expected = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
        JobOrchestrator orchestrator(settingsWithLimit(limit), unusedSecrets(), log.handler(), fakes.make());
        orchestrator.add(jobs);
        ASSERT_TRUE(fakes.provider->waitForStarted(expected));
        std::this_thread::sleep_for(50ms); // room for a run that should not start
        EXPECT_EQ(fakes.provider->started().size(), expected);

        // The last job is still pending: it is cancelled with one update and never starts.
        orchestrator.cancel(jobs[4].id());
        const auto pendingUpdates = log.of(jobs[4].id());
        ASSERT_EQ(pendingUpdates.size(), 1u);
        EXPECT_EQ(pendingUpdates[0].status, JobStatus::cancelled);
        EXPECT_EQ(pendingUpdates[0].error, std::optional<std::string>("Cancelled"));
        EXPECT_EQ(pendingUpdates[0].progress, 0.0);

        // The first job is running: cancelled at once, its later transport error is never shown,
        // and its slot goes to the next pending job.
        orchestrator.cancel(jobs[0].id());
        EXPECT_EQ(log.of(jobs[0].id()).back().status, JobStatus::cancelled);
        ASSERT_TRUE(fakes.provider->waitForStarted(expected + 1));
        fakes.provider->open();
        for (int i = 1; i < 4; ++i) {
            EXPECT_TRUE(log.waitForStatus(jobs[static_cast<std::size_t>(i)].id(), JobStatus::done));
        }
        EXPECT_EQ(log.of(jobs[0].id()).back().status, JobStatus::cancelled);
        EXPECT_EQ(log.of(jobs[4].id()).size(), 1u);
        EXPECT_EQ(fakes.provider->maxInside(), static_cast<int>(expected));
        // Runs started together reach the model in either order; later ones in queue order.
        std::vector<std::string> started = fakes.provider->started();
        ASSERT_EQ(started.size(), 4u);
        std::sort(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(expected));
        EXPECT_THAT(started, ElementsAre("clip0.mov", "clip1.mov", "clip2.mov", "clip3.mov"));

        // Cancelling a finished job changes nothing.
        const std::size_t before = log.count();
        orchestrator.cancel(jobs[1].id());
        orchestrator.cancel(Uuid::random());
        EXPECT_EQ(log.count(), before);
    }
}

// The jobs that were running when the program crashed run one at a time, before every other job,
// and the job that runs alone is the only one marked as running, so that a crash names it alone.
TEST(JobOrchestrator, JobsAddedToRunAloneRunOneAtATimeBeforeTheOthers) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> extractions; // the clip, and the jobs marked running
    PipelineServices services = fakes.make();
    services.extractFrames = [&, extract = services.extractFrames](const std::filesystem::path& video,
                                                                   const SamplingConfig& config,
                                                                   const PipelineServices::Progress& progress,
                                                                   const PipelineServices::FrameReady& frameReady,
                                                                   FrameBuffers& buffers, std::stop_token stop) {
        {
            const std::lock_guard lock(mutex);
            extractions.emplace_back(video.filename().string(), RunningJobs::count());
        }
        return extract(video, config, progress, frameReady, buffers, stop);
    };
    UpdateLog log;
    const std::vector<Job> alone{queuedJob("alone1.mov"), queuedJob("alone2.mov")};
    const std::vector<Job> others{queuedJob("other1.mov"), queuedJob("other2.mov"), queuedJob("other3.mov")};
    {
        JobOrchestrator orchestrator(settingsWithLimit(3), unusedSecrets(), log.handler(), std::move(services));
        orchestrator.addRunningAlone(alone);
        orchestrator.add(others);
        ASSERT_TRUE(fakes.provider->waitForStarted(1));
        std::this_thread::sleep_for(50ms); // room for a run that should not start
        EXPECT_THAT(fakes.provider->started(), ElementsAre("alone1.mov"));
        EXPECT_EQ(RunningJobs::count(), 1U);

        fakes.provider->open();
        for (const Job& job : others) {
            EXPECT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
        }
        EXPECT_TRUE(log.waitForStatus(alone[1].id(), JobStatus::done));
    }
    EXPECT_EQ(RunningJobs::count(), 0U) << "no mark outlives its run";
    ASSERT_EQ(extractions.size(), 5U);
    EXPECT_EQ(extractions[0], std::make_pair(std::string("alone1.mov"), std::size_t{1}));
    EXPECT_EQ(extractions[1], std::make_pair(std::string("alone2.mov"), std::size_t{1}));
}

TEST(JobOrchestrator, AJobQueuedAgainMovesToTheEndAndRunsOnce) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    UpdateLog log;
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), fakes.make());
    const Job a = queuedJob("a.mov"), b = queuedJob("b.mov"), c = queuedJob("c.mov"), d = queuedJob("d.mov"),
              e = queuedJob("e.mov");
    orchestrator.add({a, b, c});
    ASSERT_TRUE(fakes.provider->waitForStarted(1));
    orchestrator.add({b});       // still pending: goes behind c
    orchestrator.add({d, e, d}); // twice in one call: the later place counts
    fakes.provider->open();
    ASSERT_TRUE(log.waitForStatus(d.id(), JobStatus::done));
    EXPECT_THAT(fakes.provider->started(), ElementsAre("a.mov", "c.mov", "b.mov", "e.mov", "d.mov"));
}

TEST(JobOrchestrator, ARetryWaitsForTheCancelledRunOfTheSameJob) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true, /*honourStop=*/false);
    UpdateLog log;
    JobOrchestrator orchestrator(settingsWithLimit(3), unusedSecrets(), log.handler(), fakes.make());
    Job job = queuedJob("slow.mov");
    orchestrator.add({job});
    ASSERT_TRUE(fakes.provider->waitForStarted(1));
    orchestrator.cancel(job.id());
    orchestrator.add({job}); // the user retries before the cancelled call noticed anything
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fakes.provider->started().size(), 1u) << "a second run started under the same id";
    fakes.provider->open();
    ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    EXPECT_EQ(fakes.provider->maxInside(), 1);
    const auto updates = log.of(job.id());
    EXPECT_THAT(statuses(updates),
                ElementsAre(JobStatus::extracting, JobStatus::calling, JobStatus::cancelled, JobStatus::extracting,
                            JobStatus::calling, JobStatus::writing, JobStatus::done));
}

TEST(JobOrchestrator, AJobCancelledWhileExtractingEndsCancelled) {
    FakeServices fakes;
    UpdateLog log;
    std::mutex mutex;
    std::condition_variable_any extracting;
    bool started = false;
    PipelineServices services = fakes.make();
    services.extractFrames = [&](const std::filesystem::path&, const SamplingConfig&,
                                 const PipelineServices::Progress& progress, const PipelineServices::FrameReady&,
                                 FrameBuffers&, std::stop_token stop) {
        {
            const std::lock_guard lock(mutex);
            started = true;
        }
        extracting.notify_all();
        std::unique_lock lock(mutex);
        extracting.wait(lock, stop, [] { return false; });
        progress(0.5); // a late report after the cancel
        throw CancellationError();
        return PipelineServices::Frames{};
    };
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
    Job job = queuedJob("a.mov");
    orchestrator.add({job});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(extracting.wait_for(lock, 5s, [&] { return started; }));
    }
    orchestrator.cancel(job.id());
    Job next = queuedJob("b.mov");
    orchestrator.add({next});
    ASSERT_TRUE(log.waitForStatus(next.id(), JobStatus::extracting));
    EXPECT_THAT(statuses(log.of(job.id())), ElementsAre(JobStatus::extracting, JobStatus::cancelled));
}

TEST(JobOrchestrator, AJobCancelledWhileItsFileIsHashedStopsTheHashing) {
    FakeServices fakes;
    UpdateLog log;
    std::mutex mutex;
    std::condition_variable_any hashing;
    bool started = false;
    bool sawStop = false;
    PipelineServices services = fakes.make();
    services.sha256 = [&](const std::filesystem::path&, std::stop_token stop) -> std::string {
        std::unique_lock lock(mutex);
        started = true;
        hashing.notify_all();
        // Far longer than the test waits for: only the token ends it in time.
        hashing.wait_for(lock, stop, 30s, [] { return false; });
        sawStop = stop.stop_requested();
        throw CancellationError();
    };
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
    const Job job = queuedJob("long.mov");
    orchestrator.add({job});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(hashing.wait_for(lock, 5s, [&] { return started; }));
    }
    // The hash runs beside the extraction; the run waits for it once the frames are there.
    ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::calling));
    orchestrator.cancel(job.id());
    const Job next = queuedJob("next.mov");
    orchestrator.add({next});
    // The single slot is free again only once the hashing has stopped.
    ASSERT_TRUE(log.waitForStatus(next.id(), JobStatus::extracting, 10s));
    {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(sawStop);
    }
    EXPECT_THAT(statuses(log.of(job.id())),
                ElementsAre(JobStatus::extracting, JobStatus::calling, JobStatus::cancelled));
}

// Records which pieces of a run have begun, and lets a fake wait for one.
struct Started {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::set<std::string> names;

    void mark(const std::string& name) {
        {
            const std::lock_guard lock(mutex);
            names.insert(name);
        }
        changed.notify_all();
    }
    bool waitFor(const std::set<std::string>& wanted, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, timeout, [&] { return std::includes(names.begin(), names.end(), wanted.begin(), wanted.end()); });
    }
    // Blocks until the token stops it; notes that it saw the stop.
    void blockUntilStopped(const std::string& name, std::stop_token stop) {
        mark(name);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, stop, 30s, [] { return false; });
        if (stop.stop_requested()) {
            names.insert(name + " stopped");
        }
    }
};

AppSettings everythingOn() {
    AppSettings settings = settingsWithLimit(1);
    settings.faceDetectionEnabled = true;
    settings.ocrEnabled = true;
    settings.transcriptionEnabled = true;
    return settings;
}

TEST(JobOrchestrator, WorkThatDoesNotNeedAllFramesRunsBesideTheirExtraction) {
    FakeServices fakes;
    Started started;
    PipelineServices services = fakes.make();
    std::atomic<bool> besideExtraction{false};
    services.extractFrames = [&](const std::filesystem::path&, const SamplingConfig&, const PipelineServices::Progress&,
                                 const PipelineServices::FrameReady& frameReady, FrameBuffers&, std::stop_token) {
        const auto frames = fakeFrames(3);
        frameReady(1, frames[1]);
        // Before the last frame: the hash, the sound and the first frame's faces and text are under way.
        besideExtraction = started.waitFor({"sha256", "audio", "faces 1", "text 1"});
        frameReady(0, frames[0]);
        frameReady(2, frames[2]);
        VideoMetadata meta;
        meta.duration = 10;
        return PipelineServices::Frames{frames, meta};
    };
    services.sha256 = [&](const std::filesystem::path&, std::stop_token) {
        started.mark("sha256");
        return std::string(64, 'b');
    };
    services.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) { return true; };
    services.extractAudio = [&](const std::filesystem::path&, std::stop_token) {
        started.mark("audio");
        return std::filesystem::path("/tmp/kinolog-audio-test.m4a");
    };
    std::vector<std::filesystem::path> cleaned;
    services.cleanupAudio = [&](const std::filesystem::path& audio) { cleaned.push_back(audio); };
    services.buildTranscriptionProvider = [](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const TranscriptionProvider>(std::make_shared<FixedTranscriber>("hello harbour"));
    };
    services.detectFaces = [&](std::span<const std::uint8_t> jpeg, FrameBuffers&) {
        started.mark("faces " + std::to_string(jpeg[2]));
        return std::vector<FaceBox>{};
    };
    services.recognizeText = [&](std::span<const std::uint8_t> jpeg, float, FrameBuffers&) {
        started.mark("text " + std::to_string(jpeg[2]));
        return std::vector<std::string>{"SIGN " + std::to_string(jpeg[2])};
    };
    UpdateLog log;
    const Job job = queuedJob("harbour.mov");
    JobOrchestrator orchestrator(everythingOn(), unusedSecrets(), log.handler(), std::move(services));
    orchestrator.add({job});
    ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    EXPECT_TRUE(besideExtraction);
    EXPECT_THAT(statuses(log.of(job.id())),
                ElementsAre(JobStatus::extracting, JobStatus::calling, JobStatus::writing, JobStatus::done));
    const Job done = log.of(job.id()).back();
    EXPECT_EQ(plainText(done.result->source.sha256), std::string(64, 'b'));
    ASSERT_TRUE(done.result->transcript.has_value());
    EXPECT_EQ(done.result->transcript->text, "hello harbour");
    EXPECT_THAT(cleaned, ElementsAre("/tmp/kinolog-audio-test.m4a"));
    EXPECT_TRUE(started.waitFor({"faces 0", "faces 2", "text 0", "text 2"}, 0ms));
}

TEST(JobOrchestrator, AFailedExtractionIsTheErrorAndNoSoundIsSent) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    services.extractFrames = [](auto&&...) -> PipelineServices::Frames {
        throw KLError::frameExtractionFailed("cannot open file");
    };
    // Steps that would fail later in the run, had the frames come.
    services.fileSize = [](const std::filesystem::path&) -> std::optional<std::int64_t> {
        throw PlatformError::fromErrno(ENOENT, "/videos/a.mov");
    };
    services.buildProvider = [](const AppSettings&, const SecretsStore&) -> std::shared_ptr<const VisionProvider> {
        throw KLError::apiKeyMissing("Anthropic");
    };
    services.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) { return true; };
    services.extractAudio = [](const std::filesystem::path&, std::stop_token) {
        return std::filesystem::path("/tmp/kinolog-audio-test.m4a");
    };
    std::mutex mutex;
    std::vector<std::filesystem::path> cleaned;
    services.cleanupAudio = [&](const std::filesystem::path& audio) {
        const std::lock_guard lock(mutex);
        cleaned.push_back(audio);
    };
    auto transcriber = std::make_shared<FixedTranscriber>("never");
    services.buildTranscriptionProvider = [&](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const TranscriptionProvider>(transcriber);
    };
    UpdateLog log;
    const Job job = queuedJob("a.mov");
    {
        JobOrchestrator orchestrator(everythingOn(), unusedSecrets(), log.handler(), std::move(services));
        orchestrator.add({job});
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::failed));
    }
    EXPECT_EQ(log.of(job.id()).back().error, std::optional<std::string>("Frame extraction failed: cannot open file"));
    EXPECT_EQ(transcriber->calls(), 0);
    const std::lock_guard lock(mutex);
    EXPECT_THAT(cleaned, ElementsAre("/tmp/kinolog-audio-test.m4a")) << "the sound taken out is removed again";
}

TEST(JobOrchestrator, ACancelStopsEveryPieceOfTheRunAtOnce) {
    FakeServices fakes;
    Started started;
    PipelineServices services = fakes.make();
    services.extractFrames = [&](const std::filesystem::path&, const SamplingConfig&, const PipelineServices::Progress&,
                                 const PipelineServices::FrameReady&, FrameBuffers&,
                                 std::stop_token stop) -> PipelineServices::Frames {
        started.blockUntilStopped("frames", stop);
        throw CancellationError();
    };
    services.sha256 = [&](const std::filesystem::path&, std::stop_token stop) -> std::string {
        started.blockUntilStopped("sha256", stop);
        throw CancellationError();
    };
    services.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) { return true; };
    services.extractAudio = [&](const std::filesystem::path&, std::stop_token stop) -> std::filesystem::path {
        started.blockUntilStopped("audio", stop);
        throw CancellationError();
    };
    services.buildTranscriptionProvider = [](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const TranscriptionProvider>(std::make_shared<FixedTranscriber>("never"));
    };
    UpdateLog log;
    const Job job = queuedJob("long.mov");
    JobOrchestrator orchestrator(everythingOn(), unusedSecrets(), log.handler(), std::move(services));
    orchestrator.add({job});
    ASSERT_TRUE(started.waitFor({"frames", "sha256", "audio"}));
    const auto cancelled = std::chrono::steady_clock::now();
    orchestrator.cancel(job.id());
    const Job next = queuedJob("next.mov");
    orchestrator.add({next});
    // The one slot is free again only once every piece of the cancelled run has ended.
    ASSERT_TRUE(log.waitForStatus(next.id(), JobStatus::extracting));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
    EXPECT_TRUE(started.waitFor({"frames stopped", "sha256 stopped", "audio stopped"}, 0ms));
    EXPECT_THAT(statuses(log.of(job.id())), ElementsAre(JobStatus::extracting, JobStatus::cancelled));
}

// Creates real threads and counts them; refuses with the system's error while `refusing` is set.
struct CountingThreadStarter {
    std::atomic<int> started{0};
    std::atomic<bool> refusing{false};

    std::function<std::jthread(std::function<void()>)> starter() {
        return [this](std::function<void()> body) {
            if (refusing) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "cannot create a thread");
            }
            ++started;
            return std::jthread(std::move(body));
        };
    }
};

TEST(JobOrchestrator, WorkersStartOnlyForTheJobsWaitingWhateverTheLimit) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    CountingThreadStarter threads;
    PipelineServices services = fakes.make();
    services.startThread = threads.starter();
    UpdateLog log;
    JobOrchestrator orchestrator(settingsWithLimit(100000), unusedSecrets(), log.handler(), std::move(services));
    const std::vector<Job> jobs = {queuedJob("a.mov"), queuedJob("b.mov"), queuedJob("c.mov")};
    orchestrator.add(jobs);
    ASSERT_TRUE(fakes.provider->waitForStarted(3));
    orchestrator.add({});
    std::this_thread::sleep_for(50ms); // room for a worker that should not start
    EXPECT_EQ(threads.started.load(), 3);
    EXPECT_EQ(fakes.provider->maxInside(), 3);
    fakes.provider->open();
    for (const Job& job : jobs) {
        EXPECT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    }
    EXPECT_EQ(threads.started.load(), 3);
}

TEST(JobOrchestrator, AThreadThatCannotBeCreatedLeavesItsJobQueuedForTheNextAddOrRunEnd) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    CountingThreadStarter threads;
    PipelineServices services = fakes.make();
    services.startThread = threads.starter();
    UpdateLog log;
    JobOrchestrator orchestrator(settingsWithLimit(3), unusedSecrets(), log.handler(), std::move(services));
    const Job a = queuedJob("a.mov"), b = queuedJob("b.mov"), c = queuedJob("c.mov");

    threads.refusing = true;
    orchestrator.add({a});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.of(a.id()).empty()) << "a job without a thread changed";

    // The next add() tries again: the waiting job goes first.
    threads.refusing = false;
    orchestrator.add({});
    ASSERT_TRUE(fakes.provider->waitForStarted(1));
    EXPECT_THAT(fakes.provider->started(), ElementsAre("a.mov"));

    // No thread for b and c: they stay queued behind the running job.
    threads.refusing = true;
    orchestrator.add({b, c});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.of(b.id()).empty());
    EXPECT_TRUE(log.of(c.id()).empty());

    // The end of a's run tries again: its worker goes on with b, and c gets a thread of its own.
    threads.refusing = false;
    orchestrator.cancel(a.id());
    ASSERT_TRUE(fakes.provider->waitForStarted(3));
    EXPECT_EQ(fakes.provider->maxInside(), 2);
    fakes.provider->open();
    EXPECT_TRUE(log.waitForStatus(b.id(), JobStatus::done));
    EXPECT_TRUE(log.waitForStatus(c.id(), JobStatus::done));
    EXPECT_EQ(threads.started.load(), 2);
    EXPECT_EQ(statuses(log.of(c.id())).front(), JobStatus::extracting);
}

struct FailureCase {
    const char* name;
    std::function<void(PipelineServices&)> breakIt;
    std::string expectedError;
    JobStatus lastStatusBeforeFailure;
};

TEST(JobOrchestrator, FailuresCarryTheErrorsMessage) {
    const std::string blindAnswer =
        R"({"summary":"unclear","shots":[{"shot_type":"unclear","setting":{"location_type":"unclear"}}],"global":{}})";
    const std::vector<FailureCase> cases = {
        {"unreadable video",
         [](PipelineServices& s) {
             s.extractFrames = [](auto&&...) -> PipelineServices::Frames {
                 throw KLError::frameExtractionFailed("cannot open file");
             };
         },
         "Frame extraction failed: cannot open file", JobStatus::extracting},
        {"file attributes",
         [](PipelineServices& s) {
             s.fileSize = [](const std::filesystem::path&) -> std::optional<std::int64_t> {
                 throw PlatformError::fromErrno(ENOENT, "/videos/a.mov");
             };
         },
         "/videos/a.mov: No such file or directory", JobStatus::calling},
        {"unknown provider",
         [](PipelineServices& s) {
             s.buildProvider = [](const AppSettings&, const SecretsStore&) -> std::shared_ptr<const VisionProvider> {
                 throw KLError::apiKeyMissing("Anthropic");
             };
         },
         "API key for Anthropic is not configured. Set it in Preferences.", JobStatus::calling},
        {"blind answer",
         [&](PipelineServices& s) {
             struct Blind final : VisionProvider {
                 explicit Blind(std::string a) : answer(std::move(a)) {}
                 std::string answer;
                 std::string providerId() const override { return "openai"; }
                 std::string modelId() const override { return "text-only-1"; }
                 VisionResponse describe(const VisionRequest&, std::stop_token) const override {
                     return {answer, "text-only-1", std::nullopt, std::nullopt};
                 }
             };
             auto blind = std::make_shared<Blind>(blindAnswer);
             s.buildProvider = [blind](const AppSettings&, const SecretsStore&) {
                 return std::shared_ptr<const VisionProvider>(blind);
             };
         },
         KLError::modelAppearsBlind("text-only-1").message(), JobStatus::writing},
        {"write refused",
         [](PipelineServices& s) {
             s.writeSidecars = [](const SidecarPlan&) {
                 throw KLError::outputWriteFailed("/videos/a.description.md", "Read-only file system");
             };
         },
         "Could not write output file a.description.md: Read-only file system", JobStatus::writing},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fakes;
        PipelineServices services = fakes.make();
        c.breakIt(services);
        UpdateLog log;
        Job job = queuedJob("a.mov");
        {
            JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
            orchestrator.add({job});
            ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::failed));
        }
        const auto updates = log.of(job.id());
        const Job& failed = updates.back();
        EXPECT_EQ(failed.status, JobStatus::failed);
        EXPECT_EQ(failed.error, std::optional<std::string>(c.expectedError));
        EXPECT_EQ(updates[updates.size() - 2].status, c.lastStatusBeforeFailure);
        EXPECT_EQ(failed.progress, updates[updates.size() - 2].progress);
        EXPECT_EQ(failed.rawResponse.has_value(), c.lastStatusBeforeFailure == JobStatus::writing);
        EXPECT_TRUE(fakes.posters.empty());
    }
}

TEST(JobOrchestrator, OptionalStepsNeverFailAJob) {
    FakeServices fakes;
    PipelineServices services = fakes.make();
    const auto boom = [](auto&&...) -> std::string { throw std::runtime_error("boom"); };
    services.detectFaces = [](std::span<const std::uint8_t>, FrameBuffers&) -> std::vector<FaceBox> {
        throw std::runtime_error("no cascade");
    };
    services.recognizeText = [](std::span<const std::uint8_t>, float, FrameBuffers&) -> std::vector<std::string> {
        throw std::runtime_error("no tessdata");
    };
    services.geocode = [](double, double, std::stop_token) -> std::string { throw std::runtime_error("offline"); };
    services.sha256 = boom;
    services.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) -> bool {
        throw std::runtime_error("no audio");
    };
    AppSettings settings = everythingOn();
    settings.geocodingEnabled = true;
    UpdateLog log;
    Job job = queuedJob("a.mov");
    JobOrchestrator orchestrator(settings, unusedSecrets(), log.handler(), std::move(services));
    orchestrator.add({job});
    ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    const Job done = log.of(job.id()).back();
    EXPECT_FALSE(done.result->source.sha256.has_value());
    EXPECT_FALSE(done.result->transcript.has_value());
    for (const Shot& shot : done.result->shots) {
        EXPECT_FALSE(shot.faces.has_value());
        EXPECT_FALSE(shot.onScreenText.has_value());
    }
}

// An optional step that fails leaves its part out, but one the system refused memory or a thread
// would leave it out without a word: the job fails saying memory ran short instead of being done.
TEST(JobOrchestrator, AnOptionalStepRefusedMemoryFailsTheJobSayingSo) {
    struct Case {
        const char* step;
        std::function<void(PipelineServices&)> refuse;
    };
    const Case cases[] = {
        {"faces",
         [&](PipelineServices& s) {
             s.detectFaces = [](std::span<const std::uint8_t>, FrameBuffers&) -> std::vector<FaceBox> {
                 throw std::bad_alloc();
             };
         }},
        {"on-screen text",
         [&](PipelineServices& s) {
             s.recognizeText = [](std::span<const std::uint8_t>, float, FrameBuffers&) -> std::vector<std::string> {
                 throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
             };
         }},
        {"place name",
         [&](PipelineServices& s) {
             // A clip that carries a position, so that its place name is looked up.
             s.extractFrames = [extract = s.extractFrames](auto&&... arguments) {
                 PipelineServices::Frames frames = extract(std::forward<decltype(arguments)>(arguments)...);
                 frames.meta.gps = GPS{48.85, 2.35, std::nullopt, std::nullopt};
                 return frames;
             };
             s.geocode = [](double, double, std::stop_token) -> std::string { throw std::bad_alloc(); };
         }},
        {"hash",
         [&](PipelineServices& s) {
             s.sha256 = [](const std::filesystem::path&, std::stop_token) -> std::string { throw std::bad_alloc(); };
         }},
        {"sound",
         [&](PipelineServices& s) {
             s.buildTranscriptionProvider = [](const AppSettings&, const SecretsStore&) {
                 return std::shared_ptr<const TranscriptionProvider>(std::make_shared<FixedTranscriber>("words"));
             };
             s.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) -> bool { throw std::bad_alloc(); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        FakeServices fakes;
        PipelineServices services = fakes.make();
        c.refuse(services);
        AppSettings settings = everythingOn();
        settings.geocodingEnabled = true;
        UpdateLog log;
        Job job = queuedJob("a.mov");
        JobOrchestrator orchestrator(settings, unusedSecrets(), log.handler(), std::move(services));
        orchestrator.add({job});
        if (!log.waitForStatus(job.id(), JobStatus::failed)) {
            ADD_FAILURE() << "the job did not fail; it ended " << rawValue(log.of(job.id()).back().status);
            continue;
        }
        const Job failed = log.of(job.id()).back();
        EXPECT_EQ(failed.error, "Not enough memory: the system refused the memory this work needed.");
        EXPECT_FALSE(failed.result.has_value());
        EXPECT_TRUE(fakes.planned.empty());
    }
}

// A finished job is reported whole, but the orchestrator keeps none of it except that it finished:
// its frames, its description and the model's answer go with the report. A late cancel of it still
// does nothing, and a retry under the same id runs again.
TEST(JobOrchestrator, AFinishedJobIsReportedWholeAndNotKept) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    PipelineServices services = fakes.make();
    services.writeSidecars = [write = services.writeSidecars](const SidecarPlan& plan) {
        if (plan.files.at(0).path.filename() == "refused.description.json") {
            throw KLError::outputWriteFailed(plan.files[0].path, "Read-only file system");
        }
        write(plan);
    };
    UpdateLog log;
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
    const Job described = queuedJob("described.mov"), refused = queuedJob("refused.mov"),
              dropped = queuedJob("dropped.mov");
    orchestrator.add({described, refused, dropped});
    ASSERT_TRUE(fakes.provider->waitForStarted(1));
    orchestrator.cancel(dropped.id());
    // A job that is still running is held whole, frames and all.
    const std::optional<Job> running = orchestrator.heldCopy(described.id());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->status, JobStatus::calling);
    EXPECT_EQ(running->frames, fakeFrames(3));
    EXPECT_EQ(orchestrator.heldCopy(refused.id())->status, JobStatus::queued);

    fakes.provider->open();
    ASSERT_TRUE(log.waitForStatus(described.id(), JobStatus::done));
    ASSERT_TRUE(log.waitForStatus(refused.id(), JobStatus::failed));
    const Job done = log.of(described.id()).back();
    ASSERT_TRUE(done.result.has_value());
    EXPECT_THAT(done.rawResponse.value_or(""), HasSubstr("Mock description of described.mov"));
    EXPECT_EQ(done.frames, fakeFrames(3));
    const Job failed = log.of(refused.id()).back();
    EXPECT_THAT(failed.error.value_or(""), HasSubstr("Read-only file system"));
    EXPECT_TRUE(failed.rawResponse.has_value());

    const std::size_t before = log.count();
    for (const Job& job : {described, refused, dropped}) {
        SCOPED_TRACE(job.sourceURL);
        EXPECT_FALSE(orchestrator.heldCopy(job.id()).has_value()) << "a finished job is still held";
        orchestrator.cancel(job.id());
    }
    EXPECT_EQ(log.count(), before) << "a late cancel of a finished job was reported";

    orchestrator.add({described});
    ASSERT_TRUE(log.waitForStatus(described.id(), JobStatus::done, 10s, 2));
    EXPECT_FALSE(orchestrator.heldCopy(described.id()).has_value());
}

TEST(JobOrchestrator, DestroyingItStopsRunsWithoutReportingThem) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    UpdateLog log;
    Job job = queuedJob("a.mov");
    {
        JobOrchestrator orchestrator(settingsWithLimit(2), unusedSecrets(), log.handler(), fakes.make());
        orchestrator.add({job, queuedJob("b.mov"), queuedJob("c.mov")});
        ASSERT_TRUE(fakes.provider->waitForStarted(2));
    }
    for (const Job& update : log.of(job.id())) {
        EXPECT_NE(update.status, JobStatus::failed);
        EXPECT_NE(update.status, JobStatus::cancelled);
    }
    EXPECT_EQ(log.of(job.id()).back().status, JobStatus::calling);
}

// A run that has the model's answer is past cancelling: when the orchestrator goes while its
// sidecars are written, it finishes and reports its outcome, so that the receiver can save it and the
// clip does not come back queued. The writing step is held until the orchestrator's end has begun.
TEST(JobOrchestrator, ARunWritingAsItGoesReportsItsOutcome) {
    struct Case {
        const char* name;
        bool writeFails;
        JobStatus expected;
    };
    for (const Case& c : {Case{"written", false, JobStatus::done}, Case{"refused", true, JobStatus::failed}}) {
        SCOPED_TRACE(c.name);
        FakeServices fakes;
        PipelineServices services = fakes.make();
        std::mutex mutex;
        std::condition_variable_any changed;
        std::optional<std::stop_token> runStop;
        services.extractFrames = [&, extract = services.extractFrames](auto&&... args) {
            {
                const std::lock_guard lock(mutex);
                runStop = std::get<5>(std::forward_as_tuple(args...));
            }
            return extract(args...);
        };
        bool heldUntilTheEnd = false;
        services.writeSidecars = [&, write = services.writeSidecars](const SidecarPlan& plan) {
            {
                std::unique_lock lock(mutex);
                // The orchestrator's end stops every run; a safety net of a minute keeps a failing
                // test from hanging.
                changed.wait_for(lock, *runStop, std::chrono::minutes(1), [] { return false; });
                heldUntilTheEnd = runStop->stop_requested();
            }
            if (c.writeFails) {
                throw KLError::outputWriteFailed(plan.files.at(0).path, "No space left on device");
            }
            write(plan);
        };
        UpdateLog log;
        const Job job = queuedJob("a.mov");
        {
            JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
            orchestrator.add({job});
            ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::writing));
        }
        EXPECT_TRUE(heldUntilTheEnd);
        const Job last = log.of(job.id()).back();
        EXPECT_EQ(last.status, c.expected);
        if (c.writeFails) {
            EXPECT_EQ(last.error, "Could not write output file a.description.json: No space left on device");
        } else {
            EXPECT_TRUE(last.result.has_value());
            EXPECT_EQ(fakes.sidecars.size(), 1u);
        }
    }
}

// The files a run is about to write are noted before the first of them is written, with their
// content; a note that cannot be written fails nothing, and sidecars that cannot all be made are
// not noted as a whole.
TEST(JobOrchestrator, ARunNotesItsSidecarsBeforeWritingThem) {
    struct Note {
        Uuid job;
        std::filesystem::path clip;
        std::vector<SidecarFile> files;
        std::size_t writtenBefore;
    };
    struct Case {
        const char* name;
        bool noteFails;
        bool planFails;
        JobStatus expected;
        std::size_t notes;
    };
    for (const Case& c :
         {Case{"noted", false, false, JobStatus::done, 1}, Case{"note refused", true, false, JobStatus::done, 1},
          Case{"JSON cannot be made", false, true, JobStatus::failed, 0}}) {
        SCOPED_TRACE(c.name);
        FakeServices fakes;
        PipelineServices services = fakes.make();
        std::mutex mutex;
        std::vector<Note> notes;
        services.recordWriting = [&](const Uuid& id, const std::filesystem::path& clip, const SidecarPlan& plan) {
            std::size_t written = 0;
            {
                const std::lock_guard lock(fakes.mutex);
                written = fakes.sidecars.size();
            }
            const std::lock_guard lock(mutex);
            notes.push_back(Note{id, clip, plan.files, written});
            if (c.noteFails) {
                throw PlatformError::fromErrno(ENOSPC, "/data/kinolog/writing");
            }
        };
        if (c.planFails) {
            services.planSidecars = [plan = services.planSidecars](auto&&... args) {
                SidecarPlan planned = plan(args...);
                planned.failure = std::make_exception_ptr(json::EncodeError("NaN cannot be written"));
                return planned;
            };
        }
        UpdateLog log;
        const Job job = queuedJob("a.mov");
        {
            JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
            orchestrator.add({job});
            ASSERT_TRUE(log.waitForStatus(job.id(), c.expected));
        }
        ASSERT_EQ(notes.size(), c.notes);
        if (!notes.empty()) {
            EXPECT_EQ(notes[0].job, job.id());
            EXPECT_EQ(notes[0].clip, job.sourceURL);
            EXPECT_EQ(notes[0].writtenBefore, 0u);
            ASSERT_EQ(notes[0].files.size(), 1u);
            EXPECT_EQ(notes[0].files[0].path, "/videos/a.description.json");
            EXPECT_EQ(notes[0].files[0].bytes, json::encodeText(*log.of(job.id()).back().result));
        }
    }
}

// Runs the job alone, both sidecars under the overwrite policy, until it reaches `status`; the
// orchestrator is gone on return.
void runAloneUntil(PipelineServices services, const Job& job, JobStatus status, UpdateLog& log) {
    AppSettings settings = settingsWithLimit(1);
    settings.output = OutputConfig{OutputFormat::both, ConflictPolicy::overwrite, std::nullopt};
    JobOrchestrator orchestrator(settings, unusedSecrets(), log.handler(), std::move(services));
    orchestrator.add({job});
    ASSERT_TRUE(log.waitForStatus(job.id(), status));
}

// Notes what a run is about to write in `records`, as the program does.
PipelineServices::RecordWriting notingIn(const WritingRecords& records) {
    return [&records](const Uuid& id, const std::filesystem::path& video, const SidecarPlan& plan) {
        std::vector<WritingRecords::File> files;
        for (const SidecarFile& file : plan.files) {
            files.push_back({file.path, file.temporary, file.bytes, file.replacesExisting, file.previousSha256,
                             file.previousSize, file.previousItem});
        }
        records.record(id, video, files);
    };
}

// The real writer and notes together: a run killed once its sidecars' bytes are in their temporary
// files (here: the writing stops there) leaves a note that a start finishes, poster included, and
// the clip's folder holds no temporary file afterwards.
TEST(JobOrchestrator, ARunStoppedBeforeItsRenamesIsFinishedFromItsNote) {
    const test::TemporaryFolder folder{"kl-noted-run"};
    const std::filesystem::path clip = folder / "media" / "a.mov";
    test::writeFileMakingFolders(clip, "video");
    test::writeFileMakingFolders(folder / "media" / "a.description.json", "older");
    const WritingRecords records(folder / "writing");
    FakeServices fakes;
    PipelineServices services = fakes.make();
    services.planSidecars = [](auto&&... args) { return DescriptionWriter().plan(args...); };
    services.recordWriting = notingIn(records);
    std::vector<SidecarFile> planned;
    services.writeSidecars = [&](const SidecarPlan& plan) {
        for (const SidecarFile& file : plan.files) {
            writeTemporaryFile(file.temporary, file.bytes, 0644, file.path);
        }
        planned = plan.files;
        throw std::runtime_error("killed");
    };
    UpdateLog log;
    const Job job(Uuid::random(), clip, JobStatus::queued, 0);
    ASSERT_NO_FATAL_FAILURE(runAloneUntil(std::move(services), job, JobStatus::failed, log));
    ASSERT_EQ(planned.size(), 3u);
    EXPECT_EQ(records.finish(job.id()), WritingRecords::Recovery::finished);
    for (const SidecarFile& file : planned) {
        EXPECT_EQ(test::readFile(file.path), file.bytes);
    }
    const std::vector<std::uint8_t> middle = fakeFrames(3)[1].jpegData;
    EXPECT_EQ(test::readFile(folder / "media" / "a.description.jpg"), std::string(middle.begin(), middle.end()));
    EXPECT_EQ(test::namesIn(folder / "media"),
              (std::set<std::string>{"a.description.jpg", "a.description.json", "a.description.md", "a.mov"}));
}

// Under overwrite with a folder at the JSON's name, the real writer fails there after the Markdown's
// rename. A start that finds the run's note (its failure not saved yet) does not take the job as
// done, the Markdown the run renamed in goes with its set as the job runs again, and no temporary
// file is left beside the clip.
TEST(JobOrchestrator, ARunThatFailedAtAFolderIsNotFinishedFromItsNote) {
    const test::TemporaryFolder folder{"kl-failed-run"};
    const std::filesystem::path clip = folder / "media" / "a.mov";
    test::writeFileMakingFolders(clip, "video");
    test::writeFileMakingFolders(folder / "media" / "a.description.json" / "inside", "kept");
    const WritingRecords records(folder / "writing");
    FakeServices fakes;
    PipelineServices services = fakes.make();
    services.planSidecars = [](auto&&... args) { return DescriptionWriter().plan(args...); };
    services.recordWriting = notingIn(records);
    services.writeSidecars = [](const SidecarPlan& plan) { DescriptionWriter().write(plan); };
    UpdateLog log;
    const Job job(Uuid::random(), clip, JobStatus::queued, 0);
    ASSERT_NO_FATAL_FAILURE(runAloneUntil(std::move(services), job, JobStatus::failed, log));
    EXPECT_THAT(log.of(job.id()).back().error.value_or(""), ::testing::EndsWith("Is a directory"));
    EXPECT_EQ(records.finish(job.id()), WritingRecords::Recovery::runAgain);
    EXPECT_EQ(test::readFile(folder / "media" / "a.description.json" / "inside"), "kept");
    EXPECT_EQ(test::namesIn(folder / "media"), (std::set<std::string>{"a.description.json", "a.mov"}));
}

// A poster the real writer cannot put in place fails nothing: the job is done and its description
// written beside the clip, and no temporary file is left.
TEST(JobOrchestrator, APosterThatCannotBeWrittenFailsNoJob) {
    const test::TemporaryFolder folder{"kl-posterless-run"};
    const std::filesystem::path clip = folder / "media" / "a.mov";
    test::writeFileMakingFolders(clip, "video");
    test::writeFileMakingFolders(folder / "media" / "a.description.jpg" / "inside", "kept");
    FakeServices fakes;
    PipelineServices services = fakes.make();
    services.planSidecars = [](auto&&... args) { return DescriptionWriter().plan(args...); };
    services.writeSidecars = [](const SidecarPlan& plan) { DescriptionWriter().write(plan); };
    UpdateLog log;
    const Job job(Uuid::random(), clip, JobStatus::queued, 0);
    ASSERT_NO_FATAL_FAILURE(runAloneUntil(std::move(services), job, JobStatus::done, log));
    const DescriptionResult result = log.of(job.id()).back().result.value();
    EXPECT_EQ(test::readFile(folder / "media" / "a.description.json"), json::encodeText(result));
    EXPECT_EQ(test::readFile(folder / "media" / "a.description.md"), MarkdownRenderer::render(result));
    EXPECT_EQ(test::readFile(folder / "media" / "a.description.jpg" / "inside"), "kept");
    EXPECT_EQ(test::namesIn(folder / "media"),
              (std::set<std::string>{"a.description.jpg", "a.description.json", "a.description.md", "a.mov"}));
}

} // namespace
} // namespace kl

namespace kl {
namespace {

// Stands in for what hands freed memory back to the system while it lives, noting each hand-back
// with the bytes the watched orchestrator's frame buffers held at that moment.
class HandBacks {
public:
    explicit HandBacks(const JobOrchestrator*& watched) : replaced_(replaceMemoryReturner(&record)) {
        const std::lock_guard lock(mutex_);
        held_.clear();
        watched_ = &watched;
    }
    ~HandBacks() {
        replaceMemoryReturner(replaced_);
        watched_ = nullptr;
    }
    HandBacks(const HandBacks&) = delete;
    HandBacks& operator=(const HandBacks&) = delete;

    // Waits until there have been `count` hand-backs, and returns the bytes held at each.
    std::vector<std::size_t> waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
        return held_;
    }

private:
    static void record() {
        const std::lock_guard lock(mutex_);
        const JobOrchestrator* orchestrator = watched_ ? *watched_ : nullptr;
        held_.push_back(orchestrator ? orchestrator->frameBuffers().heldBytes() : 0);
        changed_.notify_all();
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::vector<std::size_t> held_;
    static inline const JobOrchestrator** watched_ = nullptr;
    MemoryReturner replaced_;
};

// The fakes' services, whose extraction of a video first does `useBuffers` with the queue's buffers.
PipelineServices servicesUsingTheBuffers(FakeServices& fakes,
                                         std::function<void(const std::filesystem::path&, FrameBuffers&)> useBuffers) {
    PipelineServices services = fakes.make();
    services.extractFrames = [extract = services.extractFrames, useBuffers = std::move(useBuffers)](
                                 const std::filesystem::path& video, const SamplingConfig& config,
                                 const PipelineServices::Progress& progress,
                                 const PipelineServices::FrameReady& frameReady, FrameBuffers& buffers,
                                 std::stop_token stop) {
        useBuffers(video, buffers);
        return extract(video, config, progress, frameReady, buffers, stop);
    };
    return services;
}

// The fakes' services, whose extraction makes one picture in the queue's buffers before their frames.
PipelineServices servicesMakingAPicture(FakeServices& fakes) {
    return servicesUsingTheBuffers(fakes, [](const std::filesystem::path&, FrameBuffers& buffers) {
        buffers.take(std::size_t{1} << 20).giveBack();
    });
}

// A queue of one job at a time on those services, its hand-backs noted with what its buffers held.
struct WatchedQueue {
    explicit WatchedQueue(FakeServices& fakes)
        : handBacks(watched),
          orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), servicesMakingAPicture(fakes)) {
        watched = &orchestrator;
    }

    UpdateLog log;
    const JobOrchestrator* watched = nullptr;
    const HandBacks handBacks;
    JobOrchestrator orchestrator; // last: gone before what its updates and hand-backs reach
};

// The buffers a queue's runs make frames in are taken again from job to job while jobs wait. When
// the last job's frames are made they are freed before the freed memory goes back to the system,
// beside a run that goes on or when the queue is idle; a later job makes its buffer anew.
TEST(JobOrchestrator, AnIdleQueueFreesTheBuffersItsRunsUsedAndHandsTheMemoryBack) {
    FakeServices fakes;
    WatchedQueue queue(fakes);
    auto& [log, watched, handBacks, orchestrator] = queue;
    const std::vector<Job> jobs = {queuedJob("a.mov"), queuedJob("b.mov"), queuedJob("c.mov")};
    orchestrator.add(jobs);
    for (const Job& job : jobs) {
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    }
    const std::vector<std::size_t> first = handBacks.waitFor(1);
    ASSERT_FALSE(first.empty());
    EXPECT_THAT(first, Each(0u)) << "handed back with the buffers freed";
    EXPECT_EQ(orchestrator.frameBuffers().made(), 1u) << "the jobs took the first job's buffer again";

    const Job later = queuedJob("d.mov");
    orchestrator.add({later});
    ASSERT_TRUE(log.waitForStatus(later.id(), JobStatus::done));
    const std::vector<std::size_t> all = handBacks.waitFor(first.size() + 1);
    ASSERT_GT(all.size(), first.size()) << "nothing handed back after the later job";
    EXPECT_THAT(all, Each(0u));
    EXPECT_EQ(orchestrator.frameBuffers().made(), 2u);
    EXPECT_EQ(orchestrator.frameBuffers().heldBytes(), 0u);
}

// The pictures of the last extraction, with nothing waiting, are not taken again before another job:
// they go back while the faces, text and model call of the run go on, which hold memory of their own.
TEST(JobOrchestrator, TheLastExtractionHandsItsPicturesBackWhileTheRunGoesOn) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    WatchedQueue queue(fakes);
    auto& [log, watched, handBacks, orchestrator] = queue;
    const Job job = queuedJob("a.mov");
    orchestrator.add({job});
    ASSERT_TRUE(fakes.provider->waitForStarted(1));
    EXPECT_THAT(handBacks.waitFor(1), ElementsAre(0u)) << "handed back, with the buffers freed, during the model call";
    EXPECT_EQ(orchestrator.frameBuffers().heldBytes(), 0u);

    fakes.provider->open();
    ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    EXPECT_EQ(handBacks.waitFor(2).size(), 2u) << "and once more when idle";
}

// An extraction that fails (here for want of memory) leaves nothing idle in the buffers for the job
// behind it: that job finds the memory it would find alone.
TEST(JobOrchestrator, AFailedExtractionGivesItsPicturesBackBeforeTheNextJobStarts) {
    FakeServices fakes;
    std::mutex mutex;
    std::optional<std::size_t> heldAtSecondStart;
    UpdateLog log;
    JobOrchestrator orchestrator(
        settingsWithLimit(1), unusedSecrets(), log.handler(),
        servicesUsingTheBuffers(fakes, [&](const std::filesystem::path& video, FrameBuffers& buffers) {
            if (video.filename() == "a.mov") {
                buffers.take(std::size_t{4} << 20).giveBack();
                throw std::bad_alloc();
            }
            const std::lock_guard lock(mutex);
            heldAtSecondStart = buffers.heldBytes();
        }));
    const Job first = queuedJob("a.mov");
    const Job second = queuedJob("b.mov");
    orchestrator.add({first, second});
    ASSERT_TRUE(log.waitForStatus(first.id(), JobStatus::failed));
    ASSERT_TRUE(log.waitForStatus(second.id(), JobStatus::done));
    EXPECT_THAT(log.of(first.id()).back().error.value_or(""), HasSubstr("memory"));
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(heldAtSecondStart.has_value());
    EXPECT_EQ(*heldAtSecondStart, 0u) << "the failed job's pictures were still held when the next job started";
}

// A run that ends as soon as its frames are made (a model that answers at once) is not slowed by a
// hand-back beside it: its extraction's is left to the idle queue, which hands back once, after the
// job is done. (A run that goes on gets it beside, above.)
TEST(JobOrchestrator, ARunEndingAtOnceLeavesItsExtractionsHandBackToTheIdleQueue) {
    FakeServices fakes;
    WatchedQueue queue(fakes);
    auto& [log, watched, handBacks, orchestrator] = queue;
    const Job job = queuedJob("a.mov");
    const auto added = std::chrono::steady_clock::now();
    orchestrator.add({job});
    ASSERT_FALSE(handBacks.waitFor(1).empty());
    if (std::chrono::steady_clock::now() - added >= JobOrchestrator::handBackDelay) {
        // Only a run that ended before the delay is left to the idle queue.
        GTEST_SKIP() << "this machine took longer than the hand-back's delay over the whole job";
    }
    // The first hand-back began before any beside the run could: it is the idle queue's, after the
    // run ended. None follows.
    EXPECT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    EXPECT_THAT(handBacks.waitFor(2, 2 * JobOrchestrator::handBackDelay), ElementsAre(0u))
        << "a hand-back ran beside a run that had ended";
}

// A job does not wait for what its extraction's end hands back: the walk of the heaps goes on
// beside the rest of the run, and the job is done while it is still under way.
TEST(JobOrchestrator, AJobIsDoneWhileItsExtractionsHandBackIsStillUnderWay) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true); // answers once the hand-back has begun
    UpdateLog log;
    test::HeldHandBacks handBacks;
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), servicesMakingAPicture(fakes));
    struct ReleasedFirst {
        test::HeldHandBacks& held;
        ~ReleasedFirst() { held.release(); } // before the orchestrator joins its workers
    } const released{handBacks};
    const Job job = queuedJob("a.mov");
    orchestrator.add({job});
    ASSERT_TRUE(fakes.provider->waitForStarted(1)) << "the run waited for the hand-back";
    ASSERT_FALSE(handBacks.waitFor(1, 10s).empty());
    fakes.provider->open();
    EXPECT_TRUE(log.waitForStatus(job.id(), JobStatus::done)) << "the job waited for the hand-back";
}

// A queue kept busy goes on from large pictures to small ones: once the buffers have let the large
// ones go, a run's extraction that ends while a job waits hands what they freed back to the system;
// the small work goes on with the buffers it needs.
TEST(JobOrchestrator, WhatTheBuffersLetGoWhileTheQueueIsBusyIsHandedBack) {
    constexpr std::size_t large = 24 << 20;
    constexpr std::size_t small = 64 << 10;
    FakeServices fakes;
    PipelineServices services =
        servicesUsingTheBuffers(fakes, [](const std::filesystem::path& video, FrameBuffers& buffers) {
            if (video.filename() == "large.mov") {
                std::vector<PooledBytes> pictures;
                for (int i = 0; i < 4; ++i) {
                    pictures.push_back(buffers.take(large));
                }
                for (auto& picture : pictures) {
                    picture.giveBack();
                }
            } else {
                for (std::uint64_t take = 0; take <= 2 * FrameBuffers::demandTakes; ++take) {
                    buffers.take(small).giveBack();
                }
            }
        });
    UpdateLog log;
    const JobOrchestrator* watched = nullptr;
    const HandBacks handBacks(watched);
    JobOrchestrator orchestrator(settingsWithLimit(1), unusedSecrets(), log.handler(), std::move(services));
    watched = &orchestrator;
    const std::vector<Job> jobs = {queuedJob("large.mov"), queuedJob("small-1.mov"), queuedJob("small-2.mov")};
    orchestrator.add(jobs);
    for (const Job& job : jobs) {
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    }
    const std::vector<std::size_t> held = handBacks.waitFor(2);
    ASSERT_GE(held.size(), 2u) << "handed back only after the last extraction or when idle";
    EXPECT_GT(held[0], 0u) << "the small work's buffers were let go too";
    EXPECT_LT(held[0], large);
    watched = nullptr;
}

// A library load beside clips being described hands none of the process's memory back (its
// descriptions go back with their arenas), and the queue's own hand-backs, after the last extraction
// and when idle, come as before.
TEST(JobOrchestrator, ALibraryLoadBesideDescribedClipsLeavesHandBacksToTheQueue) {
    FakeServices fakes;
    fakes.provider = std::make_shared<GatedProvider>(true);
    UpdateLog log;
    const JobOrchestrator* watched = nullptr;
    const HandBacks handBacks(watched);
    JobOrchestrator orchestrator(settingsWithLimit(2), unusedSecrets(), log.handler(), fakes.make());
    const std::vector<Job> jobs = {queuedJob("a.mov"), queuedJob("b.mov"), queuedJob("c.mov")};
    orchestrator.add(jobs);
    ASSERT_TRUE(fakes.provider->waitForStarted(2));
    {
        const test::TemporaryFolder library{"kl-library-beside-runs"};
        ByteBudget budget(1024 * 1024);
        EXPECT_TRUE(LibraryModel::loadSidecars(library.path(), false, {}, {}, {}, budget).empty());
        EXPECT_TRUE(handBacks.waitFor(1, 300ms).empty()) << "a library load handed the process's memory back";
    }

    fakes.provider->open();
    for (const Job& job : jobs) {
        ASSERT_TRUE(log.waitForStatus(job.id(), JobStatus::done));
    }
    EXPECT_FALSE(handBacks.waitFor(1).empty()) << "the queue hands back what was freed";
}

} // namespace
} // namespace kl
