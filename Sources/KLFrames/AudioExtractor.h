#pragma once

#include "KLFrames/FFmpegBridge.h"

#include <filesystem>
#include <stop_token>
#include <vector>

namespace kl {

// Writes a video's sound to a temporary M4A file (AAC in MPEG-4) for transcription. Containers that
// FFmpegRouter names are converted by the ffmpeg program; all others in-process.
//
// The temporary file is "kinolog-audio-<UUID>.m4a" inside a private folder (mode 0700) of its own
// under the system's temporary folder. It belongs to the caller until passed to cleanup(), which
// removes the file and that folder; a failed extraction removes both itself.
class AudioExtractor final {
public:
    // `toolFolders` are the folders searched for ffmpeg and ffprobe.
    explicit AudioExtractor(std::vector<std::filesystem::path> toolFolders = FFmpegBridge::defaultSearchFolders());

    // True when the video has an audio stream; always true for the ffmpeg containers, whose files
    // are not opened here. Errors opening the file reach the caller unchanged.
    bool hasAudioTrack(const std::filesystem::path& in, std::stop_token stop = {}) const;

    // The path of the new audio file. A triggered stop token ends the conversion with
    // CancellationError; a running ffmpeg is terminated first. Only the containers
    // MediaFormats::allowedDemuxers names are read, and only from a regular file: anything else (a
    // named pipe, a device) fails at once as SafeFile::rejectNonRegularFile does with the file's name.
    std::filesystem::path extract(const std::filesystem::path& from, std::stop_token stop = {}) const;

    // Removes a file made by extract() and its private folder. Never fails.
    static void cleanup(const std::filesystem::path& url);

private:
    static std::filesystem::path makeTempURL();
    void extractViaFFmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                          std::stop_token stop) const;
    static void extractViaLibav(const std::filesystem::path& input, const std::filesystem::path& output,
                                std::stop_token stop);

    std::vector<std::filesystem::path> toolFolders_;
};

} // namespace kl
