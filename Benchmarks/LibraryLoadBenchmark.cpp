// Compares loading a library folder of 10,000 generated sidecars (about 7 KB each) with only reading
// the same files: the listing and a bounded read of each file on one thread, nothing decoded. Prints
// the ratio (load time divided by read time) on its last line.

#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"

#include "RecordingReporter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int sidecarCount = 10'000;

fs::path libraryFolder;
std::size_t libraryBytes = 0;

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
            out += (i > 0 ? " " : "") + sentence();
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

void writeLibrary(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < sidecarCount; ++i) {
        const std::string bytes = kl::json::encodeText(generatedDescription(i));
        libraryBytes += bytes.size();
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

void BM_LoadSidecars(benchmark::State& state) {
    for (auto _ : state) {
        int skipped = 0;
        const auto loaded = kl::LibraryModel::loadSidecars(libraryFolder, false,
                                                           [&](const fs::path&, const std::string&) { ++skipped; });
        if (loaded.size() != static_cast<std::size_t>(sidecarCount) || skipped != 0) {
            state.SkipWithError("did not load every sidecar");
            break;
        }
        benchmark::DoNotOptimize(loaded.data());
    }
}

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoadSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    libraryFolder = fs::temp_directory_path() / ("kinolog-libraryload-" + std::to_string(::getpid()));
    writeLibrary(libraryFolder);
    std::printf("%d sidecars, %.1f KB each on average\n", sidecarCount,
                static_cast<double>(libraryBytes) / sidecarCount / 1000.0);

    kl::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(libraryFolder);

    const double read = reporter.secondsOf("BM_ReadOnly/iterations:10/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:10/real_time");
    if (read <= 0 || load <= 0) {
        std::printf("loadSidecars/read-only time ratio: unavailable\n");
        return 1;
    }
    std::printf("loadSidecars/read-only time ratio: %.2f (goal at most 5)\n", load / read);
    return 0;
}
