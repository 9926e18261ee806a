/*
 * Checks that files which pass for videos by name but are playlists or scripts get refused before
 * the files they refer to are opened, both in-process and through the ffmpeg tools. An inotify
 * watch on a scratch folder records each opened file, which shows what was touched even by child
 * processes. For each crafted file a run without the container whitelist first proves that the
 * reference works, then the restricted calls must fail and leave the named video unopened. A
 * second test makes sure that the whitelist still admits each supported extension.
 */
#include "KLCore/Errors.h"
#include "KLCore/UniqueFd.h"
#include "KLCore/VideoExtensions.h"
#include "KLFrames/AudioExtractor.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/VideoThumbnailer.h"
#include "MediaTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::fixture;
using ::testing::Not;
using testing::TemporaryFolder;

// The names of the files opened in a folder since the last call, by any process.
class OpenedFiles {
public:
    // Only opens after this point are recorded, so files must be copied into the folder before the
    // watch is made. Non-blocking mode lets take() stop at an empty queue instead of waiting for
    // another event.
    explicit OpenedFiles(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(fd_.valid());
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0);
    }

    // Drains the queue, so each call reports only what was opened since the one before. The set
    // folds repeated opens of one file into a single name.
    std::set<std::string> take() {
        std::set<std::string> names;
        // The kernel writes whole event records into the buffer, and the cast below needs them
        // aligned as such.
        alignas(inotify_event) char buffer[8192];
        while (true) {
            const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
            // An empty queue makes read return -1, which is the normal way out of the loop.
            if (count <= 0) {
                return names;
            }
            for (const char* at = buffer; at < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events about the watched folder itself carry no name.
                if (event->len > 0) {
                    names.insert(event->name);
                }
                // Records vary in length: the fixed header is followed by len bytes of name
                // including its padding, and only their sum leads to the next record.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    UniqueFd fd_;
};

// The error text of a call that must fail; empty when it succeeds.
std::string failureOf(const std::function<void()>& call) {
    // A call that wrongly succeeds gives an empty text, which fails the comparison with the
    // expected message instead of passing unnoticed.
    try {
        call();
    } catch (const std::exception& error) {
        return errorMessage(error);
    }
    return {};
}

// Files named like videos whose demuxer would read another file of the folder in their name.
struct Crafted {
    const char* name;
    const char* names; // the video it names
};
// The extensions spread the files over both roads: .mkv is sent to ffmpeg, .mov and .mp4 are read
// in-process.
const Crafted crafted[] = {
    {"hls-playlist.mkv", "text.mp4"},
    {"dash-playlist.mov", "face.mp4"},
    {"ffconcat.mp4", "gps.mp4"},
};

TEST(ContainerWhitelist, PlaylistsAndScriptsAreRefusedOnBothRoadsWithoutReadingWhatTheyName) {
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    for (const Crafted& c : crafted) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path file = folder / c.name;
        fs::copy_file(fixture(c.name), file);
        fs::copy_file(fixture(c.names), folder / c.names);
        // Created after the copies, which would otherwise count as opens of the named video.
        OpenedFiles opened(folder.path());

        // Without a container whitelist the file is read as the video it names.
        const ProcessResult open = bridge.runProcess(
            bridge.ffprobeURL(), {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "v:0",
                                  "-show_entries", "stream=width", "-of", "csv=p=0", file.string()});
        EXPECT_EQ(open.exitStatus, 0);
        EXPECT_FALSE(open.standardOutput.empty());
        // Shows that the watch does notice the named video being read; without this, its absence
        // further down would prove nothing. Taking the names also empties the queue for the calls
        // that follow.
        ASSERT_THAT(opened.take(), Contains(c.names)) << "the fixture names no video";

        const std::string invalid = std::string(c.name) + ": Invalid data found when processing input";
        const std::string probeFailed = "Frame extraction failed: ffprobe exit status 1";
        // Decides which error the calls that choose their own road must report.
        const bool ffmpegRoad = FFmpegRouter::requiresFFmpeg(file);
        bool progressed = false;
        EXPECT_EQ(failureOf([&] { FrameExtractor::loadMetadataLibav(file); }), invalid);
        EXPECT_EQ(failureOf([&] { bridge.probe(file); }), probeFailed);
        EXPECT_EQ(failureOf([&] { bridge.extractFrame(1.0, file); }),
                  "Frame extraction failed: ffmpeg frame extract at 1.0s exit 1, 0 bytes");
        EXPECT_EQ(failureOf([&] { FrameExtractor::extractFramesLibavBatch(file, {1.0}, 1568, 0.85, {}); }), invalid);
        // The full extraction picks its road by extension, so the same refusal surfaces as a
        // failed ffprobe for the .mkv and as invalid data for the others. It has to fail before
        // any progress is reported.
        EXPECT_EQ(
            failureOf([&] { FrameExtractor().extract(file, SamplingConfig{}, [&](double) { progressed = true; }); }),
            ffmpegRoad ? probeFailed : invalid);
        EXPECT_FALSE(progressed);
        // The thumbnailer answers a refused file with an empty result, not with an exception.
        EXPECT_FALSE(VideoThumbnailer::jpegThumbnail(file, 240, 0.8));
        // hasAudioTrack is left out on this road, since it does not look into the containers meant
        // for ffmpeg and so would not fail.
        if (ffmpegRoad) {
            EXPECT_EQ(failureOf([&] { AudioExtractor().extract(file); }),
                      "Frame extraction failed: ffmpeg audio extract exit 1");
        } else {
            EXPECT_EQ(failureOf([&] { AudioExtractor().hasAudioTrack(file); }), invalid);
            EXPECT_EQ(failureOf([&] { AudioExtractor().extract(file); }), invalid);
        }

        // Read after all the calls, so a single open of the named video by any of them, or by a
        // child process, is caught.
        const std::set<std::string> names = opened.take();
        // The crafted file itself must have been opened, which shows that the refusals came from
        // its contents and that the watch was still working.
        EXPECT_THAT(names, Contains(c.name));
        EXPECT_THAT(names, Not(Contains(c.names)));
    }
}

TEST(ContainerWhitelist, EveryVideoExtensionStillOpensOnBothRoads) {
    // One fixture per extension of the video list, each in the container its name says.
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    // Walks the program's own list, so an extension added there without a matching clip fixture
    // fails here.
    for (const std::string& extension : VideoExtensions::supported()) {
        SCOPED_TRACE(extension);
        const fs::path file = fixture("clip." + extension);
        const VideoMetadata inProcess = FrameExtractor::loadMetadataLibav(file);
        const VideoMetadata viaFFprobe = bridge.probe(file);
        EXPECT_GT(inProcess.width, 0);
        // Both roads must agree on the size, or a video's metadata would depend on which one read
        // it.
        EXPECT_EQ(inProcess.width, viaFFprobe.width);
        EXPECT_EQ(inProcess.height, viaFFprobe.height);
        EXPECT_EQ(bridge.extractFrame(0.5, file).width, inProcess.width);
        EXPECT_TRUE(VideoThumbnailer::jpegThumbnail(file, 240, 0.8));
    }
}

} // namespace
} // namespace kl
