#include "KLFrames/FrameExtractor.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/NumberText.h"
#include "KLCore/SafeFile.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/LibavMedia.h"
#include "KLFrames/MediaFormats.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <numeric>
#include <thread>
#include <utility>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

namespace {

constexpr double processTimeoutSeconds = 300;
constexpr double batchTolerance = 0.1;
constexpr double hashPassTolerance = 0.2;
constexpr int adaptiveThreshold = 12;

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

// Scales and encodes one decoded picture, taken from `buffers`, as the frame for sample time `time`.
ExtractedFrame encodeFrame(double time, Picture picture, std::int64_t maxEdge, double quality, FrameBuffers& buffers) {
    Picture scaled = FrameExtractor::downscale(std::move(picture), maxEdge, &buffers);
    ExtractedFrame frame;
    frame.timecode = CMTimecode{time};
    frame.jpegData = FrameExtractor::jpegData(scaled, quality, &buffers);
    frame.width = scaled.width;
    frame.height = scaled.height;
    return frame;
}

// Frames made on worker threads and gathered on the calling thread. Results, the finished count,
// the frame and progress calls stay with the caller, so neither is ever called twice at once.
class FrameBatch {
public:
    FrameBatch(const std::vector<double>& times, const FrameExtractor::Progress& progress,
               const FrameExtractor::FrameReady& frameReady)
        : times_(times), progress_(progress), frameReady_(frameReady) {}

    // For workers: the next position in list order; absent once all are handed out or the batch ends.
    std::optional<std::size_t> takeNext() {
        std::lock_guard lock(mutex_);
        if (ending_ || nextPosition_ >= times_.size()) {
            return std::nullopt;
        }
        return nextPosition_++;
    }

    // For workers: hands over a finished frame; false once the batch ends.
    bool add(std::size_t position, ExtractedFrame frame) {
        {
            std::lock_guard lock(mutex_);
            if (ending_) {
                return false;
            }
            done_.emplace_back(position, std::move(frame));
        }
        changed_.notify_all();
        return true;
    }

    // Before run(): a frame that is already finished.
    void prefill(std::size_t position, ExtractedFrame frame) { done_.emplace_back(position, std::move(frame)); }

    // Runs `work` on `lanes` threads until every lane has returned, one has failed or `stop` is
    // triggered. Then the lanes are told to stop and joined: a lane waits for what it is running
    // (an ffmpeg child, for one), starts nothing new, and its later errors are dropped. The first
    // error, or CancellationError, reaches the caller.
    std::vector<ExtractedFrame> run(std::size_t lanes, const std::function<void(std::size_t, std::stop_token)>& work,
                                    const std::stop_token& stop, std::string_view road) {
        const std::size_t n = times_.size();
        std::vector<std::optional<ExtractedFrame>> results(n);
        std::size_t finished = 0;
        {
            std::vector<std::jthread> workers;
            running_ = lanes;
            auto endAll = [&] {
                {
                    std::lock_guard lock(mutex_);
                    ending_ = true;
                }
                for (auto& worker : workers) {
                    worker.request_stop();
                }
            };
            try {
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    workers.emplace_back([this, &work, lane](std::stop_token token) {
                        try {
                            work(lane, token);
                        } catch (...) {
                            failed(std::current_exception());
                        }
                        std::lock_guard lock(mutex_);
                        --running_;
                        changed_.notify_all();
                    });
                }
                while (finished < n) {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, stop, [&] { return !done_.empty() || error_ || running_ == 0; });
                    if (stop.stop_requested() || error_ || done_.empty()) {
                        break;
                    }
                    auto [position, frame] = std::move(done_.front());
                    done_.pop_front();
                    lock.unlock();
                    results[position] = std::move(frame);
                    ++finished;
                    if (frameReady_) {
                        frameReady_(position, *results[position]);
                    }
                    if (progress_) {
                        progress_(static_cast<double>(finished) / static_cast<double>(n));
                    }
                }
            } catch (...) {
                endAll();
                throw;
            }
            endAll();
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        throwIfStopped(stop);
        std::vector<ExtractedFrame> frames;
        frames.reserve(n);
        for (std::size_t position = 0; position < n; ++position) {
            if (!results[position]) {
                throw KLError::frameExtractionFailed("frame " + std::to_string(position) + " at " +
                                                     number::shortestText(times_[position]) + "s missing from " +
                                                     std::string(road) + " batch");
            }
            frames.push_back(std::move(*results[position]));
        }
        return frames;
    }

private:
    void failed(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_ && !ending_) {
                error_ = std::move(error);
                ending_ = true;
            }
        }
        changed_.notify_all();
    }

    const std::vector<double>& times_;
    const FrameExtractor::Progress& progress_;
    const FrameExtractor::FrameReady& frameReady_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t nextPosition_ = 0;
    std::size_t running_ = 0;
    bool ending_ = false;
    std::deque<std::pair<std::size_t, ExtractedFrame>> done_;
    std::exception_ptr error_;
};

// The runs of ascending times, handed to lanes one at a time, most costly first, so that lanes
// finish close together.
class RunQueue {
public:
    // The runs of `plan`; the lanes' readers open the file with what its probe learnt, and their
    // decoders decode into `pictures`.
    RunQueue(libav::WalkPlan plan, std::span<const double> times, FrameBuffers& pictures)
        : runs_(std::move(plan.runs)), video_(std::move(plan.video)), times_(times), pictures_(pictures) {}

    // Decodes runs with a reader of this lane's own until none is left, each run with a decoder opened
    // for it: which lane takes which run depends on timing, and on a damaged stream what one run
    // decodes must not depend on the runs its decoder walked before. `deliver` and `failed` get
    // indices into the times.
    void walk(const std::filesystem::path& url, double tolerance, int decoderThreads, std::stop_token stop,
              const libav::VideoDecoder::Deliver& deliver, const libav::VideoDecoder::Failed& failed) {
        std::optional<libav::MediaFile> file;
        std::optional<libav::VideoDecoder> decoder;
        for (std::size_t taken = next_++; taken < runs_.size(); taken = next_++) {
            const libav::TimeRun& run = runs_[taken];
            if (!decoder) {
                file.emplace(url, stop, video_);
                decoder.emplace(*file, decoderThreads, &pictures_);
            } else {
                decoder->reopen();
            }
            decoder->picturesAt(
                times_.subspan(run.first, run.end - run.first), tolerance,
                [&](std::size_t index, libav::DecodedPicture picture) {
                    deliver(run.first + index, std::move(picture));
                },
                [&](std::size_t index, const std::string& reason) { return failed(run.first + index, reason); });
        }
    }

private:
    const std::vector<libav::TimeRun> runs_;
    const std::shared_ptr<const libav::ProbedVideo> video_;
    const std::span<const double> times_;
    FrameBuffers& pictures_;
    std::atomic<std::size_t> next_{0};
};

// A libav codec tag as the big-endian four-character code that fourCC() reads.
std::uint32_t subtypeCode(std::uint32_t codecTag) {
    // libav keeps the tag with its first character in the lowest byte.
    return ((codecTag & 0xFFu) << 24) | ((codecTag & 0xFF00u) << 8) | ((codecTag >> 8) & 0xFF00u) | (codecTag >> 24);
}

// The grey level of an RGB pixel, as a grey colour space would render it.
inline std::uint32_t greyOf(const std::uint8_t* rgb) {
    return (299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u;
}

} // namespace

FrameExtractor::FrameExtractor(std::vector<std::filesystem::path> toolFolders) : toolFolders_(std::move(toolFolders)) {}

// ---- Extraction ----

FrameExtractor::Result FrameExtractor::extract(const std::filesystem::path& from, const SamplingConfig& config,
                                               const Progress& progress, std::stop_token stop,
                                               const FrameReady& frameReady, FrameBuffers* buffers) {
    FrameBuffers ownBuffers;
    FrameBuffers* const pool = buffers ? buffers : &ownBuffers;
    Result result;
    std::optional<FFmpegBridge> bridge;
    std::vector<double> times;
    FrameCache cache{config.maxEdgePixels, config.jpegQuality, {}, nullptr};
    {
        std::lock_guard serial(serial_);
        throwIfStopped(stop);
        // Neither road may open a named pipe or a device: the job would wait for a writer for good.
        SafeFile::rejectNonRegularFile(from, from.filename().string());
        if (FFmpegRouter::requiresFFmpeg(from)) {
            bridge.emplace(makeFFmpegBridge(from));
            result.meta = bridge->probe(from, stop);
        } else {
            result.meta = loadMetadataLibav(from, stop, &cache.probed);
        }
        times = sampleTimes(from, result.meta.duration, config, bridge ? &*bridge : nullptr, stop, &cache, pool);
    }
    if (times.empty()) {
        throw KLError::noFramesExtracted();
    }
    throwIfStopped(stop);
    result.frames =
        bridge
            ? extractFramesFFmpegBatch(*bridge, from, times, config.maxEdgePixels, config.jpegQuality, progress, stop,
                                       frameReady, pool)
            : extractFramesLibavBatch(from, times, config.maxEdgePixels, config.jpegQuality, progress, stop, &cache,
                                      frameReady, pool);
    return result;
}

FFmpegBridge FrameExtractor::makeFFmpegBridge(const std::filesystem::path& url) const {
    auto ffmpeg = FFmpegBridge::locate("ffmpeg", toolFolders_);
    auto ffprobe = FFmpegBridge::locate("ffprobe", toolFolders_);
    if (!ffmpeg || !ffprobe) {
        throw KLError::ffmpegMissing("." + FFmpegRouter::lowercasedExtension(url));
    }
    return FFmpegBridge(std::move(ffmpeg), std::move(ffprobe), processTimeoutSeconds, toolFolders_);
}

std::vector<ExtractedFrame> FrameExtractor::extractFramesLibavBatch(const std::filesystem::path& url,
                                                                    const std::vector<double>& times,
                                                                    std::int64_t maxEdge, double quality,
                                                                    const Progress& progress, std::stop_token stop,
                                                                    const FrameCache* cache,
                                                                    const FrameReady& frameReady,
                                                                    FrameBuffers* buffers) {
    FrameBuffers ownBuffers;
    FrameBuffers& pool = buffers ? *buffers : ownBuffers;
    FrameBatch batch(times, progress, frameReady);
    const bool reusable = cache && cache->maxEdge == maxEdge && cache->quality == quality;
    std::vector<std::size_t> order;
    for (std::size_t position = 0; position < times.size(); ++position) {
        const auto cached = reusable ? cache->frames.find(times[position]) : decltype(cache->frames.cend()){};
        if (reusable && cached != cache->frames.cend()) {
            batch.prefill(position, cached->second);
        } else {
            order.push_back(position);
        }
    }
    // The times still to decode, in ascending order, cut into runs that lanes decode side by side,
    // each in file order with its own reader and decoder.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    std::vector<double> ascending;
    ascending.reserve(order.size());
    for (const std::size_t position : order) {
        ascending.push_back(times[position]);
    }
    libav::WalkPlan plan = libav::planWalk(url, ascending, stop, cache ? cache->probed : nullptr);
    const long processors = activeProcessorCount();
    const LaneShape shape = laneShape(plan.runs.size(), plan.pictureBytes, processors, plan.references);
    const DecoderBudget::Hold decoding = takeDecoding(shape, processors, stop);
    RunQueue queue(std::move(plan), ascending, pool);
    return batch.run(
        decoding.lanes(),
        [&](std::size_t, std::stop_token laneStop) {
            libav::PictureConverter converter;
            queue.walk(
                url, batchTolerance, shape.decoderThreads, laneStop,
                [&](std::size_t index, libav::DecodedPicture decoded) {
                    const std::size_t position = order[index];
                    Picture picture = decoded.convert(libav::PictureShape::bounded(maxEdge), converter, &pool);
                    if (!batch.add(position,
                                   encodeFrame(times[position], std::move(picture), maxEdge, quality, pool))) {
                        throw CancellationError();
                    }
                },
                [&](std::size_t index, const std::string& reason) -> bool {
                    throw KLError::frameExtractionFailed("could not extract frame at " +
                                                         number::shortestText(ascending[index]) + "s: " + reason);
                });
        },
        stop, "libav");
}

int FrameExtractor::ffmpegBatchWidth(long activeProcessors) {
    return static_cast<int>(std::max(std::min(activeProcessors / 2, 4L), 2L));
}

// ---- Decoding in-process ----

long FrameExtractor::activeProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

FrameExtractor::LaneShape FrameExtractor::laneShape(std::size_t runs, std::int64_t pictureBytes, long processors,
                                                    int references) {
    // Beyond eight decoders the memory they hold grows faster than the time they save. A decoder's
    // frame threads each wait for the pictures before theirs: for pictures up to 1080p more than four
    // threads a decoder gain less than they cost (walks of such clips beside each other finish sooner
    // with four each), while 4K pictures keep up to eight busy.
    constexpr long mostLanes = 8;
    constexpr std::int64_t largePicture = std::int64_t{8} << 20;
    constexpr std::int64_t handedOut = 2;
    // A frame thread holds the picture it decodes and a decoding context of its own whose tables of
    // the picture's blocks take about as much again: a lone 10-bit 4K HEVC lane of 8 threads peaked
    // about 49 MB (two pictures) a thread above one of 3.
    constexpr std::int64_t perThread = 2;
    processors = std::max(processors, 1L);
    const std::int64_t kept = std::clamp(references, 1, 16);
    // No picture a decoder accepts comes near this; the sums below cannot overflow.
    const std::int64_t picture = std::clamp<std::int64_t>(pictureBytes, 0, std::int64_t{1} << 40);
    const long mostThreads = picture >= largePicture ? 8 : 4;
    const auto threadsFor = [&](long lanes) { return std::clamp(processors / lanes, 1L, mostThreads); };
    const auto laneBytes = [&](long decoderThreads) {
        return (kept + perThread * decoderThreads + handedOut) * picture;
    };
    const auto bytesFor = [&](long lanes) { return laneBytes(threadsFor(lanes)) * lanes; };
    LaneShape shape;
    long lanes = static_cast<long>(std::min(runs, static_cast<std::size_t>(std::min(processors, mostLanes))));
    if (lanes == 0) {
        return shape;
    }
    while (lanes > 1 && bytesFor(lanes) > pictureBudget) {
        --lanes;
    }
    long threads = threadsFor(lanes);
    // A lone lane of large pictures would otherwise take the whole budget (or more, and run alone),
    // and hold up every walk that asks after it: with fewer pictures in flight it leaves room for a
    // small walk beside it. One still over the budget with one thread runs alone with that one.
    if (lanes == 1) {
        while (threads > 1 && laneBytes(threads) > pictureBudget - smallWalkRoom) {
            --threads;
        }
    }
    shape.lanes = static_cast<std::size_t>(lanes);
    shape.decoderThreads = static_cast<int>(threads);
    shape.pictureBytes = laneBytes(threads) * lanes;
    return shape;
}

FrameExtractor::DecoderBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), ticket_(other.ticket_), lanes_(std::exchange(other.lanes_, 0)) {}

FrameExtractor::DecoderBudget::Hold::~Hold() {
    if (budget_) {
        budget_->giveBack(ticket_);
    }
}

std::size_t FrameExtractor::DecoderBudget::lanesBeside(const Ask& ask, std::uint64_t before) const {
    Amount held;
    for (auto it = running_.begin(); it != running_.end() && it->first < before; ++it) {
        held.threads += it->second.threads;
        held.bytes += it->second.bytes;
    }
    if (held.threads == 0 && held.bytes == 0) {
        return ask.lanes;
    }
    std::size_t lanes = ask.lanes;
    const auto within = [&](std::int64_t lane, std::int64_t free) {
        if (lane > 0) {
            lanes = std::min(lanes, free > 0 ? static_cast<std::size_t>(free / lane) : 0);
        } else if (free < 0) {
            lanes = 0;
        }
    };
    within(ask.lane.threads, ask.capacity.threads - held.threads);
    within(ask.lane.bytes, ask.capacity.bytes - held.bytes);
    return lanes;
}

bool FrameExtractor::DecoderBudget::mayStart(std::uint64_t ticket) const {
    const auto own = waiting_.find(ticket);
    if (lanesBeside(own->second, UINT64_MAX) == 0) {
        return false;
    }
    // An earlier walk that would fit beside the walks started before it asked waits only for those
    // that went past it: nothing more goes past, so it is never starved by a stream of small walks.
    // One that is held up by earlier walks anyway loses nothing to a walk that fits now.
    return std::none_of(waiting_.begin(), own,
                        [&](const auto& earlier) { return lanesBeside(earlier.second, earlier.first) > 0; });
}

FrameExtractor::DecoderBudget::Hold FrameExtractor::DecoderBudget::take(Amount lane, std::size_t lanes, Amount capacity,
                                                                        const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    const Ask ask{lane, std::max<std::size_t>(lanes, 1), capacity};
    waiting_.emplace(ticket, ask);
    const bool started = changed_.wait(lock, stop, [&] { return mayStart(ticket); });
    waiting_.erase(ticket);
    std::size_t granted = 0;
    if (started) {
        granted = lanesBeside(ask, UINT64_MAX);
        const Amount amount{lane.threads * static_cast<long>(granted), lane.bytes * static_cast<std::int64_t>(granted)};
        running_.emplace(ticket, amount);
        taken_.threads += amount.threads;
        taken_.bytes += amount.bytes;
    }
    lock.unlock();
    // A walk behind may fit beside this one, or no longer wait for this one.
    changed_.notify_all();
    if (!started) {
        throw CancellationError();
    }
    return Hold(this, ticket, granted);
}

void FrameExtractor::DecoderBudget::giveBack(std::uint64_t ticket) {
    {
        const std::lock_guard lock(mutex_);
        const auto held = running_.find(ticket);
        taken_.threads -= held->second.threads;
        taken_.bytes -= held->second.bytes;
        running_.erase(held);
    }
    changed_.notify_all();
}

FrameExtractor::DecoderBudget::Amount FrameExtractor::DecoderBudget::taken() const {
    const std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t FrameExtractor::DecoderBudget::waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
}

long FrameExtractor::decoderThreadCapacity(long processors) {
    // A lane scales and encodes each picture its decoder hands out, and the decoder's threads wait
    // meanwhile: walks holding twice the processors in decoder threads keep every processor busy.
    return 2 * std::max(processors, 1L);
}

FrameExtractor::DecoderBudget& FrameExtractor::DecoderBudget::shared() {
    static DecoderBudget budget;
    return budget;
}

FrameExtractor::DecoderBudget::Hold FrameExtractor::takeDecoding(const LaneShape& shape, long processors,
                                                                 const std::stop_token& stop) {
    if (shape.lanes == 0) {
        return {};
    }
    const auto lanes = static_cast<std::int64_t>(shape.lanes);
    return DecoderBudget::shared().take({shape.decoderThreads, shape.pictureBytes / lanes}, shape.lanes,
                                        {decoderThreadCapacity(processors), pictureBudget}, stop);
}

std::vector<ExtractedFrame> FrameExtractor::extractFramesFFmpegBatch(const FFmpegBridge& bridge,
                                                                     const std::filesystem::path& url,
                                                                     const std::vector<double>& times,
                                                                     std::int64_t maxEdge, double quality,
                                                                     const Progress& progress, std::stop_token stop,
                                                                     const FrameReady& frameReady,
                                                                     FrameBuffers* buffers) {
    FrameBuffers ownBuffers;
    FrameBuffers& pool = buffers ? *buffers : ownBuffers;
    const auto width = std::min(times.size(), static_cast<std::size_t>(ffmpegBatchWidth(activeProcessorCount())));
    FrameBatch batch(times, progress, frameReady);
    return batch.run(
        width,
        [&](std::size_t, std::stop_token laneStop) {
            // Sample times are handed out strictly in list order; the end of the batch terminates a
            // grab under way.
            while (!laneStop.stop_requested()) {
                const auto position = batch.takeNext();
                if (!position) {
                    return;
                }
                const double time = times[*position];
                if (!batch.add(*position, encodeFrame(time, bridge.extractFrame(time, url, laneStop, &pool), maxEdge,
                                                      quality, pool))) {
                    return;
                }
            }
        },
        stop, "ffmpeg");
}

// ---- Sampling ----

std::vector<double> FrameExtractor::sampleTimes(const std::filesystem::path& url, double duration,
                                                const SamplingConfig& config, const FFmpegBridge* bridge,
                                                std::stop_token stop, FrameCache* cache, FrameBuffers* buffers) {
    // An endless duration says as little as none.
    if (!(duration > 0) || !std::isfinite(duration)) {
        return {0.0};
    }
    // Settings are taken as they were written, so the counts are bounded here.
    const std::int64_t budget = std::min(config.maxFrames, frameLimit);
    switch (config.strategy) {
    case SamplingStrategy::fixedInterval: {
        const double step = std::isnan(config.intervalSeconds) ? 0.5 : std::max(config.intervalSeconds, 0.5);
        std::vector<double> times;
        // Each turn adds a time, so the budget ends the loop even where the step no longer moves t.
        for (double t = step * 0.5; t < duration && static_cast<std::int64_t>(times.size()) < budget; t += step) {
            times.push_back(t);
        }
        if (times.empty()) {
            times.push_back(duration * 0.5);
        }
        return times;
    }
    case SamplingStrategy::evenDistribution: {
        const std::int64_t n = std::min(config.evenFrameCount, budget);
        if (n <= 1) {
            return {duration * 0.5};
        }
        const double spacing = duration / static_cast<double>(n + 1);
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(n));
        for (std::int64_t i = 1; i <= n; ++i) {
            times.push_back(spacing * static_cast<double>(i));
        }
        return times;
    }
    case SamplingStrategy::adaptive:
        return adaptiveSample(url, duration, budget, bridge, stop, cache, buffers);
    }
    return {duration * 0.5};
}

std::vector<double> FrameExtractor::adaptiveCandidates(double duration) {
    const double slice = duration / 60.0;
    const double first = slice >= 1 ? slice * 0.5 : 0.5;
    const double step = slice >= 1 ? slice : 1.0;
    std::vector<double> candidates;
    for (double t = first; t < duration; t += step) {
        candidates.push_back(t);
    }
    return candidates;
}

std::vector<double> FrameExtractor::adaptiveSample(const std::filesystem::path& url, double duration,
                                                   std::int64_t maxFrames, const FFmpegBridge* bridge,
                                                   std::stop_token stop, FrameCache* cache, FrameBuffers* buffers) {
    const std::vector<double> candidates = adaptiveCandidates(duration);
    if (static_cast<std::int64_t>(candidates.size()) <= maxFrames) {
        return candidates.empty() ? std::vector<double>{duration * 0.5} : candidates;
    }
    FrameBuffers ownBuffers;
    FrameBuffers& pool = buffers ? *buffers : ownBuffers;
    // A candidate whose picture cannot be had is skipped. Memory or a thread the system refused is
    // no fault of the candidate: the pass ends with it, rather than choosing among other times than
    // the clip's own.
    std::vector<HashedCandidate> hashed;
    if (bridge) {
        for (double t : candidates) {
            throwIfStopped(stop);
            try {
                Picture picture = bridge->extractFrame(t, url, stop, &pool);
                hashed.push_back({t, perceptualHash(picture)});
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                if (refusedResources(error)) {
                    throw;
                }
            }
        }
    } else {
        // Lanes decode runs of candidates side by side. The hash stretches every picture to 9 x 8
        // anyway, so it is taken from one already reduced to 16 x 16 pixels per cell. With a cache,
        // each picture is also made into a finished frame for the batch.
        std::vector<std::optional<std::uint64_t>> hashes(candidates.size());
        std::mutex cacheMutex;
        std::exception_ptr refusal; // the first refusal a lane met, under cacheMutex
        try {
            libav::WalkPlan plan = libav::planWalk(url, candidates, stop, cache ? cache->probed : nullptr);
            const long processors = activeProcessorCount();
            const LaneShape shape = laneShape(plan.runs.size(), plan.pictureBytes, processors, plan.references);
            const DecoderBudget::Hold decoding = takeDecoding(shape, processors, stop);
            RunQueue queue(std::move(plan), candidates, pool);
            std::vector<std::jthread> lanes;
            for (std::size_t lane = 0; lane < decoding.lanes(); ++lane) {
                lanes.emplace_back([&] {
                    libav::PictureConverter hashConverter;
                    libav::PictureConverter frameConverter;
                    try {
                        queue.walk(
                            url, hashPassTolerance, shape.decoderThreads, stop,
                            [&](std::size_t index, libav::DecodedPicture decoded) {
                                hashes[index] = perceptualHash(decoded.convert(
                                    libav::PictureShape::stretched(9 * 16, 8 * 16), hashConverter, &pool));
                                if (!cache) {
                                    return;
                                }
                                try {
                                    const auto frameShape = libav::PictureShape::bounded(cache->maxEdge);
                                    ExtractedFrame frame = encodeFrame(
                                        candidates[index], decoded.convert(frameShape, frameConverter, &pool),
                                        cache->maxEdge, cache->quality, pool);
                                    std::lock_guard lock(cacheMutex);
                                    cache->frames.insert_or_assign(candidates[index], std::move(frame));
                                } catch (const std::exception& error) {
                                    if (refusedResources(error)) {
                                        throw;
                                    }
                                    // Left out: the batch decodes this time again and reports its own error.
                                }
                            },
                            [](std::size_t, const std::string&) { return true; });
                    } catch (const std::exception& error) {
                        // This lane's reader failed or the pass was stopped: the candidates it had
                        // not reached are skipped.
                        if (refusedResources(error)) {
                            std::lock_guard lock(cacheMutex);
                            if (!refusal) {
                                refusal = std::current_exception();
                            }
                        }
                    }
                });
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            if (refusedResources(error)) {
                throw;
            }
            // The file cannot be read here: every candidate is skipped.
        }
        // The lanes are joined.
        if (refusal) {
            std::rethrow_exception(refusal);
        }
        throwIfStopped(stop);
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            if (hashes[index]) {
                hashed.push_back({candidates[index], *hashes[index]});
            }
        }
    }
    throwIfStopped(stop);
    return selectAdaptive(hashed, duration, maxFrames);
}

std::vector<double> FrameExtractor::selectAdaptive(const std::vector<HashedCandidate>& hashed, double duration,
                                                   std::int64_t maxFrames) {
    if (hashed.empty()) {
        return {duration * 0.5};
    }
    std::vector<HashedCandidate> kept{hashed.front()};
    for (std::size_t i = 1; i < hashed.size(); ++i) {
        if (std::popcount(hashed[i].hash ^ kept.back().hash) >= adaptiveThreshold) {
            kept.push_back(hashed[i]);
        }
    }
    const auto keptCount = [&] { return static_cast<std::int64_t>(kept.size()); };
    if (keptCount() > maxFrames) {
        kept = evenlySpacedSubset(kept, maxFrames);
    } else {
        const std::int64_t target = std::min(static_cast<std::int64_t>(hashed.size()), maxFrames);
        if (keptCount() < target) {
            std::vector<HashedCandidate> remaining;
            for (const auto& entry : hashed) {
                const bool isKept = std::any_of(kept.begin(), kept.end(),
                                                [&](const HashedCandidate& k) { return k.time == entry.time; });
                if (!isKept) {
                    remaining.push_back(entry);
                }
            }
            const std::int64_t needed = target - keptCount();
            if (needed > 0 && !remaining.empty()) {
                const std::size_t stride =
                    std::max<std::size_t>(remaining.size() / static_cast<std::size_t>(needed), 1);
                for (std::size_t i = 0; i < remaining.size(); i += stride) {
                    kept.push_back(remaining[i]);
                    if (keptCount() >= maxFrames) {
                        break;
                    }
                }
            }
        }
    }
    std::vector<double> times;
    times.reserve(kept.size());
    for (const auto& entry : kept) {
        times.push_back(entry.time);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// ---- Pictures ----

std::uint64_t FrameExtractor::perceptualHash(const Picture& picture) {
    if (picture.empty() || picture.rgb.size() < picture.rowBytes() * static_cast<std::size_t>(picture.height)) {
        return 0;
    }
    constexpr int columns = 9;
    constexpr int rows = 8;
    // Each thumbnail pixel is the mean grey of its cell; large cells are sampled on a grid of about
    // 16 x 16 points, which is plenty for a hash and keeps the cost independent of the picture size.
    std::uint32_t grey[rows][columns] = {};
    for (int r = 0; r < rows; ++r) {
        const std::int64_t y0 = picture.height * r / rows;
        const std::int64_t y1 = std::max(y0 + 1, picture.height * (r + 1) / rows);
        const std::int64_t stepY = std::max<std::int64_t>(1, (y1 - y0) / 16);
        for (int c = 0; c < columns; ++c) {
            const std::int64_t x0 = picture.width * c / columns;
            const std::int64_t x1 = std::max(x0 + 1, picture.width * (c + 1) / columns);
            const std::int64_t stepX = std::max<std::int64_t>(1, (x1 - x0) / 16);
            std::uint64_t sum = 0;
            std::uint64_t count = 0;
            for (std::int64_t y = y0; y < y1; y += stepY) {
                for (std::int64_t x = x0; x < x1; x += stepX) {
                    sum += greyOf(picture.pixel(x, y));
                    ++count;
                }
            }
            grey[r][c] = static_cast<std::uint32_t>((sum + count / 2) / count);
        }
    }
    std::uint64_t hash = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns - 1; ++c) {
            hash = (hash << 1) | (grey[r][c] > grey[r][c + 1] ? 1u : 0u);
        }
    }
    return hash;
}

Picture FrameExtractor::downscale(Picture picture, std::int64_t maxEdge, FrameBuffers* buffers) {
    const auto size = boundedSize(picture.width, picture.height, maxEdge);
    if (!size || picture.width > INT_MAX / 4 || picture.height > INT_MAX / 4 || size->first > INT_MAX / 4 ||
        size->second > INT_MAX / 4) {
        return picture;
    }
    const int w = static_cast<int>(size->first);
    const int h = static_cast<int>(size->second);
    SwsContext* scaler =
        sws_getContext(static_cast<int>(picture.width), static_cast<int>(picture.height), AV_PIX_FMT_RGB24, w, h,
                       AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // A picture is never handed on larger than it was asked for.
    if (!scaler) {
        libav::throwScalerNotMade(AV_PIX_FMT_RGB24, static_cast<int>(picture.width), static_cast<int>(picture.height),
                                  w, h);
    }
    Picture scaled{w, h, {}};
    const std::size_t bytes = scaled.rowBytes() * static_cast<std::size_t>(h);
    const std::size_t room = bytes + scalerOverrunBytes(scaled);
    scaled.rgb = buffers ? buffers->take(room) : PooledBytes(room);
    const std::uint8_t* source[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(picture.rowBytes()), 0, 0, 0};
    std::uint8_t* target[4] = {scaled.rgb.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(scaled.rowBytes()), 0, 0, 0};
    const int produced =
        sws_scale(scaler, source, sourceStrides, 0, static_cast<int>(picture.height), target, targetStrides);
    sws_freeContext(scaler);
    libav::throwIfRefused(produced);
    if (produced != h) {
        libav::throwConversionFailed(picture.width, picture.height);
    }
    scaled.rgb.resize(bytes);
    return scaled;
}

std::vector<std::uint8_t> FrameExtractor::jpegData(const Picture& picture, double quality, FrameBuffers* buffers) {
    return jpeg::encode(picture, quality, buffers);
}

// ---- Metadata ----

VideoMetadata FrameExtractor::loadMetadataLibav(const std::filesystem::path& url, std::stop_token stop,
                                                std::shared_ptr<const libav::ProbedVideo>* probed) {
    libav::MediaFile file(url, std::move(stop));
    if (probed) {
        *probed = file.probedVideo();
    }
    const AVFormatContext* context = file.context();
    const int index = file.firstVideoStream();
    if (index < 0) {
        throw KLError::frameExtractionFailed("No video track in " + file.fileName());
    }
    const AVStream* stream = context->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;

    VideoMetadata meta;
    meta.duration = file.durationSeconds();
    meta.width = std::abs(static_cast<std::int64_t>(parameters->width));
    meta.height = std::abs(static_cast<std::int64_t>(parameters->height));
    meta.frameRate = libav::frameRateOf(stream);
    meta.codec = parameters->codec_tag != 0 ? fourCC(subtypeCode(parameters->codec_tag)) : "unknown";

    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) {
        throw PlatformError::fromErrno(errno, url.string());
    }
    meta.fileSize = static_cast<std::int64_t>(info.st_size);

    // The recorded place: container tags named like "location", in their order; the first that
    // parses wins.
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(context->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (std::string_view(tag->key).find("location") != std::string_view::npos && tag->value) {
            if (auto gps = parseISO6709(tag->value)) {
                meta.gps = std::move(gps);
                break;
            }
        }
    }
    return meta;
}

std::string FrameExtractor::fourCC(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((code >> shift) & 0xFFu);
        if (byte < 0x20 || byte > 0x7E) {
            return std::to_string(code);
        }
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::optional<GPS> FrameExtractor::parseISO6709(std::string_view text) { return MediaFormats::parseISO6709(text); }

} // namespace kl
