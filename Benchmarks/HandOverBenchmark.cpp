// A later launch hands 40,000 files to the running program: the time from its connection to the
// acknowledgement. The running program keeps the files on disk and posts them to its main thread for
// intake before it answers; the baseline is the same hand-over confirmed as it arrives, as before the
// files were kept. Prints both times and, on the last line, the ratio of the kept hand-over to the
// baseline (goal: about 1).
#include "KLPersistence/PendingIntakeStore.h"
#include "KinologApp/KinologApp.h"
#include "KinologApp/SingleInstance.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLocalSocket>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kl;
namespace fs = std::filesystem;

constexpr int fileCount = 40'000;

fs::path freshFolder(const std::string& stem) {
    const fs::path folder = fs::temp_directory_path() / (stem + Uuid::random().string());
    fs::create_directories(folder);
    return folder;
}

// Paths as long as an editor's: a few folders deep, a long clip name. None exists, so intake's walk
// finds nothing and costs little.
std::vector<fs::path> handedOverFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    files.reserve(fileCount);
    for (int i = 0; i < fileCount; ++i) {
        files.push_back(folder / "Projects/2026 Documentary/Camera A/Day 03" /
                        ("A003_C" + std::to_string(i) + "_20260412_interview wide.mov"));
    }
    return files;
}

// The message of a later launch: each path's bytes and a NUL, then an empty entry.
QByteArray messageOf(const std::vector<fs::path>& files) {
    QByteArray message;
    for (const fs::path& file : files) {
        message.append(file.native().data(), static_cast<qsizetype>(file.native().size()));
        message.append('\0');
    }
    message.append('\0');
    return message;
}

// As a later launch: connects, sends the files and waits for the answer. The time from the
// connection to the acknowledgement, or none when the files were not confirmed.
std::optional<std::chrono::steady_clock::duration> answerTime(const QString& name, const QByteArray& message) {
    QLocalSocket socket;
    const auto started = std::chrono::steady_clock::now();
    socket.connectToServer(name);
    if (!socket.waitForConnected(5000)) {
        return std::nullopt;
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
    }
    QByteArray answer;
    while (answer.isEmpty() && socket.waitForReadyRead(60000)) {
        answer = socket.readAll();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    socket.disconnectFromServer();
    if (answer.isEmpty() || answer.front() != '\x06') {
        return std::nullopt;
    }
    return took;
}

// One hand-over to a running program on its own per-user folder: the time from the later launch's
// connection to its answer, measured by the launch.
void handOver(benchmark::State& state, bool keep) {
    const fs::path base = freshFolder("kinolog-bench-handover-");
    const std::vector<fs::path> files = handedOverFiles(base);
    KinologApp app(bench::quietServices(base), std::make_unique<NullUpdater>(),
                   LauncherBadge(QDBusConnection(QStringLiteral("no bus"))));
    const SingleInstance::Names names = SingleInstance::namesFor(base);
    const QString name = names.socket;
    const QByteArray message = messageOf(files);
    SingleInstance primary(names);
    if (!primary.becomePrimary()) {
        state.SkipWithError("could not become the instance");
        return;
    }
    if (keep) {
        // As the program's own receiver: the files move on to the application.
        primary.setReceiver(
            [&app](auto&& handedOver) { return app.takeHandOver(std::forward<decltype(handedOver)>(handedOver)); });
    }
    app.showMainWindow();
    // The start-up step runs once the window is shown.
    const auto startedUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < startedUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // One hand-over first, not timed: the first in a process pays for its memory.
    const auto once = [&] {
        auto answered = std::async(std::launch::async, [&] { return answerTime(name, message); });
        while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return answered.get();
    };
    if (!once()) {
        state.SkipWithError("the hand-over was not confirmed");
        return;
    }
    // The files reach the application as a queued call, posted before the answer.
    QCoreApplication::sendPostedEvents();
    app.appState().finishIntake();
    for (auto _ : state) {
        auto answered = std::async(std::launch::async, [&] { return answerTime(name, message); });
        while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        const std::optional<std::chrono::steady_clock::duration> took = answered.get();
        if (!took) {
            state.SkipWithError("the hand-over was not confirmed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        // The walk of the files ends before the next hand-over, which it would otherwise compete with.
        QCoreApplication::sendPostedEvents();
        app.appState().finishIntake();
    }
    app.appState().finishIntake();
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

// The part of the kept hand-over that writes its record, alone.
void BM_HandOverRecordWritten(benchmark::State& state) {
    const fs::path base = freshFolder("kinolog-bench-handover-");
    const std::vector<fs::path> files = handedOverFiles(base);
    const PendingIntakeStore store(base / "pending-intake");
    for (auto _ : state) {
        const fs::path record = store.add(Uuid::random(), Date::now(), files);
        state.PauseTiming();
        PendingIntakeStore::remove(record);
        state.ResumeTiming();
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

void BM_HandOverConfirmedAsItArrives(benchmark::State& state) { handOver(state, false); }
void BM_HandOverKept(benchmark::State& state) { handOver(state, true); }

BENCHMARK(BM_HandOverRecordWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HandOverConfirmedAsItArrives)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_HandOverKept)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    QApplication application(argc, argv);
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    const double baseline = reporter.secondsOf("BM_HandOverConfirmedAsItArrives/iterations:5/manual_time");
    const double kept = reporter.secondsOf("BM_HandOverKept/iterations:5/manual_time");
    std::printf("%d files, connection to answer: %.0f ms confirmed as they arrive, %.0f ms kept first (of which "
                "the record's write %.0f ms)\n",
                fileCount, 1e3 * baseline, 1e3 * kept,
                1e3 * reporter.secondsOf("BM_HandOverRecordWritten/iterations:5/real_time"));
    if (baseline <= 0 || kept <= 0) {
        std::printf("ratio: unavailable\n");
        return 1;
    }
    std::printf("kept / confirmed as they arrive: %.2f\n", kept / baseline);
    return 0;
}
