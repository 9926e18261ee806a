// What the queue costs per job as it grows. A storm: every job of a queue of 500, 2,000 or 10,000
// starts and fails, each job's two updates handled in a pass of the event loop of their own (the
// worst case for saving once per pass), until the state has gone and saved its queue. And intake's
// walk of a folder of 20,000 and 40,000 videos. Prints the time per job and per file, and on the last
// line the ratio of the time per job at 10,000 to that at 500 (goal: about 1; a save per change made
// it grow with the queue).
#include "KLPersistence/AppSupportPaths.h"
#include "KLPersistence/QueueStore.h"
#include "KinologApp/AppState.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kl;
namespace fs = std::filesystem;

fs::path freshFolder(const std::string& stem) {
    const fs::path folder = fs::temp_directory_path() / (stem + Uuid::random().string());
    fs::create_directories(folder);
    return folder;
}

void BM_FailingStorm(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = freshFolder("kinolog-bench-storm-");
        JobOrchestrator::UpdateHandler report;
        std::vector<Job> jobs;
        for (int i = 0; i < count; ++i) {
            jobs.emplace_back(Uuid::random(), "/videos/broken" + std::to_string(i) + ".mp4", JobStatus::queued, 0.0);
        }
        QueueStore(AppSupportPaths::queueURL(folder)).save(jobs);
        auto appState = std::make_unique<AppState>(bench::quietServices(folder, &report));
        bench::startUp(*appState);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        for (Job& job : jobs) {
            job.status = JobStatus::extracting;
            report(job);
            job.status = JobStatus::failed;
            job.error = "The file is not a video.";
            report(job);
            QCoreApplication::processEvents();
        }
        appState.reset(); // saves what is not saved yet

        state.PauseTiming();
        if (QueueStore(AppSupportPaths::queueURL(folder)).load().size() != jobs.size()) {
            state.SkipWithError("the saved queue lost jobs");
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_WalkFolder(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const fs::path folder = freshFolder("kinolog-bench-walk-");
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / ("clip" + std::to_string(i) + ".mp4"));
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = AppState::expandToVideos({folder}).size();
    }
    if (found != static_cast<std::size_t>(count)) {
        state.SkipWithError("the walk missed files");
    }
    state.SetItemsProcessed(state.iterations() * count);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

BENCHMARK(BM_FailingStorm)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_WalkFolder)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    QCoreApplication application(argc, argv);
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    const auto perItem = [&](const std::string& name, int count) { return reporter.secondsOf(name) / count; };
    for (const int count : {500, 2000, 10000}) {
        std::printf("storm of %d failing jobs: %.1f us per job\n", count,
                    1e6 * perItem("BM_FailingStorm/" + std::to_string(count) + "/iterations:1/real_time", count));
    }
    for (const int count : {20000, 40000}) {
        std::printf("walk of %d files: %.2f us per file\n", count,
                    1e6 * perItem("BM_WalkFolder/" + std::to_string(count) + "/iterations:2/real_time", count));
    }
    const double small = perItem("BM_FailingStorm/500/iterations:1/real_time", 500);
    const double large = perItem("BM_FailingStorm/10000/iterations:1/real_time", 10000);
    if (small <= 0 || large <= 0) {
        std::printf("time per job ratio 10,000/500: unavailable\n");
        return 1;
    }
    std::printf("time per job ratio 10,000/500: %.2f (goal: about 1)\n", large / small);
    return 0;
}
