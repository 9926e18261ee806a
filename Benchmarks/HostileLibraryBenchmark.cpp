// Loads a library folder of 64 hostile sidecars of 16 MiB each ({"x":[{},{},...]}, 1 GiB in all,
// every one refused in the end as not a description) as the library screen does, and prints the
// peak resident memory of the load and the resident memory after it. Then compares the time of that
// load with only reading the same files on one thread, and prints the ratio on its last line.

#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"

#include "RecordingReporter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int fileCount = 64;
constexpr std::size_t fileBytes = 16 * 1024 * 1024;

fs::path libraryFolder;

// {"x":[{},{},...,{}]} padded with spaces to exactly `fileBytes`.
std::string hostileSidecar() {
    const std::string head = "{\"x\":[{}";
    const std::string tail = "]}";
    std::string text = head;
    text.reserve(fileBytes);
    while (text.size() + 3 + tail.size() <= fileBytes) {
        text += ",{}";
    }
    text += tail;
    text.resize(fileBytes, ' ');
    return text;
}

void writeFolder() {
    fs::create_directories(libraryFolder);
    const std::string text = hostileSidecar();
    for (int i = 0; i < fileCount; ++i) {
        std::ofstream out(libraryFolder / ("clip" + std::to_string(i) + ".description.json"), std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            std::fprintf(stderr, "could not write the folder in %s\n", libraryFolder.c_str());
            fs::remove_all(libraryFolder);
            std::exit(1);
        }
    }
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Starts the peak resident memory afresh from the current resident memory.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

int loadOnce() {
    int skipped = 0;
    const auto loaded =
        kl::LibraryModel::loadSidecars(libraryFolder, false, [&](const fs::path&, const std::string&) { ++skipped; });
    return loaded.empty() ? skipped : -1;
}

void BM_ReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(libraryFolder)) {
            bytes += kl::SafeFile::readBounded(entry.path(), kl::SafeFile::maxMetadataBytes).size();
        }
        if (bytes != fileCount * fileBytes) {
            state.SkipWithError("read a different number of bytes");
            break;
        }
    }
}

void BM_LoadSidecars(benchmark::State& state) {
    for (auto _ : state) {
        if (loadOnce() != fileCount) {
            state.SkipWithError("did not skip every hostile sidecar");
            break;
        }
    }
}

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    libraryFolder = fs::temp_directory_path() / ("kinolog-hostile-library-" + std::to_string(::getpid()));
    writeFolder();
    std::printf("%d hostile sidecars of %zu bytes each\n", fileCount, fileBytes);

    // The first load, measured alone: nothing before it has held much memory.
    const long before = statusKilobytes("VmRSS");
    const bool peakReset = resetPeak();
    const auto start = std::chrono::steady_clock::now();
    const int skipped = loadOnce();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKilobytes("VmHWM");
    const long after = statusKilobytes("VmRSS");
    std::printf("first load: skipped %d of %d sidecars in %.2f s\n", skipped, fileCount, seconds);
    std::printf("resident before the load: %.1f MB; peak during the load: %.1f MB%s; after the load: %.1f MB\n",
                megabytes(before), megabytes(peak), peakReset ? "" : " (peak since start)", megabytes(after));

    kl::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(libraryFolder);

    std::printf("peak resident memory of the hostile load: %.1f MB (goal below 1024 MB)\n", megabytes(peak));
    const double read = reporter.secondsOf("BM_ReadOnly/iterations:3/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:3/real_time");
    if (skipped != fileCount || read <= 0 || load <= 0) {
        std::printf("hostile loadSidecars/read-only time ratio: unavailable\n");
        return 1;
    }
    std::printf("hostile loadSidecars/read-only time ratio: %.2f\n", load / read);
    return 0;
}
