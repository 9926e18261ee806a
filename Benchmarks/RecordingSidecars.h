/*
 * Makes up clip descriptions from a clip number and writes them to disk as JSON. The writing loop
 * asks for one long description per number; that one starts from a short description and swaps its
 * transcript for a much longer one. Each of the two steps seeds a text maker of its own from the
 * number, so what a clip says depends neither on how many clips are written nor on those before
 * it.
 */
#pragma once

// Sidecars of hour-long recordings as the program writes them: a described clip with a transcript of
// about 8,000 words and 300 turns of its speakers, about 130 KB of JSON each.

#include "KLCore/Date.h"
#include "KLDescription/DescriptionWriter.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kl::bench {

// Each draw advances the one generator, so adding, removing or moving a call changes the text
// drawn after it from the same maker.
class RecordingTextMaker {
public:
    explicit RecordingTextMaker(std::uint32_t seed) : random_(seed) {}

    // Both bounds of the distribution are included, hence size() - 1; an empty list would wrap
    // that around to a huge index. The result refers into the list, which must outlive it.
    const std::string& pick(const std::vector<std::string>& words) {
        return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random_)];
    }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Gives 13 to 15 words, as one verb, "crosses", is a single word. The operands of + have no
    // fixed order of evaluation, so compilers may deal the same draws to different places.
    std::string sentence() {
        return "A " + pick(adjectives()) + " " + pick(nouns()) + " " + pick(verbs()) + " the " + pick(adjectives()) +
               " " + pick(nouns()) + " while a " + pick(nouns()) + " " + pick(verbs()) + " the " + pick(nouns()) + ".";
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
    // Words are drawn independently, so a list can hold the same one twice.
    TextList words(int count) {
        TextList out;
        for (int i = 0; i < count; ++i) {
            out.emplace_back(pick(nouns()));
        }
        return out;
    }

    static const std::vector<std::string>& nouns() {
        static const std::vector<std::string> words{
            "harbour", "boat",   "quay",   "gull",    "wave",   "cliff",   "lighthouse", "market", "street", "bicycle",
            "crowd",   "window", "bridge", "river",   "forest", "path",    "dog",        "child",  "bench",  "umbrella",
            "rain",    "sunset", "tram",   "station", "coffee", "kitchen", "table",      "garden", "field",  "tractor"};
        return words;
    }
    static const std::vector<std::string>& adjectives() {
        static const std::vector<std::string> words{"quiet", "busy",   "golden", "grey",    "bright", "wet",
                                                    "old",   "narrow", "wide",   "distant", "warm",   "cold"};
        return words;
    }
    static const std::vector<std::string>& verbs() {
        static const std::vector<std::string> words{"walks past", "drifts along", "turns towards", "waits beside",
                                                    "crosses",    "leans on",     "looks at",      "circles above",
                                                    "rolls past", "stands near"};
        return words;
    }

private:
    std::mt19937 random_;
};

// A described clip of three shots with one person each, facets and a short transcript.
inline DescriptionResult describedClip(int number) {
    // The unsigned product wraps, and since the factor is odd, different numbers still get
    // different seeds.
    RecordingTextMaker make(static_cast<std::uint32_t>(number) * 2654435761U);
    DescriptionResult d;
    d.schemaVersion = "1.0";
    // The remainder keeps the repeated letter a hex digit from a to f: clips 1 and 7 both get b.
    // Dates are one second apart from clip to clip.
    d.source = SourceMetadata{Text("C" + std::to_string(number) + ".MP4"),
                              make.number(5, 600) + 0.25,
                              "3840x2160",
                              29.97,
                              "hevc",
                              make.number(1'000'000, 900'000'000),
                              Text(64, 'a' + static_cast<char>(number % 6)),
                              Date::fromUnixSeconds(1'700'000'000 + number),
                              GPS{48.85 + number * 1e-5, 2.35, 35.0, Text("Quai de la " + make.pick(make.nouns()))}};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = make.sentences(3);
    // The shots come out wide, medium-close, wide, and only the first pans. The timecode has room
    // for a single digit of i.
    for (int i = 0; i < 3; ++i) {
        Shot shot;
        shot.timecode = "00:00:0" + std::to_string(i) + ".500";
        shot.shotType = i % 2 == 0 ? "wide" : "medium-close";
        shot.cameraMotion = i % 3 == 0 ? "pan" : "static";
        shot.framingNotes = make.sentence();
        Person person;
        person.approximateAgeRange = "30-40";
        person.perceivedGenderPresentation = "feminine";
        person.hair = PersonHair{"brown", "long", "ponytail"};
        person.pose = "walking";
        person.expression = "smiling";
        person.perceivedMood = "relaxed";
        person.moodConfidence = 0.8;
        person.clothing = PersonClothing{"blue " + make.pick(make.nouns()) + " jacket", "jeans",
                                         TextList{"watch", "scarf"}, "casual"};
        shot.people = RecordList<Person>{person};
        // A fixed number, not taken from the list above, so the two must change together.
        shot.peopleCount = 1;
        shot.setting = Setting{"outdoor", make.pick(make.nouns()), "golden-hour", "clear", "natural"};
        shot.colorPalette = ColorPalette{{"#112233", "#445566", "#778899"}, make.pick(make.adjectives()) + " tones"};
        shot.overallMood = make.pick(make.adjectives());
        shot.tags = make.words(5);
        shot.faces = RecordList<FaceBox>{{0.1, 0.2, 0.3, 0.4, 0.98}};
        d.shots.push_back(std::move(shot));
    }
    d.global = GlobalSummary{Text(make.sentence()),          make.words(3), make.words(4),
                             TextList{"#aabbcc", "#ddeeff"}, make.words(8), TextList{"b-roll", "intro"}};
    d.flagged = false;
    // True for clips 0, 17, 34 and so on, which makes 118 of 2,000.
    d.reviewFlag = number % 17 == 0;
    d.transcript = TranscriptInfo{Text(make.sentences(6)), "openai", "whisper-1", "en", std::nullopt};
    return d;
}

// The clip of an hour of speech: about 8,000 words of transcript and 300 turns of its speakers.
inline DescriptionResult recordingDescription(int number) {
    DescriptionResult d = describedClip(number);
    // A seed unlike the one in describedClip, 1 against 0 for clip 0, keeps the transcript from
    // replaying the draws behind the description.
    RecordingTextMaker make(static_cast<std::uint32_t>(number) * 40503U + 1U);
    RecordList<TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 300; ++i) {
        // Four speakers take turns, with half a second between them; the last turn runs from 3588
        // to 3599.5 s, just short of an hour.
        turns.push_back({i % 4, i * 12.0, i * 12.0 + 11.5, Text(make.sentences(2))});
    }
    // At 13 to 15 words each, 560 sentences give roughly 8,000 words. They are drawn separately,
    // so the text does not repeat what the turns say.
    d.transcript = TranscriptInfo{Text(make.sentences(560)), "openai", "whisper-1", "en", std::move(turns)};
    return d;
}

// Writes `count` recording sidecars ("C0.description.json", …) into the folder with the program's
// writer; returns their bytes.
inline std::uintmax_t writeRecordingSidecars(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    OutputConfig config;
    config.format = OutputFormat::json;
    config.conflictPolicy = ConflictPolicy::overwrite;
    std::uintmax_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string video = "C";
        video += std::to_string(i);
        video += ".MP4";
        // Only the name of the video is used here; no video is created. The sizes are read back
        // from the paths the writer returns, and a file that cannot be measured throws.
        for (const std::filesystem::path& written :
             DescriptionWriter().write(recordingDescription(i), folder / video, config)) {
            bytes += std::filesystem::file_size(written);
        }
    }
    return bytes;
}

} // namespace kl::bench
