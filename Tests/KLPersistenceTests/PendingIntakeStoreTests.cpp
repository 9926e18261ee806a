#include "KLPersistence/PendingIntakeStore.h"
#include "PersistenceTestFolder.h"

#include <gmock/gmock.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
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

    PendingIntakeStore::remove(earlierFile);
    PendingIntakeStore::remove(earlierFile); // already gone: nothing happens
    ASSERT_EQ(store.load().size(), 1u);
    EXPECT_EQ(store.load()[0].file, laterFile);
}

// What an interrupted write leaves, and anything that is not a whole record, is no hand-over.
TEST_F(PendingIntakeStoreTest, FilesThatAreNotWholeRecordsAreLeftOut) {
    const PendingIntake kept{Uuid::random(), Date{1}, {"/videos/a.mov"}};
    const fs::path keptFile = store.add(kept);
    writeText(store.directory() / (".x.json.1234.tmp"), "{\"firstJobID\":");
    writeText(store.directory() / "cut.json", "{\"firstJobID\": \"00000000-0000-4000-8000-000000000001\"");
    writeText(store.directory() / "notes.txt", "[]");
    const std::vector<PendingIntakeStore::Entry> loaded = store.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].file, keptFile);
}

TEST_F(PendingIntakeStoreTest, AFolderThatCannotBeMadeFailsTheWriteWithItsReason) {
    writeText(store.directory(), "a file where the folder goes");
    EXPECT_THROW(store.add(PendingIntake{Uuid::random(), Date{1}, {"/videos/a.mov"}}), std::exception);
    EXPECT_THAT(store.load(), IsEmpty());
}

} // namespace
} // namespace kl
