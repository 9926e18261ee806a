#pragma once

#include "KLFrames/FFmpegBridge.h"
#include "Support/TemporaryFolder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

// Small helpers for the media tests: fixture paths, files and executable scripts in a temporary
// folder, and scripts that stand in for ffmpeg and ffprobe.
namespace kl::testing {

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(KINOLOG_FIXTURE_DIR) / name;
}

using test::TemporaryFolder;

// Writes a file into the folder and returns its path.
inline std::filesystem::path writeFileIn(const TemporaryFolder& folder, std::string_view name, std::string_view bytes) {
    const auto file = folder / name;
    test::writeFile(file, bytes);
    return file;
}

// An executable shell script in the folder; "$DIR" in the body names the folder.
inline std::filesystem::path writeScript(const TemporaryFolder& folder, std::string_view name, std::string_view body) {
    const auto file =
        writeFileIn(folder, name, "#!/bin/sh\nDIR='" + folder.path().string() + "'\n" + std::string(body) + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// True once no process with this id exists any more (it was reaped).
inline bool gone(const std::string& pidText) {
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits up to five seconds until the file exists and is not empty.
inline bool appears(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        if (!test::readFile(file).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A folder with a fake ffmpeg and ffprobe that write their arguments, one per line, to
// "<tool>.args" and then run `ffmpegBody` / `ffprobeBody`.
struct FakeTools {
    TemporaryFolder folder;
    explicit FakeTools(const std::string& ffmpegBody, const std::string& ffprobeBody = "exit 0") {
        writeScript(folder, "ffmpeg", "for a in \"$@\"; do echo \"$a\"; done > \"$DIR/ffmpeg.args\"\n" + ffmpegBody);
        writeScript(folder, "ffprobe", "for a in \"$@\"; do echo \"$a\"; done > \"$DIR/ffprobe.args\"\n" + ffprobeBody);
    }
    FFmpegBridge bridge(double timeout = 300, double killGrace = 3.0) const {
        return FFmpegBridge(std::nullopt, std::nullopt, timeout, {folder.path()}, killGrace);
    }
    std::vector<std::string> args(const char* tool) const {
        return lines(test::readFile(folder / (std::string(tool) + ".args")));
    }
};

} // namespace kl::testing
