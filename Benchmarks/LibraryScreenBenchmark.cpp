// What the library screen adds to the engine's work over a folder of 10,000 generated sidecars, in
// the offscreen window.
// Keystrokes: a ten-letter query typed letter by letter into the search field, each key followed by
// the event processing that lays out and repaints the list, against the engine's own search for the
// same ten prefixes over the same list (LibraryModel::filter over a SearchIndex).
// Load: choosing the folder until the screen has stopped loading and repainted its list, against the
// engine's load alone (the sidecars, their facet values and their search index, as the screen's
// loader makes them).
// Facets: in folders of 10,000 and 40,000 small sidecars with about one keyword and one theme of
// their own per clip (as in a large library), a facet value toggled and "Clear Filters" clicked, each
// until the screen has repainted its list; beside them the engine's own filter for the same
// choice, and the engine's filter with 200 chosen keywords.
// Recordings: a folder of 2,000 program-written sidecars of hour-long recordings (about 130 KB each)
// chosen until the screen has stopped loading and repainted its list, against a plain parse of the
// same files on one thread (each file read and parsed into a JSON value, nothing decoded).
// Prints both ratios and the recordings' ratio, then the facet figures last.
#include "KLCore/AtomicFile.h"
#include "KLCore/Json.h"
#include "KLCore/SafeFile.h"
#include "KLDescription/LibraryFilter.h"
#include "KLDescription/LibraryModel.h"
#include "KLDescription/SearchEngine.h"
#include "KinologApp/AppState.h"
#include "KinologApp/Library/LibraryView.h"
#include "QuietServices.h"
#include "BenchmarkMain.h"
#include "RecordingSidecars.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

#include <fstream>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kl;

// The engine-only load demands exactly this many sidecars and a default Screen expects as many
// rows, so writeLibrary() and both checks must go on sharing this constant.
constexpr int sidecarCount = 10'000;
// Ten letters, a word that a share of the clips use; its prefixes find many clips, then fewer.
constexpr std::string_view typedQuery = "lighthouse";

// Empty until main() sets it, which has to happen before a fixture is written or a Screen is
// built. The recordings and facet folders are derived from its parent, so they end up beside it in
// the same scratch folder.
fs::path libraryFolder;

// ---- Generated descriptions ----

// A kind of scene: what the clips of one subject talk about.
struct Topic {
    // The strings are literals, so plain pointers to them stay valid for the whole run and a Topic
    // owns only its lists.
    const char* theme;
    std::vector<const char*> subjects;
    std::vector<const char*> places;
    std::vector<const char*> actions;
    std::vector<const char*> keywords;
};

// The table is built on the first call and lives until the program ends, which lets callers keep
// references to its entries. The word "lighthouse" among the subjects and keywords is what gives
// the typed query its hits. Removing it here would make the keystroke benchmark fail its check for
// a non-empty answer.
const std::vector<Topic>& topics() {
    static const std::vector<Topic> all{
        {"coastline",
         {"lighthouse", "fishing boat", "gull", "surfer", "sea wall"},
         {"rocky headland", "harbour mouth", "shingle beach", "pier"},
         {"stands against", "rocks beside", "glides over", "rides towards"},
         {"sea", "waves", "coast", "lighthouse", "spray", "tide"}},
        {"harbour life",
         {"fisherman", "trawler", "crane", "net", "lighthouse keeper"},
         {"quay", "fish market", "dry dock", "harbour"},
         {"unloads", "mends", "hauls", "waits beside"},
         {"harbour", "fishing", "boats", "rope", "catch", "dock"}},
        {"street food",
         {"cook", "food stall", "wok", "skewer", "customer"},
         {"night market", "side street", "food court", "square"},
         {"grills", "tosses", "serves", "queues at"},
         {"food", "cooking", "steam", "lantern", "market", "spices"}},
        {"urban commute",
         {"tram", "cyclist", "commuter", "bus", "traffic light"},
         {"crossroads", "station", "bridge", "boulevard"},
         {"crosses", "rushes past", "waits at", "turns onto"},
         {"city", "traffic", "commute", "rush hour", "street", "transport"}},
        {"wildlife",
         {"heron", "fox", "deer", "kingfisher", "otter"},
         {"reed bed", "river bank", "meadow", "woodland edge"},
         {"stalks through", "darts across", "grazes in", "dives into"},
         {"animals", "nature", "birds", "river", "wildlife", "reeds"}},
        {"festival",
         {"drummer", "dancer", "float", "crowd", "lantern"},
         {"old town", "parade route", "main square", "riverside"},
         {"leads", "spins through", "drifts along", "cheers at"},
         {"festival", "music", "parade", "costume", "celebration", "lights"}},
        {"farming",
         {"tractor", "farmer", "sheep", "harvester", "scarecrow"},
         {"wheat field", "farmyard", "orchard", "hillside pasture"},
         {"ploughs", "herds", "harvests", "rests in"},
         {"farm", "harvest", "fields", "crops", "rural", "livestock"}},
        {"architecture",
         {"cathedral", "tower block", "staircase", "facade", "dome"},
         {"old quarter", "business district", "plaza", "courtyard"},
         {"rises above", "frames", "overlooks", "reflects in"},
         {"buildings", "architecture", "skyline", "stone", "glass", "design"}},
        {"winter sports",
         {"skier", "snowboarder", "chairlift", "sledge", "skater"},
         {"mountain slope", "frozen lake", "ski resort", "pine forest"},
         {"carves down", "glides across", "climbs", "spins on"},
         {"snow", "winter", "ski", "ice", "mountain", "cold"}},
        {"industry",
         {"welder", "furnace", "conveyor", "forklift", "smokestack"},
         {"steelworks", "warehouse", "shipyard", "assembly line"},
         {"sparks over", "carries", "moves along", "towers over"},
         {"factory", "industrial", "metal", "sparks", "workers", "machinery"}},
        {"family",
         {"child", "grandmother", "dog", "picnic", "kite"},
         {"park", "garden", "back yard", "kitchen table"},
         {"laughs with", "runs across", "plays in", "shares"},
         {"family", "children", "home", "play", "together", "weekend"}},
        {"nightlife",
         {"neon sign", "bartender", "taxi", "dancer", "street musician"},
         {"bar", "club entrance", "late-night street", "rooftop"},
         {"glows above", "pours at", "idles outside", "plays on"},
         {"night", "neon", "lights", "music", "city", "party"}},
    };
    return all;
}

const std::array shotTypes{"extreme-wide", "wide", "medium", "medium-close", "close-up", "aerial", "over-the-shoulder"};
const std::array cameraMotions{"static", "pan", "tilt", "handheld", "tracking", "dolly", "drone", "zoom"};
const std::array timesOfDay{"dawn", "morning", "midday", "afternoon", "golden-hour", "dusk", "night"};
const std::array environments{"urban", "rural", "coastal", "industrial", "forest", "mountain", "suburban"};
const std::array weathers{"clear", "overcast", "rain", "fog", "snow", "windy"};
const std::array lightings{"natural", "backlit", "soft", "hard", "mixed", "neon", "tungsten"};
const std::array locationTypes{"outdoor", "indoor", "vehicle"};
const std::array moods{"calm", "energetic", "melancholic", "joyful", "tense", "peaceful", "nostalgic", "dramatic"};
const std::array useCases{"b-roll",      "intro",      "establishing shot", "social media",
                          "documentary", "commercial", "travel guide",      "news"};
const std::array adjectives{"quiet", "busy",    "golden", "grey", "bright",  "wet",   "old",   "narrow",
                            "wide",  "distant", "warm",   "cold", "crowded", "empty", "misty", "sunlit"};
const std::array palette{"#1B2A3A", "#D9A441", "#6E8B9F", "#F2E6D0", "#3C5A3E", "#B5452F", "#20252B", "#8FB4C9"};

// Draws all its choices from one seeded generator, so a clip's text depends on the seed and on the
// order of the calls. Adding, dropping or moving one draw changes what every later draw of that
// clip yields. The same build makes the same texts on each run, but another standard library may
// map the generator's numbers to other choices.
class TextMaker {
public:
    explicit TextMaker(std::uint32_t seed) : random_(seed) {}

    template <typename List>
    const auto& item(const List& list) {
        // The list must not be empty: a size of 0 minus 1 would wrap round to the largest
        // std::size_t and the index would run far outside the list. The result refers into the
        // list, so the list has to outlive it.
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random_)];
    }
    template <typename List>
    std::string pick(const List& words) {
        // Copies the chosen literal into a std::string, so the callers can join the results with
        // +.
        return item(words);
    }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // Draws from 1 to 100 with both ends included, so chance(35) holds for the 35 values 1 to 35,
    // chance(0) never holds and chance(100) always does.
    bool chance(int percent) { return number(1, 100) <= percent; }

    std::string sentence(const Topic& topic) {
        std::string s = "A " + pick(adjectives) + " " + pick(topic.subjects) + " " + pick(topic.actions) + " the " +
                        pick(adjectives) + " " + pick(topic.places);
        // Half of the sentences get a second clause from the same topic. Its subject is drawn
        // afresh and can be the one already used.
        if (chance(50)) {
            s += " while a " + pick(topic.subjects) + " " + pick(topic.actions) + " the " + pick(topic.places);
        }
        return s + ".";
    }
    std::string sentences(const Topic& topic, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            // The separator goes before every sentence but the first, so the text has no space at
            // either end, and a count of 0 gives an empty string.
            out += (i > 0 ? " " : "") + sentence(topic);
        }
        return out;
    }
    template <typename List>
    TextList some(const List& words, int count) {
        TextList out;
        // Each draw is independent, so a word can come up more than once in the list. The count is
        // always met, even when it exceeds the number of words to choose from.
        for (int i = 0; i < count; ++i) {
            out.emplace_back(pick(words));
        }
        return out;
    }

private:
    std::mt19937 random_;
};

// Pads to five digits, so 7 becomes "C00007" and 39,999 becomes "C39999". All clip numbers used
// here fit that width, which keeps the names equally long and in number order when sorted as text.
std::string clipName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "C%05d", number);
    return name;
}

DescriptionResult generatedDescription(int number) {
    // The clip number alone decides the seed: clip 0 gets 17. The arithmetic is unsigned and wraps
    // at 32 bits, and because the multiplier is odd, different clip numbers still get different
    // seeds.
    TextMaker make(static_cast<std::uint32_t>(number) * 2654435761U + 17U);
    const Topic& topic = make.item(topics());
    // Drawn independently of the first topic, so both can be the same one. The clip's theme list
    // then names that theme twice.
    const Topic& second = make.item(topics());
    DescriptionResult d;
    d.schemaVersion = "1.0";
    // The braces evaluate their entries from left to right, so the random draws happen in the
    // order written. The number-based entries vary steadily instead: the date moves on by 37
    // seconds per clip, so clip 10 lies 370 seconds after clip 0. The text made from 64 and a
    // letter between a and f has only six forms, which many clips share.
    d.source = SourceMetadata{Text(clipName(number) + ".MP4"),
                              make.number(3, 900) + 0.5,
                              make.chance(70) ? "3840x2160" : "1920x1080",
                              make.chance(50) ? 25.0 : 29.97,
                              make.chance(60) ? "hevc" : "h264",
                              make.number(5'000'000, 900'000'000),
                              Text(64, static_cast<char>('a' + number % 6)),
                              Date::fromUnixSeconds(1'700'000'000 + number * 37),
                              make.chance(60) ? std::optional<GPS>(GPS{48.85 + number * 1e-5, 2.35, 35.0, std::nullopt})
                                              : std::nullopt};
    d.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    d.summary = make.sentences(topic, 3) + " " + make.sentence(second);
    // At least one shot is always made, which writeFacetLibrary() relies on when it cuts the list
    // down to one.
    const int shotCount = make.number(1, 4);
    for (int i = 0; i < shotCount; ++i) {
        Shot shot;
        // With at most four shots the seconds are 10, 17, 24 and 31, always two digits and below
        // 60. The pattern holds up to eight shots (59); a ninth would give 66.
        shot.timecode = "00:00:" + std::to_string(10 + i * 7) + ".000";
        shot.shotType = make.pick(shotTypes);
        shot.cameraMotion = make.pick(cameraMotions);
        shot.framingNotes = make.sentence(topic);
        // The list of people and the count are set together so that they agree: one person and a
        // count of 1, or no list and a count of 0.
        if (make.chance(50)) {
            Person person;
            person.approximateAgeRange = make.chance(50) ? "30-40" : "20-30";
            person.perceivedGenderPresentation = make.chance(50) ? "feminine" : "masculine";
            person.hair = PersonHair{"brown", "short", std::nullopt};
            person.pose = "standing";
            person.expression = "focused";
            person.perceivedMood = make.pick(moods);
            person.moodConfidence = 0.7;
            person.clothing = PersonClothing{make.pick(adjectives) + " jacket", "jeans", std::nullopt, "casual"};
            shot.people = RecordList<Person>{person};
            shot.peopleCount = 1;
        } else {
            shot.peopleCount = 0;
        }
        shot.setting = Setting{make.pick(locationTypes), make.pick(environments), make.pick(timesOfDay),
                               make.pick(weathers), make.pick(lightings)};
        shot.colorPalette = ColorPalette{make.some(palette, 3), make.pick(adjectives) + " tones"};
        shot.overallMood = make.pick(moods);
        shot.tags = make.some(topic.keywords, 4);
        if (make.chance(15)) {
            shot.onScreenText = TextList{"OPEN", Text("No. " + std::to_string(make.number(1, 99)))};
        }
        // The shot is declared anew in each pass, so moving it away is harmless and optional parts
        // such as the on-screen text cannot carry over into the next shot.
        d.shots.push_back(std::move(shot));
    }
    d.global = GlobalSummary{
        Text(make.sentence(topic)), make.some(topic.subjects, 3), TextList{Text(topic.theme), Text(second.theme)},
        make.some(palette, 4),      make.some(topic.keywords, 5), make.some(useCases, 2)};
    // Both flags follow from the clip number and take no random draw. Among 10,000 clips, 435 are
    // flagged (0, 23, 46 and so on) and 589 carry the review flag (0, 17, 34 and so on).
    d.flagged = number % 23 == 0;
    d.reviewFlag = number % 17 == 0;
    // The flag is an optional value, and reading it through * is valid because the line above has
    // just set it. A reason is given only when the flag is true.
    if (*d.reviewFlag) {
        d.reviewReason = "faces partly hidden";
    }
    // The spoken text comes from the second topic, so a clip with a transcript usually mixes the
    // vocabulary of two scenes.
    if (make.chance(35)) {
        d.transcript = TranscriptInfo{Text(make.sentences(second, 5)), "openai", "whisper-1", "en", std::nullopt};
    }
    return d;
}

void writeLibrary(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < sidecarCount; ++i) {
        // The files run from C00000.description.json to C09999.description.json. Only sidecars are
        // written; no video file stands beside them.
        writeFileAtomically(folder / (clipName(i) + ".description.json"), json::encodeText(generatedDescription(i)));
    }
}

constexpr int recordingCount = 2'000;

fs::path recordingsFolder() { return libraryFolder.parent_path() / "recordings"; }

// Folders of clips whose keyword and theme facets have about as many values as there are clips.
constexpr std::array<int, 2> facetFolderSizes = {10'000, 40'000};
// BM_FacetFilterEngineOnly spreads its choices in steps of a 250th of the folder, so this may not
// exceed 250. Beyond that the computed names would belong to no clip and the count check would
// fail.
constexpr std::size_t manyChosen = 200;

// Each size has a folder of its own, such as "facets-10000". writeFacetLibrary() and the
// benchmarks must both get the path from here to meet in the same place.
fs::path facetFolder(int clips) { return libraryFolder.parent_path() / ("facets-" + std::to_string(clips)); }

// A short description with a keyword and a theme of its own beside shared ones. Written plainly: a
// fixture of the benchmark, not a user's file.
void writeFacetLibrary(int clips) {
    const fs::path folder = facetFolder(clips);
    fs::create_directories(folder);
    for (int i = 0; i < clips; ++i) {
        DescriptionResult d = generatedDescription(i);
        // Keeps the first shot only. Together with the dropped transcript this makes the files
        // small, so that the facet values rather than the amount of text dominate.
        d.shots.resize(1);
        d.transcript.reset();
        // The global part and its two lists can be dereferenced because generatedDescription()
        // always fills them. Clip 7 gains "theme C00007" and "keyword C00007", values no other
        // clip has, so choosing one of them must leave exactly one row.
        d.global.themes->emplace_back("theme " + clipName(i));
        d.global.searchKeywords->emplace_back("keyword " + clipName(i));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the next one is opened.
        std::ofstream(folder / (clipName(i) + ".description.json")) << json::encodeText(d);
    }
}

// ---- The screen ----

// Counts the paints of a widget.
class PaintCounter final : public QObject {
public:
    // Only ever rises. A reader notes the value before a change and compares afterwards, as
    // settle() does, so nothing needs to reset it.
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // Returning false passes the event on to the widget. Returning true would swallow the
        // paint, and the benchmark would no longer include the cost of drawing.
        return false;
    }
};

// An application state on a fresh per-user folder and the offscreen library screen in it, sized as
// a window, its folder dialog answering with the generated library.
struct Screen {
    fs::path folder;
    fs::path library = libraryFolder; // what "Open Folder…" answers
    // The number of rows open() requires once loading is over. It must match the number of
    // sidecars in the chosen folder.
    std::size_t clips = sidecarCount;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<LibraryView> view;
    PaintCounter resultPaints; // of the list and of its empty state

    explicit Screen(const fs::path& chosen = libraryFolder, std::size_t clipCount = sidecarCount)
        : library(chosen), clips(clipCount) {
        // The random part of the name gives each Screen empty per-user data, so nothing stored by
        // an earlier one can shorten a later load.
        folder = fs::temp_directory_path() / ("kinolog-bench-" + Uuid::random().string());
        appState = std::make_unique<AppState>(bench::quietServices(folder));
        appState->bootstrap();

        LibraryViewActions actions;
        // Captures this, so a Screen has to stay at its address while the view lives. The path is
        // read at the time of the click, and the answer comes at once without a dialog.
        actions.chooseFolder = [this](QWidget*) { return std::optional<fs::path>(library); };
        actions.saveFile = [](QWidget*, const std::string&) { return std::optional<fs::path>(); };
        actions.chooseTrimFolder = [](QWidget*) { return std::optional<fs::path>(); };
        actions.showInFileManager = [](const fs::path&) {};
        // The factory returns a null embedder, which keeps embedding work out of the keystroke and
        // load times. The view takes the application state by reference, so the state must exist
        // first and go last.
        view = std::make_unique<LibraryView>(*appState, actions,
                                             [](const AppSettings&) { return std::shared_ptr<const TextEmbedder>(); });
        // A scrolling view receives its paint events on its viewport, so a filter on the list
        // itself would miss them. The empty state shares the counter because it takes the list's
        // place when there is nothing to show.
        view->list()->viewport()->installEventFilter(&resultPaints);
        view->emptyState()->installEventFilter(&resultPaints);
        view->resize(1100, 760);
        view->show();
        // Gets the first layout and paint of the window done here, so that they are not charged to
        // the first thing a benchmark measures.
        QCoreApplication::processEvents();
    }

    ~Screen() {
        // The view goes first because it refers to the application state. Both are gone before the
        // folder they may use is deleted, and the paint counter, being a member, outlives the
        // view.
        view.reset();
        appState.reset();
        // Taking an error code keeps remove_all() from throwing out of the destructor over a
        // folder that cannot be deleted.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Handles the events that a change left: the list's layout and the repaint of the window. While
    // the list is shown, keeps on until it has been painted again; false when it was not.
    bool settle() {
        // Only paints from here on count, so settle() has to be called straight after the change,
        // with no event processing in between that could use up the repaint.
        const int before = resultPaints.paints;
        QCoreApplication::processEvents();
        // Having no hits object counts as the list being shown; only a present but empty result
        // means it is not. In that case one round of events is enough and no paint is demanded.
        const bool listShown = !view->model().currentHits() || !view->model().currentHits()->empty();
        // One round may handle the change and merely schedule the repaint, hence the repeats. The
        // limit of 1,000 passes turns a repaint that never comes into a false result instead of an
        // endless loop.
        for (int pass = 0; listShown && pass < 1000 && resultPaints.paints == before; ++pass) {
            QCoreApplication::processEvents();
        }
        return !listShown || resultPaints.paints != before;
    }

    // Opens the generated library through "Open Folder…" and waits until it is listed.
    bool open() {
        view->openFolderButton()->click();
        // Relies on the model reporting that it is loading as soon as click() returns; otherwise
        // the loop would be skipped and the rows counted too early. Waiting for events lets this
        // thread sleep while the loader works, instead of competing with it for a processor.
        while (view->model().isLoading()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        // The rows are counted only after the repaint, so a load that drops or adds even one clip
        // makes the whole call fail.
        return settle() && view->list()->model()->rowCount() == static_cast<int>(clips);
    }

    void type(char letter) {
        QLineEdit* field = view->searchField();
        const QString text(QChar::fromLatin1(letter));
        // Expects a lower-case letter from a to z. For 'l' the offset is 11, which gives
        // Qt::Key_L. The field inserts the text carried by the event, so both key and text are
        // set.
        const Qt::Key key = static_cast<Qt::Key>(Qt::Key_A + (letter - 'a'));
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        // sendEvent() delivers directly and does not take ownership, so the event can live on the
        // stack. The field has handled the key by the time it returns; the repaint is left to
        // settle().
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(field, &release);
    }
};

void BM_KeystrokesIntoScreen(benchmark::State& state) {
    Screen screen;
    // Opening the folder happens before the timed loop, so the load is not part of the keystroke
    // figure.
    if (!screen.open()) {
        state.SkipWithError("the library was not listed");
        return;
    }
    screen.view->searchField()->setFocus();
    // What the list must show once the query is typed: the engine's answer.
    const SearchIndex listed(std::make_shared<const std::vector<LoadedSidecar>>(screen.view->model().sidecars()));
    const std::size_t expectedRows =
        LibraryModel::filter(listed, typedQuery, {}, LibraryScreenModel::searchLimit).size();
    for (auto _ : state) {
        for (const char letter : typedQuery) {
            screen.type(letter);
            if (!screen.settle()) {
                state.SkipWithError("a keystroke did not repaint the results");
                return;
            }
        }
        // Checking the result and emptying the field are left out of the time. Each iteration thus
        // starts again from an empty query with the full list painted.
        state.PauseTiming();
        // Demanding more than zero rows keeps a query that matches nothing from passing, since an
        // empty list would then agree with an empty answer.
        const bool typed = screen.view->model().query() == typedQuery && expectedRows > 0 &&
                           screen.view->list()->model()->rowCount() == static_cast<int>(expectedRows);
        screen.view->searchField()->clear();
        screen.settle();
        state.ResumeTiming();
        if (!typed) {
            state.SkipWithError("the list does not show the engine's hits");
            return;
        }
    }
    // Ten letters per iteration, so 20 iterations count as 200 items and the reported rate is in
    // keystrokes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(typedQuery.size()));
}

void BM_KeystrokesEngineOnly(benchmark::State& state) {
    const auto sidecars =
        std::make_shared<const std::vector<LoadedSidecar>>(LibraryModel::loadSidecars(libraryFolder, false));
    // Built once outside the loop, so only the searches are timed, as in the screen, which also
    // has its clips loaded before the typing starts.
    const SearchIndex index(sidecars);
    for (auto _ : state) {
        // Runs through "l", "li", "lig" and on to the full word, the same queries the screen sees
        // after each key.
        for (std::size_t length = 1; length <= typedQuery.size(); ++length) {
            benchmark::DoNotOptimize(
                LibraryModel::filter(index, typedQuery.substr(0, length), {}, LibraryScreenModel::searchLimit));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(typedQuery.size()));
}

// Each open is a screen's first load of the folder: a screen that shows a folder loads it again
// from the clips it shows, reading only the sidecars that changed.
template <class... Made>
bool openInNewScreen(benchmark::State& state, const Made&... made) {
    // Building and destroying the screen are both untimed; the figure covers the click, the load,
    // the repaint and the row check in open(). Without arguments the Screen falls back on the main
    // library.
    state.PauseTiming();
    auto screen = std::make_unique<Screen>(made...);
    state.ResumeTiming();
    const bool listed = screen->open();
    state.PauseTiming();
    screen.reset();
    state.ResumeTiming();
    return listed;
}

void BM_LoadIntoScreen(benchmark::State& state) {
    for (auto _ : state) {
        if (!openInNewScreen(state)) {
            state.SkipWithError("the library was not listed");
            return;
        }
    }
}

void BM_LoadEngineOnly(benchmark::State& state) {
    for (auto _ : state) {
        // Counts the sidecars the loader passes over, so a run that got faster by skipping files
        // is reported as an error and not as a good time.
        int skipped = 0;
        auto sidecars = std::make_shared<const std::vector<LoadedSidecar>>(
            LibraryModel::loadSidecars(libraryFolder, false, [&](const fs::path&, const LibraryModel::Skip&) { ++skipped; }));
        // The facet values and the index are part of the timed work because the screen needs both
        // before it can show the folder.
        const FacetOptions options = LibraryModel::facetOptions(*sidecars);
        const auto index = std::make_shared<const SearchIndex>(sidecars);
        if (sidecars->size() != static_cast<std::size_t>(sidecarCount) || skipped != 0 || options.empty()) {
            state.SkipWithError("did not load every sidecar");
            return;
        }
        benchmark::DoNotOptimize(index.get());
    }
}

void BM_RecordingsIntoScreen(benchmark::State& state) {
    for (auto _ : state) {
        if (!openInNewScreen(state, recordingsFolder(), recordingCount)) {
            state.SkipWithError("the recordings were not listed");
            return;
        }
    }
}

void BM_RecordingsPlainParse(benchmark::State& state) {
    // The paths are gathered before the timing starts, so the figure holds reading and parsing but
    // not listing the folder.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(recordingsFolder())) {
        files.push_back(entry.path());
    }
    for (auto _ : state) {
        std::size_t members = 0;
        for (const fs::path& file : files) {
            // Summing the sizes gives each parse a visible result, so the compiler cannot discard
            // the work.
            members += json::parse(SafeFile::readBounded(file, SafeFile::maxMetadataBytes)).size();
        }
        benchmark::DoNotOptimize(members);
    }
}

// A value chosen in the keyword menu and chosen again, alternately, each until the list is repainted.
void BM_FacetToggle(benchmark::State& state) {
    const int clips = static_cast<int>(state.range(0));
    Screen screen(facetFolder(clips), static_cast<std::size_t>(clips));
    if (!screen.open()) {
        state.SkipWithError("the library was not listed");
        return;
    }
    // In the folder of 10,000 this is "keyword C05000", which belongs to a single clip.
    const std::string value = "keyword " + clipName(clips / 2);
    for (auto _ : state) {
        // Odd passes choose the value and even passes drop it, so the reported time averages
        // narrowing to one row and returning to the full list.
        screen.view->model().toggleFacet(FacetField::keyword, value);
        if (!screen.settle()) {
            state.SkipWithError("a toggle did not repaint the results");
            return;
        }
    }
    const bool chosen = screen.view->model().hasActiveFacets();
    const int rows = screen.view->list()->model()->rowCount();
    // The expected rows depend on how the last pass left the choice. After the ten registered
    // passes it is dropped again, so every clip must be listed.
    if (chosen ? rows != 1 : rows != clips) {
        state.SkipWithError("the list does not show the chosen clip");
    }
}

// "Clear Filters" clicked with one value chosen, until the list shows every clip again.
void BM_FacetClearFilters(benchmark::State& state) {
    const int clips = static_cast<int>(state.range(0));
    Screen screen(facetFolder(clips), static_cast<std::size_t>(clips));
    if (!screen.open()) {
        state.SkipWithError("the library was not listed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Choosing the value and repainting the single row are preparation and stay untimed. For
        // 10,000 clips the integer division picks "theme C03333".
        screen.view->model().toggleFacet(FacetField::theme, "theme " + clipName(clips / 3));
        screen.settle();
        state.ResumeTiming();
        // The string has to be the button's object name inside LibraryView, as findChild() returns
        // null for a name it does not find.
        screen.view->findChild<QPushButton*>(QStringLiteral("clearFilters"))->click();
        if (!screen.settle() || screen.view->list()->model()->rowCount() != clips) {
            state.SkipWithError("Clear Filters did not list every clip");
            return;
        }
    }
}

// The engine's own filter for the toggle's choice, and for 200 chosen keywords.
void BM_FacetFilterEngineOnly(benchmark::State& state) {
    const int clips = static_cast<int>(state.range(0));
    const std::size_t chosenCount = static_cast<std::size_t>(state.range(1));
    const auto sidecars =
        std::make_shared<const std::vector<LoadedSidecar>>(LibraryModel::loadSidecars(facetFolder(clips), false));
    const SearchIndex index(sidecars);
    FacetSelection selection;
    for (std::size_t i = 0; i < chosenCount; ++i) {
        // Multiplies before dividing, which spreads the choices over the folder. With 10,000 clips
        // they are 40 apart and end at clip 7,960; with 40,000 they are 160 apart and end at
        // 31,840. All are different, so each adds one clip to the result.
        selection[FacetField::keyword].insert("keyword " + clipName(static_cast<int>(i) * clips / 250));
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = LibraryModel::filter(index, "", selection, LibraryScreenModel::searchLimit).size();
        benchmark::DoNotOptimize(found);
    }
    // Each chosen keyword belongs to one clip and a clip matches on any of them, so the hits must
    // equal the number of choices.
    if (found != chosenCount) {
        state.SkipWithError("the filter did not find the chosen clips");
    }
}

// The argument, the fixed iterations and the real-time setting all become part of the benchmark's
// name, such as "BM_FacetToggle/10000/iterations:10/real_time". main() looks the results up by
// these names, so a change here needs the same change there.
BENCHMARK(BM_FacetToggle)
    ->Arg(facetFolderSizes[0])
    ->Arg(facetFolderSizes[1])
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_FacetClearFilters)
    ->Arg(facetFolderSizes[0])
    ->Arg(facetFolderSizes[1])
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
// Two arguments add two parts to the name: folder size, then number of chosen keywords, as in
// "/40000/200".
BENCHMARK(BM_FacetFilterEngineOnly)
    ->Args({facetFolderSizes[0], 1})
    ->Args({facetFolderSizes[1], 1})
    ->Args({facetFolderSizes[0], manyChosen})
    ->Args({facetFolderSizes[1], manyChosen})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Wall-clock time is what counts here, since the main thread sleeps while a load runs and its
// processor time would leave that out.
BENCHMARK(BM_LoadIntoScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadEngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RecordingsIntoScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RecordingsPlainParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_KeystrokesIntoScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_KeystrokesEngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The offscreen platform says at every window it shows that it cannot pass size hints on; that
// line is left out, everything else goes on as Qt would print it.
QtMessageHandler qtPrinter = nullptr;

void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The null check covers a message that arrives after the handler is installed but before
    // main() has stored the previous one; it is dropped.
    if (qtPrinter != nullptr && !message.contains(QStringLiteral("does not support propagateSizeHints"))) {
        qtPrinter(type, context, message);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    // Installed before the application object exists, so the filter is in place for the first
    // window shown.
    qtPrinter = qInstallMessageHandler(quietOffscreen);
    const fs::path scratch = fs::temp_directory_path() / ("kinolog-bench-library-" + kl::Uuid::random().string());
    const fs::path dataHome = scratch / "data";
    // Set before QApplication and the application states are created, so that whatever looks up
    // the user's data directory finds the scratch one. The final 1 replaces a value already in the
    // environment.
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    libraryFolder = scratch / "library";
    // Qt needs the application object before any widget is made, so it has to precede the
    // benchmarks, which build the screens.
    QApplication application(argc, argv);
    writeLibrary(libraryFolder);
    for (const int clips : facetFolderSizes) {
        writeFacetLibrary(clips);
    }
    const auto recordingBytes = kl::bench::writeRecordingSidecars(recordingsFolder(), recordingCount);
    // A KB is 1,000 bytes here: 260,000,000 bytes over 2,000 files print as 130.0. The processor
    // count can be 0 when the system does not tell it.
    std::printf("%d sidecars of recordings, %.1f KB each on average; %u processors\n", recordingCount,
                static_cast<double>(recordingBytes) / recordingCount / 1000.0, std::thread::hardware_concurrency());

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    std::error_code ignored;
    // The figures are already held by the reporter, so the folders can go before anything is
    // evaluated.
    fs::remove_all(scratch, ignored);

    // The names must match the registrations above to the letter, iteration counts included. A
    // figure that is not above zero is treated as missing from here on.
    const double screenLoad = reporter.secondsOf("BM_LoadIntoScreen/iterations:5/real_time");
    const double engineLoad = reporter.secondsOf("BM_LoadEngineOnly/iterations:5/real_time");
    const double screenKeys = reporter.secondsOf("BM_KeystrokesIntoScreen/iterations:20/real_time");
    const double engineKeys = reporter.secondsOf("BM_KeystrokesEngineOnly/iterations:20/real_time");
    const double keys = static_cast<double>(typedQuery.size());
    bool complete = true;
    if (screenKeys > 0 && engineKeys > 0) {
        // One iteration types the whole query, so 0.05 s per iteration prints as 5.00 ms per key.
        std::printf("per keystroke: screen %.2f ms, engine %.2f ms\n", screenKeys / keys * 1e3,
                    engineKeys / keys * 1e3);
    }
    // Also keeps the divisions below from having a zero divisor. A missing figure makes the exit
    // status 1, but the remaining results are still printed.
    if (screenLoad <= 0 || engineLoad <= 0 || screenKeys <= 0 || engineKeys <= 0) {
        std::printf("screen/engine time ratios: unavailable\n");
        complete = false;
    } else {
        // The goals are only printed beside the ratios; missing one does not change the exit
        // status. Both sides handle ten prefixes per iteration, so the ratio needs no division by
        // the number of keys.
        std::printf("screen/engine load time ratio: %.2f (goal: at most 1.5); keystroke time ratio: %.2f (goal: at "
                    "most 2)\n",
                    screenLoad / engineLoad, screenKeys / engineKeys);
    }

    const double recordingsScreen = reporter.secondsOf("BM_RecordingsIntoScreen/iterations:3/real_time");
    const double recordingsParse = reporter.secondsOf("BM_RecordingsPlainParse/iterations:3/real_time");
    if (recordingsScreen <= 0 || recordingsParse <= 0) {
        std::printf("recordings ratio: unavailable\n");
        complete = false;
    } else {
        std::printf("recordings: ready in the screen %.2f s, one-thread plain parse %.2f s; screen-ready/parse time "
                    "ratio: %.2f (goal: at most 1)\n",
                    recordingsScreen, recordingsParse, recordingsScreen / recordingsParse);
    }

    // Milliseconds per iteration of a facet benchmark at each folder size.
    const auto facetFigures = [&](const std::string& name, const std::string& suffix) {
        std::array<double, facetFolderSizes.size()> ms{};
        for (std::size_t i = 0; i < facetFolderSizes.size(); ++i) {
            // Builds names such as "BM_FacetToggle/40000/iterations:10/real_time". The results
            // keep the order of facetFolderSizes, so index 0 is the smaller folder.
            ms[i] = reporter.secondsOf(name + "/" + std::to_string(facetFolderSizes[i]) + suffix) * 1e3;
        }
        return ms;
    };
    const auto toggle = facetFigures("BM_FacetToggle", "/iterations:10/real_time");
    const auto clear = facetFigures("BM_FacetClearFilters", "/iterations:10/real_time");
    const auto engine = facetFigures("BM_FacetFilterEngineOnly", "/1/iterations:10/real_time");
    const auto many =
        facetFigures("BM_FacetFilterEngineOnly", "/" + std::to_string(manyChosen) + "/iterations:10/real_time");
    const auto available = [](const auto& ms) {
        return std::all_of(ms.begin(), ms.end(), [](double v) { return v > 0; });
    };
    if (!available(toggle) || !available(clear) || !available(engine) || !available(many)) {
        std::printf("facet figures: unavailable\n");
        return 1;
    }
    // The folder sizes are written out in this text and the next, so they have to be changed along
    // with facetFolderSizes.
    std::printf("engine filter at 10,000 / 40,000 clips: one keyword %.1f / %.1f ms, %zu keywords %.1f / %.1f ms\n",
                engine[0], engine[1], manyChosen, many[0], many[1]);
    // The factor is the large folder's time over the small one's. The folders differ fourfold, so
    // 20 ms and 80 ms print as x4.0, growth exactly in proportion.
    std::printf("facet toggle at 10,000 / 40,000 clips: %.1f / %.1f ms (x%.1f); Clear Filters: %.1f / %.1f ms (x%.1f) "
                "(goal: within 100 ms at 40,000, growing about in proportion)\n",
                toggle[0], toggle[1], toggle[1] / toggle[0], clear[0], clear[1], clear[1] / clear[0]);
    return complete ? 0 : 1;
}
