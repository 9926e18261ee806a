/*
 * Cuts ranges out of media files by running ffmpeg once per range. Each cut goes to a random
 * hidden name in the output folder, and after a zero exit status it is moved to the first free
 * numbered name. A guard object owns the temporary path for one pass of the loop, so an exception
 * or a cancellation removes a half-written cut. A refused media file ends only its own item, while
 * a failed cut ends the whole run.
 */
#include "KLDescription/Export/ClipExporter.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/NumberText.h"
#include "KLCore/SafeFile.h"
#include "KLCore/Uuid.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/MediaFormats.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <unistd.h>

namespace kl::ClipExporter {
namespace {

namespace fs = std::filesystem;

std::string extensionOf(const fs::path& mediaURL) {
    // The extension comes with its dot, so a size of 1 is a name ending in a bare dot, as in
    // "clip."; it falls back to mp4 like a name with no extension.
    const std::string extension = mediaURL.extension().string();
    return extension.size() > 1 ? extension.substr(1) : std::string("mp4");
}

// Moves the finished cut to `target` unless something is there already; false when something is.
bool placeWithoutReplacing(const fs::path& temporary, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // These three codes can mean that the no-replace flag is not supported here, so the hard link
    // below is tried. Other errors are real failures of the move and are thrown.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw std::system_error(errno, std::generic_category(), target.string());
    }
    // A file system without the no-replace rename: a hard link fails as well when the name is taken.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        ::unlink(temporary.c_str());
        // The link gave the cut its second name and the unlink above took away the first, which
        // together amount to a rename.
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    std::error_code error;
    if (fs::exists(target, error)) {
        return false;
    }
    fs::rename(temporary, target);
    return true;
}

// Removes the temporary cut when a range ends any other way than in place.
class TemporaryCut {
public:
    explicit TemporaryCut(fs::path path) : path_(std::move(path)) {}
    ~TemporaryCut() {
        // After a successful move nothing is left at this path, and removing a missing file is not
        // an error. The error code overload keeps the destructor from throwing while another
        // exception unwinds.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    TemporaryCut(const TemporaryCut&) = delete;
    TemporaryCut& operator=(const TemporaryCut&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

std::vector<std::string> trimArgs(const fs::path& input, const fs::path& output, double startSeconds, double endSeconds,
                                  bool reencode) {
    const double start = startSeconds > 0 ? startSeconds : 0; // negative and NaN start at 0
    // The comparison is also false for a NaN end, so the end falls back to the start: 5 to 3
    // becomes 5.000 to 5.000.
    const double end = endSeconds > start ? endSeconds : start;
    // ffmpeg applies options to the next file named, so the seek, the end and both whitelists must
    // stay before "-i" to act on the input.
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-y",
                                     "-ss",
                                     number::fixedText(start, 3),
                                     "-to",
                                     number::fixedText(end, 3),
                                     "-protocol_whitelist",
                                     "file",
                                     "-format_whitelist",
                                     MediaFormats::allowedDemuxers,
                                     "-i",
                                     fs::absolute(input).string()};
    if (reencode) {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-c:a", "aac"});
    } else {
        args.insert(args.end(), {"-c", "copy"});
    }
    // An absolute path begins with a slash, so a file name starting with "-" is not read as an
    // option.
    args.push_back(fs::absolute(output).string());
    return args;
}

fs::path outputURL(const fs::path& mediaURL, std::size_t range, const fs::path& folder) {
    char number[32];
    // Range 3 of clip.mov gives clip_03.mov and range 100 gives clip_100.mov. Ranges count from 0,
    // so the first is clip_00.mov.
    std::snprintf(number, sizeof number, "%02zu", range);
    return folder / (mediaURL.stem().string() + "_" + number + "." + extensionOf(mediaURL));
}

Result run(const std::vector<ExportItem>& items, const fs::path& outputFolder, const FFmpegBridge& bridge,
           bool reencode, std::stop_token stop, const Progress& progress) {
    fs::create_directories(outputFolder);
    std::size_t total = 0;
    for (const ExportItem& item : items) {
        total += item.ranges.size();
    }
    Result result;
    std::size_t done = 0;
    for (const ExportItem& item : items) {
        for (std::size_t range = 0; range < item.ranges.size(); ++range) {
            if (stop.stop_requested()) {
                throw CancellationError();
            }
            // Looked at before every cut: a long trim gives the file time to change.
            try {
                SafeFile::rejectNonRegularFile(item.mediaURL, item.mediaURL.filename().string());
            } catch (const PlatformError& error) {
                result.refused.push_back(error.message());
                // Counts this range and those after it, so the progress still reaches the total:
                // refused at range 2 of 5, it adds 3.
                done += item.ranges.size() - range;
                if (progress) {
                    progress(done, total);
                }
                break;
            }
            const ExportRange& cut = item.ranges[range];
            // Hidden, and ending in the real extension, from which ffmpeg picks the container.
            const TemporaryCut temporary(
                outputFolder / (".kinolog-trim-" + Uuid::random().string() + "." + extensionOf(item.mediaURL)));
            // The temporary lies in the output folder itself, so the move afterwards stays within
            // one folder and needs no copying.
            const ProcessResult ran = bridge.runFFmpeg(
                trimArgs(item.mediaURL, temporary.path(), cut.startSeconds, cut.endSeconds, reencode), stop);
            if (ran.exitStatus != 0) {
                throw KLError::frameExtractionFailed("ffmpeg trim of " + item.mediaURL.filename().string() + " range " +
                                                     std::to_string(range) + " exit " + std::to_string(ran.exitStatus));
            }
            // Starts at the range's own number and climbs while names are taken. If clip_01.mp4
            // exists, range 1 becomes clip_02.mp4, and range 2 then finds that name taken and
            // becomes clip_03.mp4.
            for (std::size_t number = range;; ++number) {
                if (placeWithoutReplacing(temporary.path(), outputURL(item.mediaURL, number, outputFolder))) {
                    break;
                }
            }
            ++result.cut;
            ++done;
            if (progress) {
                progress(done, total);
            }
        }
    }
    return result;
}

} // namespace kl::ClipExporter
