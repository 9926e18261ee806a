// What the library's footer costs over a folder of 40,000 loaded clips: a CSV export of every clip
// (no search, no facet) and the folder index, each started from the screen's actions as the buttons
// start them.
// - On the main thread: the time an export or the index takes to start (until its work is handed to
//   the background), against a plain copy of the loaded list, the cost of handing the work a copy.
// - In all: the time until the work has ended and its file is written, and the most memory it adds
//   to the process on the way (resident set, peak reset before each).
// Prints the memory figures, then the start/copy time ratios on the last line.
#include "KLCore/Json.h"
#include "KLCore/Uuid.h"
#include "KLDescription/LibraryModel.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryActions.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "ProcessStatus.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"

#include <QApplication>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kl;

constexpr int clipCount = 40'000;

fs::path libraryFolder;
fs::path exportFile;
AppState* appState = nullptr;
LibraryScreenModel* screen = nullptr;
LibraryActions* actions = nullptr;

// ---- Generated descriptions, about the size the program writes for a clip of a few shots ----

std::string words(int seed, int count) {
    static const char* const vocabulary[] = {"harbour", "boats", "morning", "light",  "crane",  "quay",
                                             "gulls",   "waves", "market",  "stalls", "street", "crowd",
                                             "tram",    "rain",  "lantern", "steam",  "bridge", "river"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += vocabulary[(seed * 7 + i * 13) % 18];
    }
    return text;
}

DescriptionResult generatedDescription(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "C%05d.MP4", number);
    DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = SourceMetadata{name,
                              30.5 + number % 600,
                              "3840x2160",
                              number % 2 == 0 ? 25.0 : 29.97,
                              "hevc",
                              400'000'000 + number,
                              Text(64, static_cast<char>('a' + number % 6)),
                              Date::fromUnixSeconds(1'700'000'000 + number * 37),
                              std::nullopt};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = words(number, 60) + ".";
    for (int i = 0; i < 4; ++i) {
        Shot shot;
        shot.timecode = "00:00:" + std::to_string(10 + i * 7) + ".000";
        shot.shotType = "wide";
        shot.cameraMotion = "pan";
        shot.framingNotes = words(number + i, 14);
        shot.setting = Setting{"outdoor", "coastal", "morning", "clear", "natural"};
        shot.colorPalette = ColorPalette{TextList{"#1B2A3A", "#D9A441", "#6E8B9F"}, "cool tones"};
        shot.overallMood = "calm";
        shot.tags = TextList{"harbour", "boats", "morning", Text(words(number + i, 1))};
        shot.peopleCount = 0;
        d.shots.push_back(std::move(shot));
    }
    d.global = GlobalSummary{Text(words(number, 12)),
                             TextList{"boats", "crane", "gulls"},
                             TextList{"harbour life", "coastline"},
                             TextList{"#1B2A3A", "#D9A441", "#6E8B9F", "#F2E6D0"},
                             TextList{"harbour", "boats", "quay", "morning", Text(words(number, 1))},
                             TextList{"b-roll", "establishing shot"}};
    if (number % 3 == 0) {
        d.transcript = TranscriptInfo{Text(words(number, 150)), "openai", "whisper-1", "en", std::nullopt};
    }
    return d;
}

void writeLibrary(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < clipCount; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "C%05d.description.json", i);
        std::ofstream(folder / name, std::ios::binary) << json::encodeText(generatedDescription(i));
    }
}

// ---- Measuring ----

void processEventsUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

struct Measured {
    double seconds = 0;
    double addedMegabytes = 0; // peak resident set during the work, above the set before it
};

// Runs the work until it has ended; its time and the most memory it added.
Measured measureWhole(const std::function<void()>& start) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = bench::statusKilobytes("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    start();
    processEventsUntil([] { return !actions->isWorking(); });
    Measured measured;
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    measured.addedMegabytes = static_cast<double>(bench::statusKilobytes("VmHWM") - before) / 1024.0;
    return measured;
}

void startExport() { actions->exportTextFormat(TextExportFormat::csv); }
void startIndex() { actions->buildIndex(); }

// The time the main thread takes to start the work; its end is waited for outside the timing.
void timeStart(benchmark::State& state, void (*start)(), const fs::path& written) {
    for (auto _ : state) {
        start();
        state.PauseTiming();
        processEventsUntil([] { return !actions->isWorking(); });
        const bool ended = !screen->errorMessage() && fs::exists(written);
        fs::remove(written);
        state.ResumeTiming();
        if (!ended) {
            state.SkipWithError("the work did not write its file");
            return;
        }
    }
}

void BM_StartExport(benchmark::State& state) { timeStart(state, &startExport, exportFile); }
void BM_StartIndex(benchmark::State& state) { timeStart(state, &startIndex, libraryFolder / "_INDEX.json"); }

void BM_CopyLoadedList(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<LoadedSidecar> copy = screen->sidecars();
        benchmark::DoNotOptimize(copy.data());
    }
}

BENCHMARK(BM_StartExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StartIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyLoadedList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    const fs::path scratch = fs::temp_directory_path() / ("kinolog-bench-export-" + Uuid::random().string());
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    libraryFolder = scratch / "library";
    exportFile = scratch / "export.csv";
    QApplication application(argc, argv);
    writeLibrary(libraryFolder);

    int status = 1;
    {
        AppState state(bench::quietServices(scratch / "support"));
        state.bootstrap();
        LibraryScreenModel model(state);
        LibraryActions::Dialogs dialogs;
        dialogs.saveFile = [](const std::string&) { return std::optional<fs::path>(exportFile); };
        dialogs.chooseTrimFolder = [] { return std::optional<fs::path>(); };
        LibraryActions footer(model, dialogs);
        appState = &state;
        screen = &model;
        actions = &footer;

        model.chooseFolder(libraryFolder);
        processEventsUntil([&] { return !model.isLoading(); });
        const long loaded = bench::statusKilobytes("VmRSS");
        if (model.sidecars().size() != static_cast<std::size_t>(clipCount)) {
            std::printf("library export figures: unavailable (%zu of %d clips loaded)\n", model.sidecars().size(),
                        clipCount);
        } else {
            const Measured exported = measureWhole(&startExport);
            const Measured indexed = measureWhole(&startIndex);
            kl::bench::RecordingReporter reporter;
            kl::bench::runBenchmarks(reporter);
            const double startExportTime = reporter.secondsOf("BM_StartExport/iterations:5/real_time");
            const double startIndexTime = reporter.secondsOf("BM_StartIndex/iterations:5/real_time");
            const double copyTime = reporter.secondsOf("BM_CopyLoadedList/iterations:5/real_time");
            std::printf("%d clips loaded: %.0f MB resident\n", clipCount, static_cast<double>(loaded) / 1024.0);
            std::printf("CSV export of every clip: %.0f ms in all, %.0f MB added at its peak\n", exported.seconds * 1e3,
                        exported.addedMegabytes);
            std::printf("folder index: %.0f ms in all, %.0f MB added at its peak\n", indexed.seconds * 1e3,
                        indexed.addedMegabytes);
            if (startExportTime > 0 && startIndexTime > 0 && copyTime > 0) {
                std::printf("main thread: export starts in %.2f ms, index in %.2f ms, a copy of the list takes %.1f "
                            "ms; start/copy ratio: export %.3f, index %.3f\n",
                            startExportTime * 1e3, startIndexTime * 1e3, copyTime * 1e3, startExportTime / copyTime,
                            startIndexTime / copyTime);
                status = 0;
            } else {
                std::printf("start/copy ratios: unavailable\n");
            }
        }
        actions = nullptr;
        screen = nullptr;
        appState = nullptr;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}
