// A start after a crash that left a kept hand-over of 100,000 or 1,000,000 paths (none of which
// exists, so that intake's walk costs little). Prints for each the time to the end of the restoring
// per path and the longest time the main thread was held (the start-up step itself, or one pass of
// the event loop), and on the last line the ratio of the time per path at 1,000,000 to that at
// 100,000 (goal: about 1: the cost follows the paths).
#include "KLPersistence/AppSupportPaths.h"
#include "KLPersistence/PendingIntakeStore.h"
#include "KinologApp/AppState.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::map<int, double> longestHoldMs;

void BM_StartWithKeptHandOver(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = fs::temp_directory_path() / ("kinolog-bench-start-" + Uuid::random().string());
        {
            std::vector<fs::path> paths;
            paths.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                paths.push_back(folder / "Projects/2026 Documentary/Camera A/Day 03" /
                                ("A003_C" + std::to_string(i) + "_20260412_interview wide.mov"));
            }
            PendingIntakeStore(AppSupportPaths::pendingIntakeDirectory(folder)).add(Uuid::random(), Date::now(), paths);
        }
        auto appState = std::make_unique<AppState>(bench::quietServices(folder));
        state.ResumeTiming();

        const auto started = Clock::now();
        appState->bootstrap();
        Clock::duration longest = Clock::now() - started;
        while (appState->restoring()) {
            const auto pass = Clock::now();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            longest = std::max(longest, Clock::now() - pass);
        }
        longestHoldMs[count] =
            std::max(longestHoldMs[count], std::chrono::duration<double, std::milli>(longest).count());

        state.PauseTiming();
        appState.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_StartWithKeptHandOver)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    QCoreApplication application(argc, argv);
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    const auto perPath = [&](int count) {
        return reporter.secondsOf("BM_StartWithKeptHandOver/" + std::to_string(count) + "/iterations:1/real_time") /
               count;
    };
    for (const int count : {100'000, 1'000'000}) {
        std::printf("kept hand-over of %d paths: %.2f us per path to the end of the restoring, main thread held "
                    "at most %.1f ms\n",
                    count, 1e6 * perPath(count), longestHoldMs[count]);
    }
    const double small = perPath(100'000);
    const double large = perPath(1'000'000);
    if (small <= 0 || large <= 0) {
        std::printf("ratio: unavailable\n");
        return 1;
    }
    std::printf("time per path at 1,000,000 / at 100,000: %.2f\n", large / small);
    return 0;
}
