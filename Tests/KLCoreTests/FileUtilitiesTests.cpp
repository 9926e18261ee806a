/*
 * Exercises file hashing, size-limited reading and the test for video file names against real
 * files, pipes, devices and links. The tests that touch the disk share a fixture that gives each
 * of them a temporary folder of its own and deletes it afterwards. Hashing and reading follow the
 * same pattern: known content must give a known result, and whatever is not a regular file must be
 * refused with the system's kind of error and without waiting. The hashing tests also check that a
 * stop request ends the work between two chunks.
 */
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLCore/SafeFile.h"
#include "KLCore/VideoExtensions.h"
#include "Support/NamedPipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The framework builds a new fixture object for each test, so files with the same name in two
// tests never meet.
class FileUtilities : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "kl-file-utilities-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the folder exists, so the cleanup cannot remove a path that this test did
        // not create.
        root = pattern;
    }
    void TearDown() override {
        // With an error code passed in, a failed cleanup does not throw and does not turn a
        // passing test into a failing one.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = root / name;
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written out before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path root;
};

// FIPS 180-4 test vectors.
constexpr const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* millionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST_F(FileUtilities, HashesKnownContentsInAnyChunkSize) {
    EXPECT_EQ(FileHash::sha256Hex(write("empty", ""), 1 << 20), emptyDigest);
    EXPECT_EQ(FileHash::sha256Hex(write("abc", "abc"), 1 << 20), abcDigest);

    const fs::path million = write("million", std::string(1'000'000, 'a'));
    // One whole chunk, one chunk and one byte, and many chunks (with a short last one).
    for (const std::size_t chunk : {1'000'000UL, 999'999UL, 65'536UL, 1000UL, 7UL}) {
        // SHA-256 works on blocks of 64 bytes, so with 7 bytes at a time the state must carry over
        // between chunks: 142,857 chunks and one last byte. 65,536 leaves a short chunk of 16,960
        // bytes after 15 whole ones, and 1000 divides the file evenly.
        SCOPED_TRACE(chunk);
        EXPECT_EQ(FileHash::sha256Hex(million, chunk), millionADigest);
    }
}

TEST_F(FileUtilities, HashingPassesOnTheSystemsErrors) {
    try {
        FileHash::sha256Hex(root / "missing.mov", 1 << 20);
        FAIL() << "a missing file was hashed";
    } catch (const KLError&) {
        FAIL() << "expected the platform's error, not a KLError";
    } catch (const PlatformError& error) {
        EXPECT_THAT(error.message(), HasSubstr("missing.mov: No such file or directory"));
    }
    // A chunk size of zero could never make progress through the file, so it is refused as a wrong
    // argument, not as a file error.
    EXPECT_THROW(FileHash::sha256Hex(write("x", "x"), 0), std::invalid_argument);
}

// A named pipe handed over as a video used to hold the hashing in its open for good, and with it the
// job. Whatever is not a regular file is refused at once, without waiting for a writer or reading a
// device's endless stream.
TEST_F(FileUtilities, HashingRefusesWhatIsNotARegularFileAtOnce) {
    test::NamedPipe pipe(root / "pipe.mov");
    // The link is followed before the kind of file is judged, and the message names the link as it
    // was given, not its target.
    fs::create_symlink(pipe.path(), root / "pipe-link.mov");
    fs::create_directory(root / "folder.mov");
    const std::pair<fs::path, std::string> cases[] = {
        {pipe.path(), pipe.path().string() + ": Not a regular file"},
        {root / "pipe-link.mov", (root / "pipe-link.mov").string() + ": Not a regular file"},
        {"/dev/zero", "/dev/zero: Not a regular file"},
        {root / "folder.mov", (root / "folder.mov").string() + ": Is a directory"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        // The time limit is there to end a run that hangs, not to measure speed. The token is
        // passed on to the hashing so that it can be told to stop.
        EXPECT_TRUE(test::endsWithin(std::chrono::seconds(20), pipe, [&](std::stop_token stop) {
            try {
                FileHash::sha256Hex(path, 1 << 20, stop);
                ADD_FAILURE() << "hashed";
            } catch (const PlatformError& error) {
                EXPECT_EQ(error.message(), message);
            }
        })) << "the hashing waited";
    }
}

TEST_F(FileUtilities, HashingEndsWithTheCancellationOnceItsTokenIsTriggered) {
    // Already triggered: a long file is not hashed to its end.
    const fs::path large = write("large.mov", std::string(8 << 20, 'v'));
    std::stop_source stopped;
    stopped.request_stop();
    // The file would take eight chunks of this size. An exception is required because a digest
    // returned early would look like a valid one.
    EXPECT_THROW(FileHash::sha256Hex(large, 1 << 20, stopped.get_token()), CancellationError);

    // Triggered while the hash runs: the stream stops the hashing once its first chunk has been
    // read, then offers a second chunk and its end. A hash that ignored the token would end normally.
    constexpr std::size_t chunk = 4096;
    std::stop_source stop;
    int reads = 0;
    // Stands in for a file: it fills the buffer and returns the number of bytes, with 0 meaning
    // the end. The first call returns 4096 bytes, the second requests the stop and still returns
    // 4096, and a third would report the end.
    const auto stream = [&](unsigned char* buffer, std::size_t size) -> std::size_t {
        if (++reads == 2) {
            stop.request_stop();
        }
        if (reads > 2) {
            return 0;
        }
        std::fill_n(buffer, size, static_cast<unsigned char>('p'));
        return size;
    };
    EXPECT_THROW(FileHash::sha256HexOfStream(stream, chunk, stop.get_token()), CancellationError);
    // The token must be looked at after the second chunk and before another read; a count of 3
    // would mean that the source was asked again.
    EXPECT_EQ(reads, 2) << "read on after the stop";
}

// The limit is inclusive: 4096 bytes pass with a limit of 4096 and fail with 4095.
TEST_F(FileUtilities, ReadBoundedAcceptsUpToTheLimitAndNoMore) {
    const std::string content(4096, 'k');
    const fs::path file = write("sidecar.json", content);
    EXPECT_EQ(SafeFile::readBounded(file, 4096), content);
    EXPECT_EQ(SafeFile::readBounded(file, SafeFile::maxMetadataBytes), content);
    try {
        SafeFile::readBounded(file, 4095);
        FAIL() << "an oversized file was read";
    } catch (const KLError& error) {
        // The error carries the size of the file, 4096, not the limit that it exceeded.
        EXPECT_EQ(error, KLError::fileTooLarge(file, 4096));
        EXPECT_EQ(error.message(), "File too large (4096 bytes): sidecar.json");
    }

    const fs::path empty = write("empty.json", "");
    // A limit of zero is valid and still admits an empty file, while a single byte is too much.
    EXPECT_EQ(SafeFile::readBounded(empty, 0), "");
    EXPECT_THROW(SafeFile::readBounded(write("one.json", "1"), 0), KLError);

    // A symbolic link to a regular file is followed.
    fs::create_symlink(file, root / "link.json");
    EXPECT_EQ(SafeFile::readBounded(root / "link.json", 4096), content);
}

TEST_F(FileUtilities, ReadBoundedNeverReadsPastTheLimitWhenTheSizeIsWrong) {
    // Files under /proc report a size of 0 but hold more: the read itself must stop at the limit.
    try {
        SafeFile::readBounded("/proc/self/maps", 10);
        FAIL() << "more than the limit was returned";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), KLError::Case::fileTooLarge);
        // The size of this listing varies from run to run, so the check asks only for a number
        // above the limit.
        EXPECT_GT(error.number(), 10);
    }
    // With enough room the content must come back although the reported size is 0, so that size
    // cannot be taken as the amount to read.
    EXPECT_FALSE(SafeFile::readBounded("/proc/self/maps", SafeFile::maxMetadataBytes).empty());
}

TEST_F(FileUtilities, ReadBoundedRefusesWhatIsNotARegularFileAtOnce) {
    const fs::path fifo = root / "pipe.json";
    // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would
    // wait for good and the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, root / "pipe-link.json");
    fs::create_directory(root / "folder.json");

    struct Expectation {
        fs::path path;
        std::string message;
    };
    const Expectation expectations[] = {
        {fifo, fifo.string() + ": Not a regular file"},
        {root / "pipe-link.json", (root / "pipe-link.json").string() + ": Not a regular file"},
        {"/dev/zero", "/dev/zero: Not a regular file"},
        {root / "folder.json", (root / "folder.json").string() + ": Is a directory"},
        {root / "missing.json", (root / "missing.json").string() + ": No such file or directory"},
    };
    for (const auto& [path, message] : expectations) {
        SCOPED_TRACE(path.string());
        try {
            SafeFile::readBounded(path, SafeFile::maxAggregateBytes);
            FAIL() << "read succeeded";
        } catch (const PlatformError& error) {
            // The same wording as for hashing: a folder gets its own message, other special files
            // share one, and a missing file keeps the system's text.
            EXPECT_EQ(error.message(), message);
        }
    }
}

TEST(VideoExtensions, JudgesTheLastExtensionOfTheNameInAnyCase) {
    // Matches the seven different extensions accepted in the table below. Supporting another one
    // means changing this count and adding a row.
    EXPECT_EQ(VideoExtensions::supported().size(), 7U);
    // Only the last extension counts, so "a.mov.jpg" is no video and "a.jpg.mov" is one. A dot in
    // a folder's name, as in "/v/a.b/clip", does not count, and a trailing slash is ignored.
    const std::pair<const char*, bool> cases[] = {
        {"/v/a.mov", true},     {"/v/a.MOV", true},     {"/v/a.Mp4", true},
        {"/v/a.m4v", true},     {"/v/a.mkv", true},     {"/v/a.webm", true},
        {"/v/a.AVI", true},     {"/v/a.mxf", true},     {"/v/a.jpg", false},
        {"/v/clip", false},     {"/v/clip.", false},    {"/v/a.mov.jpg", false},
        {"/v/a.jpg.mov", true}, {"/v/a.b/clip", false}, {"relative.webm", true},
        {"/v/a.mov/", true},    {"/v/a.mpeg", false},   {"/v/a.description.json", false},
    };
    for (const auto& [path, video] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(VideoExtensions::isVideo(path), video);
    }
}

} // namespace
} // namespace kl
