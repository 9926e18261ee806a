// Watches one folder of 40,000 videos with the application's settle time of 1.5 seconds and measures
// the processor time of the watcher's thread (the process's time less the benchmark thread's own):
// - idle for 15 seconds without exclusion patterns and 15 seconds with three, in turns of 5 seconds;
// - while 200 new videos arrive 25 ms apart, in a window of that time and two settle times more,
//   against the same window idle, in turns.
// Also prints the memory the watcher holds per watched file once it has seeded and scanned a while,
// and the processor time of a bare listing of the folder with a stat of every file.
// The last line is the ratio of the idle time with three patterns to the idle time without any.

#include "KLFrames/FolderWatcher.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int fileCount = 40'000;
constexpr double debounce = 1.5;
constexpr auto idleTime = 15s;
constexpr int trickleCount = 200;
constexpr auto trickleGap = 25ms;
const std::vector<std::string> threePatterns = {"*.part", "*_proxy.*", "~*"};

fs::path folder;
double idleNone = 0;
double idleThree = 0;
double trickle = 0;
double trickleIdle = 0;
double trickleWall = 0; // the longest wait for the last report of a trickle
double heapPerFile = 0;
double residentPerFile = 0;
double bare = 0;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// Processor time of the calling thread.
double ownCpu() {
    timespec own{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    return static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
}

// Processor time of every thread but the calling one: the watcher's, since the benchmark runs no other.
double otherThreadsCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime) - ownCpu();
}

std::string clipName(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "Reel%02d_Clip_%05d_take2.mp4", i / 1000, i);
    return name;
}

// An empty file: the watcher reads only its date and size, and an empty file is removed quickly.
void createFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "could not create %s\n", path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// Processor time of one bare listing of the folder with a stat of every entry, the least a scan
// needs, as the median of several.
double bareListing() {
    std::vector<double> times;
    std::size_t regular = 0;
    for (int round = 0; round < 7; ++round) {
        const double before = ownCpu();
        DIR* dir = ::opendir(folder.c_str());
        while (const dirent* item = ::readdir(dir)) {
            struct stat status {};
            if (item->d_name[0] != '.' && ::fstatat(::dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(status.st_mode)) {
                ++regular;
            }
        }
        ::closedir(dir);
        times.push_back(ownCpu() - before);
    }
    benchmark::DoNotOptimize(regular);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Idle: the timer's scans of an unchanged folder for `time`.
double watchIdle(const std::vector<std::string>& patterns, std::chrono::milliseconds time) {
    std::atomic<int> reported = 0;
    kl::FolderWatcher watcher({folder}, patterns, debounce, [&](const fs::path&) { ++reported; });
    watcher.start();
    const double before = otherThreadsCpu();
    std::this_thread::sleep_for(time);
    const double cpu = otherThreadsCpu() - before;
    watcher.stop();
    if (reported != 0) {
        std::fprintf(stderr, "an unchanged folder reported %d files\n", reported.load());
    }
    return cpu;
}

// Both idle cases in turns of a third of the time each, so that a change in the machine's load
// weighs on both alike.
void BM_Idle(benchmark::State& state) {
    constexpr int turns = 3;
    const auto turn = std::chrono::duration_cast<std::chrono::milliseconds>(idleTime) / turns;
    for (auto _ : state) {
        idleNone = 0;
        idleThree = 0;
        for (int i = 0; i < turns; ++i) {
            idleNone += watchIdle({}, turn);
            idleThree += watchIdle(threePatterns, turn);
        }
        state.SetIterationTime(idleNone + idleThree);
    }
    state.counters["without_patterns_s"] = idleNone;
    state.counters["three_patterns_s"] = idleThree;
}

// One window of the trickle's length and two settle times more, on a new watcher of the folder with
// three patterns: processor time of the watcher's thread in the window, with or without the trickle.
// With it, also waits for every new file to be reported, and gives the files back.
double trickleWindow(bool withTrickle, double& lastReportSeconds) {
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        trickleCount * trickleGap + std::chrono::duration<double>(2 * debounce));
    std::atomic<int> reported = 0;
    kl::FolderWatcher watcher({folder}, threePatterns, debounce, [&](const fs::path&) { ++reported; });
    watcher.start();
    const auto start = std::chrono::steady_clock::now();
    const double before = otherThreadsCpu();
    for (int i = 0; withTrickle && i < trickleCount; ++i) {
        createFile(folder / ("new_" + std::to_string(i) + ".mp4"));
        std::this_thread::sleep_for(trickleGap);
    }
    std::this_thread::sleep_until(start + window);
    const double cpu = otherThreadsCpu() - before;
    const int expected = withTrickle ? trickleCount : 0;
    while (reported < expected && std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(10ms);
    }
    lastReportSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    watcher.stop();
    if (reported != expected) {
        std::fprintf(stderr, "%d files reported, %d expected\n", reported.load(), expected);
    }
    for (int i = 0; withTrickle && i < trickleCount; ++i) {
        fs::remove(folder / ("new_" + std::to_string(i) + ".mp4"));
    }
    return cpu;
}

// The trickle and an idle window of the same length, in turns.
void BM_Trickle(benchmark::State& state) {
    constexpr int turns = 2;
    for (auto _ : state) {
        trickle = 0;
        trickleIdle = 0;
        trickleWall = 0;
        for (int i = 0; i < turns; ++i) {
            double unused = 0;
            trickleIdle += trickleWindow(false, unused);
            double last = 0;
            trickle += trickleWindow(true, last);
            trickleWall = std::max(trickleWall, last);
        }
        state.SetIterationTime(trickle);
    }
    state.counters["idle_same_windows_s"] = trickleIdle;
}

BENCHMARK(BM_Idle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Trickle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Resident memory of the process in kB, from /proc/self/status; -1 when it cannot be read.
long residentKilobytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    long kilobytes = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kilobytes;
}

// Heap and resident memory a started watcher of the folder holds, per file, after a few of its scans.
void measureMemoryPerFile() {
    ::malloc_trim(0);
    const auto heapBefore = ::mallinfo2().uordblks;
    const long residentBefore = residentKilobytes();
    kl::FolderWatcher watcher({folder}, threePatterns, debounce, [](const fs::path&) {});
    watcher.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(3.5 * debounce));
    heapPerFile = (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(heapBefore)) / fileCount;
    residentPerFile = static_cast<double>(residentKilobytes() - residentBefore) * 1024.0 / fileCount;
    watcher.stop();
}

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    folder = fs::temp_directory_path() / ("kinolog-folder-watcher-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (int i = 0; i < fileCount; ++i) {
        createFile(folder / clipName(i));
    }
    // Let their dates settle, so that the seed records them all.
    std::this_thread::sleep_for(std::chrono::duration<double>(debounce));

    bare = bareListing();
    measureMemoryPerFile();
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    fs::remove_all(folder);

    std::printf("watched folder: %d files, settle time %.1f s\n", fileCount, debounce);
    std::printf("memory per watched file after a few scans: %.0f bytes of heap, %.0f bytes resident\n", heapPerFile,
                residentPerFile);
    std::printf("idle %.0f s, no patterns: %.3f s of processor time (%.1f ms per period)\n",
                std::chrono::duration<double>(idleTime).count(), idleNone,
                1000 * idleNone * debounce / std::chrono::duration<double>(idleTime).count());
    std::printf("idle %.0f s, three patterns: %.3f s of processor time\n",
                std::chrono::duration<double>(idleTime).count(), idleThree);
    const double periodsIdle = std::chrono::duration<double>(idleTime).count() / debounce;
    std::printf("a bare listing with a stat of every file: %.1f ms of processor time; an idle period costs %.2f "
                "times that without patterns, %.2f times with three\n",
                1000 * bare, idleNone / periodsIdle / bare, idleThree / periodsIdle / bare);
    const double window = std::chrono::duration<double>(trickleCount * trickleGap).count() + 2 * debounce;
    std::printf("trickle of %d files %lld ms apart, twice: %.3f s of processor time in %.0f s windows, against %.3f s "
                "idle in the same windows (%.2f times; the last file reported at most %.1f s after the first was "
                "made)\n",
                trickleCount, static_cast<long long>(trickleGap.count()), trickle, window, trickleIdle,
                trickleIdle > 0 ? trickle / trickleIdle : 0.0, trickleWall);
    if (idleNone <= 0 || idleThree <= 0) {
        std::printf("idle with three patterns / without: unavailable\n");
        return 1;
    }
    std::printf("idle with three patterns / without (goal at most 1): %.2f\n", idleThree / idleNone);
    return 0;
}
