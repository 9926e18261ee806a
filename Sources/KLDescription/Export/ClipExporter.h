#pragma once

#include "KLDescription/Export/ExportItem.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace kl {

class FFmpegBridge;

// Cuts every range of every item into a video file of its own with the ffmpeg program, one process
// at a time.
namespace ClipExporter {

// Called after each range with the number of ranges done and the number of all ranges.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// What a run did.
struct Result {
    // The ranges cut into files.
    std::size_t cut = 0;
    // One message per refused item, in item order: "<file name>: Not a regular file", or
    // "<file name>: Is a directory"; empty when no item was refused.
    std::vector<std::string> refused;
};

// The ffmpeg arguments that cut one range: start raised to 0, end raised to start, both with three
// decimals; stream copy, or H.264 and AAC when `reencode`. The input opens as a local file with the
// demuxers of the video containers only.
std::vector<std::string> trimArgs(const std::filesystem::path& input, const std::filesystem::path& output,
                                  double startSeconds, double endSeconds, bool reencode);

// "<stem>_<NN>.<ext>" in the folder: the range number with at least two digits, the media file's
// extension or "mp4".
std::filesystem::path outputURL(const std::filesystem::path& mediaURL, std::size_t range,
                                const std::filesystem::path& folder);

// Creates the folder and cuts the ranges in order. A file already at an output name (one of the
// user's videos, an earlier export, another clip of the same stem in this run) is never replaced: the
// range takes the next free number instead. ffmpeg writes under a hidden temporary name that is
// moved to the output name only when the cut succeeded, so a failed or cancelled cut leaves no file;
// the files of the ranges before stay.
// A media file that is there but is not a regular file (a named pipe, a device, a folder) is refused
// before ffmpeg is started for it, since ffmpeg would wait in its open of a pipe until its time-out:
// its remaining ranges are passed over (and counted as done) and the other items are cut. Returns
// how many ranges were cut and why items were refused.
// Throws the folder's error, the bridge's errors (the program cannot be started or outlived its
// time-out), KLError::frameExtractionFailed for a non-zero exit ("ffmpeg trim of <file> range <n>
// exit <status>"), and CancellationError when `stop` is triggered, also while ffmpeg runs.
Result run(const std::vector<ExportItem>& items, const std::filesystem::path& outputFolder, const FFmpegBridge& bridge,
           bool reencode, std::stop_token stop = {}, const Progress& progress = {});

} // namespace ClipExporter
} // namespace kl
