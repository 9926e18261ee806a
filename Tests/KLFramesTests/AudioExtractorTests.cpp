/*
 * Runs audio extraction on fixture videos and on fake tools, and checks the resulting file, its
 * permissions, the errors and what remains on disk. The fixture class redirects TMPDIR to a
 * scratch folder for each test, so leftovers can be counted without seeing those of other
 * programs. Videos such as clip.mkv go through the ffmpeg program, while MP4 files are read
 * in-process, and the tests cover both roads. A successful extraction hands its file to the
 * caller, who must pass it to cleanup; a failed or stopped one has to remove its own traces.
 */
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Uuid.h"
#include "KLFrames/AudioExtractor.h"
#include "KLFrames/FFmpegBridge.h"
#include "MediaTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TemporaryFolder;

// Points the system's temporary folder at a scratch folder for one test.
class AudioExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // no longer be valid once the variable changes.
        const char* previous = std::getenv("TMPDIR");
        previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("TMPDIR", temp_.path().c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset must be unset again; restoring it as an empty string would be
        // a different state for later tests in this process.
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // What audio extraction left in the temporary folder.
    std::vector<fs::path> leftInTemp() const {
        // Looks only at the top level of the scratch folder and only at names with this prefix, so
        // other temporary files do not count as leftovers.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            if (entry.path().filename().string().starts_with("kinolog-audio")) {
                left.push_back(entry.path());
            }
        }
        return left;
    }
    // The codec ffprobe reads in the file's first audio stream.
    static std::string audioCodec(const fs::path& file) {
        // Without given paths the bridge searches for the installed tools, so this helper needs a
        // real ffprobe even in tests that use fakes.
        const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
        // The csv=p=0 format prints the bare value without a section name, so an AAC track reads
        // as "aac" and a line break. The exit status is not looked at: a failed run shows up as a
        // text that does not match.
        const auto run =
            bridge.runProcess(bridge.ffprobeURL(), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                    "stream=codec_name", "-of", "csv=p=0", file.string()});
        return std::string(run.standardOutput.begin(), run.standardOutput.end());
    }

    // The types of an MPEG-4 file's top-level boxes, in file order.
    static std::vector<std::string> topLevelBoxes(const fs::path& file) {
        const std::string bytes = test::readFile(file);
        std::vector<std::string> types;
        std::uint64_t at = 0;
        // A box starts with a 4-byte big-endian size and a 4-byte type, so at least 8 bytes must
        // be left to read one.
        while (at + 8 <= bytes.size()) {
            std::uint64_t size = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                // The cast stops bytes from 0x80 up from being sign-extended where char is signed.
                // The bytes 00 00 00 20 add up to 32.
                size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
            }
            types.push_back(bytes.substr(at + 4, 4));
            // A size of 1 means that the real size follows the type as a 64-bit number, in bytes 8
            // to 15 of the box.
            if (size == 1 && at + 16 <= bytes.size()) {
                size = 0;
                for (std::size_t i = 8; i < 16; ++i) {
                    size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
                }
            }
            // A size below 8 cannot cover its own header. Going on with 0, which marks a box
            // reaching to the end of the file, would read the same box forever.
            if (size < 8) {
                break; // to the end of the file, or damaged
            }
            // The size counts the header too, so adding it lands on the next box: one of 32 bytes
            // at 0 is followed by one at 32.
            at += size;
        }
        return types;
    }

    // Constructed anew for each test and destroyed after TearDown, so TMPDIR no longer points at
    // the folder by then.
    TemporaryFolder temp_;
    std::optional<std::string> previous_;
};

TEST_F(AudioExtractorTest, WritesAacIntoAPrivateFolderAndCleansUp) {
    // One video for each road: the MP4 is read in-process, the Matroska file goes through ffmpeg.
    for (const char* video : {"speech.mp4", "clip.mkv"}) {
        SCOPED_TRACE(video);
        const AudioExtractor extractor;
        EXPECT_TRUE(extractor.hasAudioTrack(fixture(video)));
        const fs::path audio = extractor.extract(fixture(video));
        const std::string name = audio.filename().string();
        // 14 characters of prefix, 36 of UUID and 4 of extension make 54. This is an assertion
        // because the substr below relies on the length.
        ASSERT_EQ(name.size(), std::string("kinolog-audio-").size() + 36 + 4);
        EXPECT_TRUE(name.starts_with("kinolog-audio-"));
        EXPECT_TRUE(name.ends_with(".m4a"));
        const std::string uuid = name.substr(14, 36);
        EXPECT_TRUE(Uuid::parse(uuid));
        // Printing the parsed UUID gives its canonical spelling, so equality also rules out
        // lower-case digits in the file name.
        EXPECT_EQ(uuid, Uuid::parse(uuid)->string()) << "upper case";
        EXPECT_EQ(audio.parent_path().parent_path(), temp_.path());
        struct stat info {};
        ASSERT_EQ(::stat(audio.parent_path().c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: the folder is open to its
        // owner only, which also shields the file inside while it is being written.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(audioCodec(audio), "aac\n");
        if (std::string_view(video).ends_with(".mp4")) {
            // Read in-process: only its owner may read the file, and its index comes before the
            // audio so that it can be read while it streams in.
            ASSERT_EQ(::stat(audio.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            const auto boxes = topLevelBoxes(audio);
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            ASSERT_NE(mdat, boxes.end());
            // Compares positions in the file. A missing moov is caught as well, since find then
            // returns the end, which lies behind mdat.
            EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << ::testing::PrintToString(boxes);
        }

        AudioExtractor::cleanup(audio);
        EXPECT_THAT(leftInTemp(), IsEmpty());
        AudioExtractor::cleanup(audio); // already gone: nothing happens
    }
}

TEST_F(AudioExtractorTest, GivesEachExtractionItsOwnFile) {
    const AudioExtractor extractor;
    // Both files exist at the same time, so a shared name could not go unnoticed as it might if
    // the first were cleaned up before the second run.
    const fs::path first = extractor.extract(fixture("speech.mp4"));
    const fs::path second = extractor.extract(fixture("speech.mp4"));
    EXPECT_NE(first.filename(), second.filename());
    AudioExtractor::cleanup(first);
    AudioExtractor::cleanup(second);
    EXPECT_THAT(leftInTemp(), IsEmpty());
}

TEST_F(AudioExtractorTest, ReportsVideosWithoutSoundAndLeavesNothingBehind) {
    const AudioExtractor extractor;
    EXPECT_FALSE(extractor.hasAudioTrack(fixture("silent.mp4")));
    // The ffmpeg containers are not looked into: ffmpeg then finds no sound to write.
    EXPECT_TRUE(extractor.hasAudioTrack(fixture("clip.webm")));
    struct Case {
        const char* video;
        const char* message;
    };
    // The two refusals come from different places: the MP4 is found to have no audio track
    // in-process, whereas the WebM fails only through the exit status of ffmpeg.
    const Case cases[] = {
        {"silent.mp4", "Frame extraction failed: no audio track in silent.mp4"},
        {"clip.webm", "Frame extraction failed: ffmpeg audio extract exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        try {
            extractor.extract(fixture(c.video));
            FAIL() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        // No path was returned, so the caller has nothing to clean up and the extraction must have
        // done it.
        EXPECT_THAT(leftInTemp(), IsEmpty());
    }
    // A file that cannot be opened is an error, not a video without sound.
    EXPECT_THROW(extractor.hasAudioTrack(temp_ / "missing.mp4"), PlatformError);
}

TEST_F(AudioExtractorTest, RunsFFmpegWithTheSpecifiedArguments) {
    testing::FakeTools tools("exit 0");
    // The fake exits with 0 and writes nothing, and the video does not exist. Extraction still
    // returns a path, so on this road success rests on the exit status alone.
    const fs::path audio = AudioExtractor({tools.folder.path()}).extract("/videos/clip.mkv");
    const std::vector<std::string> expected{"-y",
                                            "-v",
                                            "error",
                                            "-protocol_whitelist",
                                            "file",
                                            "-format_whitelist",
                                            "mov,matroska,avi,mxf",
                                            "-i",
                                            "/videos/clip.mkv",
                                            "-vn",
                                            "-ac",
                                            "1",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "32k",
                                            "-f",
                                            "mp4",
                                            audio.string()};
    // The whole list is compared in order, since ffmpeg applies options to the next file named:
    // the whitelists must precede -i to restrict the input, and the codec settings must follow it
    // to apply to the output.
    EXPECT_EQ(tools.args("ffmpeg"), expected);
    AudioExtractor::cleanup(audio);
    EXPECT_THAT(leftInTemp(), IsEmpty());
}

TEST_F(AudioExtractorTest, AStopTerminatesFFmpegAndLeavesNothingBehind) {
    // The shell writes its process number and then becomes sleep through exec, which keeps that
    // number. The pid file therefore names the very process that has to disappear.
    testing::FakeTools tools("echo $$ > \"$DIR/pid\"\nexec sleep 30");
    std::stop_source stop;
    // Waiting for the pid file makes the stop arrive while the child is running, not before its
    // launch. The thread is declared last and joins first, so the objects it refers to outlive it.
    std::jthread stopper([&] {
        if (testing::appears(tools.folder / "pid")) {
            stop.request_stop();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(AudioExtractor({tools.folder.path()}).extract("/videos/clip.mkv", stop.get_token()),
                 CancellationError);
    // Far below the 30 s of the sleep, so passing means the child was ended and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(testing::gone(test::readFile(tools.folder / "pid")));
    EXPECT_THAT(leftInTemp(), IsEmpty());
}

TEST_F(AudioExtractorTest, NeedsFFmpegOnlyForItsContainers) {
    TemporaryFolder noTools;
    // With an empty folder as the only place to search, neither tool can be found. Constructing
    // the extractor must still succeed; the lack shows only when a video needs ffmpeg.
    const AudioExtractor extractor({noTools.path()});
    try {
        extractor.extract(fixture("clip.mkv"));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error, KLError::ffmpegMissing("this video"));
    }
    EXPECT_THAT(leftInTemp(), IsEmpty());
    // The same extractor handles an MP4 without either tool.
    const fs::path audio = extractor.extract(fixture("clip.mp4"));
    EXPECT_EQ(audioCodec(audio), "aac\n");
    AudioExtractor::cleanup(audio);
}

} // namespace
} // namespace kl
