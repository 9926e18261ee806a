#include "KLPersistence/WritingRecords.h"
#include "PersistenceTestFolder.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/FileHash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kl {
namespace {

namespace fs = std::filesystem;
using Recovery = WritingRecords::Recovery;

class WritingRecordsTest : public testing::PersistenceTest {
protected:
    void SetUp() override { writeText(clip(), "the video"); }

    fs::path notes() const { return folder / "writing"; }
    fs::path clips() const { return base / "clips"; }
    fs::path clip() const { return clips() / "c.mov"; }
    fs::path md() const { return clips() / "c.description.md"; }
    fs::path json() const { return clips() / "c.description.json"; }
    fs::path jpg() const { return clips() / "c.description.jpg"; }
    fs::path noteOf(const Uuid& job) const { return notes() / (job.string() + ".json"); }
    WritingRecords records(std::optional<fs::path> sidecarFolder = std::nullopt) const {
        return WritingRecords(notes(), std::move(sidecarFolder));
    }

    // One sidecar as a job plans it: a temporary name beside it and, when it replaces a file, the
    // digest of what is there now. `bytes` must outlive the file.
    static WritingRecords::File planned(const fs::path& path, const std::string& bytes, bool replaces = false) {
        WritingRecords::File file{path, temporaryPathFor(path), bytes, replaces, std::nullopt, 0};
        if (replaces && fs::is_regular_file(path)) {
            file.previousSha256 = FileHash::sha256Hex(path, 4096);
            file.previousSize = static_cast<std::int64_t>(fs::file_size(path));
        }
        return file;
    }

    // A described clip's writing as the program does it, stopped after `steps` steps as a kill would:
    // the note, then each temporary file, then each rename.
    void writeAsAJob(const Uuid& job, const std::vector<WritingRecords::File>& files, std::size_t steps) const {
        std::size_t taken = 0;
        const auto next = [&] { return taken++ < steps; };
        if (!next()) {
            return;
        }
        records().record(job, clip(), files);
        for (const auto& file : files) {
            if (!next()) {
                return;
            }
            writeTemporaryFile(file.temporary, file.bytes, 0644, file.path);
        }
        for (const auto& file : files) {
            if (!next()) {
                return;
            }
            moveIntoPlace(file.temporary, file.path,
                          file.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
        }
    }

    // The hidden files left in the clips' folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> hidden;
        for (const std::string& name : namesIn(clips())) {
            if (name.front() == '.') {
                hidden.push_back(name);
            }
        }
        return hidden;
    }

    void resetClips(const std::vector<std::pair<fs::path, std::string>>& existing) {
        fs::remove_all(clips());
        writeText(clip(), "the video");
        for (const auto& [path, bytes] : existing) {
            writeText(path, bytes);
        }
    }

    const std::string markdown = "# c\n";
    const std::string description = "{\"summary\": \"a harbour\"}";
    const std::string poster = "\xFF\xD8\xFF\xD9";
    const Uuid jobId = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
};

// A kill between any two steps of the writing (the note, the Markdown's, the JSON's and the poster's
// temporary files, then their renames), or inside the write of a temporary file: the start either
// finds the description's content for every name and puts it there once, or runs the job again with
// the names as they were before it. The poster is put in when its content is there, and never makes
// the job run again. No temporary file stays either way.
TEST_F(WritingRecordsTest, AKillAtAnyStepLeavesEveryNameWholeOrTheJobRunAgain) {
    enum class Cut { none, insideTheJson, insideThePoster };
    struct Kill {
        std::size_t steps;
        Cut cut; // the temporary file after those steps holds part of its bytes
    };
    std::vector<Kill> kills{{2, Cut::insideTheJson}, {3, Cut::insideThePoster}};
    for (std::size_t steps = 0; steps <= 7; ++steps) {
        kills.push_back({steps, Cut::none});
    }
    for (const bool overwrite : {false, true}) {
        for (const Kill& kill : kills) {
            SCOPED_TRACE((overwrite ? "overwrite, " : "new names, ") + std::to_string(kill.steps) + " steps" +
                         (kill.cut == Cut::insideTheJson     ? ", cut inside the JSON"
                          : kill.cut == Cut::insideThePoster ? ", cut inside the poster"
                                                             : ""));
            resetClips(overwrite ? std::vector<std::pair<fs::path, std::string>>{{md(), "old md"},
                                                                                 {json(), "old"},
                                                                                 {jpg(), "old jpg"}}
                                 : std::vector<std::pair<fs::path, std::string>>{});
            const std::vector<WritingRecords::File> files{planned(md(), markdown, overwrite),
                                                          planned(json(), description, overwrite),
                                                          planned(jpg(), poster, overwrite)};
            writeAsAJob(jobId, files, kill.steps);
            if (kill.cut == Cut::insideTheJson) {
                writeTemporaryFile(files[1].temporary, description.substr(0, 5), 0644, json());
            } else if (kill.cut == Cut::insideThePoster) {
                writeTemporaryFile(files[2].temporary, poster.substr(0, 2), 0644, jpg());
            }
            const Recovery outcome = records().finish(jobId);
            const bool whole = kill.steps >= 3 && kill.cut != Cut::insideTheJson;
            const bool posterWhole = whole && kill.steps >= 4;
            EXPECT_EQ(outcome, whole ? Recovery::finished : Recovery::runAgain);
            EXPECT_EQ(readText(md()), whole ? markdown : overwrite ? "old md" : "");
            EXPECT_EQ(readText(json()), whole ? description : overwrite ? "old" : "");
            EXPECT_EQ(readText(jpg()), posterWhole ? poster : overwrite ? "old jpg" : "");
            EXPECT_THAT(leftovers(), ::testing::IsEmpty());
            EXPECT_EQ(namesIn(clips()).size(),
                      1u + (whole || overwrite ? 2u : 0u) + (posterWhole || overwrite ? 1u : 0u))
                << "no name written twice";
            records().remove(jobId);
        }
    }
}

// What lies at the clip's path and at each name after the crash decides: the start acts only while
// the disk is as the job left it, and keeps what someone else put there.
TEST_F(WritingRecordsTest, AStartFinishesOnlyWhatIsAsTheJobLeftIt) {
    const fs::path suffixed = clips() / "c.description (2).json";
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> before; // the names as the job found them
        bool replaces;                                        // the overwrite policy
        std::size_t steps;                                    // of the job's five
        std::function<void()> sinceTheCrash;
        Recovery expected;
        std::string mdAfter;
        std::string jsonAfter;
    };
    const std::vector<Case> cases{
        {"clip replaced by another video under its name",
         {},
         false,
         3,
         [&] {
             fs::remove(clip());
             writeText(clip(), "another video, re-exported");
         },
         Recovery::runAgain,
         "",
         ""},
        {"clip deleted", {}, false, 5, [&] { fs::remove(clip()); }, Recovery::runAgain, markdown, description},
        {"overwrite: an edit of a renamed sidecar",
         {{md(), "old md"}, {json(), "old"}},
         true,
         5,
         [&] { writeText(json(), description + "\nmy note"); },
         Recovery::finished,
         markdown,
         description + "\nmy note"},
        {"overwrite: an edit before its rename",
         {{md(), "old md"}, {json(), "old"}},
         true,
         4,
         [&] { writeText(json(), "old, edited"); },
         Recovery::finished,
         markdown,
         "old, edited"},
        {"overwrite: the older sidecar still there",
         {{md(), "old md"}, {json(), "old"}},
         true,
         3,
         [] {},
         Recovery::finished,
         markdown,
         description},
        {"a file put at a name to create",
         {},
         false,
         4,
         [&] { writeText(json(), "someone's"); },
         Recovery::finished,
         markdown,
         "someone's"},
        {"a folder put at a name to create",
         {},
         false,
         3,
         [&] { fs::create_directories(json()); },
         Recovery::finished,
         markdown,
         ""},
        {"a sidecar removed since", {}, false, 5, [&] { fs::remove(json()); }, Recovery::finished, markdown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips(c.before);
        const std::vector<WritingRecords::File> files{planned(md(), markdown, c.replaces),
                                                      planned(json(), description, c.replaces)};
        writeAsAJob(jobId, files, c.steps);
        c.sinceTheCrash();
        EXPECT_EQ(records().finish(jobId), c.expected);
        EXPECT_EQ(readText(md()), c.mdAfter);
        EXPECT_EQ(readText(json()), c.jsonAfter);
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
        records().remove(jobId);
    }

    // Under the suffix policy the job created "(2)": an edit of it is kept, and nothing is described
    // again under "(3)".
    resetClips({{json(), "older description"}});
    const std::vector<WritingRecords::File> suffixFiles{planned(suffixed, description)};
    writeAsAJob(jobId, suffixFiles, 3);
    writeText(suffixed, "edited by hand");
    EXPECT_EQ(records().finish(jobId), Recovery::finished);
    EXPECT_EQ(readText(suffixed), "edited by hand");
    EXPECT_EQ(readText(json()), "older description");
    EXPECT_THAT(namesIn(clips()), ::testing::ElementsAre("c.description (2).json", "c.description.json", "c.mov"));
}

// A note is read back from disk: one that names anything but the job's own sidecars, beside the clip
// or in the sidecar folder, is refused whole, and nothing it names is written or removed.
TEST_F(WritingRecordsTest, ANoteNamingAnythingButTheJobsSidecarsIsRefused) {
    const fs::path elsewhere = base / "elsewhere";
    const fs::path sidecars = base / "sidecars";
    struct Case {
        const char* name;
        fs::path path;
        std::function<fs::path(const fs::path&)> temporaryOf;
        bool accepted;
    };
    const auto beside = [](const fs::path& path) { return temporaryPathFor(path); };
    const std::vector<Case> cases{
        {"another folder", elsewhere / "c.description.md", beside, false},
        {"a way out through ..", clips() / ".." / "elsewhere" / "c.description.md", beside, false},
        {"another clip's name", clips() / "d.description.md", beside, false},
        {"not a sidecar's name", clips() / "c.mov.bak", beside, false},
        {"a suffix the writer never gives", clips() / "c.description (1).md", beside, false},
        {"a temporary elsewhere", md(), [&](const fs::path&) { return elsewhere / ".c.description.md.0A1B2C3D.tmp"; },
         false},
        {"a temporary not named after its file", md(), [&](const fs::path&) { return clips() / "notes.tmp"; }, false},
        {"a relative path", fs::path("clips") / "c.description.md",
         [&](const fs::path& path) { return clips() / temporaryPathFor(path).filename(); }, false},
        {"the sidecar folder", sidecars / "c.description (12).md", beside, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips({});
        fs::remove_all(elsewhere);
        writeText(elsewhere / "c.description.md", "the user's file");
        fs::create_directories(sidecars);
        WritingRecords::File file{c.path, c.temporaryOf(c.path), markdown, true, std::nullopt, 0};
        writeText(file.temporary, markdown);
        records(sidecars).record(jobId, clip(), std::span(&file, 1));
        EXPECT_EQ(records(sidecars).finish(jobId), c.accepted ? Recovery::finished : Recovery::runAgain);
        EXPECT_EQ(readText(elsewhere / "c.description.md"), "the user's file");
        EXPECT_EQ(readText(clip()), "the video");
        if (c.accepted) {
            EXPECT_EQ(readText(c.path), markdown);
        } else {
            EXPECT_EQ(readText(file.temporary), markdown) << "nothing it names is removed";
            EXPECT_EQ(records(sidecars).notes().at(0).clip, fs::path()) << "listed as unreadable";
        }
        records(sidecars).remove(jobId);
        EXPECT_EQ(fs::exists(file.temporary), !c.accepted);
        fs::remove(file.temporary);
    }
    EXPECT_EQ(records().finish(Uuid::random()), Recovery::runAgain) << "no note";
    writeText(noteOf(jobId), "{");
    EXPECT_EQ(records().finish(jobId), Recovery::runAgain) << "a note cut short";
}

// The note holds names, digests and the clip's identity, not the sidecars' bytes: a described clip
// writes them once.
TEST_F(WritingRecordsTest, ANoteCostsTheSameWhateverTheSizeOfTheSidecars) {
    const std::string small = "{}";
    const std::string large(4 * 1024 * 1024, 'x');
    std::vector<std::uintmax_t> sizes;
    for (const std::string* bytes : {&small, &large}) {
        const WritingRecords::File file = planned(json(), *bytes);
        records().record(jobId, clip(), std::span(&file, 1));
        sizes.push_back(fs::file_size(noteOf(jobId)));
    }
    EXPECT_LT(sizes[1], 1024u);
    EXPECT_LE(sizes[1], sizes[0] + 8) << "only the written size's digits differ";
}

TEST_F(WritingRecordsTest, NotesAreListedWithTheirClipAndRemovedWithTheirTemporaryFiles) {
    EXPECT_THAT(records().notes(), ::testing::IsEmpty()) << "no folder yet";
    const Uuid a = Uuid::random(), b = Uuid::random();
    const std::vector<WritingRecords::File> files{planned(md(), markdown)};
    records().record(a, clip(), files);
    records().record(b, clip(), {});
    writeTemporaryFile(files[0].temporary, markdown, 0644, md());
    const Uuid unreadable = Uuid::random();
    writeText(noteOf(unreadable), "not a note");
    writeText(notes() / "notes.txt", "not a note");
    writeText(notes() / "not-a-uuid.json", "{}");
    EXPECT_EQ(modeOf(noteOf(a)), 0600U);
    std::vector<std::pair<Uuid, fs::path>> listed;
    for (const auto& [job, noted] : records().notes()) {
        listed.emplace_back(job, noted);
    }
    EXPECT_THAT(listed, ::testing::UnorderedElementsAre(std::pair(a, clip()), std::pair(b, clip()),
                                                        std::pair(unreadable, fs::path())));
    EXPECT_THAT(records().jobs(), ::testing::UnorderedElementsAre(a, b, unreadable));

    records().remove(a);
    records().remove(a); // gone already: nothing happens
    EXPECT_THAT(leftovers(), ::testing::IsEmpty()) << "its temporary file goes with it";
    EXPECT_THAT(records().jobs(), ::testing::UnorderedElementsAre(b, unreadable));
}

TEST_F(WritingRecordsTest, ANoteThatCannotBeWrittenThrows) {
    const std::vector<WritingRecords::File> files{planned(md(), markdown)};
    EXPECT_ANY_THROW(records().record(Uuid::random(), clips() / "gone.mov", files)) << "the clip is gone";
    writeText(notes(), "a file where the folder should be");
    EXPECT_ANY_THROW(records().record(Uuid::random(), clip(), files));
}

} // namespace
} // namespace kl
