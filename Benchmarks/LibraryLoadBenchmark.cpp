// Compares loading a library folder of 10,000 generated sidecars (about 7 KB each) with only reading
// the same files: the listing and a bounded read of each file on one thread, nothing decoded. Then
// loads a folder of 2,000 sidecars of hour-long recordings (a transcript and 300 speaker turns,
// about 130 KB each), and one of 500 sidecars of two-hour recordings (900 characters of speech a
// minute and 600 speaker turns, about 290 KB each), on one thread and with the default threads,
// counting the parses of each file. Prints the ratios (load time divided by read time; for each
// folder of recordings, one thread's time divided by the default threads') on its last line.

#include "KLCore/ByteBudget.h"
#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int sidecarCount = 10'000;
constexpr int recordingCount = 2'000;
constexpr int longRecordingCount = 500;

fs::path libraryFolder;
std::size_t libraryBytes = 0;
fs::path recordingsFolder;
std::size_t recordingsBytes = 0;
fs::path longRecordingsFolder;
std::size_t longRecordingsBytes = 0;

const std::vector<std::string> nouns{
    "harbour", "boat",   "quay",   "gull",    "wave",   "cliff",   "lighthouse", "market", "street", "bicycle",
    "crowd",   "window", "bridge", "river",   "forest", "path",    "dog",        "child",  "bench",  "umbrella",
    "rain",    "sunset", "tram",   "station", "coffee", "kitchen", "table",      "garden", "field",  "tractor"};
const std::vector<std::string> adjectives{"quiet", "busy",   "golden", "grey",    "bright", "wet",
                                          "old",   "narrow", "wide",   "distant", "warm",   "cold"};
const std::vector<std::string> verbs{"walks past", "drifts along", "turns towards", "waits beside", "crosses",
                                     "leans on",   "looks at",     "circles above", "rolls past",   "stands near"};

class TextMaker {
public:
    explicit TextMaker(std::uint32_t seed) : random_(seed) {}

    const std::string& pick(const std::vector<std::string>& words) {
        return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random_)];
    }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string sentence() {
        std::string s = "A " + pick(adjectives) + " " + pick(nouns) + " " + pick(verbs) + " the " + pick(adjectives) +
                        " " + pick(nouns) + " while a " + pick(nouns) + " " + pick(verbs) + " the " + pick(nouns) + ".";
        return s;
    }
    std::string sentences(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                out += ' ';
            }
            out += sentence();
        }
        return out;
    }
    kl::TextList words(int count) {
        kl::TextList out;
        for (int i = 0; i < count; ++i) {
            out.push_back(pick(nouns));
        }
        return out;
    }

private:
    std::mt19937 random_;
};

kl::DescriptionResult generatedDescription(int number) {
    TextMaker make(static_cast<std::uint32_t>(number) * 2654435761U);
    kl::DescriptionResult d;
    d.schemaVersion = "1.0";
    d.source = kl::SourceMetadata{"C" + std::to_string(number) + ".MP4",
                                  make.number(5, 600) + 0.25,
                                  "3840x2160",
                                  29.97,
                                  "hevc",
                                  make.number(1'000'000, 900'000'000),
                                  std::string(64, 'a' + static_cast<char>(number % 6)),
                                  kl::Date::fromUnixSeconds(1'700'000'000 + number),
                                  kl::GPS{48.85 + number * 1e-5, 2.35, 35.0, "Quai de la " + make.pick(nouns)}};
    d.engine = kl::EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = make.sentences(3);
    for (int i = 0; i < 3; ++i) {
        kl::Shot shot;
        shot.timecode = "00:00:0" + std::to_string(i) + ".500";
        shot.shotType = i % 2 == 0 ? "wide" : "medium-close";
        shot.cameraMotion = i % 3 == 0 ? "pan" : "static";
        shot.framingNotes = make.sentence();
        kl::Person person;
        person.approximateAgeRange = "30-40";
        person.perceivedGenderPresentation = "feminine";
        person.hair = kl::PersonHair{"brown", "long", "ponytail"};
        person.pose = "walking";
        person.expression = "smiling";
        person.perceivedMood = "relaxed";
        person.moodConfidence = 0.8;
        person.clothing = kl::PersonClothing{"blue " + make.pick(nouns) + " jacket", "jeans",
                                             kl::TextList{"watch", "scarf"}, "casual"};
        shot.people = std::vector<kl::Person>{person};
        shot.peopleCount = 1;
        shot.setting = kl::Setting{"outdoor", make.pick(nouns), "golden-hour", "clear", "natural"};
        shot.colorPalette = kl::ColorPalette{{"#112233", "#445566", "#778899"}, make.pick(adjectives) + " tones"};
        shot.overallMood = make.pick(adjectives);
        shot.tags = make.words(5);
        shot.faces = std::vector<kl::FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.98}};
        d.shots.push_back(std::move(shot));
    }
    d.global = kl::GlobalSummary{make.sentence(), make.words(3),
                                 make.words(4),   kl::TextList{"#aabbcc", "#ddeeff"},
                                 make.words(8),   kl::TextList{"b-roll", "intro"}};
    d.flagged = false;
    d.reviewFlag = number % 17 == 0;
    d.transcript = kl::TranscriptInfo{make.sentences(6), "openai", "whisper-1", "en", std::nullopt};
    return d;
}

// A generated description of an hour of speech: about 8,000 words of transcript and 300 turns of
// its speakers.
kl::DescriptionResult recordingDescription(int number) {
    kl::DescriptionResult d = generatedDescription(number);
    TextMaker make(static_cast<std::uint32_t>(number) * 40503U + 1U);
    std::vector<kl::TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 300; ++i) {
        turns.push_back({i % 4, i * 12.0, i * 12.0 + 11.5, make.sentences(2)});
    }
    d.transcript = kl::TranscriptInfo{make.sentences(560), "openai", "whisper-1", "en", std::move(turns)};
    return d;
}

// A generated description of two hours of speech: about 900 characters a minute of transcript and
// 600 turns of its speakers.
kl::DescriptionResult longRecordingDescription(int number) {
    kl::DescriptionResult d = generatedDescription(number);
    TextMaker make(static_cast<std::uint32_t>(number) * 40503U + 7U);
    std::vector<kl::TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 600; ++i) {
        turns.push_back({i % 4, i * 12.0, i * 12.0 + 11.5, make.sentences(2)});
    }
    d.transcript = kl::TranscriptInfo{make.sentences(1'540), "openai", "whisper-1", "en", std::move(turns)};
    return d;
}

template <class Make>
void writeLibrary(const fs::path& folder, int count, std::size_t& totalBytes, Make make) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const std::string bytes = kl::json::encodeText(make(i));
        totalBytes += bytes.size();
        char name[64];
        std::snprintf(name, sizeof name, "C%d.description.json", i);
        std::ofstream out(folder / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "could not write the library in %s\n", folder.c_str());
            std::exit(1);
        }
    }
}

void BM_ReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(libraryFolder)) {
            bytes += kl::SafeFile::readBounded(entry.path(), kl::SafeFile::maxMetadataBytes).size();
        }
        if (bytes != libraryBytes) {
            state.SkipWithError("read a different number of bytes");
            break;
        }
    }
}

// Loads `folder` of `count` recordings with the threads of the benchmark's argument (0 for the
// default) and counts the parses of each file.
void loadRecordings(benchmark::State& state, const fs::path& folder, int count) {
    for (auto _ : state) {
        std::atomic<std::size_t> parses{0};
        kl::LibraryModel::LoadOptions options;
        options.threads = static_cast<std::size_t>(state.range(0));
        options.onCheckpoint = [&](const fs::path&, kl::LibraryModel::FileStage stage) {
            if (stage == kl::LibraryModel::FileStage::Open) {
                parses.fetch_add(1, std::memory_order_relaxed);
            }
        };
        int skipped = 0;
        const auto loaded = kl::LibraryModel::loadSidecars(
            folder, false, [&](const fs::path&, const kl::LibraryModel::Skip&) { ++skipped; }, {}, {}, kl::ByteBudget::shared(),
            options);
        if (loaded.size() != static_cast<std::size_t>(count) || skipped != 0) {
            state.SkipWithError("did not load every sidecar");
            break;
        }
        state.counters["parses per file"] = static_cast<double>(parses.load()) / count;
        benchmark::DoNotOptimize(loaded.data());
    }
}

void BM_LoadRecordings(benchmark::State& state) { loadRecordings(state, recordingsFolder, recordingCount); }
void BM_LoadLongRecordings(benchmark::State& state) { loadRecordings(state, longRecordingsFolder, longRecordingCount); }

void BM_LoadSidecars(benchmark::State& state) {
    for (auto _ : state) {
        int skipped = 0;
        const auto loaded = kl::LibraryModel::loadSidecars(libraryFolder, false,
                                                           [&](const fs::path&, const kl::LibraryModel::Skip&) { ++skipped; });
        if (loaded.size() != static_cast<std::size_t>(sidecarCount) || skipped != 0) {
            state.SkipWithError("did not load every sidecar");
            break;
        }
        benchmark::DoNotOptimize(loaded.data());
    }
}

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoadSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoadRecordings)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadLongRecordings)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    libraryFolder = fs::temp_directory_path() / ("kinolog-libraryload-" + std::to_string(::getpid()));
    recordingsFolder = fs::temp_directory_path() / ("kinolog-recordings-" + std::to_string(::getpid()));
    longRecordingsFolder = fs::temp_directory_path() / ("kinolog-long-recordings-" + std::to_string(::getpid()));
    writeLibrary(libraryFolder, sidecarCount, libraryBytes, generatedDescription);
    writeLibrary(recordingsFolder, recordingCount, recordingsBytes, recordingDescription);
    writeLibrary(longRecordingsFolder, longRecordingCount, longRecordingsBytes, longRecordingDescription);
    std::printf("%d sidecars, %.1f KB each on average\n", sidecarCount,
                static_cast<double>(libraryBytes) / sidecarCount / 1000.0);
    std::printf("%d sidecars of recordings, %.1f KB each on average; %u processors\n", recordingCount,
                static_cast<double>(recordingsBytes) / recordingCount / 1000.0, std::thread::hardware_concurrency());
    std::printf("%d sidecars of two-hour recordings, %.1f KB each on average\n", longRecordingCount,
                static_cast<double>(longRecordingsBytes) / longRecordingCount / 1000.0);

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    fs::remove_all(libraryFolder);
    fs::remove_all(recordingsFolder);
    fs::remove_all(longRecordingsFolder);

    const double read = reporter.secondsOf("BM_ReadOnly/iterations:10/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:10/real_time");
    const double oneThread = reporter.secondsOf("BM_LoadRecordings/1/iterations:5/real_time");
    const double defaultThreads = reporter.secondsOf("BM_LoadRecordings/0/iterations:5/real_time");
    const double longOneThread = reporter.secondsOf("BM_LoadLongRecordings/1/iterations:5/real_time");
    const double longDefaultThreads = reporter.secondsOf("BM_LoadLongRecordings/0/iterations:5/real_time");
    if (read <= 0 || load <= 0 || oneThread <= 0 || defaultThreads <= 0 || longOneThread <= 0 ||
        longDefaultThreads <= 0) {
        std::printf("loadSidecars/read-only time ratio: unavailable\n");
        return 1;
    }
    std::printf("recordings: %.3f s on one thread, %.3f s with the default threads\n", oneThread, defaultThreads);
    std::printf("two-hour recordings: %.3f s on one thread, %.3f s with the default threads\n", longOneThread,
                longDefaultThreads);
    std::printf("loadSidecars/read-only time ratio: %.2f (goal at most 5); recordings one-thread/default-threads "
                "time ratio: %.2f (goal at least 3); two-hour recordings: %.2f (goal at least 3)\n",
                load / read, oneThread / defaultThreads, longOneThread / longDefaultThreads);
    return 0;
}
