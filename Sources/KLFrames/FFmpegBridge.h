#pragma once

#include "KLFrames/Picture.h"
#include "KLFrames/VideoMetadata.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Which containers are read through the ffmpeg and ffprobe programs instead of the libraries.
namespace FFmpegRouter {

// "mkv", "webm", "avi" and "mxf".
const std::set<std::string, std::less<>>& ffmpegOnlyExtensions();

// The file's extension without its dot, lower-cased; empty when it has none.
std::string lowercasedExtension(const std::filesystem::path& url);

// True when the file's extension, lower-cased, is one of ffmpegOnlyExtensions().
bool requiresFFmpeg(const std::filesystem::path& url);

} // namespace FFmpegRouter

// What a child process wrote to its standard output, and how it ended.
struct ProcessResult {
    std::vector<std::uint8_t> standardOutput;
    int exitStatus = 0;            // the exit code, or the number of the signal that ended the child
    std::string standardErrorTail; // the last standardErrorKept bytes the child wrote there

    static constexpr std::size_t standardErrorKept = 4096;

    // Whether the child says on its standard error that the system refused it memory or a thread
    // (libav's "Cannot allocate memory" and "Resource temporarily unavailable", the loader's "failed
    // to map segment"): no fault of the file it read.
    bool refusedResources() const;
};

// The located ffmpeg and ffprobe programs, and a wall-clock limit for each run of either. The value
// is immutable; any number of threads may run through one bridge at once.
class FFmpegBridge final {
public:
    // The folders searched for the programs: "/usr/local/bin", "/usr/bin", then each folder of
    // `pathVariable` split at ":" with empty pieces dropped.
    static std::vector<std::filesystem::path> searchFolders(std::optional<std::string_view> pathVariable);
    // searchFolders() with the PATH of this process.
    static std::vector<std::filesystem::path> defaultSearchFolders();

    // The first executable file named `binary` in the folders, in their order.
    static std::optional<std::filesystem::path> locate(std::string_view binary,
                                                       const std::vector<std::filesystem::path>& folders);

    // Uses the given paths unchanged (without checking them) or else locates "ffmpeg" and "ffprobe".
    // Throws KLError::ffmpegMissing("this video") when either is neither given nor found.
    // `killGraceSeconds` is the time between the terminate request and the kill of a child that
    // outlived `processTimeout`.
    FFmpegBridge(std::optional<std::filesystem::path> ffmpegPath, std::optional<std::filesystem::path> ffprobePath,
                 double processTimeout, const std::vector<std::filesystem::path>& folders = defaultSearchFolders(),
                 double killGraceSeconds = 3.0);

    const std::filesystem::path& ffmpegURL() const { return ffmpegURL_; }
    const std::filesystem::path& ffprobeURL() const { return ffprobeURL_; }
    double processTimeout() const { return processTimeout_; }

    // Runs `executable` with exactly `args`, standard input from /dev/null, and blocks until it has
    // exited. Of standard error only the last bytes are kept. A non-zero exit status is returned, not
    // thrown. Throws std::bad_alloc when the system has no memory or process for the child,
    // KLError::frameExtractionFailed when the child cannot be started otherwise or outlives the time-out,
    // and CancellationError when `stop` is triggered before the child has exited; in both cases the
    // child is asked to terminate at once and, `killGraceSeconds` later, killed, and it is reaped
    // before the call returns.
    ProcessResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                             std::stop_token stop = {}) const;

    // runProcess() of ffmpeg with exactly `args`.
    ProcessResult runFFmpeg(const std::vector<std::string>& args, std::stop_token stop = {}) const;

    // The video's facts as ffprobe reports them. Only the containers MediaFormats::allowedDemuxers
    // names are opened; any other file fails as an unreadable one does ("ffprobe exit status 1").
    // Anything but a regular file (a named pipe, a device) fails at once, before ffprobe is started,
    // as SafeFile::rejectNonRegularFile does with the file's name.
    VideoMetadata probe(const std::filesystem::path& url, std::stop_token stop = {}) const;
    // Reads ffprobe's JSON output for the video at `url`.
    static VideoMetadata parseProbe(std::string_view json, const std::filesystem::path& url);

    // One decoded picture at `at` seconds, upright and at its full size: the first picture at or
    // after that time, or the last picture of the video when `at` lies past it. Containers and
    // files are allowed as for probe(). Its bytes come from `buffers` when given.
    Picture extractFrame(double at, const std::filesystem::path& from, std::stop_token stop = {},
                         FrameBuffers* buffers = nullptr) const;

private:
    std::filesystem::path ffmpegURL_;
    std::filesystem::path ffprobeURL_;
    double processTimeout_;
    double killGraceSeconds_;
};

} // namespace kl
