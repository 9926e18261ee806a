#pragma once

#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/Models/Job.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameBuffers.h"
#include "KLFrames/Picture.h"
#include "KLFrames/VideoMetadata.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

namespace libav {
class ProbedVideo;
} // namespace libav

// Turns one video file into its metadata and a list of JPEG frames taken at the time positions
// that a sampling configuration selects. Containers that FFmpegRouter names go through the ffmpeg
// and ffprobe programs; every other file is read in-process with FFmpeg's libraries.
//
// Only the constructor and extract() are meant for callers outside this module; the other members
// are the steps of extraction, public so the module and its tests can use them one by one.
class FrameExtractor final {
public:
    // Called with the fraction of frames finished (0 < f <= 1), from the extracting thread.
    using Progress = std::function<void(double)>;
    // Called with each frame as it is finished, with its place in the final list, from the extracting
    // thread; the frame is valid during the call only.
    using FrameReady = std::function<void(std::size_t index, const ExtractedFrame& frame)>;

    struct Result {
        std::vector<ExtractedFrame> frames; // one per sample time, in sample-time order
        VideoMetadata meta;
    };

    // `toolFolders` are the folders searched for ffmpeg and ffprobe.
    explicit FrameExtractor(std::vector<std::filesystem::path> toolFolders = FFmpegBridge::defaultSearchFolders());

    // Reads the metadata, chooses the sample times and extracts one frame per time. Blocks until
    // done; a triggered stop token ends it with CancellationError (a running ffmpeg child is
    // terminated and reaped, never left behind). Only the containers MediaFormats::allowedDemuxers
    // names are read, on either road, and only from a regular file: anything else (a named pipe, a
    // device) fails at once with a PlatformError "<file name>: Not a regular file" ("Is a directory"
    // for a folder). Pictures are made in `buffers` when given (the queue's, kept from job to job),
    // else in buffers of this call's own.
    Result extract(const std::filesystem::path& from, const SamplingConfig& config, const Progress& progress = {},
                   std::stop_token stop = {}, const FrameReady& frameReady = {}, FrameBuffers* buffers = nullptr);

    // The most sample times one video gets, whatever `maxFrames` and `evenFrameCount` say: every
    // frame is held in memory and sent to the model in one request.
    static constexpr std::int64_t frameLimit = 100;

    // ---- The steps of extraction ----

    // A bridge with both programs found in the tool folders; ffmpegMissing with "." and the file's
    // lower-cased extension otherwise.
    FFmpegBridge makeFFmpegBridge(const std::filesystem::path& url) const;

    // The metadata of a file read in-process. `probed`, when given, gets what the file's probe learnt
    // of its video stream.
    static VideoMetadata loadMetadataLibav(const std::filesystem::path& url, std::stop_token stop = {},
                                           std::shared_ptr<const libav::ProbedVideo>* probed = nullptr);

    // Frames that the adaptive hash pass made on the in-process road, by sample time, scaled and
    // encoded as the batch would, so that the batch need not decode those pictures again; and what
    // the metadata's probe learnt of the video stream, so that the walks plan without probing the
    // file again (null: they probe it).
    struct FrameCache {
        std::int64_t maxEdge = 0;
        double quality = 0;
        std::map<double, ExtractedFrame> frames;
        std::shared_ptr<const libav::ProbedVideo> probed;
    };

    // The sample times for a video of `duration` seconds (the single time 0 when it is not a positive
    // finite number), at most frameLimit. `bridge` is present exactly when the video goes through
    // ffmpeg; the adaptive strategy then grabs its pictures through it. With a cache,
    // an in-process hash pass leaves its pictures there as frames. The steps below make their
    // pictures in `buffers` when given, else in buffers of the call's own. A candidate whose picture
    // cannot be had is skipped; memory or a thread the system refused (refusedResources) fails the
    // call.
    static std::vector<double> sampleTimes(const std::filesystem::path& url, double duration,
                                           const SamplingConfig& config, const FFmpegBridge* bridge,
                                           std::stop_token stop = {}, FrameCache* cache = nullptr,
                                           FrameBuffers* buffers = nullptr);
    static std::vector<double> adaptiveSample(const std::filesystem::path& url, double duration, std::int64_t maxFrames,
                                              const FFmpegBridge* bridge, std::stop_token stop = {},
                                              FrameCache* cache = nullptr, FrameBuffers* buffers = nullptr);

    // One frame per time, in the order of `times`, read in-process; times found in `cache` are taken
    // from there. The others are cut into runs between key frames, which up to eight readers decode
    // side by side, each in file order.
    static std::vector<ExtractedFrame> extractFramesLibavBatch(const std::filesystem::path& url,
                                                               const std::vector<double>& times, std::int64_t maxEdge,
                                                               double quality, const Progress& progress,
                                                               std::stop_token stop = {},
                                                               const FrameCache* cache = nullptr,
                                                               const FrameReady& frameReady = {},
                                                               FrameBuffers* buffers = nullptr);
    // One frame per time, in the order of `times`, each grabbed by its own ffmpeg run; up to
    // ffmpegBatchWidth() runs at once.
    static std::vector<ExtractedFrame> extractFramesFFmpegBatch(const FFmpegBridge& bridge,
                                                                const std::filesystem::path& url,
                                                                const std::vector<double>& times, std::int64_t maxEdge,
                                                                double quality, const Progress& progress,
                                                                std::stop_token stop = {},
                                                                const FrameReady& frameReady = {},
                                                                FrameBuffers* buffers = nullptr);
    // How many ffmpeg grabs run at once: half the processors, at least 2 and at most 4.
    static int ffmpegBatchWidth(long activeProcessors);

    // ---- Decoding in-process ----

    // How one walk decodes its runs: `lanes` readers side by side, each with a decoder of
    // `decoderThreads` threads, whose pictures take up to `pictureBytes` in all. On a damaged stream
    // the pictures a decoder makes, and the errors it reports, depend on its thread count, so the
    // threads follow the clip and the machine only, never the other walks running; the walks running
    // may leave room for fewer lanes, which decode the same runs in more turns.
    struct LaneShape {
        std::size_t lanes = 0;
        int decoderThreads = 1;
        std::int64_t pictureBytes = 0;
    };
    // The bytes of decoded pictures that all walks of the process hold at once, when none is larger.
    static constexpr std::int64_t pictureBudget = static_cast<std::int64_t>(FrameBuffers::defaultMostHeld);
    // What a lone lane of large pictures leaves of the budget for walks beside it: one lane of a
    // 1080p walk whose decoder has one thread (16 + 2 + 2 pictures of 8-bit 4:2:0). A small walk
    // that asks beside it starts at once, with fewer lanes if need be (DecoderBudget).
    static constexpr std::int64_t smallWalkRoom = std::int64_t{16 + 2 + 2} * 1920 * 1080 * 3 / 2;
    // The shape for a walk of `runs` runs over pictures of `pictureBytes` each, of a stream that keeps
    // up to `references` pictures for reference (at most 16), on `processors` processors: at most eight
    // lanes, no more than runs or processors, and as many as the picture budget holds (at least one);
    // the processors shared out among the lanes, at most 4 threads a decoder, 8 for pictures of 8 MiB
    // or more. A decoder holds its reference pictures, two for each thread (the picture it decodes
    // and its own decoding context), the one handed out and the one being converted. A lone lane
    // gets fewer threads until it leaves smallWalkRoom of the budget; one over the budget even with
    // one thread runs alone with one thread.
    static LaneShape laneShape(std::size_t runs, std::int64_t pictureBytes, long processors, int references = 16);
    // The decoder threads that all walks of the process hold at once: twice the processors.
    static long decoderThreadCapacity(long processors);

    // The decoder threads and picture bytes that walks decode with, shared by all walks of the
    // process (of every job running at once). A walk asks for its lanes before it starts, each lane
    // taking the same amount, and gives them back when its lanes are done. It starts with as many of
    // its lanes as fit beside what the running walks hold, fewer when they leave too little, and waits
    // only while not even one fits: its lanes decode the same runs with the same decoders either way,
    // only fewer at once. Walks start in the order they asked, except that one that fits goes past an
    // earlier one still held up by walks that started before that one asked; once only walks that
    // went past hold it up, no more go past it, so it starts as soon as they end. One whose single
    // lane is larger than the whole budget runs alone.
    class DecoderBudget {
    public:
        struct Amount {
            long threads = 0;
            std::int64_t bytes = 0;
        };
        // What a walk took, given back when it ends.
        class Hold {
        public:
            Hold() = default;
            Hold(Hold&& other) noexcept;
            Hold& operator=(Hold&&) = delete;
            Hold(const Hold&) = delete;
            Hold& operator=(const Hold&) = delete;
            ~Hold();

            // The lanes the walk runs: those it asked for, or fewer that fit (at least one).
            std::size_t lanes() const { return lanes_; }

        private:
            friend class DecoderBudget;
            Hold(DecoderBudget* budget, std::uint64_t ticket, std::size_t lanes)
                : budget_(budget), ticket_(ticket), lanes_(lanes) {}
            DecoderBudget* budget_ = nullptr;
            std::uint64_t ticket_ = 0;
            std::size_t lanes_ = 0;
        };

        DecoderBudget() = default;
        DecoderBudget(const DecoderBudget&) = delete;
        DecoderBudget& operator=(const DecoderBudget&) = delete;

        // Waits until one `lane` fits beside what is taken within `capacity` (or nothing is taken) and
        // every walk that asked earlier and still waits is held up by walks that started before it
        // asked; then takes as many of `lanes` (at least one) as fit, all of them when nothing is
        // taken. CancellationError when `stop` is triggered first (at once when it already is and the
        // walk cannot start).
        Hold take(Amount lane, std::size_t lanes, Amount capacity, const std::stop_token& stop);
        // A walk of one lane of `amount`.
        Hold take(Amount amount, Amount capacity, const std::stop_token& stop) {
            return take(amount, 1, capacity, stop);
        }
        Amount taken() const;
        // The walks waiting to start.
        std::size_t waiting() const;

        // The budget of every extraction in this process.
        static DecoderBudget& shared();

    private:
        struct Ask {
            Amount lane;
            std::size_t lanes = 1;
            Amount capacity;
        };
        void giveBack(std::uint64_t ticket);
        // How many of the lanes of `ask` fit beside what the walks started with a ticket below `before`
        // hold (all walks: the highest ticket); all of them when those hold nothing.
        std::size_t lanesBeside(const Ask& ask, std::uint64_t before) const;
        bool mayStart(std::uint64_t ticket) const;

        mutable std::mutex mutex_;
        std::condition_variable_any changed_;
        Amount taken_;
        // By ticket, which follows the order of asking.
        std::map<std::uint64_t, Ask> waiting_;
        std::map<std::uint64_t, Amount> running_;
        std::uint64_t nextTicket_ = 0;
    };
    // Takes what a walk of `shape` decodes with from the shared budget, within the processors and the
    // picture budget: its lanes, or fewer while other walks leave room for fewer (Hold::lanes()).
    static DecoderBudget::Hold takeDecoding(const LaneShape& shape, long processors, const std::stop_token& stop);
    // The processors this process may run on (fewer than the machine has under taskset or a
    // container's CPU set).
    static long activeProcessorCount();

    // ---- Sampling rules ----

    struct HashedCandidate {
        double time;
        std::uint64_t hash;
    };
    // The adaptive grid: about sixty times centred in equal slices, or 0.5, 1.5, ... below the
    // duration for videos shorter than a minute.
    static std::vector<double> adaptiveCandidates(double duration);
    // Keeps the candidates whose hash differs by 12 bits or more from the last kept one, then thins
    // or fills the selection to the budget; ascending times.
    static std::vector<double> selectAdaptive(const std::vector<HashedCandidate>& hashed, double duration,
                                              std::int64_t maxFrames);

    // `count` elements spread evenly over the list, the first and the last included.
    template <class T>
    static std::vector<T> evenlySpacedSubset(const std::vector<T>& list, std::int64_t count);

    // ---- Picture operations ----

    // Difference hash over a 9 x 8 grey thumbnail: bit 63 - (8 r + c) is set when the pixel at
    // column c of row r (row 0 at the top) is brighter than its right neighbour. 0 for an empty
    // picture.
    static std::uint64_t perceptualHash(const Picture& picture);
    // The picture with its longer side brought down to `maxEdge`, or the same picture when it is no
    // longer than that or cannot be scaled (a side would become 0). A scaled picture's bytes come
    // from `buffers` when given, and the picture's own go back there. Throws std::bad_alloc when the
    // scaler is refused its memory, and KLError::frameExtractionFailed when it scales nothing.
    static Picture downscale(Picture picture, std::int64_t maxEdge, FrameBuffers* buffers = nullptr);
    // JPEG bytes, encoded in a buffer from `buffers` when given; KLError::frameExtractionFailed when
    // encoding fails.
    static std::vector<std::uint8_t> jpegData(const Picture& picture, double quality, FrameBuffers* buffers = nullptr);

    // ---- Metadata helpers ----

    // Four printable characters ("avc1") for a code whose bytes are all printable ASCII, most
    // significant byte first; the decimal number otherwise.
    static std::string fourCC(std::uint32_t code);
    // Decimal degrees in ISO 6709 form ("+37.7749-122.4194+010.5/"); absent when the text is not
    // one or a coordinate is out of range.
    static std::optional<GPS> parseISO6709(std::string_view text);

private:
    std::vector<std::filesystem::path> toolFolders_;
    // The steps up to the batch run one call at a time; the batch itself runs outside.
    std::mutex serial_;
};

template <class T>
std::vector<T> FrameExtractor::evenlySpacedSubset(const std::vector<T>& list, std::int64_t count) {
    if (count < 1) {
        return {};
    }
    const auto n = static_cast<std::int64_t>(list.size());
    if (n <= count) {
        return list;
    }
    if (count == 1) {
        return {list.front()};
    }
    const double spacing = static_cast<double>(n - 1) / static_cast<double>(count - 1);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        out.push_back(list[static_cast<std::size_t>(spacing * static_cast<double>(i))]);
    }
    return out;
}

} // namespace kl
