/*
 * Checks how video metadata is read by two roads: in-process through libav, and through ffprobe's
 * JSON. Small parsers are pinned first, the codec tag and the recorded place, since a wrong result
 * there would show up in the metadata tests as a wrong codec or position. The JSON rules are then
 * tested on literal text without running a program, and only the last test starts the bridge on
 * real containers. Most tests walk a table of cases, with the row's name or input traced so that a
 * failure tells which row broke.
 */
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"
#include "MediaTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using ::testing::HasSubstr;
using testing::TemporaryFolder;
using testing::writeFileIn;

// The code is read from its highest byte down: 0x61766331 is 61 76 63 31, hence "avc1". A single
// unprintable byte turns the whole code into its decimal value, so 0x61766301, ending in 01, gives
// "1635148545". A space counts as printable and is kept, both at the end of "abc " and in a code
// of four spaces; 0x7F does not count.
TEST(FourCC, PrintableCodesReadAsTextOthersAsNumbers) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0x61766331, "avc1"},       {0x68766331, "hvc1"},       {0x6170636E, "apcn"}, {0x61626320, "abc "}, {1, "1"},
        {0x61766301, "1635148545"}, {0x7F766331, "2138465073"}, {0x20202020, "    "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameExtractor::fourCC(c.code), c.text) << std::hex << c.code;
    }
}

TEST(ParseISO6709, ReadsDecimalDegrees) {
    struct Case {
        const char* text;
        std::optional<GPS> expected;
    };
    const Case cases[] = {
        {"+37.7749-122.4194/", GPS{37.7749, -122.4194, std::nullopt, std::nullopt}},
        {"  +37.7749-122.4194/\n", GPS{37.7749, -122.4194, std::nullopt, std::nullopt}},
        {"+37.7749-122.4194+010.5/", GPS{37.7749, -122.4194, 10.5, std::nullopt}},
        {"+43.2951+005.3744+12.000000/", GPS{43.2951, 5.3744, 12.0, std::nullopt}},
        {"-33.8688+151.2093", GPS{-33.8688, 151.2093, std::nullopt, std::nullopt}},
        {"+90+180", GPS{90, 180, std::nullopt, std::nullopt}},
        // An altitude followed by letters (a reference system) is no number: the place remains.
        {"+37.7749-122.4194+010.5CRSWGS_84/", GPS{37.7749, -122.4194, std::nullopt, std::nullopt}},
        {"+4043-07400/", std::nullopt}, // degrees and minutes: 4043 is no latitude
        {"+37.7749/", std::nullopt},
        {"+91.0+010.0/", std::nullopt},
        {"+10.0+180.5/", std::nullopt},
        {"north+10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FrameExtractor::parseISO6709(c.text), c.expected);
    }
}

// ---- In-process reading ----

TEST(LoadMetadataLibav, ReadsTheFixtures) {
    struct Case {
        const char* file;
        // Seconds, compared within 0.05, because a container's duration need not be an exact
        // multiple of the frame time.
        double duration;
        std::int64_t width, height;
        std::optional<GPS> gps;
    };
    const Case cases[] = {
        {"clip.mp4", 10.0, 640, 360, std::nullopt},
        {"clip.mov", 4.0, 640, 360, std::nullopt},
        // Stored sideways with a display rotation: the stored size is reported.
        {"rotated.mp4", 4.0, 640, 360, std::nullopt},
        {"gps.mp4", 2.0, 320, 240, GPS{43.2951, 5.3744, 12.0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const VideoMetadata meta = FrameExtractor::loadMetadataLibav(fixture(c.file));
        EXPECT_NEAR(meta.duration, c.duration, 0.05);
        EXPECT_EQ(meta.width, c.width);
        EXPECT_EQ(meta.height, c.height);
        EXPECT_DOUBLE_EQ(meta.frameRate, 25.0);
        EXPECT_EQ(meta.codec, "avc1");
        // The size is compared with the file on disk, so a fixture can be re-encoded without
        // editing the table; the cast only matches the signed type of the field.
        EXPECT_EQ(meta.fileSize, static_cast<std::int64_t>(fs::file_size(fixture(c.file))));
        EXPECT_EQ(meta.gps, c.gps);
    }
}

TEST(LoadMetadataLibav, FailsClearlyOnWhatIsNoVideo) {
    TemporaryFolder folder;
    const fs::path empty = writeFileIn(folder, "empty.mp4", "");
    const fs::path pipe = folder / "pipe.mp4";
    // The pipe must exist before the loop, and a failure here ends the test: without it the first
    // row would report a missing file instead of one of the wrong kind.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        fs::path file;
        std::string message; // the start of the error's text
    };
    const Case cases[] = {
        {pipe, "pipe.mp4: Not a regular file"}, // and no wait for a writer
        {fixture("garbage.mp4"), "garbage.mp4: Invalid data found when processing input"},
        {empty, "empty.mp4: "},
        {fixture("truncated.mp4"), "truncated.mp4: "},
        {folder / "missing.mp4", "missing.mp4: No such file or directory"},
    };
    // FAIL returns from the test, so a file that loads without error ends the loop, whereas a
    // wrong message only marks its row and the next one still runs. For the empty and the
    // truncated file just the name at the start is pinned, leaving the reason after it open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        try {
            FrameExtractor::loadMetadataLibav(c.file);
            FAIL() << "no error";
        } catch (const PlatformError& error) {
            EXPECT_THAT(error.message(), ::testing::StartsWith(c.message));
        }
    }
    // A sound file is readable media, so nothing fails on opening; the error comes from finding no
    // video track and is caught as a KLError with its full text compared.
    try {
        FrameExtractor::loadMetadataLibav(fixture("speech.m4a"));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: No video track in speech.m4a");
    }
}

// ---- ffprobe's JSON ----

VideoMetadata parse(const std::string& json, const fs::path& url = "/videos/clip.mkv") {
    // The path serves two purposes beside the JSON: its file name appears in error messages, and
    // its size on disk stands in when the format gives no usable size. The default need not exist
    // as long as the JSON states a size or the parse fails.
    return FFmpegBridge::parseProbe(json, url);
}

// Each value has a rival that must lose. The audio stream comes first with 99.0 seconds, the
// stream's 12.5 wins over the format's 13.0, the average rate 30000/1001 (about 29.97) over 30/1,
// and the lower-case location tag over the upper-case one.
TEST(ParseProbe, ReadsTheVideoStreamAndTheFormat) {
    const VideoMetadata meta = parse(R"({
        "streams": [
            {"codec_type": "audio", "codec_name": "aac", "duration": "99.0"},
            {"codec_type": "video", "codec_name": "hevc", "width": 1920, "height": 1080,
             "avg_frame_rate": "30000/1001", "r_frame_rate": "30/1", "duration": "12.5"}
        ],
        "format": {"duration": "13.0", "size": "123456",
                   "tags": {"location": "+37.7749-122.4194/", "LOCATION": "+1.0+2.0/"}}
    })");
    EXPECT_EQ(meta.width, 1920);
    EXPECT_EQ(meta.height, 1080);
    EXPECT_EQ(meta.codec, "hevc");
    EXPECT_DOUBLE_EQ(meta.duration, 12.5);
    EXPECT_DOUBLE_EQ(meta.frameRate, 30000.0 / 1001.0);
    EXPECT_EQ(meta.fileSize, 123456);
    EXPECT_EQ(meta.gps, (GPS{37.7749, -122.4194, std::nullopt, std::nullopt}));
}

// A missing or unusable member affects only its own value. An average rate of 0/0 gives way to the
// other rate, and two of them yield 0 rather than a division by zero. A duration that is present
// but reads "N/A" counts as 0 and blocks the format's 9.0; only an absent one lets the format's
// 9.5 through.
TEST(ParseProbe, FallsBackMemberByMember) {
    TemporaryFolder folder;
    // 777 bytes is a size that no row's JSON states, so seeing it proves that the size came from
    // the disk.
    const fs::path onDisk = writeFileIn(folder, "clip.mkv", std::string(777, 'x'));
    struct Case {
        const char* name;
        std::string json;
        fs::path url;
        double duration;
        double frameRate;
        std::int64_t fileSize;
        std::optional<GPS> gps;
        std::string codec;
        // Must be a whole number: 2.5 reads as 0, the same as an absent width.
        std::int64_t width;
    };
    const Case cases[] = {
        {"stream duration N/A does not fall back",
         R"({"streams":[{"codec_type":"video","duration":"N/A"}],"format":{"duration":"9.0","size":"5"}})", onDisk, 0,
         0, 5, std::nullopt, "unknown", 0},
        {"no stream duration: the format's",
         R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1","avg_frame_rate":"0/0"}],"format":{"duration":"9.5","size":"5"}})",
         onDisk, 9.5, 25, 5, std::nullopt, "unknown", 0},
        {"both rates 0/0, no size: the file's size",
         R"({"streams":[{"codec_type":"video","r_frame_rate":"0/0","avg_frame_rate":"0/0","width":2.5}]})", onDisk, 0,
         0, 777, std::nullopt, "unknown", 0},
        {"size not an integer, file missing: 0",
         R"({"streams":[{"codec_type":"video","avg_frame_rate":"25"}],"format":{"size":"12x"}})", folder / "gone.mkv",
         0, 25, 0, std::nullopt, "unknown", 0},
        {"an unparsable location beside a parsable LOCATION",
         R"({"streams":[{"codec_type":"video"}],"format":{"size":"+7","tags":{"location":"somewhere","LOCATION":"+1.5+2.5+3/"}}})",
         onDisk, 0, 0, 7, GPS{1.5, 2.5, 3.0, std::nullopt}, "unknown", 0},
        {"a format that is no object: the file's size",
         R"({"streams":[{"codec_type":"video","codec_name":"vp9","width":320}],"format":"x"})", onDisk, 0, 0, 777,
         std::nullopt, "vp9", 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoMetadata meta = parse(c.json, c.url);
        EXPECT_DOUBLE_EQ(meta.duration, c.duration);
        EXPECT_DOUBLE_EQ(meta.frameRate, c.frameRate);
        EXPECT_EQ(meta.fileSize, c.fileSize);
        EXPECT_EQ(meta.gps, c.gps);
        EXPECT_EQ(meta.codec, c.codec);
        EXPECT_EQ(meta.width, c.width);
    }
}

// The codec type is matched by exact case, so "VIDEO" is no video stream. One element that is no
// object spoils the whole list: the last row fails although a valid video stream stands before the
// 3. An array at the top level is valid JSON but has the wrong shape, which gives a message of its
// own.
TEST(ParseProbe, RefusesOutputWithoutAVideoStream) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"([1, 2])", "Frame extraction failed: could not parse ffprobe JSON"},
        {R"({"streams":[{"codec_type":"audio"}]})", "Frame extraction failed: no video stream in clip.mkv"},
        {R"({"streams":[{"codec_type":"VIDEO"}]})", "Frame extraction failed: no video stream in clip.mkv"},
        {R"({"streams":[{"codec_type":"video"}, 3]})", "Frame extraction failed: no video stream in clip.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            parse(c.json);
            FAIL() << "no error";
        } catch (const KLError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // Text that is no JSON fails with the reader's own error.
    EXPECT_THROW(parse("{\"streams\": ["), json::DecodeError);
}

// Runs the real ffprobe, with no tool paths passed to the bridge. Codecs carry ffprobe's names
// here, such as "h264", where the in-process road reports the tag "avc1".
TEST(Probe, ReadsTheFFmpegContainers) {
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 300);
    struct Case {
        const char* file;
        double duration;
        const char* codec;
    };
    const Case cases[] = {{"clip.mkv", 4.021, "h264"}, {"clip.webm", 4.0, "vp8"}, {"clip.avi", 4.0, "mpeg4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const VideoMetadata meta = bridge.probe(fixture(c.file));
        EXPECT_NEAR(meta.duration, c.duration, 0.01);
        EXPECT_EQ(meta.width, 320);
        EXPECT_EQ(meta.height, 240);
        EXPECT_DOUBLE_EQ(meta.frameRate, 25.0);
        EXPECT_EQ(meta.codec, c.codec);
        EXPECT_EQ(meta.fileSize, static_cast<std::int64_t>(fs::file_size(fixture(c.file))));
        EXPECT_FALSE(meta.gps);
    }
    // The recorded place comes from the container's tags on this road too.
    EXPECT_EQ(bridge.probe(fixture("gps.mp4")).gps, (GPS{43.2951, 5.3744, 12.0, std::nullopt}));
    // On this road an unreadable file is known only by the program's exit status, so the message
    // lacks the file name and reason that the in-process road gives for the same fixture.
    try {
        bridge.probe(fixture("garbage.mp4"));
        FAIL() << "no error";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Frame extraction failed: ffprobe exit status 1");
    }
}

} // namespace
} // namespace kl
