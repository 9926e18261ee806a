// Loads library folders of hostile sidecars as the library screen does, on a thread of its own, and
// prints the peak resident memory of each load and the resident memory after it:
// - 64 sidecars of 16 MiB each of {"x":[{},{},...]} (1 GiB in all), every one refused in the end as
//   not a description;
// - 64 sidecars of 1 MiB each of {"shots":[{},{},...]}, whose shots a description keeps (a shot may
//   have no fields) until the missing schema version refuses it.
// Then compares the time of loading the first folder with only reading its files on one thread, and
// prints the ratio on its last line.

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
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr int fileCount = 64;
constexpr std::size_t mebibyte = 1024 * 1024;

struct Folder {
    fs::path path;
    std::string head; // the text up to the first {} of the array
    std::size_t fileBytes;
};

Folder unknownKey;
Folder emptyShots;

// The head, {} elements separated by commas, "]}" and spaces, to exactly `fileBytes`.
std::string hostileSidecar(const Folder& folder) {
    const std::string tail = "]}";
    std::string text = folder.head + "{}";
    text.reserve(folder.fileBytes);
    while (text.size() + 3 + tail.size() <= folder.fileBytes) {
        text += ",{}";
    }
    text += tail;
    text.resize(folder.fileBytes, ' ');
    return text;
}

void write(const Folder& folder) {
    fs::create_directories(folder.path);
    const std::string text = hostileSidecar(folder);
    for (int i = 0; i < fileCount; ++i) {
        std::ofstream out(folder.path / ("clip" + std::to_string(i) + ".description.json"), std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            std::fprintf(stderr, "could not write the folder in %s\n", folder.path.c_str());
            fs::remove_all(folder.path);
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

// The number of sidecars skipped, or -1 when one was loaded.
int loadOnce(const Folder& folder) {
    int skipped = 0;
    const auto loaded =
        kl::LibraryModel::loadSidecars(folder.path, false, [&](const fs::path&, const std::string&) { ++skipped; });
    return loaded.empty() ? skipped : -1;
}

// Writes the folder, loads it once on a thread of its own and prints what the load held; the peak.
long measureFirstLoad(const Folder& folder, const std::string& name) {
    write(folder);
    const long before = statusKilobytes("VmRSS");
    const bool peakReset = resetPeak();
    const auto start = std::chrono::steady_clock::now();
    int skipped = 0;
    std::jthread([&] { skipped = loadOnce(folder); }).join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKilobytes("VmHWM");
    const long after = statusKilobytes("VmRSS");
    std::printf("%s, %d sidecars of %zu bytes: skipped %d in %.2f s\n", name.c_str(), fileCount, folder.fileBytes,
                skipped, seconds);
    std::printf("  resident before the load: %.1f MB; peak during the load: %.1f MB%s; after the load: %.1f MB\n",
                megabytes(before), megabytes(peak), peakReset ? "" : " (peak since start)", megabytes(after));
    if (skipped != fileCount) {
        std::printf("  not every sidecar was skipped\n");
    }
    return peak;
}

void BM_ReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(unknownKey.path)) {
            bytes += kl::SafeFile::readBounded(entry.path(), kl::SafeFile::maxMetadataBytes).size();
        }
        if (bytes != fileCount * unknownKey.fileBytes) {
            state.SkipWithError("read a different number of bytes");
            break;
        }
    }
}

void BM_LoadSidecars(benchmark::State& state) {
    for (auto _ : state) {
        if (loadOnce(unknownKey) != fileCount) {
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
    const fs::path base = fs::temp_directory_path() / ("kinolog-hostile-library-" + std::to_string(::getpid()));
    unknownKey = Folder{base / "unknown-key", "{\"x\":[", 16 * mebibyte};
    emptyShots = Folder{base / "empty-shots", "{\"shots\":[", mebibyte};

    // Each first load measured alone: nothing before it has held much memory.
    const long shotsPeak = measureFirstLoad(emptyShots, "empty shots");
    fs::remove_all(emptyShots.path);
    const long peak = measureFirstLoad(unknownKey, "unknown key");

    kl::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(base);

    std::printf("peak resident memory of the empty-shots load: %.1f MB\n", megabytes(shotsPeak));
    std::printf("peak resident memory of the hostile load: %.1f MB (goal below 1024 MB)\n", megabytes(peak));
    const double read = reporter.secondsOf("BM_ReadOnly/iterations:3/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:3/real_time");
    if (read <= 0 || load <= 0) {
        std::printf("hostile loadSidecars/read-only time ratio: unavailable\n");
        return 1;
    }
    std::printf("hostile loadSidecars/read-only time ratio: %.2f\n", load / read);
    return 0;
}
