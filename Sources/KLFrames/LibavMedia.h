#pragma once

#include "KLFrames/Picture.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;
}

// The in-process road through FFmpeg's libraries: opening local media files, reading their video
// pictures at time positions. Internal to the module.
namespace kl::libav {

// Owners of libav objects, each freed with its own function.
struct CodecContextFree {
    void operator()(AVCodecContext* context) const;
};
struct FrameFree {
    void operator()(AVFrame* frame) const;
};
struct PacketFree {
    void operator()(AVPacket* packet) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// libav's text for an error code ("Invalid data found when processing input").
std::string errorText(int code);

// Throws std::bad_alloc when libav's `code` says the system refused memory (ENOMEM): that is no
// fault of the file, and the user reads that memory ran short.
void throwIfRefused(int code);

// Whether a scaler from a picture of `fromWidth` x `fromHeight` in `format` to `toWidth` x
// `toHeight` can fail to be made only for want of memory: a format it reads, sizes libav takes, and
// no side reduced a thousandfold or more (far past that its steps overflow, and it refuses).
bool onlyMemoryStopsScaling(int format, int fromWidth, int fromHeight, int toWidth, int toHeight);

// Throws KLError::frameExtractionFailed("could not convert a <width>x<height> picture").
[[noreturn]] void throwConversionFailed(std::int64_t width, std::int64_t height);
// For a scaler that could not be made: std::bad_alloc where only memory can have stopped it
// (onlyMemoryStopsScaling), else throwConversionFailed for the source picture.
[[noreturn]] void throwScalerNotMade(int format, int fromWidth, int fromHeight, int toWidth, int toHeight);

// Keeps the libraries from printing their messages to standard error; the program writes no log.
// Safe to call any number of times, from any thread.
void silenceLibraryLog();

// What probing a file learnt of its first video stream and of its timing: the stream's codec
// parameters as the probe completed them, its frame rates, start and duration, and the file's.
// Defined in the source file; shared by the readers of one file.
class ProbedVideo;

// An opened media file. Only local files are read (protocol whitelist "file"), and only in the
// containers that MediaFormats::allowedDemuxers names: any other container fails as a file of
// invalid data does. Every blocking call gives up when the stop token is triggered or when that one
// call blocks longer than the time-out.
class MediaFile {
public:
    static constexpr double defaultBlockTimeout = 300.0;

    // How much of the file is read on opening: the header only, or as many packets as it takes to
    // learn every stream's parameters (what a decoder needs for formats whose header says little).
    enum class Opening { headerOnly, probed };

    // Opens the file and, unless asked for the header only, probes it; throws as fail() does. Only a
    // regular file is opened: anything else fails at once as SafeFile::rejectNonRegularFile does with
    // the file's name.
    MediaFile(const std::filesystem::path& url, std::stop_token stop, double blockTimeoutSeconds = defaultBlockTimeout,
              Opening opening = Opening::probed);
    // Opens the file reading its header only, and gives its first video stream and its timing what
    // `probed` holds, as when the same file was probed before (probing reads and decodes the start
    // of every stream). Probes after all when `probed` is null or the header does not agree with
    // it: another file by now, or one whose header names no streams. Throws as the constructor
    // above does.
    MediaFile(const std::filesystem::path& url, std::stop_token stop, std::shared_ptr<const ProbedVideo> probed,
              double blockTimeoutSeconds = defaultBlockTimeout);
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    AVFormatContext* context() const { return context_; }
    const std::filesystem::path& url() const { return url_; }
    std::string fileName() const { return url_.filename().string(); }

    // The container's duration in seconds; 0 when it does not say.
    double durationSeconds() const;

    // The first video stream that is not a cover picture; -1 when there is none.
    int firstVideoStream() const;

    // What the file's probe learnt of its first video stream (or what it was opened with), for
    // opening it again without probing; null for a file without one or opened with its header only.
    const std::shared_ptr<const ProbedVideo>& probedVideo() const { return probedVideo_; }

    // Reads the next packet; returns libav's code. Throws CancellationError when stopped.
    int readPacket(AVPacket* packet);
    // Seeks the stream to the key frame at or before `timestamp` (in the stream's time base).
    int seekBackward(int streamIndex, std::int64_t timestamp);

    // Throws CancellationError when the stop token was triggered.
    void throwIfStopped() const;
    // The text for a failed call: the time-out text when the call ran out of time, else libav's.
    std::string describe(int code) const;
    // Throws for a failed call: CancellationError when stopped, std::bad_alloc when the system refused
    // memory, else a PlatformError with "<file name>: " and describe(code).
    [[noreturn]] void fail(int code) const;

private:
    // Opens the file and reads its header; throws as fail() does.
    void openHeader();
    // Reads as much of the file as it takes to learn every stream's parameters, and keeps what it
    // learnt of the first video stream (probedVideo()).
    void probe();
    // Gives the file what an earlier probe of it learnt; false when the header does not agree.
    bool adopt(std::shared_ptr<const ProbedVideo> probed);
    static int interrupted(void* opaque) noexcept;
    void arm();

    std::filesystem::path url_;
    std::stop_token stop_;
    std::chrono::steady_clock::duration blockTimeout_;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
    AVFormatContext* context_ = nullptr;
    std::shared_ptr<const ProbedVideo> probedVideo_;
};

// The size and form in which a decoder hands out pictures, always upright.
struct PictureShape {
    std::int64_t maxEdge = 0; // when > 0: the longer side brought down to this (boundedSize)
    std::int64_t width = 0;   // when both > 0: stretched to exactly this size
    std::int64_t height = 0;

    static PictureShape fullSize() { return {}; }
    static PictureShape bounded(std::int64_t maxEdge) { return {maxEdge, 0, 0}; }
    static PictureShape stretched(std::int64_t width, std::int64_t height) { return {0, width, height}; }
};

// The stream's average frame rate, else its base frame rate; 0 when neither is known.
double frameRateOf(const AVStream* stream);

// A decoder opened for one stream of the file, with the file's other streams no longer read.
// `threads` is the decoder's thread count (0: one per processor). A video decoder given `pictures`
// decodes into buffers taken from them for it alone (FrameBuffers::takeFor), handed back as its
// pictures are let go, so that decoders opened one after another reuse the same memory; `pictures`
// must outlive the decoder and every picture it made. Throws as MediaFile::fail(), and std::bad_alloc
// when the system refuses the decoder a thread.
CodecContextPtr openDecoder(MediaFile& file, int streamIndex, int threads, FrameBuffers* pictures = nullptr);

// Converts decoded pictures to RGB; keeps its scaling set-up between pictures of one size. One per
// thread.
class PictureConverter {
public:
    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

private:
    friend class DecodedPicture;
    SwsContext* scaler_ = nullptr;
};

// One decoded picture as the decoder made it, sharing the decoder's buffers until converted or
// dropped. It may be handed to another thread.
class DecodedPicture {
public:
    // `seconds`: where the picture lies in the stream, from its start.
    DecodedPicture(const AVFrame* frame, int quarterTurns, double seconds);

    double seconds() const { return seconds_; }

    // The picture upright, in RGB, in the given shape, its bytes from `buffers` when given. Throws
    // KLError::frameExtractionFailed when the conversion cannot be set up, std::bad_alloc when the
    // scaler is refused its memory.
    Picture convert(const PictureShape& shape, PictureConverter& converter, FrameBuffers* buffers = nullptr) const;

private:
    FramePtr frame_;
    int quarterTurns_ = 0;
    double seconds_ = 0;
};

// Decodes a file's first video stream in file order with one frame-threaded decoder and hands out
// upright RGB pictures for requested time positions.
class VideoDecoder {
public:
    // Throws KLError::frameExtractionFailed("No video track in <file name>") for a file without
    // video, and as MediaFile::fail() when no decoder opens. `threads` is the decoder's thread count;
    // 0 gives one per processor. `pictures`, when given, holds the decoded pictures' memory (see
    // openDecoder).
    explicit VideoDecoder(MediaFile& file, int threads = 0, FrameBuffers* pictures = nullptr);
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Walks the ascending `times` (seconds from the start) once, in file order, seeking only when a
    // key frame lies between the decoder's position and the next time. A later walk on the same
    // decoder starts with a seek, so its times may lie before those of an earlier one. For each time, `deliver` gets
    // the first picture within `tolerance` seconds of it (or the picture shown at it); where a gap
    // leaves no picture that close, the nearer of the two around it. When decoding fails
    // at a time, `failed` gets its index and the reason and says whether to go on with the next time;
    // when the system refused memory (a picture of the decoder's buffers among it), nothing decoded
    // after the refusal is delivered and the walk throws std::bad_alloc. Times past the last picture
    // get the last picture; times that get nothing at all (a stream without a decodable picture) are
    // not delivered.
    using Deliver = std::function<void(std::size_t index, DecodedPicture picture)>;
    using Failed = std::function<bool(std::size_t index, const std::string& reason)>;
    void picturesAt(std::span<const double> times, double tolerance, const Deliver& deliver, const Failed& failed);

    // Opens the decoder anew, with the same threads and pictures, so that the next walk owes nothing
    // to the walks before it: on a damaged stream what a picture shows depends on what its decoder
    // decoded earlier. Throws as the constructor does.
    void reopen();

private:
    enum class Step { frame, end, error };
    Step nextFrame(int* errorCode);
    std::int64_t timestampFor(double seconds) const;
    double secondsOf(const AVFrame* frame) const;
    double durationOf(const AVFrame* frame) const;
    bool worthSeeking(std::int64_t target) const;
    int seekTo(std::int64_t target);

    MediaFile& file_;
    int threads_ = 0;
    FrameBuffers* pictures_ = nullptr;
    AVStream* stream_ = nullptr;
    CodecContextPtr codec_;
    PacketPtr packet_;
    FramePtr frame_;
    FramePtr previous_;
    int quarterTurns_ = 0;
    double timeBase_ = 0;
    double nominalFrameDuration_ = 0;
    std::int64_t startTimestamp_ = 0;
    std::int64_t lastReadTimestamp_;
    // Pictures that no other picture refers to are not decoded while they lie before this time.
    std::int64_t decodeAllFrom_;
    bool draining_ = false;
    bool walked_ = false;
};

// A stretch of ascending times, [first, end) as indices, that one decoder walks without a seek: no
// key frame lies between two neighbouring times. `cost` estimates its decoding work in seconds of
// stream.
struct TimeRun {
    std::size_t first = 0;
    std::size_t end = 0;
    double cost = 0;
};

// How a walk over ascending times divides into runs, and the size of the pictures it decodes.
struct WalkPlan {
    std::vector<TimeRun> runs; // most costly first
    std::int64_t width = 0;    // as stored, at most 65536; 0 when the stream does not say
    std::int64_t height = 0;
    // The bytes of one decoded picture in the stream's own sample format (twice as many for 10-bit
    // samples as for 8-bit ones, twice as many for 4:4:4 as for 4:2:0); where the format is not
    // known, as many as 16-bit 4:4:4 samples take.
    std::int64_t pictureBytes = 0;
    // The most pictures the stream keeps for reference at once (referencePictures).
    int references = 16;
    // What the plan's probe learnt of the stream, so that the readers that walk the runs open the
    // file without probing it again; null when the file has no video stream.
    std::shared_ptr<const ProbedVideo> video;
};

// The bytes of one `width` x `height` picture in libav's pixel format `format`; for an unknown
// format, as many as 16-bit 4:4:4 samples take.
std::int64_t pictureBytesOf(int format, std::int64_t width, std::int64_t height);

// The most pictures a decoder of `codec` (libav's codec id) keeps for reference at once for pictures of
// `width` x `height` in a stream of `level` (as libav reports it, the stream's own level number): the
// decoded picture buffer that level allows pictures of that size, in H.264 and HEVC; 16, the most
// any stream of either may have, for other codecs and for a level not known or too low for the size.
int referencePictures(int codec, int level, std::int64_t width, std::int64_t height);

// Cuts ascending `times` into runs wherever a key frame lies between two neighbours, so that the
// runs can be decoded apart without decoding any picture twice. Reads the file's header and index,
// and as much of the stream as it takes to learn its sample format, unless `probed` holds what an
// earlier probe of the file learnt (see MediaFile). Without an index, times more than two seconds
// apart are cut apart. Throws as MediaFile does.
WalkPlan planWalk(const std::filesystem::path& url, std::span<const double> times, std::stop_token stop,
                  std::shared_ptr<const ProbedVideo> probed = nullptr);

} // namespace kl::libav
