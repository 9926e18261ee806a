// Loads library folders of hostile sidecars as the library screen does, on a thread of its own, and
// prints the peak resident memory of each load and the resident memory after it:
// - 64 sidecars of 16 MiB each of {"x":[{},{},...]} (1 GiB in all), every one refused in the end as
//   not a description;
// - 64 sidecars of 1 MiB each of {"shots":[{},{},...]}, whose shots a description keeps (a shot may
//   have no fields) until the missing schema version refuses it;
// - one good sidecar beside 4 valid descriptions of 16 MiB each whose shots are millions of {}, each
//   of which would take gigabytes if an empty shot cost the size of a whole shot; a pointer each,
//   they load within the load's allowance;
// - one good sidecar beside 120 valid descriptions of 53,000 empty shots each (156 KB on disk), which
//   load as well;
// - one good sidecar beside 20,000 valid descriptions of 1 KB of empty shots each, which a floor
//   given to every file would let keep 72 KB each; they load within the allowance.
// Then measures how long a stopped load goes on, stopped at several points of loading the largest
// valid sidecar that is as slow to load as any (one shot whose faces fill 16 MiB), and of four
// sidecars of "[", 16 MiB of line feeds and a stray letter, whose parse errors quote the whole run;
// and stops four valid sidecars of 16 MiB, each of 3.3 million two-letter keywords, at random
// moments, printing every stop-to-return time.
// Then compares the time of loading the first folder with only reading its files on one thread, and
// prints the ratio on its last line.

#include "KLCore/Cancellation.h"
#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"
#include "ProcessStatus.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int fileCount = 64;
constexpr std::size_t mebibyte = 1024 * 1024;

struct Folder {
    fs::path path;
    std::string head; // the text up to the first element of the array
    std::string element;
    std::size_t fileBytes;
    int hostileCount = fileCount;
    bool goodClip = false; // one valid sidecar beside the hostile ones
    bool hostileLoad = false; // valid descriptions within the load's allowance
};

Folder unknownKey;
Folder emptyShots;
Folder validShots;
Folder smallValidShots;
Folder manySmallShots;

kl::DescriptionResult goodDescription() {
    kl::DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = kl::SourceMetadata{"good.mov",  12.5,      "1920x1080",  25,
                                  "h264",      4'200'000, std::nullopt, kl::Date::fromUnixSeconds(1'700'000'000),
                                  std::nullopt};
    d.engine = kl::EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = "A harbour at dusk with boats coming in.";
    d.shots = {kl::Shot{}};
    return d;
}

// A valid description up to the "[" of its list of shots.
std::string validHeadBeforeShots() {
    kl::json::Value d = kl::json::encode(goodDescription());
    d.erase("shots");
    std::string text = d.dump();
    text.pop_back();
    return text + ",\"shots\":[";
}

// The head, elements separated by commas, "]}" and spaces, to exactly `fileBytes`.
std::string hostileSidecar(const Folder& folder) {
    const std::string tail = "]}";
    std::string text = folder.head + folder.element;
    text.reserve(folder.fileBytes);
    while (text.size() + 1 + folder.element.size() + tail.size() <= folder.fileBytes) {
        text += ',';
        text += folder.element;
    }
    text += tail;
    text.resize(folder.fileBytes, ' ');
    return text;
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", file.c_str());
        std::exit(1);
    }
}

void write(const Folder& folder) {
    fs::create_directories(folder.path);
    const std::string text = hostileSidecar(folder);
    for (int i = 0; i < folder.hostileCount; ++i) {
        writeText(folder.path / ("clip" + std::to_string(i) + ".description.json"), text);
    }
    if (folder.goodClip) {
        writeText(folder.path / "good.description.json", kl::json::encodeText(goodDescription()));
    }
}

// Starts the peak resident memory afresh from the current resident memory.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

struct LoadOutcome {
    std::size_t loaded = 0;
    int skipped = 0;
    int tooLarge = 0; // skipped as "Description too large"
    std::string firstSkip;
};

LoadOutcome loadOnce(const Folder& folder) {
    LoadOutcome outcome;
    const auto loaded =
        kl::LibraryModel::loadSidecars(folder.path, false, [&](const fs::path&, const kl::LibraryModel::Skip& skip) {
            if (outcome.skipped++ == 0) {
                outcome.firstSkip = skip.message;
            }
            outcome.tooLarge += skip.message.starts_with("Description too large") ? 1 : 0;
        });
    outcome.loaded = loaded.size();
    return outcome;
}

// Writes the folder, loads it once on a thread of its own and prints what the load held; the peak.
long measureFirstLoad(const Folder& folder, const std::string& name) {
    write(folder);
    const long before = kl::bench::statusKilobytes("VmRSS");
    const bool peakReset = resetPeak();
    const auto start = Clock::now();
    LoadOutcome outcome;
    std::jthread([&] { outcome = loadOnce(folder); }).join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = kl::bench::statusKilobytes("VmHWM");
    const long after = kl::bench::statusKilobytes("VmRSS");
    std::printf("%s, %d sidecars of %zu bytes%s: loaded %zu, skipped %d in %.2f s\n", name.c_str(), folder.hostileCount,
                folder.fileBytes, folder.goodClip ? " and a good one" : "", outcome.loaded, outcome.skipped, seconds);
    std::printf("  first skip: %.200s (%d skipped as too large)\n", outcome.firstSkip.c_str(), outcome.tooLarge);
    std::printf("  resident before the load: %.1f MB; peak during the load: %.1f MB%s; after the load: %.1f MB\n",
                megabytes(before), megabytes(peak), peakReset ? "" : " (peak since start)", megabytes(after));
    const std::size_t expected =
        (folder.goodClip ? 1U : 0U) + (folder.hostileLoad ? static_cast<std::size_t>(folder.hostileCount) : 0U);
    if (outcome.loaded != expected || outcome.skipped != (folder.hostileLoad ? 0 : folder.hostileCount)) {
        std::printf("  not loaded or skipped as expected (expected %zu loaded)\n", expected);
    }
    return peak;
}

// The largest valid sidecar the ceiling lets through, and as slow to load as any: one shot whose
// faces fill the file, each a record of five numbers.
void writeFacesSidecar(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string face = "{\"x\":0.125,\"y\":0.25,\"width\":0.5,\"height\":0.375,\"confidence\":0.9}";
    const std::string closing = "}]"; // the shot and the shots
    const Folder faces{folder, validHeadBeforeShots() + "{\"faces\":[", face,
                       static_cast<std::size_t>(kl::SafeFile::maxMetadataBytes) - closing.size()};
    std::string text = hostileSidecar(faces);
    text.insert(text.find_last_of(']') + 1, closing);
    writeText(folder / "faces.description.json", text);
}

// Four sidecars of "[", line feeds up to 16 MiB and a stray letter.
void writeLineFeedSidecars(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string text =
        "[" + std::string(static_cast<std::size_t>(kl::SafeFile::maxMetadataBytes) - 2, '\n') + "x";
    for (int i = 0; i < 4; ++i) {
        writeText(folder / ("feeds" + std::to_string(i) + ".description.json"), text);
    }
}

// How long a load of `folder` goes on once stopped, stopped at several points of it; the longest.
double measureStopLatency(const fs::path& folder, const std::string& name) {
    const auto start = Clock::now();
    int skipped = 0;
    std::string firstSkip;
    const std::size_t loaded =
        kl::LibraryModel::loadSidecars(folder, false, [&](const fs::path&, const kl::LibraryModel::Skip& skip) {
            if (skipped++ == 0) {
                firstSkip = skip.message;
            }
        }).size();
    const double whole = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: loaded %zu, skipped %d in %.2f s\n", name.c_str(), loaded, skipped, whole);
    if (!firstSkip.empty()) {
        std::printf("  first skip: %.200s\n", firstSkip.c_str());
    }
    double worst = 0;
    for (const double fraction : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95}) {
        std::stop_source stop;
        bool cancelled = false;
        Clock::time_point ended;
        std::jthread loader([&] {
            try {
                kl::LibraryModel::loadSidecars(folder, false, {}, stop.get_token());
            } catch (const kl::CancellationError&) {
                cancelled = true;
            }
            ended = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(whole * fraction));
        const auto stopped = Clock::now();
        stop.request_stop();
        loader.join();
        const double latency = std::chrono::duration<double>(ended - stopped).count();
        worst = std::max(worst, cancelled ? latency : 0.0);
        std::printf("  stopped at %.0f%% of the load: %s %.3f s later\n", fraction * 100,
                    cancelled ? "ended" : "had already ended", cancelled ? latency : 0.0);
    }
    std::printf("longest time a stopped load went on: %.3f s (goal at most 0.5 s)\n", worst);
    return worst;
}

// Four valid sidecars of 16 MiB whose keywords are 3.3 million texts of two letters, as compact as
// JSON writes them.
void writeKeywordSidecars(const fs::path& folder) {
    fs::create_directories(folder);
    kl::DescriptionResult d = goodDescription();
    // With room for the key of the list, which an empty list leaves out.
    const std::size_t head = kl::json::encode(d).dump().size() + 64;
    d.global.searchKeywords = kl::TextList((static_cast<std::size_t>(kl::SafeFile::maxMetadataBytes) - head) / 5, "ab");
    const std::string text = kl::json::encode(d).dump();
    for (int i = 0; i < 4; ++i) {
        writeText(folder / ("keywords" + std::to_string(i) + ".description.json"), text);
    }
}

// How long a load of `folder` goes on once stopped, stopped `count` times at random moments of it;
// the longest.
double measureRandomStops(const fs::path& folder, const std::string& name, int count) {
    const auto start = Clock::now();
    std::string firstSkip;
    const std::size_t loaded =
        kl::LibraryModel::loadSidecars(folder, false, [&](const fs::path&, const kl::LibraryModel::Skip& skip) {
            if (firstSkip.empty()) {
                firstSkip = skip.message;
            }
        }).size();
    const double whole = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: loaded %zu in %.2f s%s%.200s\n", name.c_str(), loaded, whole, firstSkip.empty() ? "" : "; ",
                firstSkip.c_str());
    std::mt19937 random(std::random_device{}());
    double worst = 0;
    std::string times;
    // A later load may be quicker than the first, with the files in the page cache: a stop that
    // comes after the end is drawn again, up to three times `count` in all.
    int stops = 0;
    int late = 0;
    for (int i = 0; i < 3 * count && stops < count; ++i) {
        const double at = std::uniform_real_distribution<double>(0.0, whole)(random);
        std::stop_source stop;
        bool cancelled = false;
        Clock::time_point ended;
        std::jthread loader([&] {
            try {
                kl::LibraryModel::loadSidecars(folder, false, {}, stop.get_token());
            } catch (const kl::CancellationError&) {
                cancelled = true;
            }
            ended = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        const auto stopped = Clock::now();
        stop.request_stop();
        loader.join();
        const double latency = std::chrono::duration<double>(ended - stopped).count();
        // A load that returned its list after the stop did not hear it: it counts as well.
        if (ended >= stopped) {
            ++stops;
            worst = std::max(worst, latency);
            char entry[40];
            std::snprintf(entry, sizeof entry, "%s%.3f%s", times.empty() ? "" : ", ", latency, cancelled ? "" : "*");
            times += entry;
        } else {
            ++late;
        }
    }
    std::printf("  stop-to-return times (s) of the %d loads stopped at random moments (%d more ended before their "
                "stop; * returned their list): %s\n",
                stops, late, times.c_str());
    std::printf("longest time a stopped load went on: %.3f s (goal at most 0.5 s)\n", worst);
    return worst;
}

// How long a load of `folder` goes on once stopped right after its last file is read, as it reports
// that it has read them all, when what is left is to make the list of every description; the longest
// of `count` stops.
double measureStopsAfterTheLastRead(const fs::path& folder, const std::string& name, int count) {
    double worst = 0;
    std::string times;
    for (int i = 0; i < count; ++i) {
        std::stop_source stop;
        Clock::time_point stopped;
        bool cancelled = false;
        std::jthread([&] {
            try {
                kl::LibraryModel::loadSidecars(folder, false, {}, stop.get_token(),
                                               [&](std::size_t done, std::size_t total) {
                                                   if (done == total && !stop.stop_requested()) {
                                                       stopped = Clock::now();
                                                       stop.request_stop();
                                                   }
                                               });
            } catch (const kl::CancellationError&) {
                cancelled = true;
            }
        }).join();
        const double latency = std::chrono::duration<double>(Clock::now() - stopped).count();
        worst = std::max(worst, latency);
        char entry[48];
        std::snprintf(entry, sizeof entry, "%s%.3f%s", times.empty() ? "" : ", ", latency,
                      cancelled ? "" : " (returned its list)");
        times += entry;
    }
    std::printf("%s, stopped right after its last file was read: returned %s s later\n", name.c_str(), times.c_str());
    std::printf("longest time a load stopped after its last read went on: %.3f s (goal at most 0.5 s)\n", worst);
    return worst;
}

// 2,000 valid sidecars of 949 bytes, each one shot of 200 empty people, that together would keep
// more than the load's allowance, and one good sidecar, written in the same order to `folder`.
void writePeopleSidecars(const fs::path& folder) {
    fs::create_directories(folder);
    std::string text = validHeadBeforeShots() + "{\"people\":[{}";
    for (int i = 1; i < 200; ++i) {
        text += ",{}";
    }
    text += "]}]}";
    text.resize(std::max<std::size_t>(text.size(), 949), ' ');
    for (int i = 0; i < 2'000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c%06d.description.json", i);
        writeText(folder / name, text);
    }
    kl::DescriptionResult good = goodDescription();
    good.source.filename = "good.mov";
    writeText(folder / "good.description.json", kl::json::encodeText(good));
    std::printf("2,000 sidecars of %zu bytes of 200 empty people each and a good one, in %s\n", text.size(),
                folder.c_str());
}

// Loads the people folder written in each of `folders` (on different file systems) and prints which
// clips each lists and which file its report of the files left out names; true when every folder
// lists the same clips and names the same file.
bool comparePeopleFolders(const std::vector<fs::path>& folders) {
    std::optional<std::pair<std::vector<std::string>, std::string>> first;
    bool same = true;
    for (const fs::path& folder : folders) {
        std::string listedFirst;
        int listedCount = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (listedCount++ < 3) {
                listedFirst += entry.path().filename().string() + " ";
            }
        }
        std::string report;
        int skips = 0;
        const std::vector<kl::LoadedSidecar> loaded =
            kl::LibraryModel::loadSidecars(folder, false, [&](const fs::path& file, const kl::LibraryModel::Skip& skip) {
                ++skips;
                if (skip.kind == kl::LibraryModel::SkipKind::notLoaded) {
                    report = file.filename().string() + ": " + skip.message.substr(0, skip.message.find(','));
                }
            });
        std::vector<std::string> names;
        std::string shown;
        for (const kl::LoadedSidecar& sidecar : loaded) {
            names.push_back(sidecar.sidecarURL.filename().string());
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i < 3 || i + 2 >= names.size()) {
                shown += (i == 0 ? "" : (i == 3 && names.size() > 5 ? " … " : ", ")) + names[i];
            }
        }
        std::printf("%s: listed first %s\n  %zu clips: %s\n  %d skip reports; %s\n", folder.c_str(),
                    listedFirst.c_str(), names.size(), shown.c_str(), skips, report.c_str());
        if (!first) {
            first.emplace(names, report);
        } else if (first->first != names || first->second != report) {
            same = false;
        }
    }
    std::printf("the same clips listed and the same file named from every file system: %s\n", same ? "yes" : "NO");
    return same;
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
        const LoadOutcome outcome = loadOnce(unknownKey);
        if (outcome.loaded != 0 || outcome.skipped != fileCount) {
            state.SkipWithError("did not skip every hostile sidecar");
            break;
        }
    }
}

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    const fs::path base = fs::temp_directory_path() / ("kinolog-hostile-library-" + std::to_string(::getpid()));
    unknownKey = Folder{base / "unknown-key", "{\"x\":[", "{}", 16 * mebibyte};
    emptyShots = Folder{base / "empty-shots", "{\"shots\":[", "{}", mebibyte};
    validShots = Folder{base / "valid-shots", validHeadBeforeShots(), "{}", 16 * mebibyte, 4, true, true};
    // "{}", then ",{}" for each further shot, and "]}".
    smallValidShots = Folder{base / "small-valid-shots",
                             validHeadBeforeShots(),
                             "{}",
                             validHeadBeforeShots().size() + 3 * 53'000 + 1,
                             120,
                             true,
                             true};
    manySmallShots = Folder{base / "many-small-shots", validHeadBeforeShots(), "{}", 1024, 20'000, true, true};

    // Each first load measured alone: nothing before it has held much memory.
    const long shotsPeak = measureFirstLoad(emptyShots, "empty shots");
    fs::remove_all(emptyShots.path);
    const long validPeak = measureFirstLoad(validShots, "valid empty shots");
    fs::remove_all(validShots.path);
    const long smallValidPeak = measureFirstLoad(smallValidShots, "small valid empty shots");
    fs::remove_all(smallValidShots.path);
    const long manySmallPeak = measureFirstLoad(manySmallShots, "20,000 sidecars of 1 KB of empty shots");
    fs::remove_all(manySmallShots.path);
    const long peak = measureFirstLoad(unknownKey, "unknown key");

    writeFacesSidecar(base / "faces");
    measureStopLatency(base / "faces", "faces sidecar of 16 MiB");
    fs::remove_all(base / "faces");
    writeLineFeedSidecars(base / "feeds");
    const double feedsLatency = measureStopLatency(base / "feeds", "four sidecars of 16 MiB of line feeds");
    fs::remove_all(base / "feeds");
    writeKeywordSidecars(base / "keywords");
    const double keywordsLatency =
        measureRandomStops(base / "keywords", "four sidecars of 16 MiB of two-letter keywords", 20);
    fs::remove_all(base / "keywords");

    // The list and the stop of a large folder, and the same hungry folder on two file systems.
    const Folder forty{base / "forty-thousand", validHeadBeforeShots(), "{}", 1024, 40'000, true, true};
    write(forty);
    measureRandomStops(forty.path, "40,000 sidecars of 1 KB of empty shots and a good one", 24);
    measureStopsAfterTheLastRead(forty.path, "40,000 sidecars of 1 KB of empty shots and a good one", 6);
    fs::remove_all(forty.path);
    const fs::path inMemory = fs::path("/dev/shm") / base.filename();
    const std::vector<fs::path> peopleFolders = {base / "people", inMemory / "people"};
    for (const fs::path& folder : peopleFolders) {
        writePeopleSidecars(folder);
    }
    comparePeopleFolders(peopleFolders);
    fs::remove_all(inMemory);
    fs::remove_all(base / "people");

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    fs::remove_all(base);

    std::printf("peak resident memory of the empty-shots load: %.1f MB\n", megabytes(shotsPeak));
    std::printf("peak resident memory of the valid empty-shots load: %.1f MB (goal below 1024 MB)\n",
                megabytes(validPeak));
    std::printf("peak resident memory of the small valid empty-shots load: %.1f MB (goal below 300 MB)\n",
                megabytes(smallValidPeak));
    std::printf("peak resident memory of the 20,000 small sidecars load: %.1f MB (goal below 500 MB)\n",
                megabytes(manySmallPeak));
    std::printf("peak resident memory of the hostile load: %.1f MB (goal below 1024 MB)\n", megabytes(peak));
    std::printf("longest time a stopped load of the line-feed sidecars went on: %.3f s (goal at most 0.5 s)\n",
                feedsLatency);
    std::printf("longest time a load of the keyword sidecars stopped at a random moment went on: %.3f s (goal at "
                "most 0.5 s)\n",
                keywordsLatency);
    const double read = reporter.secondsOf("BM_ReadOnly/iterations:3/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:3/real_time");
    if (read <= 0 || load <= 0) {
        std::printf("hostile loadSidecars/read-only time ratio: unavailable\n");
        return 1;
    }
    std::printf("hostile loadSidecars/read-only time ratio: %.2f\n", load / read);
    return 0;
}
