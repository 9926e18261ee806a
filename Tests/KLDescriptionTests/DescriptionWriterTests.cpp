/*
 * Exercises the writer of sidecar files in a real folder. The work has two stages: plan() chooses
 * the names and makes the bytes, and write() puts the bytes into temporary files and renames them
 * into place; the tests that pass a description straight to write() go through both in one call.
 * The tests cover names, formats and conflict policies, then the order of steps on disk and what
 * remains after a failure. Many compare files byte for byte with the renderer or the encoder, and
 * several change the folder or the plan between the stages to provoke a late failure.
 */
#include "KLDescription/DescriptionWriter.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"
#include "KLCore/UniqueFd.h"
#include "KLDescription/MarkdownRenderer.h"

#include "Golden.h"
#include "SampleDescriptions.h"
#include "TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::minimalDescription;
using testing::richDescription;

// Supplies the paths and settings the tests share. Unless a test says otherwise, existing files
// are skipped and the sidecars go beside the video.
class DescriptionWriterTest : public testing::TestFolder {
protected:
    OutputConfig config(OutputFormat format, ConflictPolicy policy = ConflictPolicy::skipExisting,
                        std::optional<fs::path> folder = std::nullopt) const {
        return OutputConfig{format, policy, std::move(folder)};
    }
    // The video itself is not created by any test here; the writer works from its path alone.
    fs::path video() const { return root / "clip.mov"; }
    // The extension is appended by hand because `base` has a dot of its own: replace_extension
    // would turn "clip.description" into "clip.md".
    fs::path named(const std::string& base, const char* extension) const { return root / (base + "." + extension); }

    // No auxiliary file of an atomic write is left behind.
    void expectNoHiddenFiles(const fs::path& folder) const {
        // A leading dot is what tells an auxiliary file from a sidecar in this check; sidecars
        // take their first character from the video's name.
        for (const auto& name : namesIn(folder)) {
            EXPECT_NE(name.front(), '.') << "left behind: " << name;
        }
    }

    DescriptionWriter writer;
};

TEST_F(DescriptionWriterTest, FormatChoosesTheSidecarsMarkdownFirst) {
    const DescriptionResult d = richDescription();
    const fs::path md = root / "clip.description.md";
    const fs::path json = root / "clip.description.json";
    struct Case {
        OutputFormat format;
        std::vector<fs::path> expected;
    };
    for (const auto& [format, expected] :
         {Case{OutputFormat::markdown, {md}}, Case{OutputFormat::json, {json}}, Case{OutputFormat::both, {md, json}}}) {
        SCOPED_TRACE(std::string(rawValue(format)));
        // The default policy skips existing files, so leftovers from the previous round would
        // shorten the returned list.
        fs::remove(md);
        fs::remove(json);
        EXPECT_EQ(writer.write(d, video(), config(format)), expected);
        EXPECT_EQ(fs::exists(md), format != OutputFormat::json);
        EXPECT_EQ(fs::exists(json), format != OutputFormat::markdown);
        expectNoHiddenFiles(root);
    }
    // The last round wrote both formats, so both files exist here and can be read back.
    EXPECT_EQ(readText(md), MarkdownRenderer::render(d));
    EXPECT_EQ(json::decodeText<DescriptionResult>(readText(json)), d);
}

TEST_F(DescriptionWriterTest, JsonSidecarMatchesItsGoldenFile) {
    writer.write(richDescription(), video(), config(OutputFormat::json));
    const std::string text = readText(root / "clip.description.json");
    testing::expectMatchesGolden("rich.description.json", text);
    // Checks that the slash is written as it is and not escaped as "\/", which JSON would also
    // allow.
    EXPECT_THAT(text, ::testing::HasSubstr("\"OPEN 24/7\""));
}

TEST_F(DescriptionWriterTest, SidecarsAreNamedAfterTheVideoWithoutItsLastExtension) {
    for (const auto& [videoName, jsonName] :
         {std::pair{"clip.mov", "clip.description.json"}, std::pair{"my.trip.mp4", "my.trip.description.json"},
          std::pair{"clip", "clip.description.json"}, std::pair{"Été à Paris.mkv", "Été à Paris.description.json"}}) {
        SCOPED_TRACE(videoName);
        // "clip.mov" and "clip" lead to the same sidecar name. Without the removal the third round
        // would find the first round's file and skip it.
        fs::remove(root / jsonName);
        EXPECT_THAT(writer.write(minimalDescription(), root / videoName, config(OutputFormat::json)),
                    ElementsAre(root / jsonName));
    }
}

TEST_F(DescriptionWriterTest, SidecarFolderIsCreatedWithItsParentsAndUsed) {
    const fs::path folder = root / "out" / "nested" / "sidecars";
    // None of the three folder levels exists yet. The poster's bytes are a temporary that lives
    // until the end of this full expression, and so through the write.
    const auto written = writer.write(writer.plan(minimalDescription(), video(),
                                                  config(OutputFormat::both, ConflictPolicy::skipExisting, folder),
                                                  std::vector<std::uint8_t>{0xFF, 0xD8}));
    EXPECT_THAT(written, ElementsAre(folder / "clip.description.md", folder / "clip.description.json",
                                     folder / "clip.description.jpg"));
    // The only entry beside the video's path is the top of the new folder tree, so no sidecar went
    // to the default place.
    EXPECT_EQ(namesIn(root), std::set<std::string>{"out"});
}

TEST_F(DescriptionWriterTest, ConflictPoliciesTreatAnExistingJsonSidecar) {
    const DescriptionResult d = minimalDescription();
    struct Case {
        ConflictPolicy policy;
        std::vector<std::string> alsoExisting;
        std::vector<std::string> expectedWritten;
        bool oldKept;
    };
    // The JSON name is taken in each case and the Markdown name is free. Skipping therefore writes
    // the Markdown alone, while the suffix policy moves both files to (2), or to (3) when
    // "(2).json" is taken as well.
    const std::vector<Case> cases{
        {ConflictPolicy::skipExisting, {}, {"clip.description.md"}, true},
        {ConflictPolicy::overwrite, {}, {"clip.description.md", "clip.description.json"}, false},
        {ConflictPolicy::suffix, {}, {"clip.description (2).md", "clip.description (2).json"}, true},
        {ConflictPolicy::suffix,
         {"clip.description (2).json"},
         {"clip.description (3).md", "clip.description (3).json"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.policy)) + " with " + std::to_string(c.alsoExisting.size()) +
                     " suffixed sibling(s)");
        // Each case starts from an empty folder, since files written by the case before would
        // change which names are free.
        fs::remove_all(root);
        fs::create_directory(root);
        writeText(root / "clip.description.json", "old");
        for (const auto& name : c.alsoExisting) {
            writeText(root / name, "older");
        }
        std::vector<fs::path> expected;
        for (const auto& name : c.expectedWritten) {
            expected.push_back(root / name);
        }
        EXPECT_EQ(writer.write(d, video(), config(OutputFormat::both, c.policy)), expected);
        // The comparison works both ways: under overwrite the old text has to be gone, not just
        // allowed to be gone.
        EXPECT_EQ(readText(root / "clip.description.json") == "old", c.oldKept);
        for (const auto& name : c.alsoExisting) {
            EXPECT_EQ(readText(root / name), "older");
        }
        for (const auto& path : expected) {
            if (path.extension() == ".json") {
                EXPECT_EQ(json::decodeText<DescriptionResult>(readText(path)), d);
            } else {
                EXPECT_EQ(readText(path), MarkdownRenderer::render(d));
            }
        }
        expectNoHiddenFiles(root);
    }
}

// Under the suffix policy one description's files share one name, the first at which every file it
// writes is free, so that the poster is found as its JSON's name with the extension "jpg".
TEST_F(DescriptionWriterTest, UnderSuffixTheFilesOfADescriptionShareOneName) {
    const DescriptionResult d = minimalDescription();
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    struct Case {
        const char* name;
        std::vector<std::string> taken; // files, or a folder where the name ends in "/"
        OutputFormat format;
        bool poster;
        std::string base;                 // of the names written
        std::vector<const char*> written; // their extensions, in the order written
    };
    // A number is passed over as soon as one of the files to be written is taken there. In the
    // third case the Markdown blocks the plain name and the poster blocks (2), which leaves (3).
    // The last two cases show the limit: a taken name counts only if this call would write a file
    // of that kind.
    const std::vector<Case> cases{
        {"the description taken, the poster's name free",
         {"clip.description.md", "clip.description.json"},
         OutputFormat::both,
         true,
         "clip.description (2)",
         {"md", "json", "jpg"}},
        {"only the poster's name taken, by a folder",
         {"clip.description.jpg/"},
         OutputFormat::both,
         true,
         "clip.description (2)",
         {"md", "json", "jpg"}},
        {"one file taken at (2) as well",
         {"clip.description.md", "clip.description (2).jpg"},
         OutputFormat::both,
         true,
         "clip.description (3)",
         {"md", "json", "jpg"}},
        {"taken by a file the format does not write",
         {"clip.description.md"},
         OutputFormat::json,
         true,
         "clip.description",
         {"json", "jpg"}},
        {"no poster to write", {"clip.description.jpg"}, OutputFormat::both, false, "clip.description", {"md", "json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directory(root);
        for (const std::string& name : c.taken) {
            // The trailing slash only marks the entry as a folder and is removed before the folder
            // is made.
            if (name.ends_with('/')) {
                fs::create_directory(root / name.substr(0, name.size() - 1));
            } else {
                writeText(root / name, "older");
            }
        }
        std::vector<fs::path> expected;
        for (const char* extension : c.written) {
            expected.push_back(named(c.base, extension));
        }
        // An empty span stands for having no poster. Both branches are written as spans so that
        // the conditional has a single type.
        const SidecarPlan plan =
            writer.plan(d, video(), config(c.format, ConflictPolicy::suffix),
                        c.poster ? std::span<const std::uint8_t>(jpeg) : std::span<const std::uint8_t>());
        EXPECT_EQ(writer.write(plan), expected);
        // The bytes on disk must be those of the plan, so nothing is made anew between choosing
        // and writing.
        for (const SidecarFile& file : plan.files) {
            EXPECT_EQ(readText(file.path), file.bytes);
        }
        if (c.poster) {
            EXPECT_EQ(readText(named(c.base, "jpg")), std::string(jpeg.begin(), jpeg.end()));
        }
        // Folders are left out because they have no text to read back.
        for (const std::string& name : c.taken) {
            if (!name.ends_with('/')) {
                EXPECT_EQ(readText(root / name), "older");
            }
        }
        expectNoHiddenFiles(root);
    }
}

// A poster that has no free name at any number is left out of the description; a description that
// has none fails with the first of its files.
TEST_F(DescriptionWriterTest, SuffixFailsWhenEveryNumberIsTaken) {
    const OutputConfig suffix = config(OutputFormat::both, ConflictPolicy::suffix);
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8};
    // The name without a number counts as the first, so the numbers run from 2. Together that
    // makes 9999 files for one extension.
    const auto takeEveryNumber = [&](const char* extension) {
        writeText(named("clip.description", extension), "old");
        for (int n = 2; n <= 9999; ++n) {
            writeText(named("clip.description (" + std::to_string(n) + ")", extension), "");
        }
    };
    takeEveryNumber("jpg");
    // With no name free for the poster, the description falls back to its own first free name, the
    // plain one, and does not fail along with the poster.
    EXPECT_THAT(writer.write(writer.plan(minimalDescription(), video(), suffix, jpeg)),
                ElementsAre(root / "clip.description.md", root / "clip.description.json"));
    EXPECT_EQ(readText(root / "clip.description.jpg"), "old");

    // The files of the first half are cleared away. The JSON has to be gone so that its absence at
    // the end shows that the failing call wrote none.
    fs::remove(root / "clip.description.md");
    fs::remove(root / "clip.description.json");
    takeEveryNumber("md");
    try {
        // Planning and writing are both inside the try, so the test does not fix which of the two
        // reports the exhausted names.
        writer.write(writer.plan(minimalDescription(), video(), suffix, jpeg));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), KLError::Case::outputWriteFailed);
        // The error carries the plain name the search began with, not the last numbered one it
        // tried.
        EXPECT_EQ(error.url(), root / "clip.description.md");
        EXPECT_EQ(error.message(), "Could not write output file clip.description.md: too many existing siblings");
    }
    EXPECT_FALSE(fs::exists(root / "clip.description.json")); // the Markdown failure ends the call
}

// The poster's bytes are planned unchanged after the Markdown and the JSON, with a temporary name and
// the digest of what it replaces like any sidecar; skip-existing keeps an existing poster, and
// nothing is planned for empty bytes or after a JSON that cannot be made.
TEST_F(DescriptionWriterTest, APosterIsPlannedLastAndWrittenUnchangedUnderThePolicy) {
    // The bytes include a zero, so code that treated them as a C string would cut the poster
    // short. The copy in `bytes` is built from iterators and keeps the full length.
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};
    const std::string bytes(jpeg.begin(), jpeg.end());
    const DescriptionResult d = minimalDescription();
    const fs::path md = root / "clip.description.md", json = root / "clip.description.json",
                   poster = root / "clip.description.jpg";

    // Two files are planned for the two formats; a third would be a poster made of nothing.
    EXPECT_EQ(writer.plan(d, video(), config(OutputFormat::both), {}).files.size(), 2u) << "no frames, no poster";

    // The Markdown format alone is used here, so the poster is the second file and the JSON stays
    // unwritten for the next step.
    const SidecarPlan plan = writer.plan(d, video(), config(OutputFormat::markdown), jpeg);
    ASSERT_EQ(plan.files.size(), 2u);
    const SidecarFile& planned = plan.files[1];
    EXPECT_TRUE(planned.poster);
    EXPECT_FALSE(plan.files[0].poster);
    EXPECT_EQ(planned.path, poster);
    EXPECT_EQ(planned.bytes, bytes);
    EXPECT_TRUE(isTemporaryPathFor(planned.temporary, poster)) << planned.temporary;
    EXPECT_FALSE(planned.replacesExisting);
    EXPECT_THAT(writer.write(plan), ElementsAre(md, poster));
    EXPECT_EQ(readText(poster), bytes);

    // Only the JSON name is still free, and so only the JSON is written. The one-byte poster
    // offered here must not replace the eight bytes on disk.
    const SidecarPlan skipped = writer.plan(d, video(), config(OutputFormat::both), std::vector<std::uint8_t>{1});
    EXPECT_THAT(writer.write(skipped), ElementsAre(json)) << "the existing Markdown and poster are skipped";
    EXPECT_EQ(readText(poster), bytes);

    // The vector passed in is destroyed at the end of this statement, while the plan is written
    // further down. The plan therefore has to hold its own copy of the bytes.
    const SidecarPlan replacing =
        writer.plan(d, video(), config(OutputFormat::both, ConflictPolicy::overwrite), std::vector<std::uint8_t>{1});
    ASSERT_EQ(replacing.files.size(), 3u);
    EXPECT_TRUE(replacing.files[2].replacesExisting);
    // The digest and the size describe the poster that is still on disk when the plan is made, so
    // they must be compared before the write replaces it.
    EXPECT_EQ(replacing.files[2].previousSha256, FileHash::sha256Hex(poster, 4096));
    EXPECT_EQ(replacing.files[2].previousSize, static_cast<std::int64_t>(jpeg.size()));
    EXPECT_THAT(writer.write(replacing), ElementsAre(md, json, poster));
    EXPECT_EQ(readText(poster), "\x01");

    DescriptionResult unencodable = d;
    // JSON has no notation for NaN, so encoding fails. The Markdown before it stays in the plan,
    // the poster after it is left out, and the error is kept in `failure` and not thrown by
    // plan().
    unencodable.source.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    const SidecarPlan failing =
        writer.plan(unencodable, video(), config(OutputFormat::both, ConflictPolicy::overwrite), jpeg);
    ASSERT_EQ(failing.files.size(), 1u);
    EXPECT_EQ(failing.files[0].path, md);
    EXPECT_TRUE(failing.failure);
}

// The poster's bytes reach the disk before the description's, and its name is taken last: a kill at
// any moment after the Markdown's and the JSON's bytes are whole finds the poster's whole too, so a
// start that finishes the description finishes its poster.
TEST_F(DescriptionWriterTest, ThePostersBytesGoFirstAndItsNameLast) {
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    const SidecarPlan plan = writer.plan(minimalDescription(), video(), config(OutputFormat::both), jpeg);
    ASSERT_EQ(plan.files.size(), 3u);
    // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting
    // for another event.
    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // Set up after the plan and before the write, so the queue holds only what the write does. A
    // file closed after writing and a name renamed into are the two events that show the order of
    // the steps.
    ASSERT_GE(::inotify_add_watch(watch.get(), root.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    writer.write(plan);

    std::vector<std::string> flushed; // temporary files closed after their bytes were written
    std::vector<std::string> placed;  // names renamed into
    // The buffer is read through inotify_event pointers and so needs that type's alignment.
    alignas(inotify_event) char buffer[16 * 1024];
    // A read returns as many whole events as fit. With nothing left it returns -1, which ends the
    // loop.
    for (ssize_t size; (size = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
        for (const char* at = buffer; at < buffer + size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            (event->mask & IN_CLOSE_WRITE ? flushed : placed).emplace_back(event->name);
            // Events vary in length: a fixed header, then `len` bytes holding the name and its
            // padding. Stepping by the header's size alone would land inside the name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    const auto nameOf = [&](std::size_t i, bool ofTemporary) {
        return (ofTemporary ? plan.files[i].temporary : plan.files[i].path).filename().string();
    };
    // Index 2 is the poster. Its bytes are finished before those of the Markdown and the JSON, yet
    // its rename comes after theirs.
    EXPECT_THAT(flushed, ElementsAre(nameOf(2, true), nameOf(0, true), nameOf(1, true)));
    EXPECT_THAT(placed, ElementsAre(nameOf(0, false), nameOf(1, false), nameOf(2, false)));
}

// A poster that cannot be written fails nothing: the Markdown and the JSON are written, what is at
// the poster's name stays, and no temporary file is left.
TEST_F(DescriptionWriterTest, APosterThatCannotBeWrittenIsLeftOut) {
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8};
    const fs::path poster = root / "clip.description.jpg";
    // Each case runs in a fixed order: before, plan, since, write, check. The failure is brought
    // about at a different point in each, but it shows only when the poster is written.
    struct Case {
        const char* name;
        ConflictPolicy policy;
        std::function<void()> before;            // before the plan
        std::function<void(SidecarPlan&)> since; // between the plan and the write
        std::function<void()> check;
    };
    // The first case puts a folder that is not empty at the poster's name, which a rename cannot
    // replace. The second sends the temporary file into a folder that does not exist. The third
    // takes the name after the plan had found it free, and under the suffix policy that file must
    // not be replaced.
    const std::vector<Case> cases{
        {"its name is a folder, overwritten", ConflictPolicy::overwrite,
         [&] {
             fs::create_directory(poster);
             writeText(poster / "inside", "kept");
         },
         [](SidecarPlan&) {}, [&] { EXPECT_EQ(readText(poster / "inside"), "kept"); }},
        {"its temporary file cannot be made", ConflictPolicy::skipExisting, [] {},
         [&](SidecarPlan& plan) { plan.files.at(2).temporary = root / "gone" / plan.files[2].temporary.filename(); },
         [&] { EXPECT_FALSE(fs::exists(poster)); }},
        {"its name was taken since", ConflictPolicy::suffix, [] {},
         [&](SidecarPlan&) { writeText(poster, "someone's"); }, [&] { EXPECT_EQ(readText(poster), "someone's"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directory(root);
        // Runs after the folder was emptied, or its preparation would be lost.
        c.before();
        SidecarPlan plan = writer.plan(minimalDescription(), video(), config(OutputFormat::both, c.policy), jpeg);
        // The poster is planned in each case, so its absence from the result comes from the write
        // and not from the plan. The check also guards the index 2 used by the second case.
        ASSERT_EQ(plan.files.size(), 3u);
        c.since(plan);
        // The poster's failure shows only in the returned list, which names the files actually
        // written; the call does not throw.
        EXPECT_THAT(writer.write(plan), ElementsAre(plan.files[0].path, plan.files[1].path));
        EXPECT_EQ(readText(plan.files[0].path), plan.files[0].bytes);
        EXPECT_EQ(readText(plan.files[1].path), plan.files[1].bytes);
        c.check();
        expectNoHiddenFiles(root);
    }
}

TEST_F(DescriptionWriterTest, WriteIntoAPlaceThatCannotTakeItFailsWithOutputWriteFailed) {
    writeText(root / "not-a-folder", "x");
    // A folder with something in it stands at the JSON name. The file inside is read at the end to
    // show that overwriting did not clear the folder away.
    fs::create_directory(root / "clip.description.json");
    writeText(root / "clip.description.json" / "inside", "kept");
    struct Case {
        const char* name;
        OutputConfig config;
        fs::path target;
        std::string reason;
    };
    // In the first case the configured folder exists but is a regular file, so it is the write of
    // the sidecar inside it that fails. The second asks to overwrite a name held by a folder.
    const std::vector<Case> cases{
        {"sidecar folder is a file",
         config(OutputFormat::markdown, ConflictPolicy::skipExisting, root / "not-a-folder"),
         root / "not-a-folder" / "clip.description.md", "Not a directory"},
        {"overwrite onto a folder", config(OutputFormat::json, ConflictPolicy::overwrite),
         root / "clip.description.json", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            writer.write(minimalDescription(), video(), c.config);
            FAIL() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error.kind(), KLError::Case::outputWriteFailed);
            EXPECT_EQ(error.url(), c.target);
            // The file's name is followed by the full path and the system's reason, so the message
            // shows which of several equal names was meant.
            EXPECT_EQ(error.message(), "Could not write output file " + c.target.filename().string() + ": " +
                                           c.target.string() + ": " + c.reason);
        }
    }
    EXPECT_EQ(readText(root / "not-a-folder"), "x");
    EXPECT_EQ(readText(root / "clip.description.json" / "inside"), "kept");
    expectNoHiddenFiles(root);
}

TEST_F(DescriptionWriterTest, SidecarFolderThatCannotBeCreatedPassesThePlatformErrorOn) {
    writeText(root / "file", "x");
    // Here the folder would lie below a regular file and cannot be made at all. The test above has
    // the file at the folder's own path, which is reported as a KLError instead.
    const OutputConfig cfg = config(OutputFormat::both, ConflictPolicy::skipExisting, root / "file" / "sub");
    try {
        writer.write(minimalDescription(), video(), cfg);
        // The handler for KLError comes first so that a wrapped folder error gets a message of its
        // own.
        FAIL() << "no error";
    } catch (const KLError&) {
        FAIL() << "the folder error must pass unchanged";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.message(), (root / "file" / "sub").string() + ": Not a directory");
    }
    // plan() alone already throws, so the sidecar folder is created while planning and not at the
    // first write.
    EXPECT_THROW(writer.plan(minimalDescription(), video(), cfg, std::vector<std::uint8_t>{1}), PlatformError);
}

TEST_F(DescriptionWriterTest, UnencodableJsonKeepsThePreviousSidecarAndTheWrittenMarkdown) {
    writeText(root / "clip.description.json", "previous");
    DescriptionResult d = minimalDescription();
    d.source.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    // The Markdown is made before the JSON, so it is complete and gets written, and the encoding
    // error still reaches the caller. The previous JSON survives even under overwrite, because
    // there are no new bytes to replace it with.
    EXPECT_THROW(writer.write(d, video(), config(OutputFormat::both, ConflictPolicy::overwrite)), json::EncodeError);
    EXPECT_EQ(readText(root / "clip.description.json"), "previous");
    EXPECT_EQ(readText(root / "clip.description.md"), MarkdownRenderer::render(d));
    expectNoHiddenFiles(root);
}

TEST_F(DescriptionWriterTest, MarkdownThatIsNotUTF8IsRefusedBeforeWriting) {
    DescriptionResult d = minimalDescription();
    // A lone E9 byte at the end of the text is not valid UTF-8.
    d.summary = "caf\xE9";
    try {
        writer.write(d, video(), config(OutputFormat::both));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Could not write output file clip.description.md: could not encode UTF-8");
    }
    // The JSON is missing as well: a description whose Markdown fails writes nothing, unlike one
    // whose JSON fails.
    EXPECT_TRUE(namesIn(root).empty());
}

// The sidecars are chosen and made before any is written, so that a job can note what it is about to
// write; writing the plan then puts exactly those bytes at those names, and a file that appeared at
// a chosen free name since is kept.
TEST_F(DescriptionWriterTest, APlanWritesNothingAndIsWrittenAsPlanned) {
    writeText(root / "clip.description.md", "old");
    const DescriptionResult d = richDescription();
    // The old Markdown takes the plain name, so both files move to (2) although the plain JSON
    // name is free.
    const SidecarPlan plan = writer.plan(d, video(), config(OutputFormat::both, ConflictPolicy::suffix));
    // The folder still holds just the old file, so planning leaves neither a sidecar nor a
    // temporary file behind.
    EXPECT_THAT(namesIn(root), ElementsAre("clip.description.md"));
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_FALSE(plan.failure);
    EXPECT_EQ(plan.files[0].path, root / "clip.description (2).md");
    EXPECT_EQ(plan.files[0].bytes, MarkdownRenderer::render(d));
    EXPECT_EQ(plan.files[1].path, root / "clip.description (2).json");
    EXPECT_EQ(plan.files[1].bytes, json::encodeText(d));

    EXPECT_EQ(writer.write(plan), (std::vector<fs::path>{plan.files[0].path, plan.files[1].path}));
    for (const SidecarFile& file : plan.files) {
        EXPECT_EQ(readText(file.path), file.bytes);
    }
    EXPECT_EQ(readText(root / "clip.description.md"), "old");

    // Only the JSON is to be written this time and its plain name is still free, so the plan
    // chooses the name without a number.
    const SidecarPlan late = writer.plan(d, video(), config(OutputFormat::json, ConflictPolicy::suffix));
    writeText(late.files.at(0).path, "appeared since");
    // The plan relied on the name being free. Since it no longer is, the write must throw rather
    // than replace the file or move on to another number.
    EXPECT_THROW(writer.write(late), KLError);
    EXPECT_EQ(readText(late.files[0].path), "appeared since");
}

// Every planned file's bytes go to its temporary name before the first rename: a write that fails
// on a later file's bytes puts none of them in place, and leaves no temporary file.
TEST_F(DescriptionWriterTest, APlansBytesAreAllWrittenBeforeTheFirstRename) {
    writeText(root / "clip.description.json", "old");
    SidecarPlan plan =
        writer.plan(minimalDescription(), video(), config(OutputFormat::both, ConflictPolicy::overwrite));
    ASSERT_EQ(plan.files.size(), 2u);
    for (const SidecarFile& file : plan.files) {
        EXPECT_TRUE(isTemporaryPathFor(file.temporary, file.path)) << file.temporary;
    }
    // The Markdown is new and has no digest. The JSON replaces the three bytes of "old", so its
    // plan carries their digest and size.
    EXPECT_FALSE(plan.files[0].previousSha256) << "nothing to replace";
    EXPECT_EQ(plan.files[1].previousSha256, FileHash::sha256Hex(root / "clip.description.json", 4096));
    EXPECT_EQ(plan.files[1].previousSize, 3);

    // The second file's bytes now have nowhere to go, while the first file's can be written
    // normally. If each file were renamed straight after its bytes, the Markdown would already be
    // in place when the JSON fails.
    plan.files[1].temporary = root / "gone" / plan.files[1].temporary.filename();
    EXPECT_THROW(writer.write(plan), KLError);
    EXPECT_FALSE(fs::exists(root / "clip.description.md"));
    EXPECT_EQ(readText(root / "clip.description.json"), "old");
    // The Markdown's temporary file had been written by then, so the failing call has to remove
    // it.
    expectNoHiddenFiles(root);
}

} // namespace
} // namespace kl
