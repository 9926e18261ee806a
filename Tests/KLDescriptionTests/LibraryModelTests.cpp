#include "KLCore/Cancellation.h"
#include "KLDescription/LibraryModel.h"

#include "KLCore/JsonShape.h"
#include "KLDescription/DescriptionBuilder.h"
#include "KLDescription/DescriptionWriter.h"

#include "KLCore/ByteBudget.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/RecordMemory.h"
#include "KLCore/SafeFile.h"

#include "SampleDescriptions.h"
#include "Support/HeldHandBacks.h"
#include "Support/ResidentMemory.h"
#include "TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::minimalDescription;

DescriptionResult describing(const std::string& sourceFilename) {
    DescriptionResult d = minimalDescription();
    d.source.filename = sourceFilename;
    return d;
}

// `element` `count` times, as a JSON list.
std::string listOf(const std::string& element, std::size_t count) {
    std::string list = "[";
    list.reserve(count * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            list += ',';
        }
        list += element;
    }
    return list + "]";
}

// A valid description whose shots are `shots`, a JSON list.
std::string withShots(const std::string& shots) {
    json::Value d = json::encode(minimalDescription());
    d["shots"] = "@shots@";
    std::string text = d.dump();
    text.replace(text.find("\"@shots@\""), 9, shots);
    return text;
}

class LibraryModelTest : public testing::TestFolder {
protected:
    static void writeSidecar(const fs::path& file, const DescriptionResult& d) {
        test::writeFileMakingFolders(file, json::encodeText(d));
    }

    std::vector<LoadedSidecar> load(const fs::path& folder, bool recursive) {
        return LibraryModel::loadSidecars(folder, recursive, recordSkips());
    }

    // Notes each skip's file and message in `skipped`, and its report in `skips`.
    LibraryModel::SkipHandler recordSkips() {
        return [this](const fs::path& file, const LibraryModel::Skip& skip) {
            skipped.emplace_back(file, skip.message);
            skips.push_back(skip);
        };
    }

    // Sidecar paths relative to the test folder, in the order given.
    std::vector<std::string> relativePaths(const std::vector<LoadedSidecar>& loaded) const {
        std::vector<std::string> paths;
        for (const LoadedSidecar& sidecar : loaded) {
            paths.push_back(sidecar.sidecarURL.lexically_relative(root).string());
        }
        return paths;
    }

    std::map<std::string, std::string> skippedByName() const {
        std::map<std::string, std::string> byName;
        for (const auto& [file, message] : skipped) {
            EXPECT_TRUE(byName.emplace(file.filename().string(), message).second) << file << " reported twice";
        }
        return byName;
    }

    std::vector<std::pair<fs::path, std::string>> skipped;
    std::vector<LibraryModel::Skip> skips;
};

TEST_F(LibraryModelTest, FolderLoadsItsOwnSidecarsInPathOrderAndReportsWhatCannotBeRead) {
    const std::string decomposedE = "e\xCC\x81"; // e + combining acute; composed it sorts after "f"
    writeSidecar(root / "b.description.json", describing("b.mov"));
    writeSidecar(root / "a.description.json", describing("a.mov"));
    writeSidecar(root / "A.description.json", describing("A.mov"));
    writeSidecar(root / "f.description.json", describing("f.mov"));
    writeSidecar(root / (decomposedE + ".description.json"), describing(decomposedE + ".mov"));
    writeSidecar(root / "clip (2).description.json", describing("clip (2).mov"));
    writeSidecar(root / "sub" / "deeper.description.json", describing("deeper.mov"));
    // Not sidecars, or numbered copies: neither loaded nor reported, broken or not.
    writeSidecar(root / "clip.DESCRIPTION.JSON", describing("clip.mov"));
    writeSidecar(root / "clip.json", describing("clip.mov"));
    writeText(root / "clip.description (2).json", "{ broken");
    writeText(root / "clip.description (12).json", "{ broken");
    // Reported with their messages.
    writeText(root / "._clip.description.json", std::string("\0\5\26\7Mac", 7));
    fs::create_directory(root / "folder.description.json");
    ASSERT_EQ(::mkfifo((root / "fifo.description.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "x.description.json");
    fs::create_symlink(root / "gone.mov", root / "dangling.description.json");

    // A FIFO without a writer or /dev/zero read naively would block or never end.
    auto loading = std::async(std::launch::async, [&] { return load(root, false); });
    ASSERT_EQ(loading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<LoadedSidecar> loaded = loading.get();

    EXPECT_EQ(relativePaths(loaded),
              (std::vector<std::string>{"A.description.json", "a.description.json", "b.description.json",
                                        "clip (2).description.json", "f.description.json",
                                        decomposedE + ".description.json"}));
    ASSERT_EQ(loaded.size(), 6U);
    EXPECT_EQ(loaded[2].result(), describing("b.mov"));

    const auto reports = skippedByName();
    EXPECT_EQ(reports.size(), 5U);
    EXPECT_THAT(reports.at("._clip.description.json"), HasSubstr("parse error"));
    EXPECT_EQ(reports.at("folder.description.json"), (root / "folder.description.json").string() + ": Is a directory");
    EXPECT_EQ(reports.at("fifo.description.json"), (root / "fifo.description.json").string() + ": Not a regular file");
    EXPECT_EQ(reports.at("x.description.json"), (root / "x.description.json").string() + ": Not a regular file");
    EXPECT_EQ(reports.at("dangling.description.json"),
              (root / "dangling.description.json").string() + ": No such file or directory");
}

TEST_F(LibraryModelTest, TreeLoadsEveryDepthInterleavedByPathText) {
    writeSidecar(root / "a.description.json", describing("a.mov"));
    writeSidecar(root / "a0.description.json", describing("a0.mov"));
    writeSidecar(root / "a" / "x.description.json", describing("x.mov"));
    writeSidecar(root / "a" / "b" / "c" / "deep.description.json", describing("deep.mov"));
    writeSidecar(root / ".hidden" / "h.description.json", describing("h.mov"));
    // Cameras repeat names: both clips stay, each with its own video.
    writeSidecar(root / "day2" / "C0001.description.json", describing("C0001.MP4"));
    writeSidecar(root / "day1" / "C0001.description.json", describing("C0001.MP4"));
    writeSidecar(root / "day1" / "C0001.description (2).json", describing("C0001.MP4"));
    writeText(root / "day1" / "broken.description.json", "{\"schema_version\": \"1.0\"}");
    // A link back up the tree is not followed.
    fs::create_directory_symlink(root, root / "a" / "loop");

    const std::vector<LoadedSidecar> loaded = load(root, true);

    EXPECT_EQ(relativePaths(loaded),
              (std::vector<std::string>{".hidden/h.description.json", "a.description.json",
                                        "a/b/c/deep.description.json", "a/x.description.json", "a0.description.json",
                                        "day1/C0001.description.json", "day2/C0001.description.json"}));
    ASSERT_EQ(loaded.size(), 7U);
    EXPECT_EQ(loaded[5].sourceVideoURL(), root / "day1" / "C0001.MP4");
    EXPECT_EQ(loaded[6].sourceVideoURL(), root / "day2" / "C0001.MP4");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].first, root / "day1" / "broken.description.json");
    EXPECT_EQ(skipped[0].second, "missing required key \"source\" at the top level");
}

TEST_F(LibraryModelTest, FolderThatCannotBeListed) {
    writeText(root / "plain-file", "not a folder");
    struct Case {
        fs::path folder;
        std::string reason;
    };
    const std::vector<Case> cases{{root / "missing", "No such file or directory"},
                                  {root / "plain-file", "Not a directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        try {
            load(c.folder, false);
            ADD_FAILURE() << "listing did not fail";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.message(), c.folder.string() + ": " + c.reason);
        }
        EXPECT_TRUE(load(c.folder, true).empty());
        EXPECT_TRUE(skipped.empty());
    }
}

TEST_F(LibraryModelTest, AStoppedLoadEndsWithTheCancellationAndReportsItsProgress) {
    for (int i = 0; i < 200; ++i) {
        test::writeFileMakingFolders(root / ("clip" + std::to_string(i) + ".description.json"),
                                     json::encodeText(describing("clip" + std::to_string(i) + ".mov")));
    }
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    const auto loaded = LibraryModel::loadSidecars(
        root, false, {}, {}, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(loaded.size(), 200u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().second, 200u);
    EXPECT_EQ(progress.back(), std::make_pair(std::size_t{200}, std::size_t{200})) << "reported at the end";
    for (const bool recursive : {false, true}) {
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_THROW(LibraryModel::loadSidecars(root, recursive, {}, stopped.get_token()), CancellationError);
    }
}

// A stop that comes once every file is read, as the load reports that it has read them all, ends
// the load before it makes its list or reports its skips.
TEST_F(LibraryModelTest, AStopAfterTheLastFileIsReadEndsTheLoadBeforeItsList) {
    for (int i = 0; i < 40; ++i) {
        writeSidecar(root / ("clip" + std::to_string(i) + ".description.json"),
                     describing("clip" + std::to_string(i) + ".mov"));
    }
    writeText(root / "bad.description.json", "[]");
    for (const std::size_t threads : {1U, 8U}) {
        SCOPED_TRACE(threads);
        LibraryModel::LoadOptions options;
        options.threads = threads;
        std::stop_source stop;
        bool allRead = false;
        skipped.clear();
        EXPECT_THROW(LibraryModel::loadSidecars(
                         root, false,
                         recordSkips(),
                         stop.get_token(),
                         [&](std::size_t done, std::size_t total) {
                             if (done == total) {
                                 allRead = true;
                                 stop.request_stop();
                             }
                         },
                         ByteBudget::shared(), options),
                     CancellationError);
        EXPECT_TRUE(allRead);
        EXPECT_TRUE(skipped.empty());
    }
}

TEST_F(LibraryModelTest, EmptyFolderGivesNothing) {
    writeText(root / "notes.txt", "hello");
    EXPECT_TRUE(load(root, false).empty());
    EXPECT_TRUE(load(root, true).empty());
    EXPECT_TRUE(skipped.empty());
}

TEST_F(LibraryModelTest, SkipsAreReportedInListingOrderOnceEach) {
    // Enough files for the load to spread over several threads.
    for (int i = 0; i < 64; ++i) {
        writeSidecar(root / ("good-" + std::to_string(i) + ".description.json"), describing("g.mov"));
        writeText(root / ("bad-" + std::to_string(i) + ".description.json"), "[]");
    }
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with("bad-")) {
            listed.push_back(entry.path());
        }
    }

    EXPECT_EQ(load(root, false).size(), 64U);

    std::vector<fs::path> reported;
    for (const auto& [file, message] : skipped) {
        reported.push_back(file);
        EXPECT_EQ(message, "expected an object at the top level, found an array");
    }
    EXPECT_EQ(reported, listed);
}

TEST_F(LibraryModelTest, SizeBoundIsSixteenMebibytes) {
    std::string exact = json::encodeText(describing("exact.mov"));
    exact.resize(static_cast<std::size_t>(SafeFile::maxMetadataBytes), ' ');
    writeText(root / "exact.description.json", exact);
    writeText(root / "big.description.json", exact + " ");

    const std::vector<LoadedSidecar> loaded = load(root, false);

    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].result().source.filename, "exact.mov");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].second, "File too large (16777217 bytes): big.description.json");
}

TEST_F(LibraryModelTest, MalformedDescriptionsAreReportedWithTheDecodersMessage) {
    const json::Value valid = json::encode(minimalDescription());
    auto edited = [&](auto change) {
        json::Value document = valid;
        change(document);
        return document.dump();
    };
    struct Case {
        std::string name;
        std::string document;
        std::string message; // exact, or a part of it for the parser's own messages
        bool exact;
    };
    const std::vector<Case> cases{
        {"empty", "", "parse error", false},
        {"truncated", valid.dump().substr(0, 40), "parse error", false},
        {"trailing", valid.dump() + " x", "parse error", false},
        {"bad-utf8", "{\"summary\": \"\xC3\x28\"}", "parse error", false},
        {"array", "[1]", "expected an object at the top level, found an array", true},
        {"no-summary", edited([](json::Value& d) { d.erase("summary"); }),
         "missing required key \"summary\" at the top level", true},
        {"null-summary", edited([](json::Value& d) { d["summary"] = nullptr; }),
         "null value for required key \"summary\" at the top level", true},
        {"number-summary", edited([](json::Value& d) { d["summary"] = 3; }),
         "expected a string at summary, found the number 3", true},
        {"half-integer", edited([](json::Value& d) { d["source"]["file_size_bytes"] = 2.5; }),
         "expected a whole number in the 64-bit range at source.file_size_bytes, found the number 2.5", true},
        {"flag-text", edited([](json::Value& d) { d["review_flag"] = "yes"; }),
         "expected true or false at review_flag, found a string", true},
        {"date-fraction", edited([](json::Value& d) { d["source"]["described_at"] = "2025-01-31T12:00:00.5Z"; }),
         "expected an ISO 8601 date at source.described_at, found \"2025-01-31T12:00:00.5Z\"", true},
        {"date-no-zone", edited([](json::Value& d) { d["source"]["described_at"] = "2025-01-31T12:00:00"; }),
         "expected an ISO 8601 date at source.described_at, found \"2025-01-31T12:00:00\"", true},
        {"null-shot", edited([](json::Value& d) { d["shots"] = json::Value::array({nullptr}); }),
         "null element at shots[0]", true},
    };
    for (const Case& c : cases) {
        writeText(root / (c.name + ".description.json"), c.document);
    }
    // Keys the description does not know are ignored, and null optional values are absent.
    writeText(root / "extra.description.json", edited([](json::Value& d) {
                  d["unknown"] = 1;
                  d["flagged"] = nullptr;
              }));

    const std::vector<LoadedSidecar> loaded = load(root, false);

    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].result(), minimalDescription());
    const auto reports = skippedByName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = reports.find(c.name + ".description.json");
        ASSERT_NE(report, reports.end());
        if (c.exact) {
            EXPECT_EQ(report->second, c.message);
        } else {
            EXPECT_THAT(report->second, HasSubstr(c.message));
        }
    }
}

// While a sidecar loads, only what a description reads of it is kept; what is left out must change
// neither a loaded description nor a message.
TEST_F(LibraryModelTest, KeepingOnlyWhatADescriptionReadsChangesNoResultAndNoMessage) {
    const json::Value rich = json::encode(testing::richDescription());
    const std::string text = rich.dump();
    auto edited = [&](auto change) {
        json::Value document = rich;
        change(document);
        return document.dump();
    };
    std::string manyEmpty = "[{}";
    for (int i = 0; i < 2000; ++i) {
        manyEmpty += ",{}";
    }
    manyEmpty += "]";
    // As many empty shots as a description of this size may keep.
    const std::string fewEmpty = listOf("{}", 100);
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const json::Value fullFace = rich["shots"][0]["faces"][0];
    struct Case {
        std::string name;
        std::string document;
        bool loads;
    };
    const std::vector<Case> cases{
        {"unknown-keys", edited([&](json::Value& d) {
             d["x"] = json::parse(manyEmpty);
             d["source"]["extra"] = {{"deep", {1, 2, {{"k", "v"}}}}};
             d["shots"][0]["people"][0]["unknown"] = "text";
             d["global"]["themes_v2"] = nullptr;
         }),
         true},
        {"deep-unknown", "{\"x\":" + deep + "," + text.substr(1), true},
        {"escaped-texts", edited([](json::Value& d) { d["summary"] = "caf\xC3\xA9 \"quoted\"\n\\ \xF0\x9F\x8E\xA5"; }),
         true},
        {"empty-shots", edited([&](json::Value& d) { d["shots"] = json::parse(fewEmpty); }), true},
        {"empty-shots-no-version", edited([&](json::Value& d) {
             d["shots"] = json::parse(fewEmpty);
             d.erase("schema_version");
         }),
         false},
        {"hostile", "{\"x\":" + manyEmpty + "}", false},
        {"hostile-top-array", manyEmpty, false},
        {"top-text", "\"" + std::string(1000, 'a') + "\"", false},
        // A repeated key takes its last value.
        {"repeated-last-valid", "{\"summary\":[1],\"shots\":[null]," + text.substr(1), true},
        {"repeated-last-invalid", text.substr(0, text.size() - 1) + ",\"summary\":[1]}", false},
        // Values of the wrong kind are named by their kind only.
        {"summary-nested", edited([](json::Value& d) { d["summary"] = json::parse("[[[1]]]"); }), false},
        {"summary-object", edited([](json::Value& d) {
             d["summary"] = {{"a", {1, 2}}};
         }),
         false},
        {"source-text", edited([](json::Value& d) { d["source"] = std::string(500, 's'); }), false},
        {"source-array", edited([](json::Value& d) {
             d["source"] = {1, 2, 3};
         }),
         false},
        {"shots-object", edited([](json::Value& d) {
             d["shots"] = {{"a", 1}};
         }),
         false},
        {"shots-number", edited([](json::Value& d) { d["shots"] = 2.5; }), false},
        {"shots-text", edited([](json::Value& d) { d["shots"] = "shots"; }), false},
        {"flag-array", edited([](json::Value& d) { d["flagged"] = {true}; }), false},
        {"date-text", edited([](json::Value& d) { d["source"]["described_at"] = "yesterday"; }), false},
        {"size-text", edited([](json::Value& d) { d["source"]["file_size_bytes"] = "12"; }), false},
        // An array fails at its first element that fails; what follows is never read.
        {"tags-mixed", edited([](json::Value& d) {
             d["shots"][0]["tags"] = {"a", 3, "b", {{"c", 1}}, nullptr};
         }),
         false},
        {"earlier-failure-wins",
         edited([&](json::Value& d) { d["shots"] = json::parse("[{\"people_count\": 2.5}, null, {}]"); }), false},
        {"face-missing-key", edited([&](json::Value& d) {
             json::Value faces = json::Value::array({fullFace, {{"x", 0}}});
             for (int i = 0; i < 100; ++i) {
                 faces.push_back(fullFace);
             }
             d["shots"][0]["faces"] = faces;
         }),
         false},
        {"face-null-key", edited([](json::Value& d) { d["shots"][0]["faces"][0]["x"] = nullptr; }), false},
        {"people-wrong-kind", edited([](json::Value& d) { d["shots"][0]["people"] = json::parse("[{}, [], {}]"); }),
         false},
        {"people-late-wrong-kind",
         edited([](json::Value& d) { d["shots"][0]["people"] = json::parse("[{\"mood_confidence\": \"x\"}, 7]"); }),
         false},
        // The parser's own messages, also when what it fails on lies in a value that is passed over.
        {"syntax-after-skipped", "{\"x\":" + manyEmpty + ", \"summary\": }", false},
        {"truncated-in-skipped", "{\"x\":" + manyEmpty.substr(0, 100), false},
        {"literal-in-skipped", "{\"x\":[tru]," + text.substr(1), false},
        {"bad-utf8-in-skipped", "{\"x\":\"\xC3\x28\"," + text.substr(1), false},
        {"overflow-in-skipped", "{\"x\":1e999," + text.substr(1), false},
        {"trailing", text + " x", false},
    };
    for (const Case& c : cases) {
        writeText(root / (c.name + ".description.json"), c.document);
    }

    const std::vector<LoadedSidecar> loaded = load(root, false);

    std::map<std::string, DescriptionResult> loadedByName;
    for (const LoadedSidecar& sidecar : loaded) {
        loadedByName.emplace(sidecar.sidecarURL.filename().string(), sidecar.result());
    }
    const auto reports = skippedByName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.name + ".description.json";
        try {
            const DescriptionResult whole = json::decodeText<DescriptionResult>(c.document);
            ASSERT_TRUE(c.loads);
            ASSERT_TRUE(loadedByName.contains(file));
            EXPECT_EQ(loadedByName.at(file), whole);
        } catch (const json::DecodeError& error) {
            ASSERT_FALSE(c.loads) << error.message();
            ASSERT_TRUE(reports.contains(file));
            EXPECT_EQ(reports.at(file), error.message());
        }
    }
}

TEST_F(LibraryModelTest, LoadsHoldNoMoreThanTheirBudget) {
    // Every file holds a few mebibytes while it loads: a long transcript, or empty shots that are
    // all kept until the schema version turns out to be missing (each with room enough in the file
    // for what it keeps).
    const std::string padding(80, ' ');
    std::string emptyShots = "{\"shots\":[{}";
    for (int i = 0; i < 5'000; ++i) {
        emptyShots += "," + padding + "{}";
    }
    emptyShots += "]}";
    for (int i = 0; i < 12; ++i) {
        writeText(root / ("shots" + std::to_string(i) + ".description.json"), emptyShots);
    }
    std::map<std::string, DescriptionResult> expected;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "clip" + std::to_string(i);
        DescriptionResult d = describing(name + ".mov");
        d.transcript =
            TranscriptInfo{Text(600'000, static_cast<char>('a' + i)), "openai", "whisper-1", "en", std::nullopt};
        writeSidecar(root / (name + ".description.json"), d);
        expected.emplace(name + ".description.json", d);
    }
    auto loadWith = [&](ByteBudget& budget) {
        std::vector<std::string> messages;
        const std::vector<LoadedSidecar> loaded = LibraryModel::loadSidecars(
            root, false, [&](const fs::path&, const LibraryModel::Skip& skip) { messages.push_back(skip.message); }, {}, {},
            budget);
        EXPECT_EQ(loaded.size(), expected.size());
        for (const LoadedSidecar& sidecar : loaded) {
            EXPECT_EQ(sidecar.result(), expected.at(sidecar.sidecarURL.filename().string()));
        }
        EXPECT_EQ(messages, std::vector<std::string>(12, "missing required key \"schema_version\" at the top level"));
    };

    // Each shots file holds about 4 MiB in all: its kept shots and the shots decoded from them.
    ByteBudget budget(32 * 1024 * 1024);
    loadWith(budget);
    EXPECT_LE(budget.highWater(), budget.capacity());
    EXPECT_GE(budget.highWater(), std::size_t{2 * 1024 * 1024}) << "each file holds at least this";
    EXPECT_EQ(budget.inFlight(), 0U);

    // Two loads at once on a budget that none of these files fits in: a file that cannot go on beside
    // the other load's is read again, alone in the end.
    ByteBudget small(2 * 1024 * 1024);
    auto other = std::async(std::launch::async, [&] { loadWith(small); });
    loadWith(small);
    other.get();
    EXPECT_GT(small.highWater(), small.capacity());
    EXPECT_EQ(small.inFlight(), 0U);
}

// `make(count)` with the largest count whose written sidecar fits in `bytes`; the elements that
// the count adds must all be written alike.
template <class Make>
DescriptionResult largestWithin(std::size_t bytes, Make make) {
    const std::size_t one = json::encodeText(make(1)).size();
    const std::size_t each = json::encodeText(make(2)).size() - one;
    return make((bytes - one) / each + 1);
}

// Whatever a description holds, the sidecar writer's file of it loads as long as it can be read.
// What a description keeps for each byte of its file is much the same at any size, so most kinds of
// content are tried in 4 MiB files; a transcript fills the read limit, and the keywords are the
// 12.6 MiB of a million two-letter words that a fixed ceiling refused.
TEST_F(LibraryModelTest, EveryDescriptionTheWriterMakesUpToTheReadLimitLoads) {
    const auto limit = static_cast<std::size_t>(SafeFile::maxMetadataBytes);
    const std::size_t part = limit / 4;
    const Shot fullShot = testing::richDescription().shots[0];
    const auto withTranscript = [](std::size_t letters, RecordList<TranscriptSpeakerTurn> turns = {}) {
        DescriptionResult d = describing("clip.mov");
        d.transcript = TranscriptInfo{Text(letters, 't'), "openai", "whisper-1", "en", std::move(turns)};
        return d;
    };
    const auto withKeywords = [](const std::string& keyword) {
        return [keyword](std::size_t count) {
            DescriptionResult d = describing("clip.mov");
            d.global.searchKeywords = TextList(count, Text(keyword));
            return d;
        };
    };
    const std::vector<std::pair<std::string, DescriptionResult>> cases{
        {"transcript", largestWithin(limit, [&](std::size_t count) { return withTranscript(count); })},
        {"speaker-turns", largestWithin(part,
                                        [&](std::size_t count) {
                                            return withTranscript(
                                                0, RecordList<TranscriptSpeakerTurn>(
                                                       count, TranscriptSpeakerTurn{1, 3725.25, 3731.5, "Over here."}));
                                        })},
        {"two-letter-keywords", withKeywords("ab")(1'100'000)},
        // The most a description keeps for its bytes: a slot for each text that takes six spaces,
        // two quotes, a comma and a line feed in the file.
        {"empty-keywords", largestWithin(part, withKeywords(""))},
        {"full-shots", largestWithin(part,
                                     [&](std::size_t count) {
                                         DescriptionResult d = describing("clip.mov");
                                         d.shots = std::vector<Shot>(count, fullShot);
                                         return d;
                                     })},
        {"faces", largestWithin(part,
                                [&](std::size_t count) {
                                    DescriptionResult d = describing("clip.mov");
                                    d.shots[0].faces = RecordList<FaceBox>(count, FaceBox{0.1, 0.2, 0.3, 0.4, 0.98});
                                    return d;
                                })},
        // A job's answer whose shots hold nothing: the floor keeps room for about a hundred.
        {"empty-shots",
         [] {
             DescriptionResult d = describing("clip.mov");
             d.shots = std::vector<Shot>(100);
             return d;
         }()},
    };
    for (const auto& [name, description] : cases) {
        writeSidecar(root / (name + ".description.json"), description);
    }
    EXPECT_GT(fs::file_size(root / "transcript.description.json"), limit - 64);
    EXPECT_GT(fs::file_size(root / "two-letter-keywords.description.json"), 12 * 1024 * 1024U);
    EXPECT_GT(fs::file_size(root / "empty-keywords.description.json"), part - 64);

    const std::vector<LoadedSidecar> loaded = load(root, false);

    for (const auto& [file, message] : skipped) {
        ADD_FAILURE() << file.filename() << " skipped: " << message;
    }
    ASSERT_EQ(loaded.size(), cases.size());
    for (const auto& [name, description] : cases) {
        const auto found = std::find_if(loaded.begin(), loaded.end(), [&](const LoadedSidecar& sidecar) {
            return sidecar.sidecarURL.filename() == name + ".description.json";
        });
        ASSERT_NE(found, loaded.end()) << name;
        EXPECT_TRUE(found->result() == description) << name;
    }
}

TEST_F(LibraryModelTest, TheDecodedDescriptionIsChargedAndOneThatWouldKeepMoreThanItsFileAllowsIsSkipped) {
    // Each element costs a whole decoded shot or text, however little it takes in the file.
    const std::size_t fullShots = 1'000;
    DescriptionResult counted = describing("counted.mov");
    counted.shots = std::vector<Shot>(fullShots, testing::richDescription().shots[0]);
    writeSidecar(root / "counted" / "full-shots.description.json", counted);
    const fs::path folder = root / "bounded";
    // 180 KB on disk and 4.8 MB once decoded: an empty person costs a record, however small.
    test::writeFileMakingFolders(folder / "empty-people.description.json",
                                 withShots("[{\"people\":" + listOf("{}", 60'000) + "}]"));
    writeText(folder / "empty-tags.description.json", withShots("[{\"tags\":" + listOf("\"\"", 180'000) + "}]"));
    // The same descriptions as the writer writes them keep less than the multiple of their bytes.
    DescriptionResult writtenShots = describing("written-shots.mov");
    writtenShots.shots = std::vector<Shot>(3, Shot{});
    writtenShots.shots[1].tags = TextList(180'000, "");
    writtenShots.shots[2].people = RecordList<Person>(60'000);
    writeSidecar(folder / "written-tags.description.json", writtenShots);

    ByteBudget budget(256 * 1024 * 1024);
    const std::vector<LoadedSidecar> loadedCounted =
        LibraryModel::loadSidecars(root / "counted", false, {}, {}, {}, budget);
    ASSERT_EQ(loadedCounted.size(), 1U);
    EXPECT_EQ(loadedCounted[0].result(), counted);
    // The shots decoded from it were counted while it loaded.
    EXPECT_GE(budget.highWater(), fullShots * sizeof(Shot));
    EXPECT_EQ(budget.inFlight(), 0U);

    const std::vector<LoadedSidecar> loaded = load(folder, false);

    EXPECT_EQ(relativePaths(loaded), std::vector<std::string>{"bounded/written-tags.description.json"});
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].result(), writtenShots);
    const auto reports = skippedByName();
    EXPECT_EQ(reports.size(), 2U);
    for (const std::string name : {"empty-people.description.json", "empty-tags.description.json"}) {
        ASSERT_TRUE(reports.contains(name)) << name;
        const std::size_t bound = 1024 * 1024 + 8 * fs::file_size(folder / name);
        EXPECT_EQ(reports.at(name),
                  "Description too large (more than " + std::to_string(bound) + " bytes in memory): " + name);
    }
}

// A vision model's answer as the job receives it: `shots`, a JSON list, and `global` keywords.
std::string answer(const std::string& shots, const std::string& keywords = "[]") {
    return "```json\n{\"summary\": \"A street.\", \"shots\": " + shots +
           ", \"global\": {\"search_keywords\": " + keywords + "}}\n```";
}

// Through the job's own builder and writer: what a job leaves beside `video`.
fs::path writtenByAJob(const fs::path& video, const std::string& modelAnswer,
                       const std::optional<TranscriptInfo>& transcript = std::nullopt) {
    const SourceMetadata source{Text(video.filename().string()),
                                3600,
                                "1920x1080",
                                25,
                                "h264",
                                850'000'000,
                                std::nullopt,
                                Date{7.5e8},
                                std::nullopt};
    const EngineMetadata engine{"openai", "gpt-4o", 32, "even-distribution"};
    const DescriptionResult result = DescriptionBuilder::build(modelAnswer, source, engine, transcript);
    const std::vector<fs::path> written =
        DescriptionWriter().write(result, video, OutputConfig{OutputFormat::json, ConflictPolicy::overwrite, {}});
    EXPECT_EQ(written.size(), 1U);
    return written.at(0);
}

// What the library keeps of a sidecar for each byte of it, as the load counts it.
double keptPerByte(const fs::path& sidecar) {
    std::uint64_t read = 0;
    std::size_t decoded = 0;
    json::ParseControl control;
    control.grow = [](std::size_t) { return true; };
    control.onParsed = [&](std::uint64_t bytes, std::size_t built) {
        read = bytes;
        decoded = built;
    };
    json::ScratchValue kept;
    EXPECT_TRUE(json::parseFileFor<DescriptionResult>(sidecar, SafeFile::maxMetadataBytes, control, kept));
    return static_cast<double>(clipRecordBytes + decoded) / static_cast<double>(read);
}

// A model's answer, sparse or full, and the transcript beside it, as a job receives them.
struct JobAnswer {
    std::string modelAnswer;
    std::optional<TranscriptInfo> transcript;
};

JobAnswer jobAnswerNamed(const std::string& name) {
    const auto shotsOf = [](const std::string& shot, std::size_t count) { return listOf(shot, count); };
    if (name == "crowds-of-unnamed-people") {
        return {answer(shotsOf("{\"people\": " + listOf("{\"face_id\": 3, \"name\": \"x\"}", 5) + "}", 32)), {}};
    }
    if (name == "people-with-only-a-pose") {
        return {answer(shotsOf("{\"people\": " + listOf("{\"pose\": \"standing\"}", 14) + "}", 32)), {}};
    }
    if (name == "130-empty-shots") {
        return {answer(shotsOf("{}", 130)), {}};
    }
    if (name == "shots-with-an-empty-list") {
        return {answer(shotsOf("{\"tags\": []}", 500)), {}};
    }
    if (name == "20000-empty-shots") {
        return {answer(shotsOf("{}", 20'000)), {}};
    }
    if (name == "empty-people") {
        return {answer(shotsOf("{\"people\": " + listOf("{}", 40) + "}", 200)), {}};
    }
    if (name == "many-faces") {
        const std::string face = "{\"x\": 0.1, \"y\": 0.2, \"width\": 0.05, \"height\": 0.1, \"confidence\": 0.9}";
        return {answer(shotsOf("{\"faces\": " + listOf(face, 50) + "}", 64)), {}};
    }
    if (name == "two-hours-of-speech") {
        std::string speech;
        RecordList<TranscriptSpeakerTurn> turns;
        for (int minute = 0; minute < 120; ++minute) {
            const std::string said(900, 'w');
            speech += said + ' ';
            turns.push_back(TranscriptSpeakerTurn{minute % 3, minute * 60.0, minute * 60.0 + 59.5, Text(said)});
        }
        return {answer(shotsOf("{}", 8)), TranscriptInfo{Text(speech), "openai", "whisper-1", "en", turns}};
    }
    // As many one-letter keywords as fit in the read limit, six spaces, quotes, comma and line feed each.
    EXPECT_EQ(name, "a-million-keywords");
    const std::size_t keywords = (static_cast<std::size_t>(SafeFile::maxMetadataBytes) - 4096) / 11;
    return {answer("[{}]", listOf("\"k\"", keywords)), {}};
}

// The answers whose sidecars are loaded a thousand at a time below.
const std::vector<std::string> answersOfTheThousand{"crowds-of-unnamed-people", "people-with-only-a-pose",
                                                    "130-empty-shots", "shots-with-an-empty-list", "empty-people"};

class LibraryModelJobAnswerTest : public LibraryModelTest, public ::testing::WithParamInterface<std::string> {};

// Whatever a job's answer says, sparse or full, the sidecar it writes keeps less than the load's
// multiple of its bytes, so it loads alone.
TEST_P(LibraryModelJobAnswerTest, TheSidecarAJobWritesLoadsAlone) {
    const std::string& name = GetParam();
    const JobAnswer given = jobAnswerNamed(name);
    const fs::path sidecar = writtenByAJob(root / name / (name + ".mov"), given.modelAnswer, given.transcript);
    const double ratio = keptPerByte(sidecar);
    EXPECT_LT(ratio, 8.0);
    std::cout << "kept for a byte of the sidecar: " << ratio << '\n';
    if (name == "a-million-keywords") {
        EXPECT_GT(fs::file_size(sidecar), 15 * 1024 * 1024U);
    }
    skipped.clear();
    const std::vector<LoadedSidecar> alone = load(sidecar.parent_path(), false);
    EXPECT_TRUE(skipped.empty()) << (skipped.empty() ? "" : skipped[0].second);
    ASSERT_EQ(alone.size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, LibraryModelJobAnswerTest,
                         ::testing::Values("crowds-of-unnamed-people", "people-with-only-a-pose", "130-empty-shots",
                                         "shots-with-an-empty-list", "20000-empty-shots", "empty-people", "many-faces",
                                         "two-hours-of-speech", "a-million-keywords"),
                         [](const ::testing::TestParamInfo<std::string>& answerName) {
                             std::string name = answerName.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A thousand sidecars such as jobs write load together, each as it loads alone.
TEST_F(LibraryModelTest, AThousandSidecarsJobsWroteLoadTogether) {
    std::vector<std::pair<fs::path, DescriptionResult>> thousand;
    for (const std::string& name : answersOfTheThousand) {
        SCOPED_TRACE(name);
        const JobAnswer given = jobAnswerNamed(name);
        const fs::path sidecar = writtenByAJob(root / name / (name + ".mov"), given.modelAnswer, given.transcript);
        const std::vector<LoadedSidecar> alone = load(sidecar.parent_path(), false);
        ASSERT_EQ(alone.size(), 1U);
        thousand.emplace_back(sidecar, alone[0].result());
    }
    const fs::path folder = root / "thousand";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < 1'000; ++i) {
        const auto& [sidecar, result] = thousand[i % thousand.size()];
        fs::copy_file(sidecar, folder / (std::to_string(1000 + i) + ".description.json"));
    }
    skipped.clear();
    const std::vector<LoadedSidecar> loaded = load(folder, false);
    EXPECT_TRUE(skipped.empty()) << (skipped.empty() ? "" : skipped[0].second);
    ASSERT_EQ(loaded.size(), 1'000U);
    for (std::size_t i = 0; i < loaded.size(); i += 97) {
        EXPECT_TRUE(loaded[i].result() == thousand[i % thousand.size()].second) << i;
    }
}

// A folder of sidecars that each keep more than their share: the first ones in the list's order
// draw on the load's one floor until it is spent, the rest are left out with one report naming the
// first of them, and a sidecar within its share still loads. The same list and the same report
// whatever order the folder lists its files in (as another file system would) and whatever the
// threads; the skips are reported in listing order.
TEST_F(LibraryModelTest, OneAllowanceForTheWholeLoadLeavesOutTheSameFilesInTheListsOrder) {
    // About 38 KB each, keeping about 400 KB: 100 KB beyond its share.
    const std::string hungry = withShots("[{\"tags\":" + listOf("\"\"", 12'500) + "}]");
    const std::size_t files = 24;
    // Written last first, so that a file system listing in the order of creation (or its reverse)
    // does not list them in the list's order either.
    for (std::size_t i = files; i-- > 0;) {
        writeText(root / ("hungry-" + std::to_string(100 + i) + ".description.json"), hungry);
        if (i == files / 2) {
            writeText(root / "a-bad.description.json", "[]");
        }
    }
    writeSidecar(root / "zz-good.description.json", describing("good.mov"));

    enum class Listing { AsListed, Reversed, Shuffled };
    std::optional<std::size_t> hungryLoaded;
    for (const Listing listing : {Listing::AsListed, Listing::Reversed, Listing::Shuffled}) {
        for (const std::size_t threads : {1U, 8U}) {
            SCOPED_TRACE(::testing::Message() << "listing " << static_cast<int>(listing) << ", threads " << threads);
            std::vector<fs::path> listed;
            LibraryModel::LoadOptions options;
            options.threads = threads;
            options.onListed = [&](std::vector<fs::path>& found) {
                if (listing == Listing::Reversed) {
                    std::reverse(found.begin(), found.end());
                } else if (listing == Listing::Shuffled) {
                    std::shuffle(found.begin(), found.end(), std::mt19937(42));
                }
                listed = found;
            };
            skipped.clear();
            skips.clear();
            const std::vector<LoadedSidecar> loaded = LibraryModel::loadSidecars(
                root, false, recordSkips(), {},
                {}, ByteBudget::shared(), options);

            // The first hungry files of the list, then the good one.
            ASSERT_GE(loaded.size(), 6U);
            const std::size_t kept = loaded.size() - 1;
            EXPECT_LE(kept, 12U);
            if (!hungryLoaded) {
                hungryLoaded = kept;
            }
            EXPECT_EQ(kept, *hungryLoaded);
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < kept; ++i) {
                expected.push_back("hungry-" + std::to_string(100 + i) + ".description.json");
            }
            expected.push_back("zz-good.description.json");
            EXPECT_EQ(relativePaths(loaded), expected);

            // One report for the malformed file, one naming the first hungry file left out, in the
            // order the folder listed them.
            const fs::path firstLeftOut = root / ("hungry-" + std::to_string(100 + kept) + ".description.json");
            std::vector<fs::path> reportedInListing;
            for (const fs::path& file : listed) {
                if (file == firstLeftOut || file.filename() == "a-bad.description.json") {
                    reportedInListing.push_back(file);
                }
            }
            ASSERT_EQ(skipped.size(), 2U);
            EXPECT_EQ(std::vector<fs::path>({skipped[0].first, skipped[1].first}), reportedInListing);
            const std::size_t report = skipped[0].first == firstLeftOut ? 0 : 1;
            EXPECT_EQ(skips[report].kind, LibraryModel::SkipKind::notLoaded);
            EXPECT_EQ(skips[report].files, files - kept);
            EXPECT_EQ(skips[report].message,
                      std::to_string(files - kept) +
                          " sidecars were not loaded, starting with this one: the library keeps in memory at most 8 "
                          "times the bytes of the sidecars it read and 1 MiB besides, and these descriptions would "
                          "take more; later sidecars that fit within that were loaded");
            EXPECT_EQ(skips[1 - report].kind, LibraryModel::SkipKind::unusable);
            EXPECT_EQ(skips[1 - report].files, 1U);
        }
    }
}

// The report of one file left out speaks of it alone.
TEST(LibraryModelMessages, TheReportOfOneFileLeftOutSpeaksOfIt) {
    EXPECT_EQ(LibraryModel::notLoadedMessage(1),
              "1 sidecar was not loaded, this one: the library keeps in memory at most 8 times the bytes of the "
              "sidecars it read and 1 MiB besides, and its description would take more; later sidecars that fit "
              "within that were loaded");
}

// A sidecar that the job rewrites while the library reads it is judged by what was read of it.
TEST_F(LibraryModelTest, TheBoundFollowsTheBytesReadNotTheSizeWhenOpened) {
    DescriptionResult small = describing("clip.mov");
    DescriptionResult large = describing("clip.mov");
    large.global.searchKeywords = TextList(50'000, "ab"); // 600 KB written, 1.6 MB kept
    const fs::path file = root / "clip.description.json";
    writeSidecar(file, small);
    const std::string largeText = json::encodeText(large);
    ASSERT_GT(largeText.size(), 500'000U);
    LibraryModel::LoadOptions options;
    options.threads = 1;
    bool rewritten = false;
    options.onCheckpoint = [&](const fs::path&, LibraryModel::FileStage stage) {
        if (stage == LibraryModel::FileStage::Parse && !rewritten) {
            rewritten = true; // opened at its small size, read at its large one
            std::ofstream(file, std::ios::binary | std::ios::trunc) << largeText;
        }
    };

    const std::vector<LoadedSidecar> loaded = LibraryModel::loadSidecars(
        root, false, recordSkips(), {}, {},
        ByteBudget::shared(), options);

    EXPECT_TRUE(rewritten);
    EXPECT_TRUE(skipped.empty()) << (skipped.empty() ? "" : skipped[0].second);
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_TRUE(loaded[0].result() == large);
}

// A description of `hours` of speech: a long transcript and 300 speaker turns an hour, about 130 KB
// on disk for each hour.
DescriptionResult recordedSpeech(const std::string& name, int hours) {
    const std::string sentence = "we walked down to the harbour before the boats came in, ";
    std::string text;
    while (text.size() < 60'000U * static_cast<std::size_t>(hours)) {
        text += sentence;
    }
    RecordList<TranscriptSpeakerTurn> turns;
    for (int i = 0; i < 300 * hours; ++i) {
        turns.push_back(
            {i % 3, i * 12.0, i * 12.0 + 11.5, Text(text.substr(static_cast<std::size_t>(i) * 7 % 1000, 180))});
    }
    DescriptionResult d = describing(name + ".mov");
    d.transcript = TranscriptInfo{Text(std::move(text)), "openai", "whisper-1", "en", std::move(turns)};
    return d;
}

// Sidecars of long recordings are loaded by the helper threads, and no file is parsed a second time
// on another thread, whatever it holds while it is parsed: neither a long recording nor a file that
// piles up empty people until it is refused.
TEST_F(LibraryModelTest, SidecarsOfLongRecordingsAreEachParsedOnce) {
    std::map<std::string, DescriptionResult> expected;
    for (const int hours : {1, 2, 4, 8}) {
        for (int i = 0; i < 6; ++i) {
            const std::string name = "talk" + std::to_string(hours) + "h-" + std::to_string(i);
            expected.emplace(name + ".description.json", recordedSpeech(name, hours));
            writeSidecar(root / (name + ".description.json"), expected.at(name + ".description.json"));
        }
    }
    ASSERT_GT(fs::file_size(root / "talk1h-0.description.json"), 120'000U);
    ASSERT_GT(fs::file_size(root / "talk8h-0.description.json"), 1'000'000U);
    // 900 KB of compact empty people, each of which takes a whole record: refused.
    writeText(root / "empty-people.description.json", "{\"shots\":[{\"people\":" + listOf("{}", 300'000) + "}]}");
    std::mutex mutex;
    std::map<std::string, int> parses;
    LibraryModel::LoadOptions options;
    options.threads = 4;
    options.onCheckpoint = [&](const fs::path& file, LibraryModel::FileStage stage) {
        if (stage == LibraryModel::FileStage::Open) {
            const std::lock_guard lock(mutex);
            ++parses[file.filename().string()];
        }
    };

    const std::vector<LoadedSidecar> loaded = LibraryModel::loadSidecars(
        root, false, recordSkips(), {},
        {}, ByteBudget::shared(), options);

    ASSERT_EQ(loaded.size(), expected.size());
    for (const LoadedSidecar& sidecar : loaded) {
        EXPECT_TRUE(sidecar.result() == expected.at(sidecar.sidecarURL.filename().string())) << sidecar.sidecarURL;
    }
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].first.filename(), "empty-people.description.json");
    ASSERT_EQ(parses.size(), expected.size() + 1);
    for (const auto& [name, times] : parses) {
        EXPECT_EQ(times, 1) << name;
    }
}

TEST_F(LibraryModelTest, ASkipMessageQuotingALongRunOfTheFileKeepsItsStartAndItsEnd) {
    json::Value longDate = json::encode(minimalDescription());
    longDate["source"]["described_at"] = std::string(300'000, '9');
    const std::vector<std::pair<std::string, std::string>> cases{
        // Quoted with every line feed written out as "<U+000A>".
        {"line-feeds", "[" + std::string(300'000, '\n') + "x"},
        {"long-date", longDate.dump()},
    };
    for (const auto& [name, text] : cases) {
        writeText(root / (name + ".description.json"), text);
    }

    EXPECT_TRUE(load(root, false).empty());

    const auto reports = skippedByName();
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::string whole;
        try {
            json::decodeText<DescriptionResult>(text);
        } catch (const json::DecodeError& error) {
            whole = error.message();
        }
        ASSERT_GT(whole.size(), 300'000U);
        const std::string& reported = reports.at(name + ".description.json");
        EXPECT_LE(reported.size(), 1000U);
        EXPECT_EQ(reported.substr(0, 400), whole.substr(0, 400));
        EXPECT_EQ(reported.substr(reported.size() - 400), whole.substr(whole.size() - 400));
    }
}

// The budget holds the load inside its one file: the file cannot be finished, so only a stop heard
// inside it ends the load.
TEST_F(LibraryModelTest, AStopEndsALoadWaitingInsideAFileForRoomInTheBudget) {
    writeSidecar(root / "clip.description.json", describing("clip.mov"));
    ByteBudget budget(4 * 1024 * 1024);
    ByteBudget::Lease everything = budget.acquire(budget.capacity());
    std::stop_source stop;
    std::promise<void> started;
    auto loading = std::async(std::launch::async, [&] {
        bool first = true;
        return LibraryModel::loadSidecars(
            root, false, {}, stop.get_token(),
            [&](std::size_t, std::size_t) {
                if (std::exchange(first, false)) {
                    started.set_value(); // the next thing the load does is read the file
                }
            },
            budget);
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stop.request_stop();
    const bool ended = loading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    everything.release(); // lets a load that did not hear the stop finish
    EXPECT_TRUE(ended) << "the stop was not heard inside the file";
    EXPECT_THROW(loading.get(), CancellationError);
    EXPECT_EQ(budget.inFlight(), 0U);
}

TEST_F(LibraryModelTest, AStopIsHeardInsideTheParseAndInsideTheDecodeOfAFile) {
    // Enough text for many buffers and enough elements for many checkpoints of the decode.
    const std::string big = withShots(listOf(
        "{\"framing_notes\":\"" + std::string(200, 'n') + "\",\"tags\":[\"harbour\",\"boats\",\"gulls\"]}", 5'000));
    ASSERT_GT(big.size(), std::size_t{1024 * 1024});
    writeText(root / "big.description.json", big);
    writeSidecar(root / "small.description.json", describing("small.mov"));

    for (const LibraryModel::FileStage stage : {LibraryModel::FileStage::Parse, LibraryModel::FileStage::Decode}) {
        SCOPED_TRACE(stage == LibraryModel::FileStage::Parse ? "parse" : "decode");
        std::stop_source stop;
        int reached = 0;      // checkpoints of the big file in the stage, up to the stop
        int afterStop = 0;    // checkpoints of the big file after the stop
        bool decoded = false; // the big file reached its decode
        LibraryModel::LoadOptions options;
        options.threads = 1;
        options.onCheckpoint = [&](const fs::path& file, LibraryModel::FileStage at) {
            if (file.filename() != "big.description.json") {
                return;
            }
            if (stop.stop_requested()) {
                ++afterStop;
                return;
            }
            decoded = decoded || at == LibraryModel::FileStage::Decode;
            if (at == stage && ++reached == 3) {
                stop.request_stop(); // well inside the file
            }
        };
        ByteBudget budget(64 * 1024 * 1024);

        EXPECT_THROW(LibraryModel::loadSidecars(root, false, {}, stop.get_token(), {}, budget, options),
                     CancellationError);

        EXPECT_EQ(reached, 3);
        EXPECT_EQ(afterStop, 0) << "the file went on after the stop";
        EXPECT_EQ(decoded, stage == LibraryModel::FileStage::Decode);
        EXPECT_EQ(budget.inFlight(), 0U);
    }
}

// A stop at any moment of a load of large descriptions, not only at the points where it listens:
// the load returns without waiting for what it built to be freed (millions of values take most of
// a second), even while the budget's thread that frees them is busy; their bytes stay counted until
// that thread has freed them.
TEST_F(LibraryModelTest, AStoppedLoadReturnsWithoutWaitingForWhatItBuiltToBeFreed) {
    for (int i = 0; i < 3; ++i) {
        DescriptionResult d = describing("clip" + std::to_string(i) + ".mov");
        d.global.searchKeywords = TextList(150'000, "ab");
        writeSidecar(root / ("clip" + std::to_string(i) + ".description.json"), d);
    }
    ByteBudget budget(256 * 1024 * 1024);
    const auto whole = std::chrono::steady_clock::now();
    ASSERT_EQ(LibraryModel::loadSidecars(root, false, {}, {}, {}, budget).size(), 3U);
    const auto loadTime = std::chrono::steady_clock::now() - whole;

    // Keeps the budget's freeing thread busy until released.
    struct Blocker {
        explicit Blocker(std::shared_future<void> until) : released(std::move(until)) {}
        Blocker(const Blocker&) = delete;
        Blocker(Blocker&&) = default;
        ~Blocker() {
            if (released.valid()) {
                released.wait();
            }
        }
        std::shared_future<void> released;
    };
    std::promise<void> release;
    budget.freeLater(Blocker{release.get_future().share()});

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 4; ++round) {
        std::stop_source stop;
        auto loading = std::async(std::launch::async, [&] {
            return LibraryModel::loadSidecars(root, false, {}, stop.get_token(), {}, budget);
        });
        std::this_thread::sleep_for(loadTime * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        stop.request_stop();
        const bool returned = loading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!returned) {
            release.set_value(); // lets a load that waits for the freeing end before the test fails
        }
        ASSERT_TRUE(returned) << "the stopped load waited for its values to be freed";
        try {
            EXPECT_EQ(loading.get().size(), 3U); // the stop came after the end
        } catch (const CancellationError&) {
        }
    }

    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (budget.inFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(budget.inFlight(), 0U);
}

// A hand-back of freed memory walks and locks every heap of the process and hears no stop: a load
// asks for none, however it ends, also not once the budget's thread has freed what a large parse
// held. Its descriptions lie in arenas that go back to the system with the last of them: with the
// list it returned, or, for a stopped load, once the budget's thread has freed what it had made.
TEST_F(LibraryModelTest, ALoadHandsBackNoMemoryOfTheProcessAndItsDescriptionsGoWithTheirArenas) {
    DescriptionResult large = describing("a.mov");
    large.global.searchKeywords = TextList(300'000, "ab");
    writeSidecar(root / "a.description.json", large);
    writeSidecar(root / "b.description.json", describing("b.mov"));
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a load stopped in its second file" : "a load read to its end");
        ByteBudget budget(256 * 1024 * 1024);
        test::HeldHandBacks handBacks;
        const std::size_t before = RecordArena::mappedInProcess();
        std::stop_source stop;
        LibraryModel::LoadOptions options;
        options.threads = 1; // the large file first, then the other
        options.onCheckpoint = [&](const fs::path& file, LibraryModel::FileStage stage) {
            if (stopped && file.filename() == "b.description.json" && stage == LibraryModel::FileStage::Open) {
                stop.request_stop();
            }
        };
        auto loading = std::async(std::launch::async, [&] {
            return LibraryModel::loadSidecars(root, false, {}, stop.get_token(), {}, budget, options);
        });
        // A hand-back is held until released: a load that asked for one on its own thread would hang.
        // The wait is generous, for a sanitizer build on a busy machine (18 s seen alone).
        const bool returned = loading.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!returned) {
            handBacks.release();
        }
        ASSERT_TRUE(returned) << "the load waited for a hand-back";
        if (stopped) {
            EXPECT_THROW(loading.get(), CancellationError);
        } else {
            std::vector<LoadedSidecar> list = loading.get();
            ASSERT_EQ(list.size(), 2U);
            EXPECT_GT(RecordArena::mappedInProcess(), before + 300'000 * sizeof(Text));
            list.clear();
        }
        ASSERT_GE(budget.highWater(), std::size_t{16} * 1024 * 1024) << "the large parse was not handed over";
        for (int waited = 0; waited < 6000 && RecordArena::mappedInProcess() != before; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(RecordArena::mappedInProcess(), before) << "the descriptions' arenas were not given back";
        EXPECT_TRUE(handBacks.waitFor(1, std::chrono::milliseconds(300)).empty()) << "the load handed memory back";
    }
}

// A load given an earlier one shares the descriptions of the files whose status has not changed
// since, and reads every other file: one written again in place with a description of the same
// length and its modification time put back, one replaced by another file, a new one and a broken
// one. What it returns and reports is what a load that reads every file returns and reports.
TEST_F(LibraryModelTest, ALoadSharesTheClipsOfFilesUnchangedSinceAnEarlierLoad) {
    for (const char* name : {"a", "b", "c", "d"}) {
        writeSidecar(root / (std::string(name) + ".description.json"), describing(std::string(name) + ".mov"));
    }
    writeText(root / "broken.description.json", "{ broken");

    std::mutex mutex;
    std::set<std::string> parsed;
    LibraryModel::LoadOptions options;
    options.settling = std::chrono::nanoseconds(0);
    options.onCheckpoint = [&](const fs::path& file, LibraryModel::FileStage stage) {
        if (stage == LibraryModel::FileStage::Parse) {
            const std::lock_guard lock(mutex);
            parsed.insert(file.filename().string());
        }
    };
    std::vector<LibraryModel::FileStamp> stamps;
    options.stamps = &stamps;
    const auto first = std::make_shared<const std::vector<LoadedSidecar>>(
        LibraryModel::loadSidecars(root, false, {}, {}, {}, ByteBudget::shared(), options));
    ASSERT_EQ(first->size(), 4U);
    ASSERT_EQ(stamps.size(), 4U);
    EXPECT_TRUE(std::ranges::all_of(stamps, &LibraryModel::FileStamp::settled));
    EXPECT_EQ(parsed.size(), 5U);

    // The file system's clock moves on between the first load and the changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const fs::path rewritten = root / "b.description.json";
    struct stat before {};
    ASSERT_EQ(::stat(rewritten.c_str(), &before), 0);
    {
        std::ofstream inPlace(rewritten, std::ios::binary | std::ios::trunc);
        inPlace << json::encodeText(describing("B.mov"));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, rewritten.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(rewritten.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    writeSidecar(root / "replacing.json", describing("C.mov"));
    fs::rename(root / "replacing.json", root / "c.description.json");
    writeSidecar(root / "e.description.json", describing("e.mov"));

    parsed.clear();
    options.previous = std::make_shared<const LibraryModel::LoadedList>(LibraryModel::LoadedList{first, stamps});
    std::vector<LibraryModel::FileStamp> secondStamps;
    options.stamps = &secondStamps;
    const std::vector<LoadedSidecar> second =
        LibraryModel::loadSidecars(root, false, recordSkips(), {}, {}, ByteBudget::shared(), options);
    EXPECT_EQ(parsed, (std::set<std::string>{"b.description.json", "broken.description.json",
                                             "c.description.json", "e.description.json"}));
    ASSERT_EQ(second.size(), 5U);
    EXPECT_EQ(secondStamps.size(), 5U);
    EXPECT_EQ(second[0].sharedResult(), (*first)[0].sharedResult());
    EXPECT_EQ(second[1].result().source.filename, "B.mov");
    EXPECT_EQ(second[2].result().source.filename, "C.mov");
    EXPECT_EQ(second[3].sharedResult(), (*first)[3].sharedResult());
    EXPECT_EQ(second[4].result().source.filename, "e.mov");

    const auto sharingSkips = skipped;
    skipped.clear();
    EXPECT_EQ(second, load(root, false));
    EXPECT_EQ(sharingSkips, skipped);
}

// A file whose status changed shortly before a load may change again without a new status on a file
// system with coarse times: the next load reads it again, even unchanged.
TEST_F(LibraryModelTest, FilesChangedShortlyBeforeALoadAreReadAgainByTheNext) {
    writeSidecar(root / "a.description.json", describing("a.mov"));
    std::vector<LibraryModel::FileStamp> stamps;
    LibraryModel::LoadOptions options;
    options.stamps = &stamps;
    const auto first = std::make_shared<const std::vector<LoadedSidecar>>(
        LibraryModel::loadSidecars(root, false, {}, {}, {}, ByteBudget::shared(), options));
    ASSERT_EQ(stamps.size(), 1U);
    EXPECT_FALSE(stamps[0].settled);

    options.previous = std::make_shared<const LibraryModel::LoadedList>(LibraryModel::LoadedList{first, stamps});
    bool read = false;
    options.onCheckpoint = [&](const fs::path&, LibraryModel::FileStage stage) {
        read = read || stage == LibraryModel::FileStage::Parse;
    };
    const std::vector<LoadedSidecar> second =
        LibraryModel::loadSidecars(root, false, {}, {}, {}, ByteBudget::shared(), options);
    EXPECT_TRUE(read);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_NE(second[0].sharedResult(), (*first)[0].sharedResult());
    EXPECT_EQ(second, *first);
}

TEST(LoadedSidecar, PosterAndSourceVideoBesideTheSidecar) {
    struct Case {
        fs::path sidecar;
        std::string source;
        fs::path poster;
        std::optional<fs::path> video;
    };
    const std::vector<Case> cases{
        {"/v/day1/clip.description.json", "clip.mov", "/v/day1/clip.description.jpg", "/v/day1/clip.mov"},
        {"/v/day1/clip.description (2).json", "clip.mov", "/v/day1/clip.description (2).jpg", "/v/day1/clip.mov"},
        {"/v/day1/clip.description.json", "../clip.mov", "/v/day1/clip.description.jpg", std::nullopt},
        {"/v/day1/clip.description.json", "", "/v/day1/clip.description.jpg", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sidecar.string() + " + " + c.source);
        const LoadedSidecar sidecar{c.sidecar, describing(c.source)};
        EXPECT_EQ(sidecar.posterURL(), c.poster);
        EXPECT_EQ(sidecar.sourceVideoURL(), c.video);
    }
}

TEST(RerateCandidates, ReviewAndRefusalsWithTheirReasonsSortedBySource) {
    auto sidecar = [](const std::string& path, const std::string& source, std::optional<bool> review,
                      std::optional<bool> flagged, std::optional<std::string> reason) {
        DescriptionResult d = describing(source);
        d.reviewFlag = review;
        d.flagged = flagged;
        d.reviewReason = std::move(reason);
        return LoadedSidecar{path, d};
    };
    const std::vector<LoadedSidecar> sidecars{
        sidecar("/v/z.description.json", "z.mov", true, std::nullopt, std::nullopt),
        sidecar("/v/refused.description.json", "refused.mov", std::nullopt, true, std::nullopt),
        sidecar("/v/refusedWhy.description.json", "refusedWhy.mov", false, true, "blurry"),
        sidecar("/v/both.description.json", "both.mov", true, true, std::nullopt),
        sidecar("/v/bothWhy.description.json", "bothWhy.mov", true, true, "too dark"),
        sidecar("/v/fine.description.json", "fine.mov", false, false, "left over"),
        sidecar("/v/nothing.description.json", "nothing.mov", std::nullopt, std::nullopt, "no flags"),
        sidecar("/v/escape.description.json", "../escape.mov", true, true, "outside"),
        sidecar("/v/empty.description.json", "", true, std::nullopt, std::nullopt),
        sidecar("/v/same-2.description.json", "same.mov", true, std::nullopt, "second"),
        sidecar("/v/same-1.description.json", "same.mov", true, std::nullopt, "first"),
        sidecar("/v/B.description.json", "B.mov", true, std::nullopt, ""),
    };
    using Candidate = LibraryModel::RerateCandidate;

    EXPECT_EQ(LibraryModel::rerateCandidates(sidecars, false),
              (std::vector<Candidate>{
                  {"/v/B.description.json", "/v/B.mov", ""},
                  {"/v/both.description.json", "/v/both.mov", std::nullopt},
                  {"/v/bothWhy.description.json", "/v/bothWhy.mov", "too dark"},
                  {"/v/same-2.description.json", "/v/same.mov", "second"},
                  {"/v/same-1.description.json", "/v/same.mov", "first"},
                  {"/v/z.description.json", "/v/z.mov", std::nullopt},
              }));
    EXPECT_EQ(LibraryModel::rerateCandidates(sidecars, true),
              (std::vector<Candidate>{
                  {"/v/B.description.json", "/v/B.mov", ""},
                  {"/v/both.description.json", "/v/both.mov", std::nullopt},
                  {"/v/bothWhy.description.json", "/v/bothWhy.mov", "too dark"},
                  {"/v/refused.description.json", "/v/refused.mov", "model refused"},
                  {"/v/refusedWhy.description.json", "/v/refusedWhy.mov", "blurry"},
                  {"/v/same-2.description.json", "/v/same.mov", "second"},
                  {"/v/same-1.description.json", "/v/same.mov", "first"},
                  {"/v/z.description.json", "/v/z.mov", std::nullopt},
              }));
    EXPECT_TRUE(LibraryModel::rerateCandidates({}, true).empty());
}

// A stop requested at any place the re-rate list listens ends it there: the first place, partway
// through the clips, and in its sort.
TEST(RerateCandidates, AStopEndsTheListWhereItIsHeard) {
    std::vector<LoadedSidecar> sidecars;
    for (int i = 0; i < 5000; ++i) {
        DescriptionResult d = describing(std::to_string(4999 - i) + ".mov");
        d.reviewFlag = true;
        sidecars.push_back(LoadedSidecar{"/v/" + std::to_string(i) + ".description.json", d});
    }
    std::size_t places = 0;
    ASSERT_EQ(LibraryModel::rerateCandidates(sidecars, false, {}, [&] { ++places; }).size(), 5000U);
    ASSERT_GE(places, 3U);

    for (const std::size_t at : {std::size_t{1}, std::size_t{2}, places - 1}) {
        SCOPED_TRACE("stopped at place " + std::to_string(at) + " of " + std::to_string(places));
        std::stop_source stop;
        std::size_t calls = 0;
        EXPECT_THROW(LibraryModel::rerateCandidates(sidecars, false, stop.get_token(),
                                                    [&] {
                                                        if (++calls == at) {
                                                            stop.request_stop();
                                                        }
                                                    }),
                     CancellationError);
        EXPECT_EQ(calls, at);
    }
}

} // namespace
} // namespace kl

namespace kl {
namespace {

// Descriptions taken over from an earlier load hold that load's arena. Reloads in which one more file
// than before stays unchanged each time, keeping only the latest list, would otherwise hold one arena
// of every load for its one file: a kept description of a mostly replaced arena is copied out, and
// the arena goes with the earlier list.
TEST_F(LibraryModelTest, ReloadsThatKeepAFewFilesEachDoNotPileUpArenas) {
    constexpr int files = 48;
    constexpr int rounds = 12;
    const auto writeFrom = [&](int round) {
        for (int i = round; i < files; ++i) {
            DescriptionResult d = describing("clip" + std::to_string(i) + ".mov");
            d.summary = Text(std::string(40000, static_cast<char>('a' + round)));
            writeSidecar(root / ("clip" + std::to_string(100 + i) + ".description.json"), d);
        }
    };
    writeFrom(0);
    const std::size_t before = RecordArena::mappedInProcess();
    LibraryModel::LoadOptions options;
    options.threads = 1;
    options.settling = std::chrono::nanoseconds(0);
    std::vector<LibraryModel::FileStamp> stamps;
    options.stamps = &stamps;
    auto list = std::make_shared<const std::vector<LoadedSidecar>>(
        LibraryModel::loadSidecars(root, false, {}, {}, {}, ByteBudget::shared(), options));
    ASSERT_EQ(list->size(), static_cast<std::size_t>(files));
    const std::size_t oneLoad = RecordArena::mappedInProcess() - before;
    ASSERT_GT(oneLoad, 0U);

    for (int round = 1; round <= rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writeFrom(round);
        options.previous = std::make_shared<const LibraryModel::LoadedList>(LibraryModel::LoadedList{list, stamps});
        std::vector<LibraryModel::FileStamp> next;
        options.stamps = &next;
        auto reloaded = std::make_shared<const std::vector<LoadedSidecar>>(
            LibraryModel::loadSidecars(root, false, {}, {}, {}, ByteBudget::shared(), options));
        ASSERT_EQ(reloaded->size(), static_cast<std::size_t>(files));
        options.previous.reset();
        list = std::move(reloaded);
        stamps = std::move(next);
        EXPECT_LE(RecordArena::mappedInProcess() - before, 3 * oneLoad) << "round " << round;
    }
    for (int i = 0; i < files; ++i) {
        EXPECT_EQ((*list)[static_cast<std::size_t>(i)].result().summary,
                  std::string(40000, static_cast<char>('a' + std::min(i, rounds))));
    }
}

// A description kept from a load holds its arena and nothing of the memory the load's parses used:
// once every other description of the load is gone, the process's resident memory is back where it
// was before the load, beside the pages of the kept description's arena. The files' documents are
// large (a null for each member of thousands of shots) and their descriptions small (a shot with
// nothing in it takes one slot of its list). In a process of its own, started afresh.
TEST_F(LibraryModelTest, ADescriptionKeptFromALoadHoldsNoneOfTheMemoryItsParsesUsed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
#endif
    json::Value emptyShot = json::Value::object();
    for (const char* key : {"timecode", "shot_type", "camera_motion", "framing_notes", "people", "people_count",
                            "setting", "color_palette", "overall_mood", "tags", "faces", "on_screen_text"}) {
        emptyShot[key] = nullptr;
    }
    json::Value document = json::encode(minimalDescription());
    document["shots"] = json::Value::array();
    for (int i = 0; i < 3000; ++i) {
        document["shots"].push_back(emptyShot);
    }
    const std::string text = document.dump();
    constexpr int files = 48;
    for (int i = 0; i < files; ++i) {
        test::writeFileMakingFolders(root / ("clip" + std::to_string(i) + ".description.json"), text);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
        ByteBudget budget(256 * 1024 * 1024);
        const auto loadAll = [&] {
            std::vector<LoadedSidecar> list = LibraryModel::loadSidecars(root, false, {}, {}, {}, budget);
            if (list.size() != files) {
                std::fprintf(stderr, "%zu descriptions loaded\n", list.size());
                std::_Exit(2);
            }
            return list;
        };
        const auto settled = [&] {
            for (int waited = 0; waited < 500 && budget.inFlight() > 0; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // what the budget's thread frees
            return test::residentKilobytes();
        };
        loadAll(); // the threads' heaps set up, and what the first load of a process makes once
        const long before = settled();
        const std::size_t arenasBefore = RecordArena::mappedInProcess();
        std::shared_ptr<const DescriptionResult> kept = loadAll().back().sharedResult();
        const long after = settled();
        const auto keptArena = static_cast<long>((RecordArena::mappedInProcess() - arenasBefore) / 1024);
        std::fprintf(stderr,
                     "resident: %ld kB before, %ld kB after, of which %ld kB the kept arena; parses held %zu kB\n",
                     before, after, keptArena, budget.highWater() / 1024);
        const bool parsesHeldMuch = budget.highWater() > std::size_t{16} * 1024 * 1024;
        std::_Exit(parsesHeldMuch && kept != nullptr && after - keptArena - before < 1'000 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kl
