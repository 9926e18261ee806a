#include "KLPersistence/WritingRecords.h"
#include "PersistenceTestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kl {
namespace {

namespace fs = std::filesystem;

class WritingRecordsTest : public testing::PersistenceTest {
protected:
    fs::path notes() const { return folder / "writing"; }
    WritingRecords records() const { return WritingRecords(notes()); }
    fs::path md() const { return base / "clips" / "clip.description (2).md"; }
    fs::path json() const { return base / "clips" / "clip.description (2).json"; }
};

// A start after a crash finishes a job's writing from its note: what already holds the noted content
// stays, what is missing or cut short is written. A file that holds something else at a name the job
// was to create (an older sidecar, a folder) is never taken for the job's, nor replaced.
TEST_F(WritingRecordsTest, ANotedJobsWritingIsFinishedFromItsNote) {
    const std::string markdown = "# clip\n";
    const std::string description = "{\"summary\": \"a harbour\"}";
    const Uuid id = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    struct Case {
        const char* name;
        bool replaces;
        std::function<void()> afterNoting;
        bool finished;
        std::string jsonAfter;
    };
    const std::vector<Case> cases{
        {"both written", false,
         [&] {
             writeText(md(), markdown);
             writeText(json(), description);
         },
         true, description},
        {"nothing written yet", false, [] {}, true, description},
        {"cut short before the JSON", false, [&] { writeText(md(), markdown); }, true, description},
        {"an older sidecar at a name to create", false,
         [&] {
             writeText(md(), markdown);
             writeText(json(), "{}");
         },
         false, "{}"},
        {"an older sidecar at a name to replace", true, [&] { writeText(json(), "{}"); }, true, description},
        {"note unreadable", false, [&] { writeText(notes() / "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json", "{"); },
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base / "clips");
        fs::create_directories(base / "clips");
        const std::vector<WritingRecords::File> files{{md(), markdown, c.replaces}, {json(), description, c.replaces}};
        records().record(id, files);
        c.afterNoting();
        EXPECT_EQ(records().finishWriting(id), c.finished);
        EXPECT_EQ(readText(json()), c.jsonAfter);
        if (c.finished) {
            EXPECT_EQ(readText(md()), markdown);
        }
    }
    fs::remove_all(base / "clips");
    fs::create_directories(json());
    records().record(id, std::vector<WritingRecords::File>{{json(), description}});
    EXPECT_FALSE(records().finishWriting(id)) << "a folder at the name";
    EXPECT_FALSE(records().finishWriting(Uuid::random())) << "a job with no note";
    records().record(id, {});
    EXPECT_TRUE(records().finishWriting(id)) << "nothing was to be written";
}

TEST_F(WritingRecordsTest, NotesAreListedByJobAndRemoved) {
    EXPECT_THAT(records().jobs(), ::testing::IsEmpty()) << "no folder yet";
    const Uuid a = Uuid::random(), b = Uuid::random();
    const std::string bytes = "x";
    const std::vector<WritingRecords::File> files{{md(), bytes}};
    records().record(a, files);
    records().record(b, files);
    writeText(notes() / "notes.txt", "not a note");
    writeText(notes() / "not-a-uuid.json", "{}");
    EXPECT_EQ(modeOf(notes() / (a.string() + ".json")), 0600U);
    EXPECT_THAT(records().jobs(), ::testing::UnorderedElementsAre(a, b));

    records().remove(a);
    records().remove(a); // gone already: nothing happens
    EXPECT_THAT(records().jobs(), ::testing::ElementsAre(b));
}

TEST_F(WritingRecordsTest, ANoteThatCannotBeWrittenThrows) {
    writeText(notes(), "a file where the folder should be");
    const std::string bytes = "content";
    const std::vector<WritingRecords::File> files{{md(), bytes}};
    EXPECT_ANY_THROW(records().record(Uuid::random(), files));
}

} // namespace
} // namespace kl
