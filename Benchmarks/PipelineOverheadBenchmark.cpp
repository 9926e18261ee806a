// The cost of the job orchestrator itself: 500 jobs whose stages do almost nothing (frames appear at
// once, the mock model answers, the writer records) go through the orchestrator, and the same stages
// are called in a plain loop. Prints the ratio of the two times last.

#include "InstantPipeline.h"
#include "KLDescription/DescriptionBuilder.h"
#include "KLDescription/FaceAttachment.h"
#include "KLPipeline/JobEnrichment.h"
#include "KLPipeline/JobOrchestrator.h"
#include "KLVision/MockProvider.h"
#include "KLVision/PromptBuilder.h"
#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

using namespace kl;

constexpr int jobCount = 500;

// Three small frames of a 10 s clip.
PipelineServices instantServices() {
    bench::InstantClip clip;
    clip.metadata.duration = 10;
    clip.metadata.width = 640;
    clip.metadata.height = 360;
    clip.metadata.frameRate = 25;
    clip.metadata.codec = "avc1";
    return bench::instantServices(clip);
}

// One job at a time, so that the orchestrator gains nothing from running jobs side by side.
AppSettings benchmarkSettings() {
    AppSettings settings;
    settings.providerId = "mock";
    settings.maxConcurrentJobs = 1;
    return settings;
}

void BM_Orchestrator(benchmark::State& state) {
    const auto secrets = std::make_shared<const SecretsStore>("/nonexistent/secrets.json");
    // The jobs as the application hands them over; making them is the caller's work, not the
    // orchestrator's.
    std::vector<Job> jobs;
    for (int i = 0; i < jobCount; ++i) {
        jobs.emplace_back(Uuid::random(), "/videos/clip" + std::to_string(i) + ".mov", JobStatus::queued, 0.0);
    }
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        JobOrchestrator orchestrator(
            benchmarkSettings(), secrets,
            [&](const Job& job) {
                if (isTerminal(job.status)) {
                    const std::lock_guard lock(mutex);
                    if (++done == jobCount) {
                        finished.notify_all();
                    }
                }
            },
            instantServices());
        orchestrator.add(jobs);
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done == jobCount; });
    }
}

// The same stages, one job after the other, without the orchestrator.
void BM_PlainLoop(benchmark::State& state) {
    const PipelineServices services = instantServices();
    const SecretsStore secrets("/nonexistent/secrets.json");
    const AppSettings settings = benchmarkSettings();
    FramePool pool(4);
    FrameBuffers buffers;
    for (auto _ : state) {
        for (int i = 0; i < jobCount; ++i) {
            const std::filesystem::path video = "/videos/clip" + std::to_string(i) + ".mov";
            auto extracted = services.extractFrames(video, settings.sampling, [](double) {}, {}, buffers, {});
            const auto faces = JobEnrichment::runFaceDetection(extracted.frames, settings, services, pool, buffers, {});
            const auto texts = JobEnrichment::runOCR(extracted.frames, settings, services, pool, buffers, {});
            const SourceMetadata source = JobEnrichment::sourceFacts(video, extracted.meta, settings, services, {});
            const auto provider = services.buildProvider(settings, secrets);
            const VisionRequest request{PromptBuilder::systemPrompt(settings.promptProfile),
                                        PromptBuilder::userPrompt(3, source, std::nullopt),
                                        extracted.frames,
                                        source,
                                        settings.sampling.strategy,
                                        settings.maxOutputTokens,
                                        0.2};
            const VisionResponse response = provider->describe(request, {});
            DescriptionResult result = DescriptionBuilder::build(
                response.rawText, source, EngineMetadata{"mock", Text(response.modelId), 3, "adaptive"}, std::nullopt);
            result = attachOnScreenText(attachFaces(std::move(result), faces), texts);
            services.writeSidecars(services.planSidecars(result, video, settings.output,
                                                         extracted.frames[extracted.frames.size() / 2].jpegData));
        }
    }
}

BENCHMARK(BM_Orchestrator)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    const double orchestrated = reporter.secondsOf("BM_Orchestrator/min_time:2.000/real_time");
    const double plain = reporter.secondsOf("BM_PlainLoop/min_time:2.000/real_time");
    if (orchestrated <= 0 || plain <= 0) {
        std::printf("orchestrator/plain loop time ratio: unavailable\n");
        return 1;
    }
    std::printf("orchestrator/plain loop time ratio: %.2f (goal: at most 1.2)\n", orchestrated / plain);
    return 0;
}
