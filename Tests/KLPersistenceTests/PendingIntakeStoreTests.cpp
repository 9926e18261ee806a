#include "KLPersistence/PendingIntakeStore.h"
#include "KLPersistence/StoreFiles.h"
#include "PersistenceTestFolder.h"

#include <gmock/gmock.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PendingIntakeStoreTest : public testing::PersistenceTest {
protected:
    PendingIntakeStore store{folder / "pending-intake"};
};

// Every byte of a handed-over path comes back, hand-overs come back oldest first whatever their
// names, and the files are the owner's only.
TEST_F(PendingIntakeStoreTest, KeptHandOversComeBackExactlyAndOldestFirst) {
    EXPECT_THAT(store.load(), IsEmpty()) << "no folder yet";
    const PendingIntake later{*Uuid::parse("00000000-0000-4000-8000-000000000001"),
                              Date{800'000'000.5},
                              {"/videos/a b.mov", std::string("/videos/line\nbreak-\xff%20.mp4"), "/drop/"}};
    const PendingIntake earlier{
        *Uuid::parse("FFFFFFFF-0000-4000-8000-000000000002"), Date{800'000'000.25}, {"/videos/c.mkv"}};
    const fs::path laterFile = store.add(later);
    const fs::path earlierFile = store.add(earlier);
    EXPECT_EQ(laterFile.parent_path(), store.directory());
    EXPECT_EQ(modeOf(laterFile), 0600u);

    const std::vector<PendingIntakeStore::Entry> loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].file, earlierFile);
    EXPECT_EQ(loaded[0].intake.firstJobID, earlier.firstJobID);
    EXPECT_EQ(loaded[1].file, laterFile);
    EXPECT_EQ(loaded[1].intake.firstJobID, later.firstJobID);
    EXPECT_EQ(loaded[1].intake.receivedAt, later.receivedAt);
    EXPECT_EQ(loaded[1].intake.paths, later.paths);

    EXPECT_TRUE(PendingIntakeStore::remove(earlierFile));
    EXPECT_TRUE(PendingIntakeStore::remove(earlierFile)) << "already gone";
    ASSERT_EQ(store.load().size(), 1u);
    EXPECT_EQ(store.load()[0].file, laterFile);
}

// The record is laid out exactly as the store's JSON writer lays out a document of the same values,
// so that records written before and after read alike, whatever bytes the paths hold.
TEST_F(PendingIntakeStoreTest, ARecordIsTheDocumentTheJSONWriterWouldWrite) {
    const std::vector<std::vector<fs::path>> lists{
        {},
        {"/videos/a.mov"},
        {"/videos/a b.mov", std::string("/videos/line\nbreak-\xff%20.mp4"), "/drop/", "/q\"uote\\back/\x01.mov",
         "/ünïcödé/クリップ.mov", "relative/clip.mov"},
    };
    for (const Date receivedAt : {Date{800'000'000.123456}, Date{0}, Date{-12.5}}) {
        for (const std::vector<fs::path>& paths : lists) {
            const Uuid id = Uuid::random();
            json::Value list = json::Value::array();
            for (const fs::path& path : paths) {
                list.push_back(json::Coder<fs::path>::encode(path));
            }
            json::Value document = json::Value::object();
            document["firstJobID"] = store::UuidCoder::encode(id);
            document["receivedAt"] = json::ReferenceSecondsCoder::encode(receivedAt);
            document["paths"] = std::move(list);
            EXPECT_EQ(readText(store.add(id, receivedAt, paths)), json::serialize(document))
                << paths.size() << " paths";
        }
    }
}

// Only the names the store gives are hand-overs: what an interrupted write leaves, and other files,
// are not.
TEST_F(PendingIntakeStoreTest, OnlyTheStoresOwnNamesAreHandOvers) {
    const PendingIntake kept{Uuid::random(), Date{1}, {"/videos/a.mov"}};
    const fs::path keptFile = store.add(kept);
    writeText(store.directory() / ("." + kept.firstJobID.string() + ".json.1A2B3C4D.tmp"), "{\"firstJobID\":");
    writeText(store.directory() / "cut.json", "{\"firstJobID\": \"00000000-0000-4000-8000-000000000001\"");
    writeText(store.directory() / "notes.txt", "[]");
    writeText(store.directory() / "00000000-0000-4000-8000-00000000000a.json", "{}"); // not as the store names it
    EXPECT_THAT(store.files(), ElementsAre(keptFile));
    const std::vector<PendingIntakeStore::Entry> loaded = store.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].file, keptFile);
    EXPECT_TRUE(loaded[0].whole);
}

// A damaged hand-over gives every path that came whole before the damage, the id its name gives and
// the time of its file; a whole one with an entry that is no file URL gives the others.
TEST_F(PendingIntakeStoreTest, ADamagedHandOverGivesThePathsBeforeTheDamage) {
    const Uuid id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    const fs::path file = store.add({id, Date{800'000'000}, {"/videos/a.mov", "/videos/b c.mov", "/drop"}});
    const std::string whole = readText(file);
    const auto cutBefore = [&](std::string_view text) { return whole.substr(0, whole.find(text)); };
    struct Case {
        const char* name;
        std::string text;
        std::vector<fs::path> paths;
    };
    const std::vector<Case> cases{
        {"inside the second path", cutBefore("c.mov"), {"/videos/a.mov"}},
        {"after the second path", cutBefore("file:///drop"), {"/videos/a.mov", "/videos/b c.mov"}},
        {"before the list", cutBefore("\"paths\""), {}},
        {"not JSON at all", "garbage", {}},
        {"empty", "", {}},
        {"after the list, before the time", cutBefore("\"receivedAt\""), {"/videos/a.mov", "/videos/b c.mov", "/drop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file, c.text);
        const std::optional<PendingIntakeStore::Entry> entry = PendingIntakeStore::read(file);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->whole);
        EXPECT_EQ(entry->intake.firstJobID, id);
        EXPECT_EQ(entry->intake.paths, c.paths);
        EXPECT_GT(entry->intake.receivedAt.unixSeconds(), 1'000'000'000.0) << "the file's time";
    }

    writeText(file, R"({"firstJobID": "00000000-0000-4000-8000-000000000001", "receivedAt": 5,
                        "paths": ["file:///a.mov", "http://example.com/b.mov", 7, "file:///c.mov"]})");
    const std::optional<PendingIntakeStore::Entry> entry = PendingIntakeStore::read(file);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->whole);
    EXPECT_EQ(entry->unreadablePaths, 2u);
    EXPECT_EQ(entry->intake.paths, (std::vector<fs::path>{"/a.mov", "/c.mov"}));
    EXPECT_EQ(entry->intake.receivedAt, Date{5});

    EXPECT_FALSE(PendingIntakeStore::read(store.directory() / "missing.json"));
}

TEST_F(PendingIntakeStoreTest, AFolderThatCannotBeMadeFailsTheWriteWithItsReason) {
    writeText(store.directory(), "a file where the folder goes");
    EXPECT_THROW(store.add(PendingIntake{Uuid::random(), Date{1}, {"/videos/a.mov"}}), std::exception);
    EXPECT_THAT(store.load(), IsEmpty());
}

} // namespace
} // namespace kl
