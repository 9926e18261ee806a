/*
 * Covers how the ffmpeg and ffprobe programs are found, launched, given arguments, timed out and
 * stopped. Most tests put shell scripts in place of the tools; these scripts record the arguments
 * they receive and then act out one behaviour, such as a failure or a hang. A few runs use the
 * installed programs to confirm that the same calls work for real. The tests for hanging children
 * check both the error and that the process is gone, because a child left running would outlive
 * the call that started it.
 */
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/JpegCodec.h"
#include "MediaTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::appears;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeTools;
using testing::fixture;
using testing::gone;
using testing::TemporaryFolder;
using testing::writeFileIn;
using testing::writeScript;

TEST(FFmpegRouter, SendsTheFFmpegContainersByExtension) {
    struct Case {
        const char* name;
        bool ffmpeg;
    };
    // Only the last extension counts and its case does not matter, so a.mkv.mp4 stays in-process.
    // A name such as .mkv is a hidden file without an extension.
    const Case cases[] = {{"clip.mkv", true}, {"clip.MKV", true},  {"a.webm", true},    {"a.AVI", true},
                          {"b.mxf", true},    {"clip.mp4", false}, {"clip.mov", false}, {"clip", false},
                          {"mkv", false},     {"/x/.mkv", false},  {"a.mkv.mp4", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FFmpegRouter::requiresFFmpeg(c.name), c.ffmpeg) << c.name;
    }
}

TEST(FFmpegBridge, SearchesTheUsualFoldersThenPath) {
    EXPECT_THAT(FFmpegBridge::searchFolders(std::nullopt), ElementsAre("/usr/local/bin", "/usr/bin"));
    // Empty entries in PATH are dropped; by shell convention they would stand for the current
    // folder.
    EXPECT_THAT(FFmpegBridge::searchFolders("::/opt/tools::"), ElementsAre("/usr/local/bin", "/usr/bin", "/opt/tools"));
    EXPECT_THAT(FFmpegBridge::searchFolders("a:b"), ElementsAre("/usr/local/bin", "/usr/bin", "a", "b"));

    TemporaryFolder first;
    TemporaryFolder second;
    // The first folder holds an ffprobe that cannot be executed, so the search must pass over it
    // and go on to the second folder.
    writeFileIn(first, "ffprobe", "not executable");
    writeScript(first, "ffmpeg", "exit 0");
    writeScript(second, "ffprobe", "exit 0");
    writeScript(second, "ffmpeg", "exit 0");
    // Both folders have a usable ffmpeg, and the earlier one wins.
    EXPECT_EQ(FFmpegBridge::locate("ffmpeg", {first.path(), second.path()}), first / "ffmpeg");
    EXPECT_EQ(FFmpegBridge::locate("ffprobe", {first.path(), second.path()}), second / "ffprobe");
    EXPECT_EQ(FFmpegBridge::locate("ffplay", {first.path(), second.path()}), std::nullopt);
}

TEST(FFmpegBridge, NeedsBothTools) {
    TemporaryFolder empty;
    TemporaryFolder onlyFFmpeg;
    writeScript(onlyFFmpeg, "ffmpeg", "exit 0");
    // Having ffmpeg alone is not enough: the constructor fails unless both tools turn up, so a
    // bridge never lacks one when a later call needs it.
    for (const auto* folder : {&empty, &onlyFFmpeg}) {
        try {
            FFmpegBridge(std::nullopt, std::nullopt, 300, {folder->path()});
            FAIL() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error, KLError::ffmpegMissing("this video"));
        }
    }
    // A given path is taken unchecked; the run then fails to launch.
    FakeTools tools("exit 0");
    // Only the missing path is searched for: ffmpeg is given and ffprobe comes from the folder
    // list.
    const FFmpegBridge bridge(tools.folder / "nope", std::nullopt, 300, {tools.folder.path()});
    EXPECT_EQ(bridge.ffprobeURL(), tools.folder / "ffprobe");
    try {
        // The failure to launch is reported as an error that gives the program's file name and the
        // system's reason, not as an exit status.
        bridge.runFFmpeg({"-version"});
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: could not launch nope: No such file or directory");
    }
}

TEST(FFmpegBridge, RunsFFmpegWithExactlyTheArgumentsAndReturnsAnyStatus) {
    // Standard input is /dev/null, so `cat` ends at once; a megabyte on standard error does not block.
    FakeTools tools("cat\nhead -c 1048576 /dev/zero >&2\nprintf 'out put'\nexit 7");
    // The argument with a space and the empty one must arrive unchanged, which would not hold if
    // the command line were joined and split again by a shell.
    const ProcessResult result = tools.bridge().runFFmpeg({"-i", "a b.mkv", "", "-y"});
    // A status other than 0 is handed back, not thrown; judging it is left to callers such as
    // probe and extractFrame.
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_EQ(std::string(result.standardOutput.begin(), result.standardOutput.end()), "out put");
    EXPECT_THAT(tools.args("ffmpeg"), ElementsAre("-i", "a b.mkv", "", "-y"));

    const FFmpegBridge real(std::nullopt, std::nullopt, 300);
    EXPECT_NE(real.runFFmpeg({"-v", "error", "-i", "/nonexistent/clip.mkv", "-f", "null", "-"}).exitStatus, 0);
}

TEST(FFmpegBridge, ProbesWithTheSpecifiedArguments) {
    // The second script stands in for ffprobe and prints a minimal answer. The duration arrives as
    // a JSON string, and probe has to turn it into a number.
    FakeTools tools("exit 0", R"(cat <<'JSON'
{"streams":[{"codec_type":"video","codec_name":"h264","width":64,"height":48}],"format":{"duration":"2.0","size":"10"}}
JSON)");
    const VideoMetadata meta = tools.bridge().probe("/videos/clip.mkv");
    EXPECT_EQ(meta.width, 64);
    EXPECT_DOUBLE_EQ(meta.duration, 2.0);
    // The whitelists come before the file name, so they already apply when ffprobe opens it.
    EXPECT_THAT(tools.args("ffprobe"), ElementsAre("-v", "error", "-print_format", "json", "-show_streams",
                                                   "-show_format", "-protocol_whitelist", "file", "-format_whitelist",
                                                   "mov,matroska,avi,mxf", "/videos/clip.mkv"));

    // Unlike runFFmpeg, probe turns a failing status into an error, as there is no metadata to
    // return.
    FakeTools failing("exit 0", "exit 3");
    try {
        failing.bridge().probe("/videos/clip.mkv");
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: ffprobe exit status 3");
    }
}

TEST(FFmpegBridge, GrabsOneFrameWithTheSpecifiedArguments) {
    TemporaryFolder pictures;
    // A real JPEG is needed because the output gets decoded; its size of 40 by 30 identifies the
    // picture on the way back.
    const auto jpegBytes = jpeg::encode(Picture::filled(40, 30, 200, 100, 50), 0.9);
    writeFileIn(pictures, "frame.jpg", std::string(jpegBytes.begin(), jpegBytes.end()));
    FakeTools tools("cat '" + (pictures / "frame.jpg").string() + "'");
    const Picture picture = tools.bridge().extractFrame(1.5, "/videos/clip.mkv");
    EXPECT_EQ(picture.width, 40);
    EXPECT_EQ(picture.height, 30);
    // The time is written with three decimals and stands before -i, so ffmpeg seeks in the input
    // instead of decoding everything up to that point. The final dash sends the picture to
    // standard output.
    EXPECT_THAT(tools.args("ffmpeg"),
                ElementsAreArray({"-v", "error", "-ss", "1.500", "-protocol_whitelist", "file", "-format_whitelist",
                                  "mov,matroska,avi,mxf", "-i", "/videos/clip.mkv", "-frames:v", "1", "-f",
                                  "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "-"}));

    // No picture at or after the time (it lies past the last one): a second run repeats the last
    // picture from the key frame before the time on. A second empty answer fails as the first would.
    FakeTools pastTheEnd("for a in \"$@\"; do [ \"$a\" = -noaccurate_seek ] && exec cat '" +
                         (pictures / "frame.jpg").string() + "'; done\nexit 0");
    // The script prints the picture only if it sees -noaccurate_seek. The first run therefore ends
    // with status 0 and no bytes, which is what triggers the second.
    EXPECT_EQ(pastTheEnd.bridge().extractFrame(9.25, "/videos/clip.mkv").width, 40);
    // The recorded arguments are those of the second run, as the flag and the filter show.
    EXPECT_THAT(pastTheEnd.args("ffmpeg"), ElementsAreArray({"-v",
                                                             "error",
                                                             "-ss",
                                                             "9.250",
                                                             "-noaccurate_seek",
                                                             "-protocol_whitelist",
                                                             "file",
                                                             "-format_whitelist",
                                                             "mov,matroska,avi,mxf",
                                                             "-i",
                                                             "/videos/clip.mkv",
                                                             "-vf",
                                                             "tpad=stop=-1:stop_mode=clone,trim=start=0",
                                                             "-frames:v",
                                                             "1",
                                                             "-f",
                                                             "image2pipe",
                                                             "-vcodec",
                                                             "mjpeg",
                                                             "-q:v",
                                                             "2",
                                                             "-"}));
    // This tool succeeds without output on both runs, so the status of 0 must not be mistaken for
    // a picture.
    FakeTools silent("exit 0");
    try {
        silent.bridge().extractFrame(9.25, "/videos/clip.mkv");
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: ffmpeg frame extract at 9.25s exit 0, 0 bytes");
    }
    // Index 4 follows -v, error, -ss and the time, and the flag found there proves that the second
    // attempt was made before the error was raised.
    EXPECT_EQ(silent.args("ffmpeg").at(4), "-noaccurate_seek");

    // A negative time seeks to 0.000 but is reported as asked.
    FakeTools failing("exit 1");
    try {
        failing.bridge().extractFrame(-1.0, "/videos/clip.mkv");
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: ffmpeg frame extract at -1.0s exit 1, 0 bytes");
    }
    // Index 3 is the value after -ss: the seek is clamped to zero although the message above still
    // says -1.0s.
    EXPECT_EQ(failing.args("ffmpeg").at(3), "0.000");

    // There are bytes and the status is 0, so only the decoding can reveal that this is no
    // picture. The message differs from that of an empty answer.
    FakeTools notJpeg("printf 'hello'");
    try {
        notJpeg.bridge().extractFrame(3, "/videos/clip.mkv");
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: ffmpeg returned non-decodable JPEG at 3.0s");
    }
}

TEST(FFmpegBridge, EndsAChildThatOutlivesItsTimeOut) {
    struct Case {
        const char* name;
        const char* body;
        double timeout;
        const char* message;
    };
    // The message gives the time-out in whole seconds, so 0.3 reads as 0s and 1.1 as 1s. In the
    // second row the shell ignores TERM, and sleep inherits that through exec, so only the kill
    // after the grace period can end it.
    const Case cases[] = {
        {"terminated", "exec sleep 30", 0.3,
         "Frame extraction failed: ffmpeg timed out after 0s (possibly malformed or unreadable input)"},
        {"killed after the grace", "trap '' TERM\nexec sleep 30", 1.1,
         "Frame extraction failed: ffmpeg timed out after 1s (possibly malformed or unreadable input)"},
        {"a time-out of 0 fires at once", "exec sleep 30", 0,
         "Frame extraction failed: ffmpeg timed out after 0s (possibly malformed or unreadable input)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process number is written before the body runs, and exec keeps it, so the check
        // below follows the sleep itself and not merely the shell that started it.
        FakeTools tools(std::string("echo $$ > \"$DIR/pid\"\n") + c.body);
        const auto start = std::chrono::steady_clock::now();
        try {
            // The second value is the grace between the request to terminate and the kill. The
            // slowest row should thus need about 1.1 + 0.2 = 1.3 s, well within the 3 s allowed
            // below.
            tools.bridge(c.timeout, 0.2).runFFmpeg({});
            FAIL() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        const std::string pid = test::readFile(tools.folder / "pid");
        if (!pid.empty()) { // a child killed before its first line has no pid file
            EXPECT_TRUE(gone(pid)) << "the child is left behind";
        }
    }
}

TEST(FFmpegBridge, TerminatesAChildAtOnceWhenStopped) {
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"terminated", "exec sleep 30"},
        {"killed after the grace", "trap '' TERM\nexec sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools(std::string("echo $$ > \"$DIR/pid\"\n") + c.body);
        std::stop_source stop;
        // The stop waits until the child has written its pid file, so a running process gets
        // interrupted and not a launch that has yet to happen.
        std::jthread stopper([&] {
            if (appears(tools.folder / "pid")) {
                stop.request_stop();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // With a time-out of 300 s, only the stop can end the child in time. It must surface as a
        // CancellationError, so that callers can tell it from a failed run.
        EXPECT_THROW(tools.bridge(300, 0.5).runFFmpeg({}, stop.get_token()), CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(gone(test::readFile(tools.folder / "pid"))) << "the child is left behind";
    }

    // The real program, reading a source that never ends at its own pace.
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    std::stop_source stop;
    // The installed program writes no pid file, so a fixed delay gives it time to start. Should
    // the stop come earlier, the call must still end in the same error.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        bridge.runFFmpeg({"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2", "-f", "null", "-"}, stop.get_token()),
        CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // Stopped before it starts: nothing is launched.
    FakeTools tools("exit 0");
    // The stop is requested before the call, so the token has to be checked ahead of the launch.
    // The fake records its arguments whenever it runs, which makes the absence of that file the
    // proof.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(tools.bridge().probe("/videos/clip.mkv", stopped.get_token()), CancellationError);
    EXPECT_FALSE(fs::exists(tools.folder / "ffprobe.args"));
}

TEST(FFmpegBridge, GrabsUprightFramesFromTheRealProgram) {
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    const Picture plain = bridge.extractFrame(1.0, fixture("clip.mkv"));
    EXPECT_EQ(plain.width, 320);
    EXPECT_EQ(plain.height, 240);
    // The picture comes back in portrait format, 360 by 640, so the rotation stored in the video
    // has been applied to the pixels and callers need not turn it themselves.
    const Picture rotated = bridge.extractFrame(1.0, fixture("rotated.mp4"));
    EXPECT_EQ(rotated.width, 360);
    EXPECT_EQ(rotated.height, 640);
    // Contents that are no video end in the bridge's own error type, like the failures acted out
    // by the scripts.
    EXPECT_THROW(bridge.extractFrame(1.0, fixture("garbage.mp4")), KLError);
}

} // namespace
} // namespace kl
