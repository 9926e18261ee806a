// Keyword queries over 100,000 generated clips: the plain scan, which matches every query word
// against every token of every clip (SearchEngine::search over indexed descriptions), against the
// SearchIndex, which matches the distinct vocabulary once and then visits only the clips holding a
// matched token. Both answer from searchable forms made before the timing. Before timing, every
// query's full result is checked to be identical on both sides. Prints the ratio (plain time divided
// by index time) on its last line.

#include "KLDescription/SearchEngine.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kl::DescriptionResult;

constexpr std::size_t clipCount = 100'000;
// Applies to the timed searches only; the comparison in main asks for unlimited results.
constexpr std::size_t resultLimit = 50;

// The words of descriptions: generic words that most clips use, topical words of which each clip
// uses a handful, and a long tail of rare made-up words.
class TextMaker {
public:
    // Fills the three word pools once; the other methods only read them, and the caller supplies
    // the generator for each draw.
    TextMaker() {
        for (const char* word :
             {"the",        "a",          "with",     "of",     "in",    "and",     "on",   "at",
              "shot",       "scene",      "frame",    "camera", "view",  "natural", "soft", "subject",
              "background", "foreground", "centre",   "left",   "right", "bright",  "dark", "colour",
              "colours",    "detail",     "moving",   "still",  "open",  "space",   "area", "shows",
              "visible",    "light",      "lighting", "warm",   "cool",  "tone"}) {
            generic_.emplace_back(word);
        }
        for (const char* word :
             {"beach",      "sunset",      "city",       "night",    "drone",       "aerial",       "ocean",
              "waves",      "surfer",      "surfing",    "golden",   "hour",        "street",       "traffic",
              "people",     "walking",     "crowd",      "market",   "forest",      "trees",        "mountain",
              "snow",       "river",       "bridge",     "car",      "cars",        "road",         "highway",
              "building",   "skyline",     "interior",   "kitchen",  "cooking",     "food",         "coffee",
              "cafe",       "portrait",    "woman",      "man",      "child",       "children",     "dog",
              "cat",        "birds",       "sky",        "clouds",   "rain",        "storm",        "fog",
              "clear",      "sunny",       "overcast",   "blue",     "green",       "orange",       "neon",
              "signs",      "reflection",  "water",      "boat",     "harbour",     "pier",         "sand",
              "palm",       "tropical",    "desert",     "dunes",    "camel",       "festival",     "music",
              "concert",    "stage",       "dancing",    "party",    "wedding",     "ceremony",     "office",
              "laptop",     "meeting",     "interview",  "talking",  "smiling",     "laughing",     "running",
              "cycling",    "bicycle",     "train",      "station",  "airport",     "plane",        "travel",
              "tourism",    "static",      "pan",        "tilt",     "handheld",    "tracking",     "dolly",
              "zoom",       "wide",        "medium",     "close-up", "extreme",     "establishing", "b-roll",
              "timelapse",  "slow",        "motion",     "calm",     "energetic",   "peaceful",     "tense",
              "joyful",     "melancholic", "romantic",   "dramatic", "photography", "cinematic",    "documentary",
              "commercial", "social",      "media",      "texture",  "vintage",     "modern",       "industrial",
              "factory",    "workers",     "farm",       "cows",     "horses",      "field",        "wheat",
              "vineyard",   "wine",        "restaurant", "chef",     "plating",     "guitar",       "piano",
              "violin",     "classroom",   "students",   "teacher",  "hospital",    "doctor",       "nurse",
              "laboratory", "science",     "robot",      "computer", "screen",      "phone"}) {
            topical_.emplace_back(word);
        }
        const char* syllables[] = {"ka", "lo",  "mi",  "ren", "sto", "vel", "dar", "qui", "zen", "pra",
                                   "lu", "tor", "bel", "sa",  "nik", "fo",  "gra", "mel", "ti",  "vor"};
        std::mt19937 random(7);
        std::uniform_int_distribution<std::size_t> syllable(0, std::size(syllables) - 1);
        std::uniform_int_distribution<int> length(2, 4);
        // Each rare word joins two to four syllables. Repeats are kept: twenty syllables allow
        // only 400 two-syllable words, so the pool holds 30,000 entries but fewer distinct words.
        while (rare_.size() < 30'000) {
            std::string word;
            for (int i = length(random); i > 0; --i) {
                word += syllables[syllable(random)];
            }
            rare_.push_back(word);
        }
    }

    // The topical words of one clip.
    std::vector<std::size_t> topics(std::mt19937& random) const {
        // Holds indices into topical_, drawn with replacement. A topic drawn twice is kept twice
        // and so turns up about twice as often in that clip's text.
        std::vector<std::size_t> chosen;
        std::uniform_int_distribution<std::size_t> pick(0, topical_.size() - 1);
        for (int i = 0; i < 8; ++i) {
            chosen.push_back(pick(random));
        }
        return chosen;
    }

    // Draws one word: 45% generic, 40% from the clip's own topics and 15% rare, so a draw of 0.6
    // gives a topical word. `topics` must not be empty, because its size is the divisor of the
    // modulo.
    std::string word(std::mt19937& random, const std::vector<std::size_t>& topics) const {
        const double kind = std::uniform_real_distribution<double>(0, 1)(random);
        if (kind < 0.45) {
            return generic_[random() % generic_.size()];
        }
        if (kind < 0.85) {
            return topical_[topics[random() % topics.size()]];
        }
        // Rank r with a chance falling as 1 / (r + 50).
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        // Turns a uniform u into a skewed rank by inverting the cumulative distribution. With
        // 30,000 words, u = 0 gives rank 0 and u = 0.5 gives 50 * sqrt(601) - 50, about 1175, so
        // half of the rare draws fall on the first 4% of the pool. As u nears 1 the rank nears
        // 30,000, and the min below keeps it inside the vector.
        const double q = 50;
        const double n = static_cast<double>(rare_.size());
        const auto rank = static_cast<std::size_t>(q * std::pow((n + q) / q, u) - q);
        return rare_[std::min(rank, rare_.size() - 1)];
    }

    std::string sentence(std::mt19937& random, const std::vector<std::size_t>& topics, std::size_t words) const {
        std::string out;
        for (std::size_t i = 0; i < words; ++i) {
            if (i > 0) {
                out += random() % 9 == 0 ? ", " : " ";
            }
            std::string w = word(random, topics);
            if (i == 0) {
                // Capitalises by ASCII offset, which works only because every word in the pools
                // starts with a lowercase letter. A new word starting with a digit or a capital
                // would be garbled here.
                w[0] = static_cast<char>(w[0] - 'a' + 'A');
            }
            out += w;
        }
        return out + ".";
    }

    kl::TextList list(std::mt19937& random, const std::vector<std::size_t>& topics, std::size_t count) const {
        kl::TextList out;
        for (std::size_t i = 0; i < count; ++i) {
            std::string entry = word(random, topics);
            // About one entry in three becomes a two-word phrase, so lists hold both single words
            // and phrases. Entries may repeat.
            if (random() % 3 == 0) {
                entry.append(" ").append(word(random, topics));
            }
            out.emplace_back(entry);
        }
        return out;
    }

private:
    std::vector<std::string> generic_;
    std::vector<std::string> topical_;
    std::vector<std::string> rare_;
};

// Builds one clip whose text fields all draw on the same eight topics, so its topical words recur
// across summary, shots and keywords. Every draw advances the shared generator: adding, removing
// or moving one changes this clip and all that follow.
DescriptionResult makeDescription(const TextMaker& maker, std::mt19937& random, std::size_t index) {
    const std::vector<std::size_t> topics = maker.topics(random);
    const auto sentence = [&](std::size_t words) { return maker.sentence(random, topics, words); };
    const auto list = [&](std::size_t count) { return maker.list(random, topics, count); };
    const auto word = [&] { return maker.word(random, topics); };
    DescriptionResult d;
    d.schemaVersion = "1.0";
    // File names repeat every 10,000 clips: clips 5 and 10005 are both C5.MP4. The sidecar path
    // made in main is what tells them apart.
    d.source.filename = std::string("C").append(std::to_string(index % 10'000)).append(".MP4");
    // Whole seconds from 0 to 119, so the `duration:>30` query has clips on both sides of its
    // bound.
    d.source.durationSeconds = static_cast<double>(random() % 120);
    d.engine = {"anthropic", "claude", 8, "adaptive"};
    d.summary = sentence(18) + " " + sentence(22) + " " + sentence(14);
    d.global.overallSummaryOneLine = sentence(9);
    d.global.searchKeywords = list(10);
    d.global.themes = list(4);
    d.global.suggestedUseCases = list(3);
    d.global.primarySubjects = list(3);
    for (int s = 0; s < 6; ++s) {
        kl::Shot shot;
        // The shot number fills a single digit of the timecode, so this form holds for at most ten
        // shots.
        shot.timecode = std::string("00:00:0").append(std::to_string(s)).append(".000");
        shot.shotType = word();
        shot.cameraMotion = word();
        shot.framingNotes = sentence(12);
        shot.peopleCount = static_cast<std::int64_t>(random() % 4);
        shot.setting = kl::Setting{word(), word(), word(), word(), word()};
        shot.overallMood = word();
        shot.tags = list(5);
        if (random() % 4 == 0) {
            shot.onScreenText = kl::TextList{kl::Text(sentence(3))};
        }
        d.shots.push_back(shot);
    }
    // About a third of the clips carry a transcript, whose 70 words exceed the 54 of the summary.
    if (random() % 3 == 0) {
        d.transcript =
            kl::TranscriptInfo{kl::Text(sentence(40) + " " + sentence(30)), "openai", "whisper-1", "en", std::nullopt};
    }
    // About one clip in ten is flagged, which gives the `flagged:true` query something to select.
    d.flagged = random() % 10 == 0;
    return d;
}

// Mixes plain words, a whole phrase, hyphenated words and field filters. "sunsat" and "tramvel"
// are each one letter away from a topical word and cannot occur in the generated text, so they
// exercise inexact matching. One benchmark iteration runs the whole list.
const std::vector<std::string> queries{
    "beach sunset",
    "drone footage of the city at night",
    "photography",
    "sunsat",
    "surfer waves golden hour",
    "kitchen cooking close-up",
    "cinematic b-roll duration:>30",
    "tramvel",
    "flagged:true harbour",
    "melancholic rain street",
};

// Benchmark functions receive only their state, so the data reaches them through these pointers.
// They are null until main sets them, and they point at locals of main that outlive the run.
std::vector<kl::IndexedResult>* plainItems = nullptr;
const kl::SearchIndex* searchIndex = nullptr;

// The reported time covers one pass over all ten queries, not a single search. BM_SearchIndex
// makes the same pass with the same limit, which is what makes the two times comparable.
void BM_PlainScan(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& query : queries) {
            benchmark::DoNotOptimize(kl::SearchEngine::search(query, *plainItems, {}, resultLimit));
        }
    }
}

void BM_SearchIndex(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& query : queries) {
            benchmark::DoNotOptimize(searchIndex->search(query, {}, resultLimit));
        }
    }
}

// The iteration count, minimum time and real-time setting become part of the reported benchmark
// names. Main looks the results up by those names, so a change here needs the same change in its
// strings.
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SearchIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Uses the steady clock, so an adjustment of the system time cannot distort a measured interval.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }

    const TextMaker maker;
    // A fixed seed, separate from the one in TextMaker, so that repeated runs of the same build
    // search the same clips.
    std::mt19937 random(20240917);
    auto sidecars = std::make_shared<std::vector<kl::LoadedSidecar>>();
    sidecars->reserve(clipCount);
    for (std::size_t i = 0; i < clipCount; ++i) {
        // Puts 1,000 clips in each folder: clip 12345 gets "/library/folder
        // 12/C12345.description.json". The paths are only identifiers, and nothing is written to
        // disk.
        std::string path = "/library/folder ";
        path.append(std::to_string(i / 1000)).append("/C").append(std::to_string(i)).append(".description.json");
        sidecars->push_back(kl::LoadedSidecar{path, makeDescription(maker, random, i)});
    }

    // Preparation is timed apart from the searches: first the plain list, then the index, both
    // from the same sidecars. These two figures are printed but do not enter the ratio.
    auto start = std::chrono::steady_clock::now();
    std::vector<kl::IndexedResult> items;
    items.reserve(clipCount);
    for (const kl::LoadedSidecar& sidecar : *sidecars) {
        items.emplace_back(sidecar.result(), sidecar.sidecarURL);
    }
    const double plainBuild = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const kl::SearchIndex index(sidecars);
    const double indexBuild = secondsSince(start);
    std::printf("searchable forms of %zu clips: plain %.2f s, index %.2f s (%zu distinct tokens)\n", clipCount,
                plainBuild, indexBuild, index.vocabularySize());

    // Identical answers, in full, before anything is timed.
    for (const std::string& query : queries) {
        // Without a limit, a difference beyond the first 50 hits shows up as well. The first
        // mismatch ends the program with status 1, before any benchmark has run.
        const auto plain = kl::SearchEngine::search(query, items, {}, kl::SearchEngine::unlimited);
        const auto indexed = index.search(query, {}, kl::SearchEngine::unlimited);
        std::printf("\"%s\": %zu hits\n", query.c_str(), plain.size());
        if (plain != indexed) {
            std::printf("the index answered \"%s\" differently from the plain scan\n", query.c_str());
            return 1;
        }
    }

    // Must come before runBenchmarks, since the benchmark functions dereference both pointers
    // without checking them.
    plainItems = &items;
    searchIndex = &index;
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);

    const double plain = reporter.secondsOf("BM_PlainScan/iterations:3/real_time");
    const double indexed = reporter.secondsOf("BM_SearchIndex/min_time:2.000/real_time");
    // A time of zero or less counts as unavailable. This also keeps the division below from a zero
    // divisor, and the exit status tells a caller that there is no ratio.
    if (plain <= 0 || indexed <= 0) {
        std::printf("plain scan/search index time ratio: unavailable\n");
        return 1;
    }
    // Above 1 the index is faster: 3 s for a plain pass against 0.01 s through the index prints
    // 300.0.
    std::printf("plain scan/search index time ratio: %.1f\n", plain / indexed);
    return 0;
}
