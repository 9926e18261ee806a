#pragma once

#include "KLFrames/FFmpegBridge.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kl::bench {

// The media of the video benchmarks, made once and kept beside the benchmark programs.
inline std::filesystem::path mediaFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "frame-benchmark-media";
}

// A 10-minute 1920x1080 H.264 stream with a key frame every 2 s, in an .mp4 or (the same stream) an
// .mkv file.
inline std::filesystem::path longClip(const char* extension) {
    return mediaFolder() / (std::string("clip-1080p-10min.") + extension);
}

// Makes the long clips that are not there yet with the ffmpeg program.
inline void makeLongClips() {
    namespace fs = std::filesystem;
    fs::create_directories(mediaFolder());
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 3600);
    auto run = [&](const fs::path& target, std::vector<std::string> args) {
        if (fs::exists(target)) {
            return;
        }
        const fs::path partial = target.string() + ".part";
        args.push_back(partial.string());
        std::printf("making %s ...\n", target.filename().c_str());
        std::fflush(stdout);
        if (bridge.runFFmpeg(args).exitStatus != 0) {
            throw std::runtime_error("ffmpeg could not make " + target.string());
        }
        fs::rename(partial, target);
    };
    run(longClip("mp4"), {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=600",
                          "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-f", "mp4"});
    run(longClip("mkv"), {"-y", "-v", "error", "-i", longClip("mp4").string(), "-c", "copy", "-f", "matroska"});
}

} // namespace kl::bench
