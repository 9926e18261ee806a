// What the job runner keeps of the jobs it has finished: 1,000 jobs go through the orchestrator with
// the mock model (frames appear at once, the writer records nothing), the receiver drops every copy it
// is sent, as the application does once finished jobs are removed from the list, and the heap still
// in use and the resident memory are read while the orchestrator lives on. The same is measured for
// a receiver that keeps every finished job it is sent, which is what a whole finished job costs.
// Prints both on its last line.

#include "InstantPipeline.h"
#include "BenchmarkMain.h"
#include "KLPipeline/JobOrchestrator.h"
#include "KLVision/MockProvider.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace kl;

constexpr int jobCount = 1000;

// Eight frames of 64 KiB each of a 40 s full-HD clip.
PipelineServices instantServices() {
    bench::InstantClip clip;
    clip.frames = 8;
    clip.frameBytes = 64 * 1024;
    clip.frameWidth = 1280;
    clip.frameHeight = 720;
    clip.metadata.duration = 40;
    clip.metadata.width = 1920;
    clip.metadata.height = 1080;
    clip.metadata.frameRate = 25;
    clip.metadata.codec = "avc1";
    clip.fileSize = 50'000'000;
    return bench::instantServices(clip);
}

AppSettings benchmarkSettings() {
    AppSettings settings;
    settings.providerId = "mock";
    settings.maxConcurrentJobs = 2;
    return settings;
}

// Bytes of the heap in use, after what is free has been handed back to the system.
double heapBytesInUse() {
    malloc_trim(0);
    return static_cast<double>(mallinfo2().uordblks);
}

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Figures {
    double heapPerJob = 0;
    double residentGrowth = 0;
};
Figures forgotten;
Figures keptByReceiver;

// Runs every job through one orchestrator and measures while it still lives. When `keep` is set the
// receiver keeps the last copy of each job, frames dropped as the application drops them once the
// list no longer shows them; otherwise it keeps nothing.
void describeAll(benchmark::State& state, bool keep, Figures& figures) {
    const auto secrets = std::make_shared<const SecretsStore>("/nonexistent/secrets.json");
    for (auto _ : state) {
        // Before the jobs are made: the orchestrator is handed them, and what it keeps of them counts.
        const double heapBefore = heapBytesInUse();
        const double residentBefore = residentBytes();
        std::vector<Job> jobs;
        for (int i = 0; i < jobCount; ++i) {
            jobs.emplace_back(Uuid::random(), "/videos/archive/reel-" + std::to_string(i) + ".mov", JobStatus::queued,
                              0.0);
        }
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        std::vector<Job> received;
        received.reserve(jobCount);
        {
            JobOrchestrator orchestrator(
                benchmarkSettings(), secrets,
                [&](const Job& job) {
                    if (!isTerminal(job.status)) {
                        return;
                    }
                    const std::lock_guard lock(mutex);
                    if (keep) {
                        received.push_back(job);
                        received.back().frames.reset();
                    }
                    if (++done == jobCount) {
                        finished.notify_all();
                    }
                },
                instantServices());
            orchestrator.add(std::move(jobs));
            {
                std::unique_lock lock(mutex);
                finished.wait(lock, [&] { return done == jobCount; });
            }
            state.PauseTiming();
            // The last run returns a moment after its report; its own copies go with it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            figures.heapPerJob = (heapBytesInUse() - heapBefore) / jobCount;
            figures.residentGrowth = residentBytes() - residentBefore;
            state.ResumeTiming();
        }
    }
    state.counters["heap_per_job"] = figures.heapPerJob;
    state.counters["resident_growth_MiB"] = figures.residentGrowth / (1024.0 * 1024.0);
}

void BM_ReceiverForgetsEveryJob(benchmark::State& state) { describeAll(state, false, forgotten); }
void BM_ReceiverKeepsEveryJob(benchmark::State& state) { describeAll(state, true, keptByReceiver); }

BENCHMARK(BM_ReceiverForgetsEveryJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReceiverKeepsEveryJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    std::printf("after %d jobs described and dropped by the receiver, the runner keeps %.0f heap bytes per job "
                "(resident memory grew %.1f MiB); a receiver keeping each finished job holds %.0f bytes per job\n",
                jobCount, forgotten.heapPerJob, forgotten.residentGrowth / (1024.0 * 1024.0),
                keptByReceiver.heapPerJob);
    return 0;
}
