#include "KLPersistence/WritingRecords.h"
#include "PersistenceTestFolder.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>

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
    // The names a suffix gives the set beside a user's.
    fs::path md2() const { return clips() / "c.description (2).md"; }
    fs::path json2() const { return clips() / "c.description (2).json"; }
    fs::path jpg2() const { return clips() / "c.description (2).jpg"; }
    fs::path noteOf(const Uuid& job) const { return notes() / (job.string() + ".json"); }
    WritingRecords records() const { return WritingRecords(notes()); }

    // One sidecar as a job plans it: a temporary name beside it and, when it replaces a file, the
    // digest of what is there now, or the item itself when it is not a regular file. `bytes` must
    // outlive the file.
    static WritingRecords::File planned(const fs::path& path, const std::string& bytes, bool replaces = false) {
        WritingRecords::File file{path, temporaryPathFor(path), bytes, replaces, std::nullopt, 0};
        if (replaces && fs::is_regular_file(path)) {
            file.previousSha256 = FileHash::sha256Hex(path, 4096);
            file.previousSize = static_cast<std::int64_t>(fs::file_size(path));
        } else if (replaces) {
            file.previousItem = itemAt(path);
        }
        return file;
    }

    // A described clip's writing as the program does it, stopped after `steps` steps as a kill would:
    // the note, then each temporary file (the poster's, the last file, first), then each rename.
    void writeAsAJob(const Uuid& job, const std::vector<WritingRecords::File>& files, std::size_t steps) const {
        std::size_t taken = 0;
        const auto next = [&] { return taken++ < steps; };
        if (!next()) {
            return;
        }
        records().record(job, clip(), files);
        std::vector<const WritingRecords::File*> writeOrder;
        for (const auto& file : files) {
            writeOrder.insert(file.path.extension() == ".jpg" ? writeOrder.begin() : writeOrder.end(), &file);
        }
        for (const WritingRecords::File* file : writeOrder) {
            if (!next()) {
                return;
            }
            writeTemporaryFile(file->temporary, file->bytes, 0644, file->path);
        }
        for (const auto& file : files) {
            if (!next()) {
                return;
            }
            moveIntoPlace(file.temporary, file.path,
                          file.replacesExisting ? AtomicWriteMode::replace : AtomicWriteMode::createNew);
        }
    }

    // The hidden files left in a folder, the clips' by default.
    std::vector<std::string> leftovers(const std::optional<fs::path>& in = std::nullopt) const {
        std::vector<std::string> hidden;
        for (const std::string& name : namesIn(in.value_or(clips()))) {
            if (name.front() == '.') {
                hidden.push_back(name);
            }
        }
        return hidden;
    }

    // Writes other bytes into the clip's own file and sets its time of modification back, as a tool
    // that keeps times would; returns once the time of change, which no one can set, shows it.
    void rewriteClipInPlace(const std::string& bytes) const {
        struct stat before {};
        ASSERT_EQ(::stat(clip().c_str(), &before), 0);
        for (struct stat now = before;
             now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;) {
            test::writeFile(clip(), bytes);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, clip().c_str(), times, 0), 0);
            ASSERT_EQ(::stat(clip().c_str(), &now), 0);
            ASSERT_EQ(now.st_ino, before.st_ino);
            ASSERT_EQ(now.st_size, before.st_size);
        }
    }

    void resetClips(const std::vector<std::pair<fs::path, std::string>>& existing) {
        fs::remove_all(clips());
        writeText(clip(), "the video");
        for (const auto& [path, bytes] : existing) {
            writeText(path, bytes);
        }
    }

    // The clip's folder anew, holding an old set of sidecars when the job overwrites, and the job's
    // three sidecars planned over that set (or under new names).
    std::vector<WritingRecords::File> planTheSet(bool overwrite) {
        resetClips(overwrite ? std::vector<std::pair<fs::path, std::string>>{{md(), "old md"},
                                                                             {json(), "old"},
                                                                             {jpg(), "old jpg"}}
                             : std::vector<std::pair<fs::path, std::string>>{});
        return {planned(md(), markdown, overwrite), planned(json(), description, overwrite),
                planned(jpg(), poster, overwrite)};
    }

    // The job's three sidecars over what is in the clip's folder now: replacing the set at its names,
    // else created under the suffix's names.
    std::vector<WritingRecords::File> theJobsSet(bool overwrite) const {
        return overwrite ? std::vector<WritingRecords::File>{planned(md(), markdown, true),
                                                             planned(json(), description, true),
                                                             planned(jpg(), poster, true)}
                         : std::vector<WritingRecords::File>{planned(md2(), markdown), planned(json2(), description),
                                                             planned(jpg2(), poster)};
    }

    // The files of the clip's folder with their bytes, the clip's and `leftOut` left out.
    std::map<fs::path, std::string> besideTheClip(const fs::path& leftOut = {}) const {
        std::map<fs::path, std::string> files;
        for (const std::string& name : namesIn(clips())) {
            if (const fs::path path = clips() / name; path != clip() && path != leftOut) {
                files.emplace(path, readText(path));
            }
        }
        return files;
    }

    const std::string markdown = "# c\n";
    const std::string description = "{\"summary\": \"a harbour\"}";
    const std::string poster = "\xFF\xD8\xFF\xD9";
    const Uuid jobId = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
};

// A kill between any two steps of the writing (the note, the poster's, the Markdown's and the JSON's
// temporary files, then their renames), or inside the write of a temporary file: the start either
// finds the description's content for every name and puts it there once, poster included, or runs
// the job again with the names as they were before it. No temporary file stays either way.
TEST_F(WritingRecordsTest, AKillAtAnyStepLeavesEveryNameWholeOrTheJobRunAgain) {
    enum class Cut { none, insideTheJson, insideThePoster };
    struct Kill {
        std::size_t steps;
        Cut cut; // the temporary file after those steps holds part of its bytes
    };
    std::vector<Kill> kills{{1, Cut::insideThePoster}, {3, Cut::insideTheJson}};
    for (std::size_t steps = 0; steps <= 7; ++steps) {
        kills.push_back({steps, Cut::none});
    }
    for (const bool overwrite : {false, true}) {
        for (const Kill& kill : kills) {
            SCOPED_TRACE((overwrite ? "overwrite, " : "new names, ") + std::to_string(kill.steps) + " steps" +
                         (kill.cut == Cut::insideTheJson     ? ", cut inside the JSON"
                          : kill.cut == Cut::insideThePoster ? ", cut inside the poster"
                                                             : ""));
            const std::vector<WritingRecords::File> files = planTheSet(overwrite);
            writeAsAJob(jobId, files, kill.steps);
            if (kill.cut == Cut::insideTheJson) {
                writeTemporaryFile(files[1].temporary, description.substr(0, 5), 0644, json());
            } else if (kill.cut == Cut::insideThePoster) {
                writeTemporaryFile(files[2].temporary, poster.substr(0, 2), 0644, jpg());
            }
            const Recovery outcome = records().finish(jobId);
            const bool whole = kill.steps >= 4 && kill.cut != Cut::insideTheJson;
            EXPECT_EQ(outcome, whole ? Recovery::finished : Recovery::runAgain);
            EXPECT_EQ(readText(md()), whole ? markdown : overwrite ? "old md" : "");
            EXPECT_EQ(readText(json()), whole ? description : overwrite ? "old" : "");
            EXPECT_EQ(readText(jpg()), whole ? poster : overwrite ? "old jpg" : "") << "never without its poster";
            EXPECT_THAT(leftovers(), ::testing::IsEmpty());
            EXPECT_EQ(namesIn(clips()).size(), 1u + (whole || overwrite ? 3u : 0u)) << "no name written twice";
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
        {"clip rewritten in place, its size and time of modification kept",
         {},
         false,
         3,
         [&] { rewriteClipInPlace("the VIDEO"); },
         Recovery::runAgain,
         "",
         ""},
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
        {"a file put at the Markdown's name before its content was whole",
         {},
         false,
         1,
         [&] { writeText(md(), "someone's"); },
         Recovery::runAgain,
         "someone's",
         ""},
        {"overwrite: a file put at the Markdown's name before its content was whole",
         {{md(), "old md"}, {json(), "old"}},
         true,
         1,
         [&] { writeText(md(), "someone's"); },
         Recovery::runAgain,
         "someone's",
         "old"},
        {"a file put at the JSON's name before the Markdown's content was whole",
         {},
         false,
         1,
         [&] { writeText(json(), "someone's"); },
         Recovery::runAgain,
         "",
         "someone's"},
        {"a file put at the JSON's name after the Markdown's content was whole, before its own",
         {},
         false,
         2,
         [&] { writeText(json(), "someone's"); },
         Recovery::finished,
         markdown,
         "someone's"},
        {"a folder put at a name to create",
         {},
         false,
         3,
         [&] { fs::create_directories(json()); },
         Recovery::runAgain,
         "",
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

// A note is read back from disk: one that names anything but the job's own sidecars, all in one
// folder, is refused whole, and nothing it names is written. Whether or not it is refused, the
// temporary files it names that carry the program's own temporary names for the clip's sidecars go,
// where they lie; no other file is removed, and a refused note does not lead through a link.
TEST_F(WritingRecordsTest, ANoteNamingAnythingButTheJobsSidecarsIsRefusedAndItsOwnTemporariesGo) {
    const fs::path elsewhere = base / "elsewhere";
    const fs::path link = base / "link"; // leads to `elsewhere`
    const fs::path sidecars = base / "sidecars";
    struct Named {
        fs::path path;
        fs::path temporary;
        bool temporaryGoes;
    };
    struct Case {
        const char* name;
        std::vector<Named> files;
        bool accepted;
    };
    const auto beside = [](const fs::path& path) { return temporaryPathFor(path); };
    const fs::path ownNameElsewhere = elsewhere / ".c.description.md.0A1B2C3D.tmp";
    const std::vector<Case> cases{
        {"another clip's name", {{clips() / "d.description.md", beside(clips() / "d.description.md"), false}}, false},
        {"not a sidecar's name", {{clips() / "c.mov.bak", beside(clips() / "c.mov.bak"), false}}, false},
        {"a suffix the writer never gives",
         {{clips() / "c.description (1).md", beside(clips() / "c.description (1).md"), false}},
         false},
        {"a way out through ..",
         {{clips() / ".." / "elsewhere" / "c.description.json",
           beside(clips() / ".." / "elsewhere" / "c.description.json"), false}},
         false},
        {"a path outside the folder of the others",
         {{md(), beside(md()), true},
          {elsewhere / "c.description.json", beside(elsewhere / "c.description.json"), true}},
         false},
        {"the others' folder reached through a link",
         {{md(), beside(md()), true}, {link / "c.description.json", beside(link / "c.description.json"), false}},
         false},
        {"a temporary elsewhere", {{md(), ownNameElsewhere, true}}, false},
        {"a temporary not named after its file", {{md(), clips() / "notes.tmp", false}}, false},
        {"a relative path", {{fs::path("clips") / "c.description.md", clips() / beside(md()).filename(), true}}, false},
        {"the sidecar folder",
         {{sidecars / "c.description (12).md", beside(sidecars / "c.description (12).md"), true}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips({});
        fs::remove_all(elsewhere);
        fs::remove(link);
        writeText(elsewhere / "c.description.md", "the user's file");
        fs::create_directory_symlink(elsewhere, link);
        fs::create_directories(sidecars);
        std::vector<WritingRecords::File> files;
        for (const Named& named : c.files) {
            files.push_back({named.path, named.temporary, markdown, false, std::nullopt, 0});
            writeText(named.temporary, markdown);
        }
        records().record(jobId, clip(), files);
        EXPECT_EQ(records().finish(jobId), c.accepted ? Recovery::finished : Recovery::runAgain);
        EXPECT_EQ(readText(elsewhere / "c.description.md"), "the user's file");
        EXPECT_EQ(readText(clip()), "the video");
        for (const Named& named : c.files) {
            SCOPED_TRACE(named.temporary);
            EXPECT_EQ(readText(named.path), c.accepted ? markdown : "") << "written only for an accepted note";
            EXPECT_EQ(fs::exists(named.temporary), !named.temporaryGoes);
        }
        if (!c.accepted) {
            EXPECT_EQ(records().notes().at(0).clip, fs::path()) << "listed as unreadable";
        }
        records().remove(jobId);
        for (const Named& named : c.files) {
            EXPECT_EQ(fs::exists(named.temporary), !named.temporaryGoes) << "removing the note removes no other";
            fs::remove(named.temporary);
        }
    }
    EXPECT_EQ(records().finish(Uuid::random()), Recovery::runAgain) << "no note";
    writeText(noteOf(jobId), "{");
    EXPECT_EQ(records().finish(jobId), Recovery::runAgain) << "a note cut short";
}

// A note that cannot be read, or that was altered so that it no longer names the job's temporary
// files, cannot say where they are: they are looked for where the clip's sidecars go, and what
// carries the program's own temporary names for them goes there. Nothing else is removed.
TEST_F(WritingRecordsTest, TemporariesANoteCannotNameAreFoundWhereTheClipsSidecarsGo) {
    const fs::path sidecars = base / "sidecars";
    const fs::path elsewhere = base / "elsewhere";
    // A clip whose sidecars' names are cut in their temporary names, before their ".description".
    const fs::path longClip = clips() / (std::string(195, 'a') + ".mov");
    const fs::path otherLongClip = clips() / (std::string(190, 'a') + std::string(5, 'b') + ".mov");
    const auto temporaryOf = [](const fs::path& clip, const std::string& sidecar, const fs::path& in) {
        return temporaryPathFor(in / (clip.stem().string() + sidecar));
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"a note over the bound", [&] { fs::resize_file(noteOf(jobId), 100 * 1024 * 1024); }},
        {"a pipe at the note's name",
         [&] {
             fs::remove(noteOf(jobId));
             ASSERT_EQ(::mkfifo(noteOf(jobId).c_str(), 0600), 0);
         }},
        {"garbage", [&] { writeText(noteOf(jobId), "garbage"); }},
        {"a temporary pointed elsewhere",
         [&] {
             json::Value note = json::Value::parse(readText(noteOf(jobId)));
             note["files"][0]["temporary"] = (elsewhere / ".c.description (2).md.0A1B2C3D.tmp").string();
             writeText(noteOf(jobId), note.dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips({});
        fs::remove_all(sidecars);
        fs::remove_all(elsewhere);
        fs::create_directories(sidecars);
        writeText(base / "linked", "linked to");
        // The job wrote every temporary file under the suffix policy, and an earlier run left one
        // in the sidecar folder; another clip's job left one whose note still says nothing.
        writeAsAJob(jobId, theJobsSet(false), 4);
        const std::vector<fs::path> ours{temporaryOf(clip(), ".description.json", sidecars),
                                         temporaryOf(longClip, ".description.md", clips())};
        const std::vector<std::string> kept{".c.description.md.0A1B2C3.tmp", ".c.description.txt.0A1B2C3D.tmp",
                                            ".c.description.json.DEADBEEF.tmp", // a link
                                            temporaryOf(clips() / "d.mov", ".description.md", clips()).filename(),
                                            temporaryOf(otherLongClip, ".description.md", clips()).filename()};
        for (const fs::path& path : ours) {
            writeText(path, "ours");
        }
        for (const std::string& name : kept) {
            if (name.find("DEADBEEF") != std::string::npos) {
                fs::create_symlink(base / "linked", clips() / name);
            } else {
                writeText(clips() / name, "the user's");
            }
        }
        c.spoil();

        ASSERT_EQ(records().notes().at(0).clip, fs::path()) << "the note says nothing";
        const std::vector<WritingRecords::ClipFolders> unnoted{{clip(), {clips(), sidecars}}, {longClip, {clips()}}};
        WritingRecords::removeOwnTemporaries(unnoted);
        records().remove(jobId);
        EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAreArray(kept));
        EXPECT_THAT(leftovers(sidecars), ::testing::IsEmpty());
        EXPECT_EQ(readText(base / "linked"), "linked to");
        EXPECT_THAT(records().jobs(), ::testing::IsEmpty());
        EXPECT_EQ(readText(clip()), "the video");
    }
}

// The sidecar folder named in the settings may have changed between the crash and the start: the
// note is judged where the job wrote, finished there and leaves nothing behind.
TEST_F(WritingRecordsTest, ANoteIsJudgedWhereTheJobWroteWhateverTheSettingsSayNow) {
    const fs::path then = base / "sidecars then";
    const std::vector<WritingRecords::File> files{planned(then / "c.description.md", markdown),
                                                  planned(then / "c.description.json", description),
                                                  planned(then / "c.description.jpg", poster)};
    fs::create_directories(then);
    writeAsAJob(jobId, files, 4);
    EXPECT_EQ(records().finish(jobId), Recovery::finished);
    for (const WritingRecords::File& file : files) {
        EXPECT_EQ(readText(file.path), file.bytes);
    }
    EXPECT_THAT(leftovers(then), ::testing::IsEmpty());
    EXPECT_THAT(namesIn(clips()), ::testing::ElementsAre("c.mov"));
}

// A name that held something other than a regular file as the job planned (a folder at the JSON's
// name under overwrite) holds it still after a kill at any step, or after the job's write failed
// there: the description is not whole, and the job is not taken as done.
TEST_F(WritingRecordsTest, AFolderTheJobCouldNotReplaceKeepsItFromBeingTakenAsDone) {
    struct Kill {
        const char* name;
        std::size_t steps;         // of the note, three temporary files and the Markdown's rename
        bool writeFailedAfterward; // the write removed the temporary files it had not renamed
    };
    for (const Kill& kill : {Kill{"after the temporary files", 4, false}, Kill{"after the Markdown's rename", 5, false},
                             Kill{"after the write failed at the JSON's name", 5, true}}) {
        SCOPED_TRACE(kill.name);
        resetClips({{md(), "old md"}, {json() / "inside", "kept"}});
        const std::vector<WritingRecords::File> files{planned(md(), markdown, true), planned(json(), description, true),
                                                      planned(jpg(), poster)};
        ASSERT_TRUE(files[1].previousItem);
        writeAsAJob(jobId, files, kill.steps);
        if (kill.writeFailedAfterward) {
            fs::remove(files[1].temporary);
            fs::remove(files[2].temporary);
        }
        EXPECT_EQ(records().finish(jobId), Recovery::runAgain);
        EXPECT_EQ(readText(json() / "inside"), "kept");
        EXPECT_FALSE(fs::exists(jpg())) << "no poster for a description that is not whole";
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
        records().remove(jobId);
    }

    // A folder put there since, in place of the one the job planned to replace, is someone else's:
    // it stays, and the description is not whole without the JSON either. The job runs again, and
    // the Markdown it renamed in goes with this set.
    resetClips({{md(), "old md"}, {json() / "inside", "planned around"}});
    const std::vector<WritingRecords::File> files{planned(md(), markdown, true), planned(json(), description, true)};
    writeAsAJob(jobId, files, 4);
    writeText(clips() / "new" / "inside", "put there since"); // made while the old one is there: another item
    fs::remove_all(json());
    fs::rename(clips() / "new", json());
    EXPECT_EQ(records().finish(jobId), Recovery::runAgain);
    EXPECT_FALSE(fs::exists(md()));
    EXPECT_EQ(readText(json() / "inside"), "put there since");
}

// Anything but a regular file made at a sidecar's name after the kill (a folder, a dangling link, a
// pipe, or a link, even one to a file) is not what the job found there and leaves the set without
// that sidecar: the poster's name counts as the others'. From the Markdown's temporary file flushed
// until that sidecar's rename, whether the job was to create the name or replace a file there, the
// job is not taken as done and runs again (so that overwriting fails with the system's reason, or
// leaves out a poster it cannot write as any run does, and a suffix takes the next names). The item
// stays, the file a link leads to is untouched, and no poster is put in.
TEST_F(WritingRecordsTest, AnythingButAFileMadeAtASidecarsNameSinceRunsTheJobAgain) {
    enum class Item { aFolder, aDanglingLink, aPipe, aLinkToAFile };
    const std::vector<std::pair<Item, std::string>> items{{Item::aFolder, "a folder"},
                                                          {Item::aDanglingLink, "a dangling link"},
                                                          {Item::aPipe, "a pipe"},
                                                          {Item::aLinkToAFile, "a link to a file"}};
    const std::vector<std::string> names{"the Markdown's name", "the JSON's name", "the poster's name"};
    const fs::path usersFile = base / "notes.txt";
    for (const bool overwrite : {false, true}) {
        for (std::size_t file = 0; file < names.size(); ++file) {
            for (const auto& [item, itemName] : items) {
                // The note, the poster's, the Markdown's and the JSON's temporary files, then the
                // renames: the Markdown's, the JSON's and the poster's.
                for (std::size_t steps = 3; steps <= 4 + file; ++steps) {
                    SCOPED_TRACE(std::string(overwrite ? "overwrite, " : "new names, ") + itemName + " at " +
                                 names[file] + ", killed after " + std::to_string(steps) + " steps");
                    const std::vector<WritingRecords::File> files = planTheSet(overwrite);
                    writeText(usersFile, "the user's own notes");
                    writeAsAJob(jobId, files, steps);
                    const fs::path at = files[file].path;
                    fs::remove(at);
                    switch (item) {
                    case Item::aFolder:
                        writeText(at / "inside", "someone's");
                        break;
                    case Item::aDanglingLink:
                        fs::create_symlink(base / "nowhere", at);
                        break;
                    case Item::aPipe:
                        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                        break;
                    case Item::aLinkToAFile:
                        fs::create_symlink(usersFile, at);
                        break;
                    }

                    EXPECT_EQ(records().finish(jobId), Recovery::runAgain);
                    const fs::file_type expected = item == Item::aFolder ? fs::file_type::directory
                                                   : item == Item::aPipe ? fs::file_type::fifo
                                                                         : fs::file_type::symlink;
                    EXPECT_EQ(fs::symlink_status(at).type(), expected) << "the item stays";
                    EXPECT_EQ(readText(usersFile), "the user's own notes");
                    if (at != jpg()) {
                        EXPECT_EQ(readText(jpg()), overwrite ? "old jpg" : "") << "no poster put in";
                    }
                    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
                    records().remove(jobId);
                }
            }
        }
    }
}

// A kill after the Markdown's or the JSON's rename, before the poster's, then the clip replaced,
// rewritten in place or deleted: the job runs again (or fails, for a deleted clip), and the names
// that hold what it wrote of the old video's description are emptied, so that no set without its
// poster stays. Only the job's own bytes go: a file there before the job (also one byte-equal to
// what the job wrote), one edited since, and a whole set, as any finished job's, stay.
TEST_F(WritingRecordsTest, WhatAJobWroteOfAChangedClipsDescriptionGoesUnlessItIsWhole) {
    using Names =
        std::map<fs::path, std::string>; // the names of the clip's folder with their bytes, the clip's left out
    enum class Change { replaced, rewrittenInPlace, deleted };
    const Names usersSet{{md(), "user's md"}, {json(), "user's json"}, {jpg(), "user's jpg"}};
    const Names oldSet{{md(), "old md"}, {json(), "old"}, {jpg(), "old jpg"}};
    struct Case {
        std::string name;
        bool overwrite; // else a suffix: the job creates the "(2)" names beside the user's set
        Names before;
        std::size_t steps; // of the job's seven
        Change change;
        std::function<void()> sinceTheCrash;
        Names after;
    };
    std::vector<Case> cases;
    for (const Change change : {Change::replaced, Change::rewrittenInPlace, Change::deleted}) {
        const std::string changed = change == Change::replaced           ? "clip replaced"
                                    : change == Change::rewrittenInPlace ? "clip rewritten in place"
                                                                         : "clip deleted";
        cases.push_back(
            {"suffix, after the Markdown's rename, " + changed, false, usersSet, 5, change, [] {}, usersSet});
        cases.push_back({"suffix, after the JSON's rename, " + changed, false, usersSet, 6, change, [] {}, usersSet});
        cases.push_back({"overwrite, after the Markdown's rename, " + changed, true, oldSet, 5, change, [] {},
                         Names{{json(), "old"}, {jpg(), "old jpg"}}});
        cases.push_back({"overwrite, after the JSON's rename, " + changed, true, oldSet, 6, change, [] {},
                         Names{{jpg(), "old jpg"}}});
    }
    cases.push_back({"suffix, a whole set", false, usersSet, 7, Change::replaced, [] {},
                     Names{{md(), "user's md"},
                           {json(), "user's json"},
                           {jpg(), "user's jpg"},
                           {md2(), markdown},
                           {json2(), description},
                           {jpg2(), poster}}});
    cases.push_back(
        {"suffix, the JSON edited since", false, usersSet, 6, Change::replaced,
         [&] { writeText(json2(), "edited by hand"); },
         Names{{md(), "user's md"}, {json(), "user's json"}, {jpg(), "user's jpg"}, {json2(), "edited by hand"}}});
    cases.push_back({"overwrite, the Markdown there before with the same bytes", true,
                     Names{{md(), markdown}, {json(), "old"}, {jpg(), "old jpg"}}, 5, Change::deleted, [] {},
                     Names{{md(), markdown}, {json(), "old"}, {jpg(), "old jpg"}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips(std::vector<std::pair<fs::path, std::string>>(c.before.begin(), c.before.end()));
        const std::vector<WritingRecords::File> files = theJobsSet(c.overwrite);
        writeAsAJob(jobId, files, c.steps);
        c.sinceTheCrash();
        switch (c.change) {
        case Change::replaced:
            fs::remove(clip());
            writeText(clip(), "another video, re-exported");
            break;
        case Change::rewrittenInPlace:
            rewriteClipInPlace("the VIDEO");
            break;
        case Change::deleted:
            fs::remove(clip());
            break;
        }

        EXPECT_EQ(records().finish(jobId), Recovery::runAgain);
        EXPECT_EQ(besideTheClip(), c.after);
        records().remove(jobId);
    }
}

// A job that runs again because its set cannot be whole writes a whole set of its own, under the next
// free names for a suffix: what it wrote of this set goes, so that no part of it stays beside the new
// one. Only the job's own bytes go: a file someone put at a name, or edited since, stays, and so do
// the user's sidecars the suffix went around.
TEST_F(WritingRecordsTest, AJobRunAgainLeavesNoPartOfItsSetBehind) {
    using Names = std::map<fs::path, std::string>; // the files of the clip's folder, the clip's left out
    const Names usersSet{{md(), "user's md"}, {json(), "user's json"}, {jpg(), "user's jpg"}};
    struct Case {
        std::string name;
        bool overwrite; // else a suffix: the job creates the "(2)" names beside the user's set
        std::size_t steps;
        std::size_t folderAt; // a folder made at this file's name since
        std::function<void()> sinceTheCrash;
        Names after;
    };
    const std::vector<Case> cases{
        {"suffix, after the Markdown's rename, a folder at the JSON's name", false, 5, 1, [] {}, usersSet},
        {"suffix, after the JSON's rename, a folder at the poster's name", false, 6, 2, [] {}, usersSet},
        {"suffix, the Markdown edited since", false, 5, 1, [&] { writeText(md2(), "edited by hand"); },
         Names{{md(), "user's md"}, {json(), "user's json"}, {jpg(), "user's jpg"}, {md2(), "edited by hand"}}},
        {"overwrite, after the Markdown's rename, a folder at the JSON's name", true, 5, 1, [] {},
         Names{{jpg(), "user's jpg"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClips(std::vector<std::pair<fs::path, std::string>>(usersSet.begin(), usersSet.end()));
        const std::vector<WritingRecords::File> files = theJobsSet(c.overwrite);
        writeAsAJob(jobId, files, c.steps);
        c.sinceTheCrash();
        const fs::path folderAt = files[c.folderAt].path;
        fs::remove(folderAt);
        writeText(folderAt / "inside", "someone's");

        EXPECT_EQ(records().finish(jobId), Recovery::runAgain);
        EXPECT_EQ(besideTheClip(folderAt), c.after);
        EXPECT_EQ(readText(folderAt / "inside"), "someone's");
        records().remove(jobId);
    }
}

// The names are judged once, then renamed into: a file someone makes at a name judged free in
// between is kept, as one made before the judging would be (the name is taken only while it is
// free), and counts as theirs; anything else made there leaves the set without that sidecar, the
// poster's included, and the job runs again without leaving what it renamed.
TEST_F(WritingRecordsTest, AnItemMadeAtAFreeNameAsItIsRenamedIntoIsKept) {
    struct Case {
        const char* name;
        std::size_t file; // of the Markdown, the JSON and the poster
        bool aFolder;     // else a regular file
        Recovery expected;
    };
    const std::vector<Case> cases{
        {"a file at the Markdown's name", 0, false, Recovery::finished},
        {"a file at the JSON's name", 1, false, Recovery::finished},
        {"a file at the poster's name", 2, false, Recovery::finished},
        {"a folder at the JSON's name", 1, true, Recovery::runAgain},
        {"a folder at the poster's name", 2, true, Recovery::runAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WritingRecords::File> files = planTheSet(false);
        writeAsAJob(jobId, files, 4);
        const fs::path racedName = files[c.file].path;
        const WritingRecords racing(notes(), [&](const fs::path& name) {
            if (name == racedName) {
                writeText(c.aFolder ? name / "inside" : name, "someone's");
            }
        });

        EXPECT_EQ(racing.finish(jobId), c.expected);
        EXPECT_EQ(readText(c.aFolder ? racedName / "inside" : racedName), "someone's") << "kept";
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i != c.file) {
                SCOPED_TRACE(files[i].path);
                const bool whole = c.expected == Recovery::finished;
                EXPECT_EQ(readText(files[i].path), whole ? std::string(files[i].bytes) : "");
            }
        }
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
        records().remove(jobId);
    }
}

// A start looks for a job's temporary files where its clip's sidecars go when they are not all where
// its note says, nor renamed into their names: the job was killed before it wrote them, or the note
// was altered since to name another folder, whose names it is judged by and where its temporaries
// are not.
TEST_F(WritingRecordsTest, ANoteTellsWhenItsTemporariesAreNotWhereItSays) {
    const std::vector<WritingRecords::File> files{planned(md(), markdown), planned(json(), description),
                                                  planned(jpg(), poster)};
    for (std::size_t steps = 1; steps <= 7; ++steps) {
        SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
        resetClips({});
        writeAsAJob(jobId, files, steps);
        // The note, then the poster's, the Markdown's and the JSON's temporary files.
        EXPECT_EQ(records().finishWriting(jobId).temporariesMissing, steps < 4);
        records().remove(jobId);
    }

    const fs::path other = base / "other";
    resetClips({});
    fs::create_directories(other);
    writeAsAJob(jobId, files, 4);
    json::Value note = json::Value::parse(readText(noteOf(jobId)));
    for (json::Value& file : note["files"]) {
        for (const char* key : {"path", "temporary"}) {
            file[key] = (other / fs::path(file[key].get<std::string>()).filename()).string();
        }
    }
    writeText(noteOf(jobId), note.dump());
    const WritingRecords::Finished finished = records().finishWriting(jobId);
    EXPECT_EQ(finished.recovery, Recovery::runAgain);
    EXPECT_TRUE(finished.temporariesMissing);
    EXPECT_EQ(leftovers().size(), 3u) << "where the note does not say";
    EXPECT_THAT(namesIn(other), ::testing::IsEmpty());
    const std::vector<WritingRecords::ClipFolders> whereTheyGo{{clip(), {clips()}}};
    WritingRecords::removeOwnTemporaries(whereTheyGo);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// A note of an earlier version, without the clip's time of change, is judged as before.
TEST_F(WritingRecordsTest, ANoteWithoutTheClipsTimeOfChangeIsStillFinished) {
    const std::vector<WritingRecords::File> files{planned(md(), markdown)};
    writeAsAJob(jobId, files, 2);
    json::Value note = json::Value::parse(readText(noteOf(jobId)));
    ASSERT_EQ(note["clip"].erase("changedSeconds") + note["clip"].erase("changedNanoseconds"), 2u);
    writeText(noteOf(jobId), note.dump());
    rewriteClipInPlace("the VIDEO"); // unseen without the time of change
    EXPECT_EQ(records().finish(jobId), Recovery::finished);
    EXPECT_EQ(readText(md()), markdown);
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
