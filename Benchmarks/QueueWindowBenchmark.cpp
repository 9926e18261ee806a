// What the queue window costs while jobs report progress: 1,000 running jobs report 20 progress
// updates each through the application state, once into the offscreen main window and once with no
// window at all. Every update is delivered as the orchestrator delivers it (a queued call to the main
// thread) and handled in its own pass of the event loop, repaint included. Prints the ratio last.
// The window follows the changes at most once per frame; the ratio of a window that looks at the
// list after every change is printed before it for comparison.
// Then a queue of 20,000 jobs where jobs change section (queued, running, failed): what the queue
// list's model pays for one such change, and what the window pays per change while they stream in.
#include "KLPersistence/QueueStore.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentView.h"
#include "KinologApp/Views/QueueSidebar.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kl;

constexpr int jobCount = 1000;
constexpr int updatesPerJob = 20;
constexpr int largeQueue = 20000;

// An application state on a fresh per-user folder holding `jobCount` extracting jobs, the first one
// selected, and the orchestrator's update callback to report through.
struct Queue {
    std::filesystem::path folder;
    JobOrchestrator::UpdateHandler report;
    std::unique_ptr<AppState> appState;
    std::vector<Job> jobs;

    explicit Queue(int count = jobCount, bool startAll = true) {
        folder = std::filesystem::temp_directory_path() / ("kinolog-bench-" + Uuid::random().string());
        appState = std::make_unique<AppState>(bench::quietServices(folder, &report));

        const EngineSnapshot snapshot{"anthropic", "Anthropic-compatible", "claude-sonnet-4-5", "standard", "adaptive"};
        for (int i = 0; i < count; ++i) {
            jobs.emplace_back(Uuid::random(), "/videos/clip" + std::to_string(i) + ".mov", JobStatus::queued, 0.0,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, snapshot, Date::now());
        }
        // The saved queue brings them back in one go; then each starts extracting.
        QueueStore(AppSupportPaths::queueURL(folder)).save(jobs);
        bench::startUp(*appState);
        for (Job& job : jobs) {
            if (startAll) {
                job.status = JobStatus::extracting;
                report(job);
            }
        }
        QCoreApplication::processEvents();
    }

    ~Queue() {
        appState.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void reportProgress(benchmark::State& state) {
        double base = 0;
        for (auto _ : state) {
            base += 0.001;
            for (int round = 1; round <= updatesPerJob; ++round) {
                for (Job& job : jobs) {
                    job.progress = base + round / 25.0;
                    report(job);
                    QCoreApplication::processEvents();
                }
            }
        }
        state.SetItemsProcessed(state.iterations() * jobCount * updatesPerJob);
    }
};

// The window as the program makes it: it follows job changes at most once per frame.
void progressIntoWindow(benchmark::State& state, int refreshIntervalMs) {
    Queue queue;
    ContentActions actions;
    actions.presentOpenPanel = [] {};
    actions.showInFileManager = [](const std::filesystem::path&) {};
    actions.refreshIntervalMs = refreshIntervalMs;
    ContentView window(*queue.appState, actions);
    window.resize(1100, 700);
    window.show();
    QCoreApplication::processEvents();
    queue.reportProgress(state);
}

void BM_ProgressIntoWindow(benchmark::State& state) { progressIntoWindow(state, frameIntervalMs); }

// For comparison: a window that looks at the job list after every single change.
void BM_ProgressIntoWindowEveryChange(benchmark::State& state) { progressIntoWindow(state, 0); }

void BM_ProgressWithoutWindow(benchmark::State& state) {
    Queue queue;
    queue.reportProgress(state);
}

// The queue list's model alone: one job of 20,000 changes section, and the list is brought up to date.
void BM_SectionChangeInModel(benchmark::State& state) {
    std::vector<Job> jobs;
    for (int i = 0; i < largeQueue; ++i) {
        jobs.emplace_back(Uuid::random(), "/videos/big/clip" + std::to_string(i) + ".mp4", JobStatus::queued, 0.0,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Date::now());
    }
    QueueListModel model;
    model.update(jobs);
    std::size_t next = 0;
    for (auto _ : state) {
        Job& job = jobs[next++ % jobs.size()];
        job.status = job.status == JobStatus::queued ? JobStatus::extracting : JobStatus::queued;
        model.update(jobs);
    }
}

// The window while 200 of 20,000 jobs start and fail one after the other, each change handled in its
// own pass of the event loop, as the orchestrator delivers them.
void BM_SectionChangesIntoWindow(benchmark::State& state) {
    Queue queue(largeQueue, false);
    ContentActions actions;
    actions.presentOpenPanel = [] {};
    actions.showInFileManager = [](const std::filesystem::path&) {};
    ContentView window(*queue.appState, actions);
    window.resize(1100, 700);
    window.show();
    QCoreApplication::processEvents();
    std::size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            Job& job = queue.jobs[next++ % queue.jobs.size()];
            job.status = JobStatus::extracting;
            queue.report(job);
            QCoreApplication::processEvents();
            job.status = JobStatus::failed;
            job.error = "Invalid data found when processing input";
            queue.report(job);
            QCoreApplication::processEvents();
        }
        // The last refresh comes at most a frame later.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 2 * frameIntervalMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, frameIntervalMs);
        }
    }
    state.SetItemsProcessed(state.iterations() * 400);
}

BENCHMARK(BM_SectionChangeInModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_SectionChangesIntoWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProgressIntoWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProgressIntoWindowEveryChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProgressWithoutWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    const std::filesystem::path dataHome =
        std::filesystem::temp_directory_path() / ("kinolog-bench-data-" + kl::Uuid::random().string());
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    QApplication application(argc, argv);
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    std::error_code ignored;
    std::filesystem::remove_all(dataHome, ignored);
    const double window = reporter.secondsOf("BM_ProgressIntoWindow/iterations:3/real_time");
    const double everyChange = reporter.secondsOf("BM_ProgressIntoWindowEveryChange/iterations:3/real_time");
    const double none = reporter.secondsOf("BM_ProgressWithoutWindow/iterations:3/real_time");
    const double modelChange = reporter.secondsOf("BM_SectionChangeInModel/iterations:50/real_time");
    const double windowChanges = reporter.secondsOf("BM_SectionChangesIntoWindow/iterations:3/real_time");
    std::printf("20,000 jobs: %.2f ms per section change in the list's model, %.2f ms per change into the window\n",
                modelChange * 1e3, windowChanges * 1e3 / 400);
    if (everyChange > 0 && none > 0) {
        std::printf("(refreshing after every change instead: %.2f)\n", everyChange / none);
    }
    if (window <= 0 || none <= 0) {
        std::printf("window/no window time ratio: unavailable\n");
        return 1;
    }
    std::printf("window/no window time ratio: %.2f (goal: at most 3)\n", window / none);
    return 0;
}
