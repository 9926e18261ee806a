/*
 * Opens one local audio file with libav, decodes its audio stream and resamples it to the speech
 * format, handing over each piece as it is made. Packets go from the demuxer to the decoder,
 * frames from the decoder to the resampler, and samples to the callback. At the end of the file
 * the decoder must be emptied before the resampler, because its last frames still feed the
 * resampler. Most libav results pass through one StatusCheck, which turns failures and a triggered
 * stop token into exceptions; the owning pointers then release the libav objects.
 */
#include "KLVision/SpeechAudioDecoder.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kl {

namespace {

// This and the next four are unique_ptr deleters. libav's free functions take the address of a
// pointer and set it to null, which here touches only the deleter's own copy.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::string libavText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// libav polls this during blocking input; 1 makes it give up the operation with an error, which
// StatusCheck then reports as a cancellation.
int stopRequested(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

// Turns a negative libav status into the error the caller sees.
class StatusCheck {
public:
    explicit StatusCheck(const std::stop_token& stopToken) : stopToken_(stopToken) {}

    int operator()(int status) const {
        // Tested before the status, because an interrupted libav call also returns an error and
        // would otherwise be reported as a PlatformError. A successful call also throws once a
        // stop is requested.
        if (stopToken_.stop_requested()) {
            throw CancellationError();
        }
        if (status < 0) {
            throw PlatformError(libavText(status));
        }
        return status;
    }

private:
    // Only a reference, so the token must outlive this object.
    const std::stop_token& stopToken_;
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

// The context keeps the address of stopToken for its interrupt callback, so the caller's token
// must live as long as the returned context.
FormatContext openLocalFile(const std::filesystem::path& file, std::stop_token& stopToken, const StatusCheck& check) {
    // libav writes its warnings to standard error unless told otherwise; its errors reach the caller.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // Allocated by hand so that the interrupt callback is already set while avformat_open_input
    // runs.
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        // Does not return: the status is negative, so check throws and the null pointer is never
        // used.
        check(AVERROR(ENOMEM));
    }
    raw->interrupt_callback.callback = stopRequested;
    raw->interrupt_callback.opaque = &stopToken;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The file is the M4A that audio extraction writes (the MPEG-4 demuxer) or a WAV recording. No
    // other demuxer is allowed: playlists and concat scripts would read other files in its name.
    av_dict_set(&options, "format_whitelist", "mov,wav", 0);
    // The "file:" prefix keeps a name such as "http:x" or "concat:a|b" a plain file name.
    const std::string name = "file:" + std::filesystem::absolute(file).string();
    const int opened = avformat_open_input(&raw, name.c_str(), nullptr, &options);
    // Opening leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike, before check can throw.
    av_dict_free(&options);
    if (opened < 0) {
        // libav has freed the context already. "Invalid argument" from opening stands for a container
        // the whitelist refuses (or a header the demuxer refuses): either way, data it cannot read.
        check(opened == AVERROR(EINVAL) ? AVERROR_INVALIDDATA : opened);
    }
    return FormatContext(raw);
}

} // namespace

void decodeSpeechAudio(const std::filesystem::path& file, std::stop_token stopToken,
                       const std::function<void(std::span<const std::int16_t>)>& consume) {
    const StatusCheck check(stopToken);
    const FormatContext format = openLocalFile(file, stopToken, check);
    // Reads some packets ahead to fill in stream parameters the header does not give.
    check(avformat_find_stream_info(format.get(), nullptr));
    const AVCodec* codec = nullptr;
    // Also selects the decoder; a file without an audio stream gives a negative status and so an
    // exception.
    const int streamIndex = check(av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) {
            // Lets the demuxer skip the other streams; the read loop still drops any packet of
            // theirs that arrives.
            format->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVStream* stream = format->streams[streamIndex];

    const std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        check(AVERROR(ENOMEM));
    }
    check(avcodec_parameters_to_context(decoder.get(), stream->codecpar));
    decoder->pkt_timebase = stream->time_base;
    check(avcodec_open2(decoder.get(), codec, nullptr));
    // A file may give only a channel count, without speaker positions. The usual layout for that
    // count is assumed, stereo for 2, and mono if the count is not positive. The count is read
    // first because uninit clears it.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = decoder->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder->ch_layout);
        av_channel_layout_default(&decoder->ch_layout, channels > 0 ? channels : 1);
    }

    SwrContext* rawResampler = nullptr;
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    // The input side is fixed here from the opened decoder. At 48 kHz, a frame of 1,024 samples
    // becomes about 341 at 16 kHz.
    check(swr_alloc_set_opts2(&rawResampler, &mono, AV_SAMPLE_FMT_S16, speechSampleRate, &decoder->ch_layout,
                              decoder->sample_fmt, decoder->sample_rate, 0, nullptr));
    const std::unique_ptr<SwrContext, ResamplerFreer> resampler(rawResampler);
    check(swr_init(resampler.get()));

    const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) {
        check(AVERROR(ENOMEM));
    }
    std::vector<std::int16_t> samples;
    // Converts one decoded frame, or with nullptr what the resampler still holds.
    const auto convert = [&](const AVFrame* decoded) {
        const int inputCount = decoded != nullptr ? decoded->nb_samples : 0;
        // An upper bound that includes samples held back from earlier frames; the real count comes
        // from swr_convert.
        const int capacity = swr_get_out_samples(resampler.get(), inputCount);
        if (capacity <= 0) {
            return;
        }
        samples.resize(static_cast<std::size_t>(capacity));
        auto* output = reinterpret_cast<std::uint8_t*>(samples.data());
        const int converted = check(swr_convert(
            resampler.get(), &output, capacity,
            decoded != nullptr ? const_cast<const std::uint8_t**>(decoded->extended_data) : nullptr, inputCount));
        if (converted > 0) {
            // The buffer is reused for the next frame, so the span is valid only during this call.
            consume(std::span<const std::int16_t>(samples.data(), static_cast<std::size_t>(converted)));
        }
    };
    // One packet may yield several frames. EAGAIN means the decoder wants more input, EOF that it
    // is empty after the final flush. Taking every frame before the next packet keeps
    // avcodec_send_packet from refusing it with EAGAIN, which check would turn into an exception.
    const auto drainDecoder = [&] {
        for (;;) {
            const int status = avcodec_receive_frame(decoder.get(), frame.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return;
            }
            check(status);
            convert(frame.get());
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        const int status = av_read_frame(format.get(), packet.get());
        if (status == AVERROR_EOF) {
            break;
        }
        // Runs for every packet read, so a stop request is noticed between packets too.
        check(status);
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet costs its own samples only.
            if (sent != AVERROR_INVALIDDATA) {
                check(sent);
            }
            drainDecoder();
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet tells the decoder that no input follows, so it releases the frames it has
    // delayed.
    check(avcodec_send_packet(decoder.get(), nullptr));
    drainDecoder();
    convert(nullptr);
}

} // namespace kl
