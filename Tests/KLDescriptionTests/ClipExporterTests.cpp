/*
 * Runs ClipExporter against the real ffmpeg and ffprobe, except for one test that checks argument
 * lists and output names as plain values. The fixture generates a clip with key frames at known
 * times, a test cuts ranges of it into `out`, and the results are then measured from outside: file
 * names, stream length, first packet, progress calls and leftover processes. Shell helpers turn a
 * failed probe into a value that no expectation accepts. The file-producing tests need both tools
 * on the path, and the check for leftover processes reads Linux's /proc.
 */
#include "TestFolder.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLDescription/Export/ClipExporter.h"
#include "KLFrames/FFmpegBridge.h"
#include "Support/NamedPipe.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace kl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Standard output of a shell command, or empty when it failed.
std::string output(const std::string& command) {
    // Empty text stands for three outcomes: the pipe could not be opened, the command failed, or
    // it printed nothing. Callers that need a number pass the text through number(), which makes
    // it -1.
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) {
            text.append(buffer, read);
        }
        // pclose gives the exit status only after the output has been read to its end. Text
        // already collected from a failing command is dropped, so half a result is not taken for a
        // whole one.
        if (::pclose(pipe) != 0) {
            return {};
        }
    }
    return text;
}

// Single quotes keep spaces and shell characters literal. The path itself must hold no single
// quote, which would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// No duration is -1, so a failed probe fails the comparison instead of throwing from std::stod.
// For text that has a number, std::stod stops at the line break ffprobe prints after it.
double number(const std::string& text) { return text.empty() ? -1 : std::stod(text); }

// The processes whose command line names the file.
std::vector<std::string> processesNaming(const fs::path& file) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Processes are the all-digit entries of /proc; names such as "self" or "meminfo" are
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and this open. The stream then yields nothing, the
        // command line is empty and the entry does not match.
        std::ifstream stream(entry.path() / "cmdline", std::ios::binary);
        // The arguments are separated by NUL bytes, so the whole file is read as bytes. The extra
        // parentheses keep the line from being parsed as a function declaration.
        const std::string commandLine((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        const std::string program = commandLine.substr(0, commandLine.find('\0'));
        // The program name is checked as well as the path, because a shell or another tool may
        // carry the same path among its arguments. The suffix test accepts both "ffmpeg" and a
        // full path to it.
        if (program.ends_with("ffmpeg") && commandLine.find(file.string()) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

// The frame rate and the length describe the fixture's clip and are set the same for other media
// too, including a file that is missing or is no video.
ExportItem itemOf(const fs::path& media, std::vector<ExportRange> ranges) {
    DescriptionResult result;
    result.source.filename = media.filename().string();
    result.source.frameRate = 25;
    result.source.durationSeconds = 6;
    return ExportItem{media, result, std::move(ranges)};
}

// `out` is initialised from `root`, so the base class must have set `root` by the time its
// constructor ends. The fixture does not create `out`; tests that list it after a run rely on the
// run to make it.
class ClipExporterTest : public TestFolder {
protected:
    void SetUp() override {
        // Six seconds at 25 frames a second with a key frame every second, and a tone.
        source = root / "harbor.mp4";
        // A key frame interval fixed at 25 frames, with scene-cut detection off, puts key frames
        // at exactly 0, 1, 2, 3, 4 and 5 seconds. The stream-copy test computes its expected times
        // from that.
        const std::string make =
            "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -f lavfi "
            "-i sine=duration=6 -c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac "
            "-shortest " +
            quoted(source);
        // A fatal failure in SetUp keeps the test body from running, so a machine without ffmpeg
        // reports this line and not a series of later ones.
        ASSERT_EQ(std::system(make.c_str()), 0);
    }

    // Asks for the length of the video stream and not of the container, which the audio track
    // could make longer.
    static double videoDuration(const fs::path& file) {
        return number(
            output("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + quoted(file)));
    }

    fs::path source;
    fs::path out = root / "trims";
    FFmpegBridge bridge{std::nullopt, std::nullopt, 300};
};

TEST(ClipExporterText, ArgumentsAndNames) {
    // The start of -2 is raised to 0.000. Paths with spaces stay single, unquoted arguments, as
    // they are elements of a list and not shell text.
    EXPECT_THAT(ClipExporter::trimArgs("/v/a b.mov", "/o/a b_00.mov", -2, 12.5, false),
                ElementsAre("-v", "error", "-y", "-ss", "0.000", "-to", "12.500", "-protocol_whitelist", "file",
                            "-format_whitelist", "mov,matroska,avi,mxf", "-i", "/v/a b.mov", "-c", "copy",
                            "/o/a b_00.mov"));
    // Elements 4 to 6 are the start, "-to" and the end. With start 5 and end 3 the end becomes
    // 5.000, giving an empty range and not a negative one.
    const auto reencode = ClipExporter::trimArgs("/v/a.mov", "/o/a_00.mov", 5, 3, true);
    EXPECT_THAT(std::vector<std::string>(reencode.begin() + 4, reencode.begin() + 7),
                ElementsAre("5.000", "-to", "5.000"))
        << "an end before the start is raised to it";
    // The eight arguments just before the output path, which is the last element.
    EXPECT_THAT(std::vector<std::string>(reencode.end() - 9, reencode.end() - 1),
                ElementsAre("-c:v", "libx264", "-preset", "medium", "-crf", "18", "-c:a", "aac"));
    // The index is padded to two digits but not cut to them: 0 gives 00, 7 gives 07 and 100 stays
    // 100. The input's extension is kept, and mp4 is used when there is none.
    EXPECT_EQ(ClipExporter::outputURL("/v/harbor.mov", 0, "/o"), fs::path("/o/harbor_00.mov"));
    EXPECT_EQ(ClipExporter::outputURL("/v/harbor", 7, "/o"), fs::path("/o/harbor_07.mp4"));
    EXPECT_EQ(ClipExporter::outputURL("/v/harbor.mkv", 100, "/o"), fs::path("/o/harbor_100.mkv"));
}

TEST_F(ClipExporterTest, ReencodedCutsLastAsLongAsTheirRanges) {
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    ClipExporter::run({itemOf(source, {{0.5, 2.3, "a"}, {3, 5.2, "b"}})}, out, bridge, true, {},
                      [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    EXPECT_THAT(namesIn(out), UnorderedElementsAre("harbor_00.mp4", "harbor_01.mp4")) << "no temporary file is left";
    // The range 0.5 to 2.3 lasts 1.8 s. One frame at 25 fps is 0.04 s, and the extra 1e-6 absorbs
    // floating-point rounding when the difference is exactly one frame.
    EXPECT_NEAR(videoDuration(out / "harbor_00.mp4"), 1.8, 0.04 + 1e-6) << "within one frame at 25 fps";
    EXPECT_NEAR(videoDuration(out / "harbor_01.mp4"), 2.2, 0.04 + 1e-6);
    EXPECT_THAT(progress,
                ElementsAre(std::pair<std::size_t, std::size_t>(1, 2), std::pair<std::size_t, std::size_t>(2, 2)));
}

// Stream copy cannot start between key frames: each cut starts at the key frame at or before its range.
TEST_F(ClipExporterTest, CopiedCutsStartAtTheKeyFrameBeforeTheirRange) {
    ClipExporter::run({itemOf(source, {{1.5, 3.2, std::nullopt}, {4.0, 5.0, std::nullopt}})}, out, bridge, false);
    struct Expected {
        std::string name;
        double start, keyFrame;
    };
    // The first range starts at 1.5, between key frames, so its first packet is expected at 1.0 -
    // 1.5 = -0.5. The second starts on the key frame at 4.0, so 0 is expected.
    for (const Expected& e : {Expected{"harbor_00.mp4", 1.5, 1.0}, Expected{"harbor_01.mp4", 4.0, 4.0}}) {
        SCOPED_TRACE(e.name);
        // "%+#1" limits the read to one packet, printed as its time and its flags with a comma
        // between.
        const std::string first = output("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of "
                                         "csv=p=0 -read_intervals '%+#1' " +
                                         quoted(out / e.name));
        ASSERT_FALSE(first.empty());
        EXPECT_THAT(first, HasSubstr(",K")) << "the first packet is a key frame";
        // Its time, relative to the range's start, is where that key frame lies.
        EXPECT_NEAR(number(first.substr(0, first.find(','))), e.keyFrame - e.start, 0.09);
    }
}

TEST_F(ClipExporterTest, AnExistingFileIsNeverReplaced) {
    fs::create_directories(out);
    // Numbers 00 and 02 are taken before the run. The three cuts must therefore land on 01, 03 and
    // 04, although the third comes from another clip with the same stem.
    writeText(out / "harbor_00.mp4", "the user's own video");
    writeText(out / "harbor_02.mp4", "an earlier export");
    // A second clip of the same stem in another folder.
    fs::create_directories(root / "other");
    const fs::path twin = root / "other/harbor.mp4";
    fs::copy_file(source, twin);
    ClipExporter::run(
        {itemOf(source, {{0, 1, std::nullopt}, {1, 2, std::nullopt}}), itemOf(twin, {{2, 3, std::nullopt}})}, out,
        bridge, false);
    EXPECT_EQ(readText(out / "harbor_00.mp4"), "the user's own video");
    EXPECT_EQ(readText(out / "harbor_02.mp4"), "an earlier export");
    EXPECT_THAT(namesIn(out), UnorderedElementsAre("harbor_00.mp4", "harbor_01.mp4", "harbor_02.mp4", "harbor_03.mp4",
                                                   "harbor_04.mp4"));
    // Each range is one second long, so more than half a second shows a playable cut and not just
    // a claimed name.
    for (const char* cut : {"harbor_01.mp4", "harbor_03.mp4", "harbor_04.mp4"}) {
        EXPECT_GT(videoDuration(out / cut), 0.5) << cut;
    }
}

TEST_F(ClipExporterTest, AFailedCutStopsTheRunWithItsRangeAndLeavesNoPartialFile) {
    const fs::path missing = root / "gone.mov";
    try {
        // The good item comes first, so its cut is finished before the missing one fails. The
        // message counts ranges within their own item: it says range 0 although this is the second
        // cut of the run.
        ClipExporter::run({itemOf(source, {{0, 1, std::nullopt}}), itemOf(missing, {{0, 1, std::nullopt}})}, out,
                          bridge, false);
        FAIL() << "the missing input was cut";
    } catch (const KLError& error) {
        EXPECT_THAT(error.message(),
                    ::testing::StartsWith("Frame extraction failed: ffmpeg trim of gone.mov range 0 exit "));
    }
    EXPECT_THAT(namesIn(out), UnorderedElementsAre("harbor_00.mp4")) << "the cut before stays; nothing else is there";

    // A regular file stands where a parent folder is needed, so the output folder cannot be
    // created and the run must throw.
    writeText(root / "blocked", "a file where the folder should be");
    EXPECT_THROW(ClipExporter::run({itemOf(source, {{0, 1, std::nullopt}})}, root / "blocked/trims", bridge, false),
                 std::exception);
}

// ffmpeg would wait in its open of a named pipe until its time-out, holding every later trim: a
// media file that is no regular file is refused before ffmpeg starts, and the other clips are cut.
TEST_F(ClipExporterTest, AMediaFileThatIsNoRegularFileIsRefusedAndTheOthersAreCut) {
    test::NamedPipe pipe(root / "pipe.mov");
    fs::create_directory(root / "folder.mov");
    fs::create_symlink("/dev/null", root / "device.mov");
    const std::vector<ExportItem> items = {
        itemOf(pipe.path(), {{0, 1, std::nullopt}, {1, 2, std::nullopt}}),
        itemOf(root / "folder.mov", {{0, 1, std::nullopt}}),
        itemOf(source, {{0, 1, std::nullopt}}),
        itemOf(root / "device.mov", {{0, 1, std::nullopt}}),
    };
    ClipExporter::Result result;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    // The run goes through a helper with a time limit, so that a hang on the pipe ends as a
    // failure. The assertion is fatal because `result` and `progress` mean nothing if the run did
    // not end.
    ASSERT_TRUE(test::endsWithin(std::chrono::seconds(60), pipe, [&](std::stop_token stop) {
        result = ClipExporter::run(items, out, bridge, false, stop,
                                   [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    })) << "ffmpeg waited for a writer of the pipe";
    // One entry for each refused file, in the order of the items: the pipe appears once although
    // it has two ranges.
    EXPECT_THAT(result.refused, ElementsAre("pipe.mov: Not a regular file", "folder.mov: Is a directory",
                                            "device.mov: Not a regular file"));
    EXPECT_EQ(result.cut, 1U);
    EXPECT_THAT(namesIn(out), UnorderedElementsAre("harbor_00.mp4"));
    EXPECT_GT(videoDuration(out / "harbor_00.mp4"), 0.5);
    // Of five ranges the pipe holds two, and both are counted in one step, so the first call is 2
    // of 5. The folder, the real cut and the device then add one each.
    EXPECT_THAT(progress,
                ElementsAre(std::pair<std::size_t, std::size_t>(2, 5), std::pair<std::size_t, std::size_t>(3, 5),
                            std::pair<std::size_t, std::size_t>(4, 5), std::pair<std::size_t, std::size_t>(5, 5)))
        << "the refused ranges count as done";
}

TEST_F(ClipExporterTest, CancellingDuringACutStopsFFmpegAndLeavesNoFile) {
    // A long re-encode of a long range, stopped while ffmpeg works on it.
    const fs::path longSource = root / "long.mp4";
    // The fast preset only shortens the preparation. Re-encoding a minute of 1280x720 video has to
    // outlast the half second before the stop, or there would be nothing left to cancel.
    ASSERT_EQ(
        std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 -c:v libx264 "
                     "-preset ultrafast " +
                     quoted(longSource))
                        .c_str()),
        0);
    std::stop_source stop;
    // Declared after `stop`, so the thread is joined before the stop source it refers to is
    // destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(ClipExporter::run({itemOf(longSource, {{0, 60, std::nullopt}})}, out, bridge, true, stop.get_token()),
                 CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(namesIn(out).empty()) << "no partial file, no temporary file";
    // The search is for this test's own input path, so other ffmpeg processes on the machine do
    // not count.
    EXPECT_TRUE(processesNaming(longSource).empty()) << "ffmpeg is gone";
}

} // namespace
} // namespace kl::testing
