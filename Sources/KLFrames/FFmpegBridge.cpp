/*
 * Runs ffmpeg and ffprobe as child processes and turns what they write into metadata or pictures.
 * runProcess() is the core: it starts the child, then waits in one loop for output, exit, a stop
 * request and the deadline, and the child is reaped before it returns or throws. probe() hands the
 * collected JSON to parseProbe(), and extractFrame() decodes the JPEG it receives. Both pass the
 * video's path through toolPath() first. The constructor settles both program paths or throws, so
 * the other methods need not test for them. FFmpegRouter decides by file extension alone which
 * videos go to these programs.
 */
#include "KLFrames/FFmpegBridge.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/NumberText.h"
#include "KLCore/SafeFile.h"
#include "KLCore/TextUtilities.h"
#include "KLCore/UniqueFd.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/MediaFormats.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration to the program; through it the child gets this process's
// environment.
extern char** environ;

namespace kl {

namespace FFmpegRouter {

// Entries must be lower case and without the dot, the form lowercasedExtension() returns.
const std::set<std::string, std::less<>>& ffmpegOnlyExtensions() {
    static const std::set<std::string, std::less<>> extensions{"mkv", "webm", "avi", "mxf"};
    return extensions;
}

std::string lowercasedExtension(const std::filesystem::path& url) {
    // The extension comes with its dot: "Clip.MKV" gives ".MKV" and then "mkv". A name without one
    // gives an empty text, which must not reach substr(1), as that would throw.
    const std::string extension = url.extension().string();
    return extension.empty() ? std::string() : text::lowercased(extension.substr(1));
}

bool requiresFFmpeg(const std::filesystem::path& url) {
    return ffmpegOnlyExtensions().contains(lowercasedExtension(url));
}

} // namespace FFmpegRouter

namespace {

using Clock = std::chrono::steady_clock;

// The test for a regular file is needed because folders usually carry the execute permission too.
// Links are followed, so a link to a program counts.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec keeps a child started by another thread from inheriting these ends. An
    // inherited write end would hold the pipe open, and its end would not be seen here.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw PlatformError::fromErrno(errno, "pipe");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started child that has not been reaped yet. Whatever way the run ends, the child is reaped
// before this goes away: a child still running at that point is killed first, by its pid, which is
// still its own because it has not been reaped.
class RunningChild {
public:
    // pidfd_open gives a descriptor that becomes readable when the child exits, so poll() can wait
    // for it. Where the kernel lacks it the descriptor is negative, and runProcess() looks for the
    // exit at short intervals instead.
    explicit RunningChild(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    ~RunningChild() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // A signal can interrupt the wait, and giving up then would leave the child unreaped.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    // Sends a signal while the child is not reaped; afterwards the pid may belong to another process.
    void signal(int number) const {
        if (!reaped_) {
            ::kill(pid_, number);
        }
    }

    // Reaps the child when it has exited; never blocks.
    bool reapIfExited() {
        // Once reaped, the pid is no longer ours to wait for, so the answer comes from the flag.
        if (reaped_) {
            return true;
        }
        int status = 0;
        pid_t result = 0;
        do {
            // With WNOHANG the result is 0 while the child still runs, and the flag stays unset.
            result = ::waitpid(pid_, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return reaped_;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
    // The raw wait status, to be decoded by exitStatus(); it has a meaning only once the child is
    // reaped.
    int status_ = 0;
};

// Reads what is available; false once the pipe reached its end (or failed).
// Reads what the pipe holds into `sink`, keeping only its last `kept` bytes; false once the pipe
// is closed.
template <class Sink>
bool drain(int fd, Sink* sink, std::size_t kept = SIZE_MAX) {
    // The descriptor must be non-blocking: the loop reads until nothing is left, and a blocking
    // read would then wait for more output and hold up the deadline and the stop request.
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            if (sink) {
                sink->insert(sink->end(), buffer, buffer + count);
                // Cut after each read, so the sink outgrows its limit by one buffer at most. With
                // a limit of 4, "abc" followed by "def" leaves "cdef".
                if (sink->size() > kept) {
                    sink->erase(sink->begin(), sink->end() - static_cast<std::ptrdiff_t>(kept));
                }
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // An empty pipe that is still open gives EAGAIN, hence true. A count of 0 is the end of
        // the pipe and gives false, as do other errors.
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// A child ended by a signal gives the signal's number, 9 for SIGKILL. That is not zero, so callers
// take it as a failure like a bad exit code.
int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return WTERMSIG(waitStatus);
    }
    return -1;
}

// Negative numbers and NaN give zero, infinity gives the week. NaN is tested apart because
// std::clamp would let it through, and converting it to a whole number of ticks is undefined.
Clock::duration secondsDuration(double seconds) {
    // A week stands for "never" and keeps the arithmetic below in range.
    const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 604800.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// Cuts off the fraction: 300.7 gives "300". Numbers near or beyond the 64-bit limit of about
// 9.22e18 are formatted without the integer cast, which would be undefined for them.
std::string wholeSecondsText(double seconds) {
    if (!std::isfinite(seconds)) {
        return number::shortestText(seconds);
    }
    const double truncated = std::trunc(seconds);
    if (truncated >= 9.2e18 || truncated <= -9.2e18) {
        return number::fixedText(truncated, 0);
    }
    return std::to_string(static_cast<std::int64_t>(truncated));
}

std::string lastPathComponent(const std::filesystem::path& url) { return url.filename().string(); }

// A path ffmpeg and ffprobe read as a file, never as an option: relative paths are made absolute.
// Only a regular file is handed over: the tools would wait in their open of a named pipe until the
// time-out.
std::string toolPath(const std::filesystem::path& url) {
    SafeFile::rejectNonRegularFile(url, lastPathComponent(url));
    return std::filesystem::absolute(url).string();
}

// The members read from ffprobe's JSON.
const json::Value* member(const json::Value& object, std::string_view key) {
    // Null stands for a missing key as well as for a value that is no object, so callers need one
    // test. The pointer leads into `object` and is valid only as long as that is.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// 0 stands for a missing member, one that is no integer and one that is too large. Unsigned
// numbers are handled first, so that 2^63 gives 0 instead of turning negative in the cast.
std::int64_t integerMember(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (!value) {
        return 0;
    }
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        return raw <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(raw) : 0;
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return 0;
}

// "30000/1001" -> 29.97..., "25" -> 25; absent for "0/0", "30/0" and texts that are no number.
std::optional<double> parseRatio(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        // Empty pieces are dropped, so "30000/1001" gives two pieces and "25" gives one.
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (pieces.size() == 2) {
        const auto numerator = number::parseDouble(pieces[0]);
        const auto denominator = number::parseDouble(pieces[1]);
        if (numerator && denominator && *denominator != 0) {
            return *numerator / *denominator;
        }
    }
    // Plain numbers are read here. A ratio refused above, such as "30/0", arrives here too and
    // fails as a whole, because the slash is no part of a number.
    return number::parseDouble(text);
}

// A base-10 64-bit integer with an optional sign, digits only.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus, so the plus is taken off by hand. "+-5" is
    // refused here, since what is left would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text must be used up: "12a" stops at the "a" and is refused. A number beyond 64
    // bits sets the error code.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t fileSizeOnDisk(const std::filesystem::path& url) {
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace

// The order is the priority, since locate() takes the first match: the two fixed folders come
// before those of the variable.
std::vector<std::filesystem::path> FFmpegBridge::searchFolders(std::optional<std::string_view> pathVariable) {
    std::vector<std::filesystem::path> folders{"/usr/local/bin", "/usr/bin"};
    if (!pathVariable) {
        return folders;
    }
    std::string_view rest = *pathVariable;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        // Empty entries are left out, though a shell reads them as the current folder:
        // ":/opt/bin::/bin" adds "/opt/bin" and "/bin".
        if (!piece.empty()) {
            folders.emplace_back(piece);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::vector<std::filesystem::path> FFmpegBridge::defaultSearchFolders() {
    const char* path = std::getenv("PATH");
    return searchFolders(path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::optional<std::filesystem::path> FFmpegBridge::locate(std::string_view binary,
                                                          const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        std::filesystem::path candidate = folder / binary;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool ProcessResult::refusedResources() const {
    // Looks for the system's own wording in the kept end of standard error. probe() and
    // extractFrame() turn a match into std::bad_alloc, so a shortage of memory is not mistaken for
    // an unreadable video.
    for (const std::string_view refusal :
         {"Cannot allocate memory", "Resource temporarily unavailable", "failed to map segment from shared object"}) {
        if (standardErrorTail.find(refusal) != std::string::npos) {
            return true;
        }
    }
    return false;
}

FFmpegBridge::FFmpegBridge(std::optional<std::filesystem::path> ffmpegPath,
                           std::optional<std::filesystem::path> ffprobePath, double processTimeout,
                           const std::vector<std::filesystem::path>& folders, double killGraceSeconds)
    : processTimeout_(processTimeout), killGraceSeconds_(killGraceSeconds) {
    // A given path is taken without a look at the file; only a missing one is searched for in the
    // folders.
    auto ffmpeg = ffmpegPath ? std::move(ffmpegPath) : locate("ffmpeg", folders);
    auto ffprobe = ffprobePath ? std::move(ffprobePath) : locate("ffprobe", folders);
    if (!ffmpeg || !ffprobe) {
        throw KLError::ffmpegMissing("this video");
    }
    ffmpegURL_ = std::move(*ffmpeg);
    ffprobeURL_ = std::move(*ffprobe);
}

// The arguments reach the program one by one, without a shell, so spaces and quotes in them need
// no escaping. A non-zero exit status is returned for the caller to judge, while a failed launch,
// a time-out and a cancellation throw.
ProcessResult FFmpegBridge::runProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                       std::stop_token stop) const {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    const std::string name = lastPathComponent(executable);
    Pipe output = makePipe();
    Pipe errors = makePipe();
    // A stop request wakes the wait below through this counter.
    UniqueFd stopEvent;
    // A token that can no longer be triggered needs no counter.
    if (stop.stop_possible()) {
        stopEvent = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stopEvent) {
            throw PlatformError::fromErrno(errno, "eventfd");
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input the child cannot wait for keys or take input meant for this
    // process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack the close-on-exec flag, so the child keeps them while the
    // pipes' own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, output.writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.writeEnd.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // The child starts with default signal handling and nothing blocked. Had it inherited an
    // ignored or blocked SIGTERM, the gentle way of ending it below would have no effect.
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string program = executable.string();
    std::vector<char*> argv;
    // These pointers borrow the strings of `program` and `args`, which both outlive the spawn
    // call. The casts only satisfy its signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The error is the return value, not errno.
    const int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // A lack of memory or processes says nothing about the video, so it is reported as
    // std::bad_alloc like the shortages refusedResources() finds.
    if (spawnError == ENOMEM || spawnError == EAGAIN) {
        throw std::bad_alloc();
    }
    if (spawnError != 0) {
        throw KLError::frameExtractionFailed("could not launch " + name + ": " + std::strerror(spawnError));
    }
    // Made right after the spawn, so an exception from here on still kills and reaps the child.
    RunningChild child(pid);
    // The child has its own copies now. While this process held a write end open, the pipes would
    // not come to their end.
    output.writeEnd.reset();
    errors.writeEnd.reset();
    ::fcntl(output.readEnd.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errors.readEnd.get(), F_SETFL, O_NONBLOCK);
    const int stopFd = stopEvent.get();
    // Runs on the thread that requests the stop, or at once if that has already happened. It is
    // declared after the counter and so destroyed before it; the destructor waits for a callback
    // under way, so the descriptor is not closed during the write.
    const std::stop_callback wakeOnStop(stop, [stopFd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd, &one, sizeof one);
    });

    ProcessResult result;
    bool outputOpen = true;
    bool errorsOpen = true;
    bool timedOut = false;
    bool cancelled = false;
    // Measured on the steady clock, so a change of the system's time does not move it.
    const Clock::time_point deadline = Clock::now() + secondsDuration(processTimeout_);
    // Has a meaning only while `killPending` is true.
    Clock::time_point killAt{};
    bool killPending = false;

    // Standard output is collected and standard error's last bytes kept as they come, so a chatty child never
    // blocks on a full pipe; the loop ends once the child has exited and both pipes are read.
    while (true) {
        // The exit is looked for first, and it ends the loop even if a pipe is still open, as it
        // can be when a process started by the child holds a copy of it.
        if (child.reapIfExited()) {
            // Everything the child wrote before it exited is in the pipes now.
            if (outputOpen) {
                drain(output.readEnd.get(), &result.standardOutput);
            }
            if (errorsOpen) {
                drain(errors.readEnd.get(), &result.standardErrorTail, ProcessResult::standardErrorKept);
            }
            break;
        }
        const Clock::time_point now = Clock::now();
        const bool terminating = timedOut || cancelled;
        // Acts once, and the first reason stands: a stop request that comes after the time-out
        // does not change the error. When both are true at this moment, cancellation wins.
        if (!terminating && (stop.stop_requested() || now >= deadline)) {
            cancelled = stop.stop_requested();
            timedOut = !cancelled;
            // SIGTERM lets the child end by itself; SIGKILL follows if it is still there after the
            // grace period.
            child.signal(SIGTERM);
            killAt = now + secondsDuration(killGraceSeconds_);
            killPending = true;
        }
        if (killPending && now >= killAt) {
            child.signal(SIGKILL);
            killPending = false;
        }
        const bool waitingForExit = timedOut || cancelled;
        // Three phases: until the deadline, until the kill is due, and after the kill, when only
        // the exit is awaited and an hour is merely an upper bound.
        const Clock::time_point wake = !waitingForExit ? deadline : killPending ? killAt : now + std::chrono::hours(1);
        // Rounded up, because a remaining 0.4 ms cut to 0 would make the loop spin until the time
        // is reached.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (child.pidfd() < 0) {
            wait = std::min<decltype(wait)>(wait, 10); // no pidfd: look for the exit now and then
        }
        // poll() skips negative descriptors. A pipe at its end is left out because it would report
        // the hang-up each time. So is the stop counter once the child is being ended: it is not
        // read back, would stay readable and would make the loop spin.
        pollfd fds[4] = {{outputOpen ? output.readEnd.get() : -1, POLLIN, 0},
                         {errorsOpen ? errors.readEnd.get() : -1, POLLIN, 0},
                         {child.pidfd(), POLLIN, 0},
                         {waitingForExit ? -1 : stopFd, POLLIN, 0}};
        // Limited to an hour, which fits the int in milliseconds; a longer wait just goes round
        // the loop again.
        const int ready = ::poll(fds, 4, static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 3600000)));
        if (ready < 0 && errno != EINTR) {
            throw PlatformError::fromErrno(errno, "poll");
        }
        // On a time-out or an interruption there are no events to read, and the top of the loop
        // looks at the exit and the times again.
        if (ready <= 0) {
            continue;
        }
        // A hang-up counts as readable, since bytes written before it can still be in the pipe.
        if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            outputOpen = drain(output.readEnd.get(), &result.standardOutput);
        }
        if (errorsOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            errorsOpen = drain(errors.readEnd.get(), &result.standardErrorTail, ProcessResult::standardErrorKept);
        }
    }
    // Thrown even if the child ended well after the signal; output collected after a stop or a
    // time-out may be cut short and is dropped.
    if (cancelled) {
        throw CancellationError();
    }
    if (timedOut) {
        throw KLError::frameExtractionFailed(name + " timed out after " + wholeSecondsText(processTimeout_) +
                                             "s (possibly malformed or unreadable input)");
    }
    result.exitStatus = exitStatus(child.status());
    return result;
}

ProcessResult FFmpegBridge::runFFmpeg(const std::vector<std::string>& args, std::stop_token stop) const {
    return runProcess(ffmpegURL_, args, std::move(stop));
}

VideoMetadata FFmpegBridge::probe(const std::filesystem::path& url, std::stop_token stop) const {
    // "-show_streams" and "-show_format" produce the "streams" and "format" members that
    // parseProbe() reads.
    const ProcessResult run =
        runProcess(ffprobeURL_,
                   {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", "-protocol_whitelist",
                    "file", "-format_whitelist", MediaFormats::allowedDemuxers, toolPath(url)},
                   std::move(stop));
    if (run.exitStatus != 0) {
        if (run.refusedResources()) {
            throw std::bad_alloc();
        }
        throw KLError::frameExtractionFailed("ffprobe exit status " + std::to_string(run.exitStatus));
    }
    // A view of the collected bytes without a copy; `run` outlives the call.
    return parseProbe(
        std::string_view(reinterpret_cast<const char*>(run.standardOutput.data()), run.standardOutput.size()), url);
}

// Needs only the JSON text and starts no program. `url` serves the error message and the file size
// when the JSON has none.
VideoMetadata FFmpegBridge::parseProbe(std::string_view jsonText, const std::filesystem::path& url) {
    const json::Value top = json::parse(jsonText);
    if (!top.is_object()) {
        throw KLError::frameExtractionFailed("could not parse ffprobe JSON");
    }
    const json::Value* streams = member(top, "streams");
    const json::Value* video = nullptr;
    // A single element that is no object makes the whole list count as absent, which ends in the
    // error for a missing video stream. Otherwise the first video stream in the list is used.
    if (streams && streams->is_array() &&
        std::all_of(streams->begin(), streams->end(), [](const json::Value& s) { return s.is_object(); })) {
        for (const auto& stream : *streams) {
            if (textMember(stream, "codec_type") == "video") {
                video = &stream;
                break;
            }
        }
    }
    if (!video) {
        throw KLError::frameExtractionFailed("no video stream in " + lastPathComponent(url));
    }
    // Stands in for a missing "format", so the lookups below find nothing and need no tests of
    // their own. It is static because `format` is a reference to it.
    static const json::Value emptyObject = json::Value::object();
    const json::Value* formatMember = member(top, "format");
    const json::Value& format = formatMember && formatMember->is_object() ? *formatMember : emptyObject;

    VideoMetadata meta;
    meta.width = integerMember(*video, "width");
    meta.height = integerMember(*video, "height");
    meta.codec = textMember(*video, "codec_name").value_or("unknown");
    // The video stream's own duration comes before the container's; with neither, the duration is
    // 0.
    const std::string durationText =
        textMember(*video, "duration").value_or(textMember(format, "duration").value_or("0"));
    meta.duration = number::parseDouble(durationText).value_or(0);
    // The average rate is preferred. If it is "0/0" and the other is "25/1", the rate becomes 25.
    for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
        const auto rate = parseRatio(textMember(*video, key).value_or(""));
        if (rate && *rate > 0) {
            meta.frameRate = *rate;
            break;
        }
    }
    const auto sizeText = textMember(format, "size");
    const auto size = sizeText ? parseInteger(*sizeText) : std::nullopt;
    // The size on disk is used when ffprobe gives none or a text that is no integer.
    meta.fileSize = size ? *size : fileSizeOnDisk(url);
    if (const json::Value* tags = member(format, "tags"); tags && tags->is_object()) {
        // The first key whose text can be read as a position wins; an unreadable one does not keep
        // the next from being tried.
        for (const char* key : {"location", "com.apple.quicktime.location.ISO6709", "LOCATION"}) {
            if (const auto text = textMember(*tags, key)) {
                if (auto gps = MediaFormats::parseISO6709(*text)) {
                    meta.gps = std::move(gps);
                    break;
                }
            }
        }
    }
    return meta;
}

Picture FFmpegBridge::extractFrame(double at, const std::filesystem::path& from, std::stop_token stop,
                                   FrameBuffers* buffers) const {
    // Seconds with three decimals, so 12.5 becomes "12.500". NaN and negative times mean the
    // start.
    const std::string seek = number::fixedText(std::isnan(at) || at < 0 ? 0.0 : at, 3);
    const std::string input = toolPath(from);
    // With "-ss" before "-i" the tool seeks in the input instead of decoding from its start. The
    // last "-" sends the picture to standard output.
    ProcessResult run = runProcess(ffmpegURL_,
                                   {"-v", "error", "-ss", seek, "-protocol_whitelist", "file", "-format_whitelist",
                                    MediaFormats::allowedDemuxers, "-i", input, "-frames:v", "1", "-f", "image2pipe",
                                    "-vcodec", "mjpeg", "-q:v", "2", "-"},
                                   stop);
    if (run.exitStatus == 0 && run.standardOutput.empty()) {
        // No picture starts at or after the time: it lies past the last one (the sound can run
        // longer than the pictures), and the last picture is the one shown there, as the in-process
        // road gives it. From the key frame before the time, the last picture is repeated until the
        // time is reached.
        run = runProcess(ffmpegURL_,
                         {"-v",
                          "error",
                          "-ss",
                          seek,
                          "-noaccurate_seek",
                          "-protocol_whitelist",
                          "file",
                          "-format_whitelist",
                          MediaFormats::allowedDemuxers,
                          "-i",
                          input,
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
                          "-"},
                         std::move(stop));
    }
    if (run.exitStatus != 0 && run.refusedResources()) {
        throw std::bad_alloc();
    }
    // Reached after one run or two. No bytes at this point means that even repeating the last
    // picture gave none, so a good exit status is a failure too.
    if (run.exitStatus != 0 || run.standardOutput.empty()) {
        throw KLError::frameExtractionFailed("ffmpeg frame extract at " + number::shortestText(at) + "s exit " +
                                             std::to_string(run.exitStatus) + ", " +
                                             std::to_string(run.standardOutput.size()) + " bytes");
    }
    auto picture = jpeg::decode(run.standardOutput, buffers);
    if (!picture) {
        throw KLError::frameExtractionFailed("ffmpeg returned non-decodable JPEG at " + number::shortestText(at) + "s");
    }
    // Moved out of the optional, so the picture is not copied.
    return std::move(*picture);
}

} // namespace kl
