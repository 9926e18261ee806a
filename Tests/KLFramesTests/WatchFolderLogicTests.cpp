/*
 * Pins down the decisions of a folder watcher: which scanned files to report, which names a glob
 * excludes and whether a video still needs a description. Time, earlier state and file system are
 * all passed in, as a fixed "now", a snapshot keyed by path and a fake backed by a table, so no
 * case waits or depends on a real disk. A snapshot returned by one reduce call is meant as the
 * input of the next, which is why the cases check it as closely as the emitted paths.
 */
#include "KLFrames/WatchFolderLogic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kl {
namespace {

namespace fs = std::filesystem;
using WatchFolderLogic::FileEvent;
using WatchFolderLogic::Snapshot;

constexpr double t = 800'000'000; // "now" in the settle cases
// The size has a default so that a case names it only when the size is what differs.
FileEvent event(const std::string& path, double modified, std::int64_t size = 100) {
    return {fs::path(path), Date{modified}, size};
}

// The emitted paths are compared in order, while next is first turned into a snapshot, so the
// order of its entries does not matter.
struct ReduceCase {
    std::string name;
    std::vector<FileEvent> previous;
    std::vector<FileEvent> current;
    std::vector<std::string> globs;
    std::vector<std::string> emitted;
    std::vector<FileEvent> next;
};

// A file is emitted once it is at least 1.5 s old and its date or size differs from the recorded
// one. While it is too young the old record stays as it was: with t - 10 recorded and t - 1
// scanned, the snapshot keeps t - 10, so a later scan still sees a difference and can report the
// file. Recording the new date early would lose that report.
TEST(WatchFolderReduce, SettleAndChangeRules) {
    const auto settled = event("/w/a.mov", t - 10);
    const std::vector<ReduceCase> cases = {
        {"empty scan keeps the snapshot", {settled}, {}, {}, {}, {settled}},
        {"modified exactly debounce ago is settled",
         {},
         {event("/w/a.mov", t - 1.5)},
         {},
         {"/w/a.mov"},
         {event("/w/a.mov", t - 1.5)}},
        {"modified 1.4 s ago is neither emitted nor recorded", {}, {event("/w/a.mov", t - 1.4)}, {}, {}, {}},
        {"a date ahead of the clock waits", {}, {event("/w/a.mov", t + 5)}, {}, {}, {}},
        {"unchanged date and size", {settled}, {settled}, {}, {}, {settled}},
        {"same date, other size",
         {settled},
         {event("/w/a.mov", t - 10, 200)},
         {},
         {"/w/a.mov"},
         {event("/w/a.mov", t - 10, 200)}},
        {"newer date, settled", {settled}, {event("/w/a.mov", t - 2)}, {}, {"/w/a.mov"}, {event("/w/a.mov", t - 2)}},
        {"newer date, not settled yet", {settled}, {event("/w/a.mov", t - 1)}, {}, {}, {settled}},
        {"a vanished file stays recorded",
         {settled},
         {event("/w/b.mp4", t - 9)},
         {},
         {"/w/b.mp4"},
         {settled, event("/w/b.mp4", t - 9)}},
        {"a folder listed twice reports once",
         {},
         {event("/w/b.mp4", t - 9), event("/w/b.mp4", t - 9)},
         {},
         {"/w/b.mp4"},
         {event("/w/b.mp4", t - 9)}},
        {"not a video", {}, {event("/w/notes.txt", t - 9)}, {}, {}, {}},
        {"excluded by a glob in other case", {}, {event("/w/clip.mov", t - 9)}, {"*.MOV"}, {}, {}},
        {"emit keeps scan order",
         {},
         {event("/w/z.mkv", t - 9), event("/w/a.mp4", t - 9)},
         {"*.tmp"},
         {"/w/z.mkv", "/w/a.mp4"},
         {event("/w/z.mkv", t - 9), event("/w/a.mp4", t - 9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot previous;
        for (const auto& e : c.previous) {
            previous.emplace(e.url, e);
        }
        // The debounce is 1.5 s. The boundary case has the date 799,999,998.5, which a double
        // holds exactly, so its age is exactly 1.5 and rounding cannot tip it to either side.
        const auto result = WatchFolderLogic::reduce(previous, c.current, Date{t}, 1.5, c.globs);
        std::vector<std::string> emitted;
        for (const auto& url : result.emit) {
            emitted.push_back(url.string());
        }
        EXPECT_EQ(emitted, c.emitted);
        Snapshot expected;
        for (const auto& e : c.next) {
            expected.emplace(e.url, e);
        }
        // Comparing the whole snapshot also shows that unsettled, excluded and non-video files
        // leave no record behind.
        EXPECT_EQ(result.next, expected);
    }
}

TEST(WatchFolderGlob, MatchesWholeNamesIgnoringCase) {
    // A pattern has to cover the name to its last character: "a*c" takes "abc" but not "acb". For
    // "xx" against "*x" the star must take the first x and leave the second to the literal, so a
    // matcher that settled for the earliest fit would fail here.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"Holiday.MOV", "*.mov", true},
        {"clip1.mp4", "clip?.mp4", true},
        {"clip.mp4", "clip?.mp4", false},
        {"clip12.mp4", "clip?.mp4", false},
        {"anything", "*", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"xx", "*x", true},
        {"abc", "a*c", true},
        {"ac", "a*c", true},
        {"acb", "a*c", false},
        {"a*xb", "a*b", false}, // the name's own star is consumed as an equal character
        {"a*b", "a*b", true},
        {"draft-01.mov", "*-??.mov", true},
        {"report.final.mov", "*.mov*", true},
        {"ÉTÉ.mov", "été.*", true},                // lower-cased beyond ASCII
        {"cafe\u0301.mp4", "caf\u00e9.mp4", true}, // decomposed and precomposed é are equal
        {"cafe\u0301.mp4", "cafe?.mp4", false},    // é is one character however it is written
        {"caf\u00e9.mp4", "caf?.mp4", true},
        {"a/b.mov", "a?b.mov", true}, // "/" is an ordinary character
        {"[a].mov", "[a].mov", true}, // no character classes
        {"b.mov", "[ab].mov", false},
    };
    for (const auto& [name, pattern, expected] : cases) {
        SCOPED_TRACE(name + " ~ " + pattern);
        EXPECT_EQ(WatchFolderLogic::matchesGlob(name, pattern), expected);
    }
}

TEST(WatchFolderGlob, ExclusionTrimsBlanksAndIgnoresEmptyPatterns) {
    EXPECT_TRUE(WatchFolderLogic::isExcluded("a.tmp", {"  ", " *.tmp "}));
    EXPECT_TRUE(WatchFolderLogic::isExcluded("a.tmp", {"\t*.tmp\u3000"})); // tab and ideographic space
    EXPECT_FALSE(WatchFolderLogic::isExcluded("a.tmp", {"*.tmp\n"}));      // a line break stays part of it
    // An empty pattern matches an empty name in matchesGlob, so this is false only because blank
    // patterns are dropped before matching.
    EXPECT_FALSE(WatchFolderLogic::isExcluded("", {" ", ""}));
    EXPECT_FALSE(WatchFolderLogic::isExcluded("a.mov", {}));
    EXPECT_TRUE(WatchFolderLogic::isExcluded(".hidden.mov", {"*.txt", ".*"}));
}

TEST(WatchFolderGlob, PreparedPatternsAreFoldedOnceAndEachNameOncePerQuestion) {
    const std::vector<std::string> patterns = {"*.MOV", "  ", " *.tmp ", "draft-??.*", "*.mp4\n"};
    // The count does not belong to one set of globs and may already include foldings from other
    // tests, so the checks below use the difference from this reading.
    const std::uint64_t before = WatchFolderLogic::foldedTextCount();
    const WatchFolderLogic::ExclusionGlobs globs(patterns);
    // Five patterns less the blank one make four. The pattern ending in a line break is kept and
    // counted, yet "clip.mp4" is not excluded below, since the break is part of what must match.
    EXPECT_EQ(WatchFolderLogic::foldedTextCount() - before, 4u); // the blank pattern is dropped

    const std::vector<std::pair<std::string, bool>> names = {
        {"Holiday.mov", true},  {"a.tmp", true},     {"draft-01.mp4", true},
        {"draft-1.mp4", false}, {"clip.mp4", false}, {"cafe\u0301.mov", true},
    };
    for (const auto& [name, expected] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(globs.excludes(name), expected);
    }
    // One folding per name, however many patterns it is matched against.
    EXPECT_EQ(WatchFolderLogic::foldedTextCount() - before, 4u + names.size());
    // The one-shot call has to agree with the prepared globs on each name. It runs after the last
    // count check, so foldings of its own do not disturb the numbers.
    for (const auto& [name, expected] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WatchFolderLogic::isExcluded(name, patterns), expected);
    }
    EXPECT_FALSE(WatchFolderLogic::ExclusionGlobs({" ", "\t"}).excludes(""));
}

// A file system made of a table, recording which paths were asked about.
class FakeFileSystem : public WatchFolderLogic::FileSystemAccessor {
public:
    // Two separate dates per file let a case make either source unreadable, with an empty
    // optional, or let the two disagree.
    struct Item {
        std::optional<Date> content;
        std::optional<Date> attributes;
    };
    std::map<fs::path, Item> items;
    // Mutable because the overridden queries are const. Only fileExists adds to it, so its last
    // entry is the latest existence question, not the latest date lookup.
    mutable std::vector<fs::path> asked;

    bool fileExists(const fs::path& path) const override {
        asked.push_back(path);
        return items.contains(path);
    }
    std::optional<Date> contentModificationDate(const fs::path& url) const override {
        // A path that is not in the table answers like a file whose date cannot be read.
        const auto it = items.find(url);
        return it == items.end() ? std::nullopt : it->second.content;
    }
    std::optional<Date> attributesModificationDate(const fs::path& path) const override {
        const auto it = items.find(path);
        return it == items.end() ? std::nullopt : it->second.attributes;
    }
};

TEST(WatchFolderShouldEnqueue, LooksForTheJsonSidecarOfTheStem) {
    FakeFileSystem files;
    // The sidecar is dated 100 and the video 50, so the description is up to date and the first
    // question below is answered with false.
    files.items["/v/clip.description.json"] = {Date{100}, std::nullopt};
    files.items["/v/clip.mov"] = {Date{50}, std::nullopt};

    EXPECT_FALSE(WatchFolderLogic::shouldEnqueue("/v/clip.mov", std::nullopt, files));
    EXPECT_EQ(files.asked.back(), fs::path("/v/clip.description.json"));

    // With a sidecar folder only that folder counts, even with a sidecar beside the video.
    EXPECT_TRUE(WatchFolderLogic::shouldEnqueue("/v/clip.mov", fs::path("/s"), files));
    EXPECT_EQ(files.asked.back(), fs::path("/s/clip.description.json"));

    // Only the last extension is cut off, so "a.b.mov" leads to "a.b.description.json". The video
    // is not in the table either: a missing sidecar is enough to enqueue it.
    EXPECT_TRUE(WatchFolderLogic::shouldEnqueue("/v/a.b.mov", std::nullopt, files));
    EXPECT_EQ(files.asked.back(), fs::path("/v/a.b.description.json"));

    EXPECT_TRUE(WatchFolderLogic::shouldEnqueue("/v/noext", std::nullopt, files));
    EXPECT_EQ(files.asked.back(), fs::path("/v/noext.description.json"));
}

TEST(WatchFolderShouldEnqueue, ComparesTheDatesStrictly) {
    using Item = FakeFileSystem::Item;
    // An empty video means that the file is not in the table at all, unlike an Item whose dates
    // are empty.
    struct Case {
        std::string name;
        Item sidecar;
        std::optional<Item> video;
        bool expected;
    };
    // The sidecar exists in each case, so only a readable video date later than a readable sidecar
    // date gives true; a missing date on either side gives false. In the last case the resource
    // values compare 99 with 100 and say no, although the attributes, 200 against 0, would say
    // yes.
    const std::vector<Case> cases = {
        {"same date", {Date{100}, {}}, Item{Date{100}, {}}, false},
        {"video one second newer", {Date{100}, {}}, Item{Date{101}, {}}, true},
        {"video older", {Date{100}, {}}, Item{Date{99}, {}}, false},
        {"sidecar date unreadable", {{}, {}}, Item{Date{101}, {}}, false},
        {"video date unreadable", {Date{100}, {}}, Item{{}, {}}, false},
        {"video gone", {Date{100}, {}}, std::nullopt, false},
        {"dates from the attributes when the resource value is missing", {{}, Date{100}}, Item{{}, Date{101}}, true},
        {"the resource value wins over the attributes", {Date{100}, Date{0}}, Item{Date{99}, Date{200}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileSystem files;
        files.items["/v/clip.description.json"] = c.sidecar;
        if (c.video) {
            files.items["/v/clip.mov"] = *c.video;
        }
        EXPECT_EQ(WatchFolderLogic::shouldEnqueue("/v/clip.mov", std::nullopt, files), c.expected);
    }
}

} // namespace
} // namespace kl
