// Two comparisons over 100,000 clips with 768-float vectors:
// - ranking: the index's similarities of one query against every entry, compared with a pass that
//   only sums each row of the same matrix in 64-bit (eight rows at a time, as the ranking goes);
// - loading: loadCache of the written cache file, compared with reading the file's bytes in the
//   same chunks. The peak memory the load adds is measured once and compared with the vectors' size.
// Also a stop inside one entry: a cache of a single entry whose vector fills 250 MiB of text, loaded
// with the program's size bound and stopped at several points while it is read and while its numbers
// are converted, and then 25 times at random moments from another thread, as a user's stop comes;
// the time from each stop to the end of loadCache (what the read built freed) is measured, and the
// index must be empty after each.
// Prints the ranking ratio, the stop figures and the load ratio (time divided by the plain pass's
// time); the load ratio is on the last line. With --stops-only, only the stop figures are measured.

#include "KLCore/SafeFile.h"
#include "KLDescription/SemanticIndex.h"
#include "ProcessStatus.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t clipCount = 100'000;
constexpr std::size_t dimension = 768;
constexpr std::size_t chunkBytes = std::size_t{1} << 20;
const std::string model = "nomic-embed-text";

fs::path workFolder;
fs::path libraryFolder;
fs::path cacheFile;
std::vector<kl::LoadedSidecar> sidecars;
std::vector<float> matrix; // the same vectors, row by row, for the plain pass
std::vector<float> query;
std::unique_ptr<kl::SemanticIndex> builtIndex; // loaded from the cache file
std::uintmax_t cacheBytes = 0;

// Values spread like the components of a unit vector of 768 dimensions, at full float precision.
class Random {
public:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const double unit = static_cast<double>(state_ >> 11) * 0x1.0p-53;
        return static_cast<float>((unit - 0.5) * 0.125);
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Answers with the rows of `matrix`, in the order the clips were given: the build asks in batches,
// and each batch goes on from the row after the last one handed out.
class MatrixEmbedder : public kl::TextEmbedder {
public:
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token) const override {
        std::vector<std::vector<float>> out;
        out.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const float* row = matrix.data() + (next_++ % clipCount) * dimension;
            out.emplace_back(row, row + dimension);
        }
        return out;
    }

private:
    mutable std::size_t next_ = 0;
};

// The vectors, the query and the described clips; the same every run.
void makeLibrary() {
    Random random;
    matrix.resize(clipCount * dimension);
    for (float& value : matrix) {
        value = random.next();
    }
    query.resize(dimension);
    for (float& value : query) {
        value = random.next();
    }
    sidecars.reserve(clipCount);
    for (std::size_t i = 0; i < clipCount; ++i) {
        kl::DescriptionResult result;
        const std::string name = std::string("C").append(std::to_string(i)).append(".MP4");
        result.schemaVersion = "1.0";
        result.source.filename = name;
        result.summary = "Clip number " + std::to_string(i) + " of a generated library.";
        result.global.searchKeywords = kl::TextList{"generated", kl::Text("clip " + std::to_string(i))};
        sidecars.emplace_back(libraryFolder / ("card " + std::to_string(i % 16)) / (name + ".description.json"),
                              std::move(result));
    }
}

// Builds the index of the library and writes its cache file, in a child process, so that this
// process measures its first load with nothing freed before it to hide allocations in.
bool writeCacheInChild() {
    const pid_t child = ::fork();
    if (child == 0) {
        makeLibrary();
        kl::SemanticIndex index(model, cacheFile, libraryFolder, std::numeric_limits<std::int64_t>::max());
        index.build(sidecars, MatrixEmbedder());
        std::_Exit(index.isEmpty() ? 1 : 0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The plain pass: each row summed in 64-bit in index order, eight rows side by side as the ranking
// goes through them.
void sumRows(std::vector<double>& out) {
    constexpr std::size_t group = 8;
    const float* base = matrix.data();
    for (std::size_t i = 0; i + group <= clipCount; i += group) {
        double sums[group] = {};
        for (std::size_t j = 0; j < dimension; ++j) {
            for (std::size_t k = 0; k < group; ++k) {
                sums[k] += static_cast<double>(base[(i + k) * dimension + j]);
            }
        }
        for (std::size_t k = 0; k < group; ++k) {
            out[i + k] = sums[k];
        }
    }
}

void BM_PlainRowSums(benchmark::State& state) {
    std::vector<double> sums(clipCount);
    for (auto _ : state) {
        sumRows(sums);
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
}

void BM_SimilaritiesPerEntry(benchmark::State& state) {
    for (auto _ : state) {
        const auto results = builtIndex->similarities(query);
        if (results.size() != clipCount) {
            state.SkipWithError("wrong number of similarities");
            break;
        }
        benchmark::DoNotOptimize(results.data());
    }
}

void BM_SimilaritiesForSidecars(benchmark::State& state) {
    for (auto _ : state) {
        const auto matches = builtIndex->similarities(query, sidecars);
        if (matches.size() != clipCount) {
            state.SkipWithError("wrong number of matches");
            break;
        }
        benchmark::DoNotOptimize(matches.data());
    }
}

void BM_ReadCacheBytes(benchmark::State& state) {
    std::vector<char> buffer(chunkBytes);
    for (auto _ : state) {
        kl::SafeFile::ReadHandle file(cacheFile);
        std::uint64_t total = 0;
        unsigned char check = 0;
        for (std::size_t got = 0; (got = file.read(buffer.data(), buffer.size())) > 0;) {
            total += got;
            check = static_cast<unsigned char>(check ^ static_cast<unsigned char>(buffer[got - 1]));
        }
        benchmark::DoNotOptimize(check);
        if (total != cacheBytes) {
            state.SkipWithError("short read");
            break;
        }
    }
}

void BM_LoadCache(benchmark::State& state) {
    for (auto _ : state) {
        // The bound is lifted: a cache of this size is far above the 256 MiB the program reads.
        kl::SemanticIndex index(model, cacheFile, libraryFolder, std::numeric_limits<std::int64_t>::max());
        index.loadCache();
        if (index.isEmpty()) {
            state.SkipWithError("the cache did not load");
            break;
        }
    }
}

BENCHMARK(BM_PlainRowSums)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SimilaritiesPerEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SimilaritiesForSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadCacheBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The most memory one load adds to the process, in bytes: the peak is reset to the current
// resident size first ("5" to clear_refs), then read after the load.
long peakBytesOfOneLoad() {
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = kl::bench::statusKilobytes("VmRSS");
    {
        kl::SemanticIndex index(model, cacheFile, libraryFolder, std::numeric_limits<std::int64_t>::max());
        index.loadCache();
        if (index.isEmpty()) {
            return -1;
        }
    }
    const long peak = kl::bench::statusKilobytes("VmHWM");
    return before < 0 || peak < 0 ? -1 : (peak - before) * 1024;
}

// ---- A stop inside one entry ----

constexpr std::uintmax_t singleEntryBytes = std::uintmax_t{250} << 20;

// One entry whose vector's text fills the file up to 250 MiB.
bool writeSingleEntryCache(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string head = R"([{"contentHash":")" + std::string(64, 'a') + R"(","filename":"one.mov","vector":[)";
    out << head;
    std::uintmax_t written = head.size();
    Random random;
    std::string chunk;
    bool first = true;
    while (written + 64 < singleEntryBytes) {
        chunk.clear();
        for (int i = 0; i < 4096 && written + chunk.size() + 64 < singleEntryBytes; ++i) {
            if (!first) {
                chunk += ',';
            }
            first = false;
            char digits[32];
            chunk.append(digits, std::to_chars(digits, digits + sizeof digits, random.next()).ptr);
        }
        out << chunk;
        written += chunk.size();
    }
    out << "]}]";
    return static_cast<bool>(out.flush());
}

struct StopFigures {
    double fullLoadSeconds = 0;
    double longestSeconds = 0; // from a stop to the end of loadCache, the longest of all
    int stops = 0;
    bool alwaysEmpty = true;
    std::vector<double> randomSeconds; // the same for each stop at a random moment that came in time
    int randomLate = 0;                // random stops that came after the load had ended
};

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Stops while the file is read (at a quarter, half and nine tenths of its bytes) and while the
// vector's numbers are converted (at a tenth, half and nine tenths of them), each asked for from the
// read's own checkpoint, so that it lands where it is meant to whatever the machine's load.
StopFigures measureStops(const fs::path& file) {
    StopFigures figures;
    std::size_t numbers = 0;
    {
        kl::SemanticIndex index(model, file, libraryFolder);
        const auto started = Clock::now();
        index.loadCache();
        figures.fullLoadSeconds = secondsBetween(started, Clock::now());
        const auto entries = index.entries();
        if (entries.size() != 1) {
            return figures; // the file must load when nothing stops it
        }
        numbers = entries[0].vector.size();
    }
    using Stage = kl::SemanticIndex::CacheStage;
    const auto bytes = static_cast<double>(fs::file_size(file));
    const auto total = static_cast<double>(numbers);
    const std::pair<Stage, double> points[] = {
        {Stage::Read, bytes * 0.25},   {Stage::Read, bytes * 0.5},    {Stage::Read, bytes * 0.9},
        {Stage::Convert, total * 0.1}, {Stage::Convert, total * 0.5}, {Stage::Convert, total * 0.9},
    };
    for (const auto& [stage, at] : points) {
        kl::SemanticIndex index(model, file, libraryFolder);
        std::stop_source stop;
        std::mutex mutex;
        std::optional<Clock::time_point> stopped;
        index.loadCache(stop.get_token(), [&](Stage seen, std::size_t count) {
            std::lock_guard lock(mutex);
            if (seen == stage && static_cast<double>(count) >= at && !stopped) {
                stopped = Clock::now();
                stop.request_stop();
            }
        });
        const auto ended = Clock::now();
        if (!stopped) {
            figures.alwaysEmpty = false; // the read never came to the point: count it as a failure
            continue;
        }
        figures.longestSeconds = std::max(figures.longestSeconds, secondsBetween(*stopped, ended));
        figures.alwaysEmpty = figures.alwaysEmpty && index.isEmpty();
        ++figures.stops;
    }
    // Stops at random moments of the load, asked for by another thread without any checkpoint.
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> share(0.0, 0.97);
    for (int i = 0; i < 25; ++i) {
        kl::SemanticIndex index(model, file, libraryFolder);
        std::stop_source stop;
        const auto delay = std::chrono::duration<double>(figures.fullLoadSeconds * share(random));
        Clock::time_point stopped;
        const auto started = Clock::now();
        std::jthread stopper([&] {
            std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(delay));
            stopped = Clock::now();
            stop.request_stop();
        });
        index.loadCache(stop.get_token());
        const auto ended = Clock::now();
        stopper.join();
        if (stopped >= ended) {
            ++figures.randomLate;
            continue;
        }
        figures.randomSeconds.push_back(secondsBetween(stopped, ended));
        figures.alwaysEmpty = figures.alwaysEmpty && index.isEmpty();
    }
    return figures;
}

void printStops(const StopFigures& stops) {
    if (stops.stops == 0) {
        std::printf("stop inside one 250 MiB entry: unavailable (the cache did not load)\n");
        return;
    }
    std::printf("stop inside one 250 MiB entry: its full load takes %.0f ms; %d stops heard after at most %.0f ms "
                "(goal: 500 ms), index %s\n",
                stops.fullLoadSeconds * 1e3, stops.stops, stops.longestSeconds * 1e3,
                stops.alwaysEmpty ? "empty after each" : "NOT EMPTY after a stop, or a stop not reached");
    std::vector<double> times = stops.randomSeconds;
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("stops at random moments: none came before the load ended\n");
        return;
    }
    std::printf("%zu stops at random moments (%d more came after the end): stop to return %.0f ms median, %.0f ms "
                "longest (goal: 500 ms)\n",
                times.size(), stops.randomLate, times[times.size() / 2] * 1e3, times.back() * 1e3);
}

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    workFolder = fs::temp_directory_path() / ("kinolog-semantic-" + std::to_string(::getpid()));
    libraryFolder = workFolder / "Library";
    cacheFile = kl::SemanticIndex::cacheURL(libraryFolder, model, workFolder / "semantic-index");
    const bool stopsOnly = argc > 1 && std::string_view(argv[argc - 1]) == "--stops-only";
    if (stopsOnly) {
        fs::create_directories(workFolder);
        const fs::path file = workFolder / "single-entry.json";
        StopFigures figures;
        if (writeSingleEntryCache(file)) {
            figures = measureStops(file);
        }
        fs::remove_all(workFolder);
        printStops(figures);
        return figures.stops > 0 && figures.alwaysEmpty ? 0 : 1;
    }
    if (!writeCacheInChild()) {
        std::printf("semantic index ratios: unavailable (no cache was written)\n");
        return 1;
    }
    cacheBytes = fs::file_size(cacheFile);
    const long peak = peakBytesOfOneLoad();
    const fs::path singleEntryFile = workFolder / "single-entry.json";
    StopFigures stops;
    if (writeSingleEntryCache(singleEntryFile)) {
        stops = measureStops(singleEntryFile);
    }
    fs::remove(singleEntryFile);
    makeLibrary();
    builtIndex =
        std::make_unique<kl::SemanticIndex>(model, cacheFile, libraryFolder, std::numeric_limits<std::int64_t>::max());
    builtIndex->loadCache();

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    builtIndex.reset();
    fs::remove_all(workFolder);

    const double vectorBytes = static_cast<double>(clipCount * dimension * sizeof(float));
    std::printf("cache file: %.1f MB; vectors: %.1f MB; peak added by one load: %.1f MB (%.2fx the vectors)\n",
                static_cast<double>(cacheBytes) / 1e6, vectorBytes / 1e6, static_cast<double>(peak) / 1e6,
                static_cast<double>(peak) / vectorBytes);
    const double plain = reporter.secondsOf("BM_PlainRowSums/iterations:20/real_time");
    const double perEntry = reporter.secondsOf("BM_SimilaritiesPerEntry/iterations:20/real_time");
    const double forSidecars = reporter.secondsOf("BM_SimilaritiesForSidecars/iterations:10/real_time");
    const double read = reporter.secondsOf("BM_ReadCacheBytes/iterations:5/real_time");
    const double load = reporter.secondsOf("BM_LoadCache/iterations:5/real_time");
    if (plain <= 0 || perEntry <= 0 || forSidecars <= 0 || read <= 0 || load <= 0 || peak < 0) {
        std::printf("semantic index ratios: unavailable\n");
        return 1;
    }
    std::printf("ranking/plain sum ratio: %.2f (per entry), %.2f (resolved to sidecars)\n", perEntry / plain,
                forSidecars / plain);
    printStops(stops);
    std::printf("cache load/read ratio: %.2f\n", load / read);
    return 0;
}
