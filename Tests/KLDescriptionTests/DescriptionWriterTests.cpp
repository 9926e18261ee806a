#include "KLDescription/DescriptionWriter.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/Json.h"
#include "KLDescription/MarkdownRenderer.h"

#include "Golden.h"
#include "SampleDescriptions.h"
#include "TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::minimalDescription;
using testing::richDescription;

class DescriptionWriterTest : public testing::TestFolder {
protected:
    OutputConfig config(OutputFormat format, ConflictPolicy policy = ConflictPolicy::skipExisting,
                        std::optional<fs::path> folder = std::nullopt) const {
        return OutputConfig{format, policy, std::move(folder)};
    }
    fs::path video() const { return root / "clip.mov"; }

    // No auxiliary file of an atomic write is left behind.
    void expectNoHiddenFiles(const fs::path& folder) const {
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
        fs::remove(md);
        fs::remove(json);
        EXPECT_EQ(writer.write(d, video(), config(format)), expected);
        EXPECT_EQ(fs::exists(md), format != OutputFormat::json);
        EXPECT_EQ(fs::exists(json), format != OutputFormat::markdown);
        expectNoHiddenFiles(root);
    }
    EXPECT_EQ(readText(md), MarkdownRenderer::render(d));
    EXPECT_EQ(json::decodeText<DescriptionResult>(readText(json)), d);
}

TEST_F(DescriptionWriterTest, JsonSidecarMatchesItsGoldenFile) {
    writer.write(richDescription(), video(), config(OutputFormat::json));
    const std::string text = readText(root / "clip.description.json");
    testing::expectMatchesGolden("rich.description.json", text);
    EXPECT_THAT(text, ::testing::HasSubstr("\"OPEN 24/7\""));
}

TEST_F(DescriptionWriterTest, SidecarsAreNamedAfterTheVideoWithoutItsLastExtension) {
    for (const auto& [videoName, jsonName] :
         {std::pair{"clip.mov", "clip.description.json"}, std::pair{"my.trip.mp4", "my.trip.description.json"},
          std::pair{"clip", "clip.description.json"}, std::pair{"Été à Paris.mkv", "Été à Paris.description.json"}}) {
        SCOPED_TRACE(videoName);
        fs::remove(root / jsonName);
        EXPECT_THAT(writer.write(minimalDescription(), root / videoName, config(OutputFormat::json)),
                    ElementsAre(root / jsonName));
    }
}

TEST_F(DescriptionWriterTest, SidecarFolderIsCreatedWithItsParentsAndUsed) {
    const fs::path folder = root / "out" / "nested" / "sidecars";
    const auto written =
        writer.write(minimalDescription(), video(), config(OutputFormat::both, ConflictPolicy::skipExisting, folder));
    EXPECT_THAT(written, ElementsAre(folder / "clip.description.md", folder / "clip.description.json"));
    EXPECT_EQ(namesIn(root), std::set<std::string>{"out"});
    EXPECT_EQ(writer.writePoster(std::vector<std::uint8_t>{0xFF, 0xD8}, video(),
                                 config(OutputFormat::both, ConflictPolicy::skipExisting, folder)),
              folder / "clip.description.jpg");
}

TEST_F(DescriptionWriterTest, ConflictPoliciesTreatAnExistingJsonSidecar) {
    const DescriptionResult d = minimalDescription();
    struct Case {
        ConflictPolicy policy;
        std::vector<std::string> alsoExisting;
        std::vector<std::string> expectedWritten;
        bool oldKept;
    };
    const std::vector<Case> cases{
        {ConflictPolicy::skipExisting, {}, {"clip.description.md"}, true},
        {ConflictPolicy::overwrite, {}, {"clip.description.md", "clip.description.json"}, false},
        {ConflictPolicy::suffix, {}, {"clip.description.md", "clip.description (2).json"}, true},
        {ConflictPolicy::suffix,
         {"clip.description (2).json"},
         {"clip.description.md", "clip.description (3).json"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.policy)) + " with " + std::to_string(c.alsoExisting.size()) +
                     " suffixed sibling(s)");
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

TEST_F(DescriptionWriterTest, SuffixNumbersArePickedPerExtension) {
    writeText(root / "clip.description.md", "old");
    writeText(root / "clip.description (2).md", "old");
    fs::create_directory(root / "clip.description.jpg"); // a folder counts as taken
    const OutputConfig suffix = config(OutputFormat::both, ConflictPolicy::suffix);
    EXPECT_THAT(writer.write(minimalDescription(), video(), suffix),
                ElementsAre(root / "clip.description (3).md", root / "clip.description.json"));
    EXPECT_EQ(writer.writePoster(std::vector<std::uint8_t>{1, 2, 3}, video(), suffix),
              root / "clip.description (2).jpg");
    EXPECT_EQ(readText(root / "clip.description (2).jpg"), std::string("\x01\x02\x03"));
}

TEST_F(DescriptionWriterTest, SuffixFailsWhenEveryNumberIsTaken) {
    writeText(root / "clip.description.md", "old");
    for (int n = 2; n <= 9999; ++n) {
        writeText(root / ("clip.description (" + std::to_string(n) + ").md"), "");
    }
    try {
        writer.write(minimalDescription(), video(), config(OutputFormat::both, ConflictPolicy::suffix));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), KLError::Case::outputWriteFailed);
        EXPECT_EQ(error.url(), root / "clip.description.md");
        EXPECT_EQ(error.message(), "Could not write output file clip.description.md: too many existing siblings");
    }
    EXPECT_FALSE(fs::exists(root / "clip.description.json")); // the Markdown failure ends the call
}

TEST_F(DescriptionWriterTest, PosterIsWrittenUnchangedUnderThePolicy) {
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};
    const fs::path folder = root / "posters";
    const OutputConfig skip = config(OutputFormat::both, ConflictPolicy::skipExisting, folder);

    EXPECT_EQ(writer.writePoster({}, video(), skip), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << "empty data must create nothing";

    EXPECT_EQ(writer.writePoster(jpeg, video(), skip), folder / "clip.description.jpg");
    const std::string bytes = readText(folder / "clip.description.jpg");
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), jpeg);

    EXPECT_EQ(writer.writePoster(std::vector<std::uint8_t>{1}, video(), skip), std::nullopt);
    EXPECT_EQ(readText(folder / "clip.description.jpg"), bytes);

    EXPECT_EQ(writer.writePoster(std::vector<std::uint8_t>{1}, video(),
                                 config(OutputFormat::both, ConflictPolicy::overwrite, folder)),
              folder / "clip.description.jpg");
    EXPECT_EQ(readText(folder / "clip.description.jpg"), std::string("\x01"));
}

TEST_F(DescriptionWriterTest, WriteIntoAPlaceThatCannotTakeItFailsWithOutputWriteFailed) {
    writeText(root / "not-a-folder", "x");
    fs::create_directory(root / "clip.description.json");
    writeText(root / "clip.description.json" / "inside", "kept");
    struct Case {
        const char* name;
        OutputConfig config;
        fs::path target;
        std::string reason;
    };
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
    const OutputConfig cfg = config(OutputFormat::both, ConflictPolicy::skipExisting, root / "file" / "sub");
    try {
        writer.write(minimalDescription(), video(), cfg);
        FAIL() << "no error";
    } catch (const KLError&) {
        FAIL() << "the folder error must pass unchanged";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.message(), (root / "file" / "sub").string() + ": Not a directory");
    }
    EXPECT_THROW(writer.writePoster(std::vector<std::uint8_t>{1}, video(), cfg), PlatformError);
}

TEST_F(DescriptionWriterTest, UnencodableJsonKeepsThePreviousSidecarAndTheWrittenMarkdown) {
    writeText(root / "clip.description.json", "previous");
    DescriptionResult d = minimalDescription();
    d.source.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(writer.write(d, video(), config(OutputFormat::both, ConflictPolicy::overwrite)), json::EncodeError);
    EXPECT_EQ(readText(root / "clip.description.json"), "previous");
    EXPECT_EQ(readText(root / "clip.description.md"), MarkdownRenderer::render(d));
    expectNoHiddenFiles(root);
}

TEST_F(DescriptionWriterTest, MarkdownThatIsNotUTF8IsRefusedBeforeWriting) {
    DescriptionResult d = minimalDescription();
    d.summary = "caf\xE9";
    try {
        writer.write(d, video(), config(OutputFormat::both));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Could not write output file clip.description.md: could not encode UTF-8");
    }
    EXPECT_TRUE(namesIn(root).empty());
}

// The sidecars are chosen and made before any is written, so that a job can note what it is about to
// write; writing the plan then puts exactly those bytes at those names, and a file that appeared at
// a chosen free name since is kept.
TEST_F(DescriptionWriterTest, APlanWritesNothingAndIsWrittenAsPlanned) {
    writeText(root / "clip.description.md", "old");
    const DescriptionResult d = richDescription();
    const SidecarPlan plan = writer.plan(d, video(), config(OutputFormat::both, ConflictPolicy::suffix));
    EXPECT_THAT(namesIn(root), ElementsAre("clip.description.md"));
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_FALSE(plan.failure);
    EXPECT_EQ(plan.files[0].path, root / "clip.description (2).md");
    EXPECT_EQ(plan.files[0].bytes, MarkdownRenderer::render(d));
    EXPECT_EQ(plan.files[1].path, root / "clip.description.json");
    EXPECT_EQ(plan.files[1].bytes, json::encodeText(d));

    EXPECT_EQ(writer.write(plan), (std::vector<fs::path>{plan.files[0].path, plan.files[1].path}));
    for (const SidecarFile& file : plan.files) {
        EXPECT_EQ(readText(file.path), file.bytes);
    }
    EXPECT_EQ(readText(root / "clip.description.md"), "old");

    const SidecarPlan late = writer.plan(d, video(), config(OutputFormat::json, ConflictPolicy::suffix));
    writeText(late.files.at(0).path, "appeared since");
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
    EXPECT_FALSE(plan.files[0].previousSha256) << "nothing to replace";
    EXPECT_EQ(plan.files[1].previousSha256, FileHash::sha256Hex(root / "clip.description.json", 4096));
    EXPECT_EQ(plan.files[1].previousSize, 3);

    plan.files[1].temporary = root / "gone" / plan.files[1].temporary.filename();
    EXPECT_THROW(writer.write(plan), KLError);
    EXPECT_FALSE(fs::exists(root / "clip.description.md"));
    EXPECT_EQ(readText(root / "clip.description.json"), "old");
    expectNoHiddenFiles(root);
}

} // namespace
} // namespace kl
