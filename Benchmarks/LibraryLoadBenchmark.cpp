// Compares loading a library folder of 10,000 generated sidecars (about 7 KB each) with only reading
// the same files: the listing and a bounded read of each file on one thread, nothing decoded. Then
// loads a folder of 2,000 sidecars of hour-long recordings (a transcript and 300 speaker turns,
// about 130 KB each), and one of 500 sidecars of two-hour recordings (900 characters of speech a
// minute and 600 speaker turns, about 290 KB each), on one thread and with the default threads,
// counting the parses of each file. Prints the ratios (load time divided by read time; for each
// folder of recordings, one thread's time divided by the default threads') on its last line.
// Beside them: how long a stop at a random moment of a load of a library of 40,000 small sidecars,
// and of the folder of recordings, takes to end the load; and, on the library, how much longer 20
// clips take to be described while the library is loaded again every 2.5 s than alone (the
// description time ratio, printed last as well).

#include "KLCore/ByteBudget.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryModel.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLPipeline/JobOrchestrator.h"

#include "BenchmarkMain.h"
#include "ProcessStatus.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int sidecarCount = 10'000;
constexpr int recordingCount = 2'000;
constexpr int longRecordingCount = 500;
constexpr int largeLibraryCount = 40'000;
constexpr int clipCount = 20;

fs::path libraryFolder;
std::size_t libraryBytes = 0;
fs::path recordingsFolder;
std::size_t recordingsBytes = 0;
fs::path longRecordingsFolder;
std::size_t longRecordingsBytes = 0;
fs::path largeLibraryFolder;
std::size_t largeLibraryBytes = 0;
fs::path clipsFolder;
// How long each stop of a load took to end it, in seconds, by the folder's name.
std::map<std::string, std::vector<double>> stopTimes;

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
            out.emplace_back(pick(nouns));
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
    d.source =
        kl::SourceMetadata{kl::Text("C" + std::to_string(number) + ".MP4"),
                           make.number(5, 600) + 0.25,
                           "3840x2160",
                           29.97,
                           "hevc",
                           make.number(1'000'000, 900'000'000),
                           kl::Text(64, 'a' + static_cast<char>(number % 6)),
                           kl::Date::fromUnixSeconds(1'700'000'000 + number),
                           kl::GPS{48.85 + number * 1e-5, 2.35, 35.0, kl::Text("Quai de la " + make.pick(nouns))}};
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
        shot.people = kl::RecordList<kl::Person>{person};
        shot.peopleCount = 1;
        shot.setting = kl::Setting{"outdoor", make.pick(nouns), "golden-hour", "clear", "natural"};
        shot.colorPalette = kl::ColorPalette{{"#112233", "#445566", "#778899"}, make.pick(adjectives) + " tones"};
        shot.overallMood = make.pick(adjectives);
        shot.tags = make.words(5);
        shot.faces = kl::RecordList<kl::FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.98}};
        d.shots.push_back(std::move(shot));
    }
    d.global = kl::GlobalSummary{kl::Text(make.sentence()),          make.words(3), make.words(4),
                                 kl::TextList{"#aabbcc", "#ddeeff"}, make.words(8), kl::TextList{"b-roll", "intro"}};
    d.flagged = false;
    d.reviewFlag = number % 17 == 0;
    d.transcript = kl::TranscriptInfo{kl::Text(make.sentences(6)), "openai", "whisper-1", "en", std::nullopt};
    return d;
}

// A generated description of an hour of speech: about 8,000 words of transcript and 300 turns of
// its speakers.
kl::DescriptionResult recordingDescription(int number) {
    kl::DescriptionResult d = generatedDescription(number);
    TextMaker make(static_cast<std::uint32_t>(number) * 40503U + 1U);
    kl::RecordList<kl::TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 300; ++i) {
        turns.push_back({i % 4, i * 12.0, i * 12.0 + 11.5, kl::Text(make.sentences(2))});
    }
    d.transcript = kl::TranscriptInfo{kl::Text(make.sentences(560)), "openai", "whisper-1", "en", std::move(turns)};
    return d;
}

// A generated description of two hours of speech: about 900 characters a minute of transcript and
// 600 turns of its speakers.
kl::DescriptionResult longRecordingDescription(int number) {
    kl::DescriptionResult d = generatedDescription(number);
    TextMaker make(static_cast<std::uint32_t>(number) * 40503U + 7U);
    kl::RecordList<kl::TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 600; ++i) {
        turns.push_back({i % 4, i * 12.0, i * 12.0 + 11.5, kl::Text(make.sentences(2))});
    }
    d.transcript = kl::TranscriptInfo{kl::Text(make.sentences(1'540)), "openai", "whisper-1", "en", std::move(turns)};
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

// A generated description with one shot: about 3 KB.
kl::DescriptionResult smallDescription(int number) {
    kl::DescriptionResult d = generatedDescription(number);
    d.shots.resize(1);
    return d;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A list the program let go of is freed on the budget's thread, as the library screen lets go of one.
void letGo(std::vector<kl::LoadedSidecar>&& list) { kl::ByteBudget::shared().freeLater(std::move(list)); }

// Stops loads at random moments, from a third of a load's time to just after its end, and notes how
// long each stop took to end its load (or to see it end): of the large library with an argument of
// 0, of the folder of recordings with 1.
void BM_StopLoad(benchmark::State& state) {
    const fs::path& folder = state.range(0) == 0 ? largeLibraryFolder : recordingsFolder;
    std::vector<double>& times = stopTimes[folder.filename().string()];
    for (auto _ : state) {
        // The second load reads what the first left in the system's cache, as the loads that follow do.
        double loadTime = 0;
        for (int warm = 0; warm < 2; ++warm) {
            const auto whole = Clock::now();
            letGo(kl::LibraryModel::loadSidecars(folder, false));
            loadTime = secondsSince(whole);
        }
        std::mt19937 random(20'261'217);
        times.clear();
        for (int round = 0; round < 24; ++round) {
            std::stop_source stop;
            auto loading = std::async(std::launch::async, [&] {
                try {
                    letGo(kl::LibraryModel::loadSidecars(folder, false, {}, stop.get_token()));
                } catch (const kl::CancellationError&) {
                }
            });
            std::this_thread::sleep_for(
                std::chrono::duration<double>(loadTime * std::uniform_real_distribution<double>(0.3, 1.1)(random)));
            const auto stopped = Clock::now();
            stop.request_stop();
            loading.get();
            times.push_back(secondsSince(stopped));
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // what the load let go of is freed
        }
        state.counters["load s"] = loadTime;
        state.counters["slowest stop s"] = *std::max_element(times.begin(), times.end());
    }
}

// A clip of 20 s at 1280x720, made once with the ffmpeg program, and `clipCount` names of it in a
// folder of their own for each of the three runs.
fs::path clipOf(const char* run, int number) { return clipsFolder / run / ("clip" + std::to_string(number) + ".mp4"); }

bool makeClips() {
    const fs::path clip = clipsFolder / "clip.mp4";
    fs::create_directories(clipsFolder);
    const kl::FFmpegBridge bridge(std::nullopt, std::nullopt, 600);
    if (bridge
            .runFFmpeg({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=20", "-c:v",
                        "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", clip.string()})
            .exitStatus != 0) {
        return false;
    }
    for (const char* run : {"alone", "beside", "left"}) {
        fs::create_directories(clipsFolder / run);
        for (int i = 0; i < clipCount; ++i) {
            fs::create_hard_link(clip, clipOf(run, i));
        }
    }
    return true;
}

// Describes the clips of one run on a queue as the program's, with the mock model, one clip at a
// time; with an argument of 1, while the large library is loaded again every 2.5 s as a screen
// reloads it (each load given the one before, its list shown until the next one replaces it). With
// an argument of 2, the library is left once half the clips are described, and the process's
// resident memory is noted then and 2 s later, while the other clips are described.
void BM_DescribeClips(benchmark::State& state) {
    const char* run = state.range(0) == 0 ? "alone" : state.range(0) == 1 ? "beside" : "left";
    const bool beside = state.range(0) > 0;
    const bool leaves = state.range(0) == 2;
    kl::AppSettings settings;
    settings.providerId = "mock";
    settings.maxConcurrentJobs = 1;
    std::mutex mutex;
    std::condition_variable ended;
    int finished = 0;
    int failed = 0;
    kl::JobOrchestrator orchestrator(
        settings, std::make_shared<const kl::SecretsStore>(clipsFolder / "secrets.json"),
        [&](const kl::Job& job) {
            if (kl::isTerminal(job.status)) {
                const std::lock_guard lock(mutex);
                ++finished;
                failed += job.status == kl::JobStatus::done ? 0 : 1;
                ended.notify_all();
            }
        },
        kl::PipelineServices::real());
    for (auto _ : state) {
        int loads = 0;
        std::jthread reloads;
        if (beside) {
            reloads = std::jthread([&loads](std::stop_token stop) {
                std::shared_ptr<const kl::LibraryModel::LoadedList> shown;
                while (!stop.stop_requested()) {
                    const auto began = Clock::now();
                    try {
                        auto list = std::make_shared<kl::LibraryModel::LoadedList>();
                        kl::LibraryModel::LoadOptions options;
                        options.previous = shown;
                        options.stamps = &list->stamps;
                        list->sidecars =
                            std::make_shared<const std::vector<kl::LoadedSidecar>>(kl::LibraryModel::loadSidecars(
                                largeLibraryFolder, false, {}, stop, {}, kl::ByteBudget::shared(), options));
                        kl::ByteBudget::shared().freeLater(std::exchange(shown, std::move(list)));
                        ++loads;
                    } catch (const kl::CancellationError&) {
                        break;
                    }
                    std::mutex wait;
                    std::unique_lock lock(wait);
                    std::condition_variable_any().wait_until(lock, stop, began + std::chrono::milliseconds(2500),
                                                             [] { return false; });
                }
                kl::ByteBudget::shared().freeLater(std::move(shown));
            });
        }
        std::vector<kl::Job> jobs;
        for (int i = 0; i < clipCount; ++i) {
            jobs.emplace_back(kl::Uuid::random(), clipOf(run, i), kl::JobStatus::queued, 0.0);
        }
        {
            const std::lock_guard lock(mutex);
            finished = 0;
            failed = 0;
        }
        orchestrator.add(std::move(jobs));
        if (leaves) {
            {
                std::unique_lock lock(mutex);
                ended.wait(lock, [&] { return finished >= clipCount / 2; });
            }
            const long shown = kl::bench::statusKilobytes("VmRSS");
            reloads = {}; // the screen is left: its load stops and its list is let go of
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const long left = kl::bench::statusKilobytes("VmRSS");
            const std::lock_guard lock(mutex);
            state.counters["MB shown"] = static_cast<double>(shown) / 1000.0;
            state.counters["MB 2 s after leaving"] = static_cast<double>(left) / 1000.0;
            state.counters["clips left to describe then"] = clipCount - finished;
        }
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return finished == clipCount; });
        }
        state.PauseTiming();
        reloads = {};
        if (failed > 0) {
            state.SkipWithError("a clip was not described");
        }
        state.counters["library loads"] = loads;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoadSidecars)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LoadRecordings)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadLongRecordings)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StopLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DescribeClips)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

// The ratio of `a` to `b` as text, or "unavailable" when either did not run.
std::string ratio(double a, double b) {
    if (a <= 0 || b <= 0) {
        return "unavailable";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a / b);
    return text;
}

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    const std::string pid = std::to_string(::getpid());
    libraryFolder = fs::temp_directory_path() / ("kinolog-libraryload-" + pid);
    recordingsFolder = fs::temp_directory_path() / ("kinolog-recordings-" + pid);
    longRecordingsFolder = fs::temp_directory_path() / ("kinolog-long-recordings-" + pid);
    largeLibraryFolder = fs::temp_directory_path() / ("kinolog-large-library-" + pid);
    clipsFolder = fs::temp_directory_path() / ("kinolog-library-clips-" + pid);
    writeLibrary(libraryFolder, sidecarCount, libraryBytes, generatedDescription);
    writeLibrary(recordingsFolder, recordingCount, recordingsBytes, recordingDescription);
    writeLibrary(longRecordingsFolder, longRecordingCount, longRecordingsBytes, longRecordingDescription);
    writeLibrary(largeLibraryFolder, largeLibraryCount, largeLibraryBytes, smallDescription);
    const bool clipsMade = makeClips();
    std::printf("%d sidecars, %.1f KB each on average\n", sidecarCount,
                static_cast<double>(libraryBytes) / sidecarCount / 1000.0);
    std::printf("%d sidecars of recordings, %.1f KB each on average; %u processors\n", recordingCount,
                static_cast<double>(recordingsBytes) / recordingCount / 1000.0, std::thread::hardware_concurrency());
    std::printf("%d sidecars of two-hour recordings, %.1f KB each on average\n", longRecordingCount,
                static_cast<double>(longRecordingsBytes) / longRecordingCount / 1000.0);
    std::printf("%d small sidecars, %.1f KB each on average\n", largeLibraryCount,
                static_cast<double>(largeLibraryBytes) / largeLibraryCount / 1000.0);
    if (!clipsMade) {
        std::printf("the ffmpeg program could not make the clips: nothing is described\n");
    }

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    for (const fs::path& folder :
         {libraryFolder, recordingsFolder, longRecordingsFolder, largeLibraryFolder, clipsFolder}) {
        fs::remove_all(folder);
    }

    const double read = reporter.secondsOf("BM_ReadOnly/iterations:10/real_time");
    const double load = reporter.secondsOf("BM_LoadSidecars/iterations:10/real_time");
    const double oneThread = reporter.secondsOf("BM_LoadRecordings/1/iterations:5/real_time");
    const double defaultThreads = reporter.secondsOf("BM_LoadRecordings/0/iterations:5/real_time");
    const double longOneThread = reporter.secondsOf("BM_LoadLongRecordings/1/iterations:5/real_time");
    const double longDefaultThreads = reporter.secondsOf("BM_LoadLongRecordings/0/iterations:5/real_time");
    const double alone = reporter.secondsOf("BM_DescribeClips/0/iterations:1/real_time");
    const double beside = reporter.secondsOf("BM_DescribeClips/1/iterations:1/real_time");
    std::printf("recordings: %.3f s on one thread, %.3f s with the default threads\n", oneThread, defaultThreads);
    std::printf("two-hour recordings: %.3f s on one thread, %.3f s with the default threads\n", longOneThread,
                longDefaultThreads);
    for (const auto& [name, times] : stopTimes) {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::printf("stops of loads of %s (s, in order):", name.c_str());
        for (const double time : times) {
            std::printf(" %.2f", time);
        }
        std::printf("\nslowest stop %.2f s, median %.2f s (goal: each within 0.5 s)\n", sorted.back(),
                    sorted[sorted.size() / 2]);
    }
    std::printf("%d clips described: %.2f s alone, %.2f s beside a library loaded every 2.5 s\n", clipCount, alone,
                beside);
    std::printf("loadSidecars/read-only time ratio: %s (goal at most 5); recordings one-thread/default-threads "
                "time ratio: %s (goal at least 3); two-hour recordings: %s (goal at least 3); describing beside "
                "reloads/alone time ratio: %s (goal at most 1.15)\n",
                ratio(load, read).c_str(), ratio(oneThread, defaultThreads).c_str(),
                ratio(longOneThread, longDefaultThreads).c_str(), ratio(beside, alone).c_str());
    return 0;
}
