#include "KLFrames/LibavMedia.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/SafeFile.h"
#include "KLFrames/FrameBuffers.h"
#include "KLFrames/MediaFormats.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace kl::libav {

namespace {
int getPooledPicture(AVCodecContext* context, AVFrame* frame, int flags) noexcept;

// What a video decoder given buffers keeps in its context's opaque (its frame threads' contexts
// share it): the buffers, and who it is to them.
struct DecoderPictures {
    FrameBuffers* buffers;
    FrameBuffers::Decoder decoder;
    // Set when the buffers refused a picture: decoders report that as an error of their own
    // ("Operation not permitted" for some), which would hide that memory ran short.
    std::atomic<bool> refused{false};
};

// Whether the decoder's buffers refused a picture since this was last asked.
bool refusedPicture(AVCodecContext* context) {
    const bool pooled = context->get_buffer2 == getPooledPicture;
    return pooled && static_cast<DecoderPictures*>(context->opaque)->refused.exchange(false);
}

// The error code to report for a decoder's failure `status`: running out of memory when its buffers
// refused a picture since the last failure.
int decoderFailure(AVCodecContext* context, int status) { return refusedPicture(context) ? AVERROR(ENOMEM) : status; }
} // namespace

void CodecContextFree::operator()(AVCodecContext* context) const {
    const bool pooled = context && context->get_buffer2 == getPooledPicture;
    std::unique_ptr<DecoderPictures> pictures(pooled ? static_cast<DecoderPictures*>(context->opaque) : nullptr);
    avcodec_free_context(&context); // its threads are joined: nothing reads the opaque any more
    if (pictures) {
        pictures->buffers->decoderClosed(pictures->decoder);
    }
}
void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// ---- MediaFile ----

namespace {

// Whether libav takes the file for a container that MediaFormats::allowedDemuxers leaves out.
// Opening such a file fails with "Invalid argument", which says nothing about the file itself.
bool refusedContainer(const std::string& path, const AVIOInterruptCB& interrupt) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext* io = nullptr;
    const int opened = avio_open2(&io, path.c_str(), AVIO_FLAG_READ, &interrupt, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return false;
    }
    const AVInputFormat* format = nullptr;
    const int probed = av_probe_input_buffer2(io, &format, path.c_str(), nullptr, 0, 0);
    avio_closep(&io);
    return probed >= 0 && format && av_match_list(format->name, MediaFormats::allowedDemuxers, ',') <= 0;
}

struct ParametersFree {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};

} // namespace

class ProbedVideo {
public:
    int stream = -1;
    AVRational timeBase{0, 1};
    std::unique_ptr<AVCodecParameters, ParametersFree> parameters;
    AVRational averageFrameRate{0, 1};
    AVRational baseFrameRate{0, 1};
    std::int64_t streamStart = AV_NOPTS_VALUE;
    std::int64_t streamDuration = AV_NOPTS_VALUE;
    std::int64_t fileStart = AV_NOPTS_VALUE;
    std::int64_t fileDuration = AV_NOPTS_VALUE;
};

namespace {

std::chrono::steady_clock::duration blockTimeoutOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 604800.0)));
}

// Runs `open`, a constructor's work; when it throws, closes what it opened before the exception goes
// on, since a constructor that throws leaves no object for the destructor to close.
template <class Open>
void closeOnFailure(AVFormatContext*& context, const Open& open) {
    try {
        open();
    } catch (...) {
        if (context) {
            avformat_close_input(&context);
        }
        throw;
    }
}

} // namespace

MediaFile::MediaFile(const std::filesystem::path& url, std::stop_token stop, double blockTimeoutSeconds,
                     Opening opening)
    : url_(url), stop_(std::move(stop)), blockTimeout_(blockTimeoutOf(blockTimeoutSeconds)) {
    closeOnFailure(context_, [&] {
        openHeader();
        if (opening == Opening::probed) {
            probe();
        }
    });
}

MediaFile::MediaFile(const std::filesystem::path& url, std::stop_token stop, std::shared_ptr<const ProbedVideo> probed,
                     double blockTimeoutSeconds)
    : url_(url), stop_(std::move(stop)), blockTimeout_(blockTimeoutOf(blockTimeoutSeconds)) {
    closeOnFailure(context_, [&] {
        openHeader();
        if (!probed || !adopt(std::move(probed))) {
            probe();
        }
    });
}

void MediaFile::openHeader() {
    silenceLibraryLog();
    throwIfStopped();
    // Opening a named pipe or a device could block beyond the reach of the interrupt callback.
    SafeFile::rejectNonRegularFile(url_, fileName());
    context_ = avformat_alloc_context();
    if (!context_) {
        fail(AVERROR(ENOMEM));
    }
    context_->interrupt_callback.callback = &MediaFile::interrupted;
    context_->interrupt_callback.opaque = this;
    const AVIOInterruptCB interrupt = context_->interrupt_callback;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Playlists, concat scripts and image sequences would read other files in this one's name.
    av_dict_set(&options, "format_whitelist", MediaFormats::allowedDemuxers, 0);
    arm();
    // A relative path could read as "protocol:..." to libav; an absolute one never does.
    const std::string path = std::filesystem::absolute(url_).string();
    const int status = avformat_open_input(&context_, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) {
        // avformat_open_input frees the context on failure. A refused container fails as any other
        // file that holds no video we can read.
        if (status == AVERROR(EINVAL)) {
            arm();
            if (refusedContainer(path, interrupt)) {
                fail(AVERROR_INVALIDDATA);
            }
        }
        fail(status);
    }
}

void MediaFile::probe() {
    arm();
    const int status = avformat_find_stream_info(context_, nullptr);
    if (status < 0) {
        fail(status);
    }
    const int index = firstVideoStream();
    if (index < 0) {
        return;
    }
    const AVStream* stream = context_->streams[index];
    auto probed = std::make_shared<ProbedVideo>();
    probed->stream = index;
    probed->timeBase = stream->time_base;
    probed->parameters.reset(avcodec_parameters_alloc());
    if (!probed->parameters || avcodec_parameters_copy(probed->parameters.get(), stream->codecpar) < 0) {
        fail(AVERROR(ENOMEM));
    }
    probed->averageFrameRate = stream->avg_frame_rate;
    probed->baseFrameRate = stream->r_frame_rate;
    probed->streamStart = stream->start_time;
    probed->streamDuration = stream->duration;
    probed->fileStart = context_->start_time;
    probed->fileDuration = context_->duration;
    probedVideo_ = std::move(probed);
}

bool MediaFile::adopt(std::shared_ptr<const ProbedVideo> learnt) {
    const ProbedVideo& probed = *learnt;
    // A container whose header names no streams finds them as it reads; and the file may have been
    // replaced since it was probed.
    if ((context_->ctx_flags & AVFMTCTX_NOHEADER) || probed.stream < 0 || firstVideoStream() != probed.stream) {
        return false;
    }
    AVStream* stream = context_->streams[probed.stream];
    if (stream->codecpar->codec_id != probed.parameters->codec_id ||
        stream->codecpar->codec_tag != probed.parameters->codec_tag ||
        av_cmp_q(stream->time_base, probed.timeBase) != 0) {
        return false;
    }
    if (avcodec_parameters_copy(stream->codecpar, probed.parameters.get()) < 0) {
        fail(AVERROR(ENOMEM));
    }
    stream->avg_frame_rate = probed.averageFrameRate;
    stream->r_frame_rate = probed.baseFrameRate;
    stream->start_time = probed.streamStart;
    stream->duration = probed.streamDuration;
    context_->start_time = probed.fileStart;
    context_->duration = probed.fileDuration;
    probedVideo_ = std::move(learnt);
    return true;
}

MediaFile::~MediaFile() {
    if (context_) {
        avformat_close_input(&context_);
    }
}

int MediaFile::interrupted(void* opaque) noexcept {
    auto* self = static_cast<MediaFile*>(opaque);
    if (self->stop_.stop_requested()) {
        return 1;
    }
    if (std::chrono::steady_clock::now() > self->deadline_) {
        self->timedOut_ = true;
        return 1;
    }
    return 0;
}

void MediaFile::arm() {
    timedOut_ = false;
    deadline_ = std::chrono::steady_clock::now() + blockTimeout_;
}

double MediaFile::durationSeconds() const {
    return context_->duration != AV_NOPTS_VALUE ? static_cast<double>(context_->duration) / AV_TIME_BASE : 0.0;
}

int MediaFile::firstVideoStream() const {
    for (unsigned i = 0; i < context_->nb_streams; ++i) {
        const AVStream* stream = context_->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int MediaFile::readPacket(AVPacket* packet) {
    throwIfStopped();
    arm();
    const int status = av_read_frame(context_, packet);
    throwIfStopped();
    return status;
}

int MediaFile::seekBackward(int streamIndex, std::int64_t timestamp) {
    throwIfStopped();
    arm();
    const int status = av_seek_frame(context_, streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
    throwIfStopped();
    return status;
}

void MediaFile::throwIfStopped() const {
    if (stop_.stop_requested()) {
        throw CancellationError();
    }
}

std::string MediaFile::describe(int code) const {
    if (timedOut_ && code == AVERROR_EXIT) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(blockTimeout_).count();
        return "reading timed out after " + std::to_string(seconds) + "s (possibly malformed or unreadable input)";
    }
    return errorText(code);
}

void MediaFile::fail(int code) const {
    throwIfStopped();
    throwIfRefused(code);
    throw PlatformError(fileName() + ": " + describe(code));
}

void throwIfRefused(int code) {
    if (code == AVERROR(ENOMEM)) {
        throw std::bad_alloc();
    }
}

bool onlyMemoryStopsScaling(int format, int fromWidth, int fromHeight, int toWidth, int toHeight) {
    constexpr std::int64_t mostReduction = 1000;
    return sws_isSupportedInput(static_cast<AVPixelFormat>(format)) > 0 &&
           av_image_check_size(static_cast<unsigned>(std::max(fromWidth, 0)),
                               static_cast<unsigned>(std::max(fromHeight, 0)), 0, nullptr) == 0 &&
           av_image_check_size(static_cast<unsigned>(std::max(toWidth, 0)),
                               static_cast<unsigned>(std::max(toHeight, 0)), 0, nullptr) == 0 &&
           fromWidth < mostReduction * toWidth && fromHeight < mostReduction * toHeight;
}

void throwConversionFailed(std::int64_t width, std::int64_t height) {
    throw KLError::frameExtractionFailed("could not convert a " + std::to_string(width) + "x" + std::to_string(height) +
                                         " picture");
}

void throwScalerNotMade(int format, int fromWidth, int fromHeight, int toWidth, int toHeight) {
    if (onlyMemoryStopsScaling(format, fromWidth, fromHeight, toWidth, toHeight)) {
        throw std::bad_alloc();
    }
    throwConversionFailed(fromWidth, fromHeight);
}

double frameRateOf(const AVStream* stream) {
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) {
            return av_q2d(rate);
        }
    }
    return 0;
}

namespace {

// A decoded picture's memory, taken from the buffers of a queue, goes back when libav lets go of the
// picture (on whichever thread that happens).
void handBackPicture(void* opaque, std::uint8_t*) noexcept { delete static_cast<PooledBytes*>(opaque); }

// The planes laid out as libav's own pools lay them out (its line alignment, widened until every
// plane's lines are aligned, and padding past each plane for its reads ahead), all in one buffer
// taken from the queue's for this decoder: a picture it cannot decode whole shows zeros or its own
// earlier pictures where it wrote nothing, as in libav's own pools. Decoders that cannot decode into
// memory of ours, and formats this cannot lay out, get libav's own buffers.
int layOutPooledPicture(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* pictures = static_cast<DecoderPictures*>(context->opaque);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (!pictures || !(context->codec->capabilities & AV_CODEC_CAP_DR1) || context->hw_frames_ctx ||
        frame->width <= 0 || frame->height <= 0 || format == AV_PIX_FMT_NONE) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    constexpr std::size_t planeAlign = 64; // at least libav's own alignment on any processor
    constexpr std::size_t planePadding = 64;
    int width = frame->width;
    int height = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &width, &height, strideAlign);
    int lineSizes[4] = {};
    for (bool aligned = false; !aligned;) {
        if (av_image_fill_linesizes(lineSizes, format, width) < 0) {
            return avcodec_default_get_buffer2(context, frame, flags);
        }
        width += width & ~(width - 1);
        aligned = true;
        for (int i = 0; i < 4; ++i) {
            aligned = aligned && (strideAlign[i] <= 0 || lineSizes[i] % strideAlign[i] == 0);
        }
    }
    std::ptrdiff_t lines[4] = {};
    for (int i = 0; i < 4; ++i) {
        lines[i] = lineSizes[i];
    }
    std::size_t planeSizes[4] = {};
    if (av_image_fill_plane_sizes(planeSizes, format, height, lines) < 0) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    const auto alignedUp = [](std::size_t bytes) { return (bytes + planeAlign - 1) / planeAlign * planeAlign; };
    std::size_t offsets[4] = {};
    std::size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        offsets[i] = total;
        if (planeSizes[i] > 0) {
            total += alignedUp(planeSizes[i] + planePadding);
        }
    }
    auto held = std::make_unique<PooledBytes>(pictures->buffers->takeFor(pictures->decoder, total + planeAlign));
    std::uint8_t* const start = held->data();
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % planeAlign;
    std::uint8_t* const base = start + (misalignment ? planeAlign - misalignment : 0);
    frame->buf[0] = av_buffer_create(base, total, handBackPicture, held.get(), 0);
    if (!frame->buf[0]) {
        return AVERROR(ENOMEM);
    }
    held.release(); // the buffer's own now
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = planeSizes[i] > 0 ? base + offsets[i] : nullptr;
        frame->linesize[i] = planeSizes[i] > 0 ? lineSizes[i] : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}

// libav's get_buffer2 for video decoders given buffers. It runs inside libavcodec: what the buffers
// refuse ends the picture as libav's own allocation failures do.
int getPooledPicture(AVCodecContext* context, AVFrame* frame, int flags) noexcept {
    try {
        return layOutPooledPicture(context, frame, flags);
    } catch (const std::bad_alloc&) {
        static_cast<DecoderPictures*>(context->opaque)->refused = true;
        return AVERROR(ENOMEM);
    } catch (...) {
        return AVERROR_EXTERNAL;
    }
}

} // namespace

CodecContextPtr openDecoder(MediaFile& file, int streamIndex, int threads, FrameBuffers* pictures) {
    AVFormatContext* context = file.context();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) {
            context->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVStream* stream = context->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        file.fail(AVERROR_DECODER_NOT_FOUND);
    }
    CodecContextPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) {
        file.fail(AVERROR(ENOMEM));
    }
    int status = avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (status >= 0) {
        codec->pkt_timebase = stream->time_base;
        codec->thread_count = std::max(threads, 0);
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if (pictures && codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            std::unique_ptr<DecoderPictures> own(new DecoderPictures{pictures, FrameBuffers::newDecoder()});
            pictures->decoderOpened(own->decoder);
            codec->opaque = own.release();
            codec->get_buffer2 = getPooledPicture; // from here on the context frees the opaque, and closes it
        }
        status = avcodec_open2(codec.get(), decoder, nullptr);
        // A decoder's threads are started as it opens: when the system refuses one, libav reports
        // "Resource temporarily unavailable", which says nothing of the file.
        if (status == AVERROR(EAGAIN)) {
            throw std::bad_alloc();
        }
    }
    if (status < 0) {
        file.fail(status);
    }
    return codec;
}

// ---- VideoDecoder ----

namespace {

// Clockwise quarter turns for a display matrix, as the ffmpeg program applies them.
int quarterTurnsFor(const AVStream* stream) {
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) {
        return 0;
    }
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise)) {
        return 0;
    }
    double clockwise = -std::round(counterClockwise);
    clockwise -= 360.0 * std::floor(clockwise / 360.0 + 0.9 / 360.0);
    const double turns = std::round(clockwise / 90.0);
    if (std::fabs(clockwise - turns * 90.0) >= 1.0) {
        return 0;
    }
    return static_cast<int>(turns) % 4;
}

double seconds(AVRational rational) { return rational.den == 0 ? 0.0 : av_q2d(rational); }

} // namespace

VideoDecoder::VideoDecoder(MediaFile& file, int threads, FrameBuffers* pictures)
    : file_(file), threads_(threads), pictures_(pictures), lastReadTimestamp_(std::numeric_limits<std::int64_t>::min()),
      decodeAllFrom_(std::numeric_limits<std::int64_t>::min()) {
    const int index = file_.firstVideoStream();
    if (index < 0) {
        throw KLError::frameExtractionFailed("No video track in " + file_.fileName());
    }
    AVFormatContext* context = file_.context();
    stream_ = context->streams[index];
    codec_ = openDecoder(file_, index, threads, pictures);
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    previous_.reset(av_frame_alloc());
    if (!packet_ || !frame_ || !previous_) {
        file_.fail(AVERROR(ENOMEM));
    }
    quarterTurns_ = quarterTurnsFor(stream_);
    timeBase_ = seconds(stream_->time_base);
    const double rate = frameRateOf(stream_);
    nominalFrameDuration_ = rate > 0 ? 1.0 / rate : 0.0;
    if (context->start_time != AV_NOPTS_VALUE) {
        startTimestamp_ = av_rescale_q(context->start_time, AVRational{1, AV_TIME_BASE}, stream_->time_base);
    }
}

void VideoDecoder::reopen() {
    // The old decoder's pictures go back before the new one takes any.
    av_frame_unref(frame_.get());
    av_frame_unref(previous_.get());
    codec_.reset();
    codec_ = openDecoder(file_, stream_->index, threads_, pictures_);
    draining_ = false;
    lastReadTimestamp_ = std::numeric_limits<std::int64_t>::min();
    decodeAllFrom_ = std::numeric_limits<std::int64_t>::min();
}

std::int64_t VideoDecoder::timestampFor(double secondsFromStart) const {
    if (timeBase_ <= 0 || std::isnan(secondsFromStart)) {
        return startTimestamp_;
    }
    // In floating point, so that a damaged start time cannot overflow the sum.
    const double ticks =
        std::clamp(static_cast<double>(startTimestamp_) + secondsFromStart / timeBase_, -9.0e18, 9.0e18);
    return static_cast<std::int64_t>(std::llround(ticks));
}

double VideoDecoder::secondsOf(const AVFrame* frame) const {
    std::int64_t timestamp = frame->best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return (static_cast<double>(timestamp) - static_cast<double>(startTimestamp_)) * timeBase_;
}

double VideoDecoder::durationOf(const AVFrame* frame) const {
    if (frame->pkt_duration > 0) {
        return static_cast<double>(frame->pkt_duration) * timeBase_;
    }
    return nominalFrameDuration_;
}

VideoDecoder::Step VideoDecoder::nextFrame(int* errorCode) {
    while (true) {
        int status = avcodec_receive_frame(codec_.get(), frame_.get());
        // A picture the buffers refused is missing from the stream whatever the decoder reports of
        // it (a damaged packet, or nothing): the pictures after it may be made from it, and none is
        // handed on until a seek starts the decoder afresh from a key frame.
        if (refusedPicture(codec_.get())) {
            av_frame_unref(frame_.get());
            *errorCode = AVERROR(ENOMEM);
            return Step::error;
        }
        if (status == 0) {
            return Step::frame;
        }
        if (status == AVERROR_EOF) {
            return Step::end;
        }
        if (status != AVERROR(EAGAIN)) {
            *errorCode = decoderFailure(codec_.get(), status);
            return Step::error;
        }
        if (draining_) {
            return Step::end;
        }
        status = file_.readPacket(packet_.get());
        if (status == AVERROR_EOF) {
            draining_ = true;
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (status < 0) {
            *errorCode = status;
            return Step::error;
        }
        if (packet_->stream_index != stream_->index) {
            av_packet_unref(packet_.get());
            continue;
        }
        lastReadTimestamp_ = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
        const bool early = packet_->pts != AV_NOPTS_VALUE && packet_->pts < decodeAllFrom_;
        codec_->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        status = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // A damaged packet costs its picture, as in any player; the stream goes on.
        if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN)) {
            *errorCode = decoderFailure(codec_.get(), status);
            return Step::error;
        }
    }
}

bool VideoDecoder::worthSeeking(std::int64_t target) const {
    if (avformat_index_get_entries_count(stream_) > 0) {
        const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(stream_, target, AVSEEK_FLAG_BACKWARD);
        // Only when a key frame lies beyond what has been read does a seek skip any decoding.
        return key && key->timestamp > lastReadTimestamp_;
    }
    // Without an index, jump when the target is more than two seconds ahead.
    if (lastReadTimestamp_ == std::numeric_limits<std::int64_t>::min()) {
        return target > timestampFor(2.0);
    }
    return timeBase_ > 0 && (static_cast<double>(target) - static_cast<double>(lastReadTimestamp_)) * timeBase_ > 2.0;
}

int VideoDecoder::seekTo(std::int64_t target) {
    const int status = file_.seekBackward(stream_->index, target);
    if (status >= 0) {
        avcodec_flush_buffers(codec_.get());
        av_frame_unref(previous_.get());
        draining_ = false;
        lastReadTimestamp_ = std::numeric_limits<std::int64_t>::min();
    }
    return status;
}

// ---- DecodedPicture ----

PictureConverter::~PictureConverter() { sws_freeContext(scaler_); }

DecodedPicture::DecodedPicture(const AVFrame* frame, int quarterTurns, double seconds)
    : frame_(av_frame_clone(frame)), quarterTurns_(quarterTurns), seconds_(seconds) {
    if (!frame_) {
        throw std::bad_alloc();
    }
}

Picture DecodedPicture::convert(const PictureShape& shape, PictureConverter& converter, FrameBuffers* buffers) const {
    const bool sideways = quarterTurns_ % 2 != 0;
    const std::int64_t uprightWidth = sideways ? frame_->height : frame_->width;
    const std::int64_t uprightHeight = sideways ? frame_->width : frame_->height;
    std::int64_t width = uprightWidth;
    std::int64_t height = uprightHeight;
    int flags = SWS_BILINEAR;
    if (shape.width > 0 && shape.height > 0) {
        width = shape.width;
        height = shape.height;
        flags = SWS_AREA;
    } else if (shape.maxEdge > 0) {
        if (const auto size = boundedSize(uprightWidth, uprightHeight, shape.maxEdge)) {
            std::tie(width, height) = *size;
            flags = SWS_BICUBIC;
        }
    }
    // Scaled in the stored orientation, then turned upright.
    const int storedWidth = static_cast<int>(sideways ? height : width);
    const int storedHeight = static_cast<int>(sideways ? width : height);
    converter.scaler_ = sws_getCachedContext(converter.scaler_, frame_->width, frame_->height,
                                             static_cast<AVPixelFormat>(frame_->format), storedWidth, storedHeight,
                                             AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr);
    if (!converter.scaler_) {
        throwScalerNotMade(frame_->format, frame_->width, frame_->height, storedWidth, storedHeight);
    }
    Picture picture{storedWidth, storedHeight, {}};
    const std::size_t room = scalerBytes(storedWidth, storedHeight);
    picture.rgb = buffers ? buffers->take(room) : PooledBytes(room);
    std::uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(scalerStride(storedWidth)), 0, 0, 0};
    // The buffer may hold another picture's bytes: a picture the scaler did not write whole is none.
    const int scaled = sws_scale(converter.scaler_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
    throwIfRefused(scaled);
    if (scaled != storedHeight) {
        throwConversionFailed(frame_->width, frame_->height);
    }
    packScalerRows(picture);
    if (quarterTurns_ == 0) {
        return picture;
    }
    return rotatedClockwise(picture, quarterTurns_, buffers);
}

void VideoDecoder::picturesAt(std::span<const double> times, double tolerance, const Deliver& deliver,
                              const Failed& failed) {
    constexpr double epsilon = 1e-6;
    std::size_t next = 0;
    double previousTime = 0;
    // Where an earlier walk left the decoder says nothing about these times.
    bool mustSeek = walked_;
    walked_ = true;
    // Pictures before the tolerance window of the next time (less one picture, to be safe) are
    // decoded only as far as later pictures refer to them.
    auto aimAtNext = [&] {
        decodeAllFrom_ = next < times.size() && std::isfinite(tolerance)
                             ? timestampFor(times[next] - tolerance - nominalFrameDuration_)
                             : std::numeric_limits<std::int64_t>::min();
    };
    // Seeks for the time at `next` when that skips decoding; false when the walk is over.
    auto seekIfWorthIt = [&]() -> bool {
        while (next < times.size()) {
            aimAtNext();
            const std::int64_t target = timestampFor(times[next]);
            if (!mustSeek && !worthSeeking(target)) {
                return true;
            }
            const int status = seekTo(target);
            if (status >= 0) {
                mustSeek = false;
                return true;
            }
            file_.throwIfStopped();
            throwIfRefused(status);
            if (!failed(next, file_.describe(status))) {
                return false;
            }
            ++next;
        }
        return false;
    };
    if (!seekIfWorthIt()) {
        return;
    }
    while (next < times.size()) {
        int errorCode = 0;
        const Step step = nextFrame(&errorCode);
        if (step == Step::error) {
            file_.throwIfStopped();
            throwIfRefused(errorCode);
            if (!failed(next, file_.describe(errorCode))) {
                return;
            }
            ++next;
            lastReadTimestamp_ = std::numeric_limits<std::int64_t>::min(); // go on from a key frame
            if (!seekIfWorthIt()) {
                return;
            }
            continue;
        }
        if (step == Step::end) {
            if (previous_->buf[0] != nullptr) {
                // Times past the last picture get the last picture.
                for (; next < times.size(); ++next) {
                    deliver(next, DecodedPicture(previous_.get(), quarterTurns_, previousTime));
                }
            }
            return;
        }
        const double frameTime = secondsOf(frame_.get());
        const double start = std::isnan(frameTime) ? previousTime : frameTime;
        const double duration = durationOf(frame_.get());
        bool seeked = false;
        while (next < times.size()) {
            const double target = times[next];
            const bool shown = duration > 0 && start <= target + epsilon && target < start + duration - epsilon;
            if (!shown && start < target - tolerance - epsilon) {
                break; // before the window: a later picture serves the target
            }
            const bool takePrevious = start > target + tolerance + epsilon && previous_->buf[0] != nullptr &&
                                      target - previousTime <= start - target; // a gap, and that one is nearer
            deliver(next, takePrevious ? DecodedPicture(previous_.get(), quarterTurns_, previousTime)
                                       : DecodedPicture(frame_.get(), quarterTurns_, start));
            ++next;
            aimAtNext();
            if (next < times.size() && worthSeeking(timestampFor(times[next]))) {
                if (!seekIfWorthIt()) {
                    return;
                }
                seeked = true;
                break;
            }
        }
        if (seeked) {
            av_frame_unref(frame_.get());
        } else {
            av_frame_unref(previous_.get());
            av_frame_move_ref(previous_.get(), frame_.get());
            previousTime = start;
        }
    }
}

std::int64_t pictureBytesOf(int format, std::int64_t width, std::int64_t height) {
    const std::int64_t pixels = std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
    if (format != AV_PIX_FMT_NONE && width <= INT_MAX && height <= INT_MAX) {
        const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), static_cast<int>(width),
                                                   static_cast<int>(height), 1);
        if (bytes >= 0) {
            return bytes;
        }
    }
    return pixels * 6;
}

int referencePictures(int codec, int level, std::int64_t width, std::int64_t height) {
    constexpr int most = 16;
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) {
        return most;
    }
    if (codec == AV_CODEC_ID_H264) {
        // The macroblocks the decoded picture buffer holds at each level (level_idc, 9 for 1b).
        struct Level {
            int idc;
            std::int64_t macroblocks;
        };
        constexpr Level levels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                                    {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                                    {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                                    {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
        const auto found =
            std::find_if(std::begin(levels), std::end(levels), [&](const Level& l) { return l.idc == level; });
        const std::int64_t picture = ((width + 15) / 16) * ((height + 15) / 16);
        if (found == std::end(levels) || found->macroblocks < picture) {
            return most;
        }
        return static_cast<int>(std::clamp<std::int64_t>(found->macroblocks / picture, 1, most));
    }
    if (codec == AV_CODEC_ID_HEVC) {
        // The luma samples of the largest picture at each level (general_level_idc, 30 times the level);
        // the buffer holds 6 such pictures, and more of smaller ones, up to 16.
        struct Level {
            int idc;
            std::int64_t samples;
        };
        constexpr Level levels[] = {{30, 36864},     {60, 122880},    {63, 245760},   {90, 552960},   {93, 983040},
                                    {120, 2228224},  {123, 2228224},  {150, 8912896}, {153, 8912896}, {156, 8912896},
                                    {180, 35651584}, {183, 35651584}, {186, 35651584}};
        const auto found =
            std::find_if(std::begin(levels), std::end(levels), [&](const Level& l) { return l.idc == level; });
        const std::int64_t picture = width * height;
        if (found == std::end(levels) || found->samples < picture) {
            return most;
        }
        if (picture <= found->samples / 4) {
            return most;
        }
        if (picture <= found->samples / 2) {
            return 12;
        }
        if (picture <= found->samples * 3 / 4) {
            return 8;
        }
        return 6;
    }
    return most;
}

WalkPlan planWalk(const std::filesystem::path& url, std::span<const double> times, std::stop_token stop,
                  std::shared_ptr<const ProbedVideo> probed) {
    WalkPlan plan;
    if (times.empty()) {
        return plan;
    }
    // Probed, or given what a probe learnt: the header of most containers leaves the sample format out.
    MediaFile file(url, std::move(stop), std::move(probed));
    const int index = file.firstVideoStream();
    AVStream* stream = index >= 0 ? file.context()->streams[index] : nullptr;
    if (stream) {
        plan.video = file.probedVideo();
        // As the stream says, within what any decoder accepts, so that sizes derived from them stay small.
        plan.width = std::clamp(stream->codecpar->width, 0, 1 << 16);
        plan.height = std::clamp(stream->codecpar->height, 0, 1 << 16);
        plan.pictureBytes = pictureBytesOf(stream->codecpar->format, plan.width, plan.height);
        plan.references =
            referencePictures(stream->codecpar->codec_id, stream->codecpar->level, plan.width, plan.height);
    }
    std::vector<TimeRun>& runs = plan.runs;
    const bool indexed = stream && stream->time_base.num > 0 && stream->time_base.den > 0 &&
                         avformat_index_get_entries_count(stream) > 0;
    const double timeBase = indexed ? av_q2d(stream->time_base) : 0.0;
    const std::int64_t start = indexed && stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // Where a walk to `seconds` starts decoding: the key frame at or before it, else the start.
    auto keyBefore = [&](double seconds) {
        const double ticks = std::isfinite(seconds) ? seconds / timeBase : 0.0;
        const double target = std::clamp(static_cast<double>(start) + ticks, -9.0e18, 9.0e18);
        const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(
            stream, static_cast<std::int64_t>(std::llround(target)), AVSEEK_FLAG_BACKWARD);
        return key ? (static_cast<double>(key->timestamp) - static_cast<double>(start)) * timeBase : 0.0;
    };
    // Opening, seeking and the pictures up to the first time cost about as much as this much stream.
    constexpr double overheadPerRun = 0.1;
    constexpr double unknownLeadIn = 1.0;
    double runStart = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const bool cut = i == 0 || (indexed ? keyBefore(times[i]) > times[i - 1] : times[i] - times[i - 1] > 2.0);
        if (cut) {
            runStart = indexed ? keyBefore(times[i]) : times[i] - unknownLeadIn;
            runs.push_back({i, i, 0});
        }
        const double cost = times[i] - runStart + overheadPerRun;
        runs.back().end = i + 1;
        runs.back().cost = std::isfinite(cost) ? cost : overheadPerRun;
    }
    std::stable_sort(runs.begin(), runs.end(), [](const TimeRun& a, const TimeRun& b) { return a.cost > b.cost; });
    return plan;
}

} // namespace kl::libav
