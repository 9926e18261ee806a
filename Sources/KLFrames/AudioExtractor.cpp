/*
 * Converts the sound of a media file to mono AAC in a temporary M4A file, either by running the
 * ffmpeg program or with libav in this process. extract() makes the private folder, picks the road
 * by file extension and cleans up when the conversion throws. In-process, packets pass from the
 * decoder through the resampler and a sample queue to the encoder and the muxer. At the end these
 * stages must be flushed in that same order, or the last samples are lost. libav errors become
 * exceptions in check(), and the owner types free the libav objects on the way out.
 */
#include "KLFrames/AudioExtractor.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/SafeFile.h"
#include "KLCore/Uuid.h"
#include "KLFrames/LibavMedia.h"
#include "KLFrames/MediaFormats.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

namespace {

// Limits a run of the ffmpeg program; the in-process road has no deadline.
constexpr double processTimeoutSeconds = 300;
// Shared by makeTempURL(), which names the folder with it, and cleanup(), which removes a folder
// only when its name starts with it.
constexpr const char* privateFolderPrefix = "kinolog-audio.";
// Bits per second for the in-process encoder; the ffmpeg command line sets its own rate.
constexpr std::int64_t audioBitRate = 64000;

// ---- Owners of libav objects ----

struct ResamplerFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using libav::CodecContextPtr;
using libav::FramePtr;
using libav::PacketPtr;
using Resampler = std::unique_ptr<SwrContext, ResamplerFree>;
using Fifo = std::unique_ptr<AVAudioFifo, FifoFree>;

// The file is closed first because its handle is a field of the context freed next. A null handle
// is fine: that is the state before the file is opened and after extractViaLibav() has closed it.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using Output = std::unique_ptr<AVFormatContext, OutputFree>;

// Fails the conversion with libav's text, as an export failure.
void check(int status) {
    // libav errors are negative, so a return value that carries a count can be passed in as well.
    if (status < 0) {
        // Goes first, so an exception thrown here takes the place of the general export failure.
        libav::throwIfRefused(status);
        throw KLError::frameExtractionFailed(libav::errorText(status));
    }
}

// The first audio stream in file order wins: video, audio, audio gives 1. Without one the result
// is -1.
int firstAudioStream(const AVFormatContext* context) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Keeps the source's rate when the encoder lists it, which avoids a change of rate; otherwise
// 48000. A source at 192000 that is not in the list is thus resampled to 48000. The list ends with
// 0.
int encoderSampleRate(const AVCodec* encoder, int wanted) {
    const int* rates = encoder->supported_samplerates;
    if (!rates) {
        // Without a list there is nothing to compare with, so a positive rate is taken as it is.
        return wanted > 0 ? wanted : 48000;
    }
    for (; *rates != 0; ++rates) {
        if (*rates == wanted) {
            return wanted;
        }
    }
    return 48000;
}

// Decoded audio in, AAC packets out: resampled to mono, cut into the encoder's frame size and
// written to the muxer.
class AacWriter {
public:
    // The three pointers are borrowed and must outlive the writer. The encoder must already be
    // open, because its frame size is known only then.
    AacWriter(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream)
        : encoder_(encoder), output_(output), stream_(stream), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
        // Room for one frame to begin with; av_audio_fifo_write() enlarges the queue when more
        // arrives.
        fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, encoder_->frame_size));
        if (!packet_ || !frame_ || !fifo_) {
            check(AVERROR(ENOMEM));
        }
    }

    // Resamples `input` (absent: flush the resampler) into the queue and encodes every full frame.
    void add(SwrContext* resampler, const AVFrame* input) {
        const int inputSamples = input ? input->nb_samples : 0;
        // An upper bound that also counts samples the resampler still holds, so a flush with no
        // input gets room for them.
        const int capacity = swr_get_out_samples(resampler, inputSamples);
        check(capacity);
        if (capacity > 0) {
            std::uint8_t** planes = nullptr;
            check(av_samples_alloc_array_and_samples(&planes, nullptr, encoder_->ch_layout.nb_channels, capacity,
                                                     encoder_->sample_fmt, 0));
            // The result is not checked yet, since an exception here would leak the sample buffer.
            const int converted =
                swr_convert(resampler, planes, capacity,
                            input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr, inputSamples);
            // Nothing is queued when no samples came out; a negative status is carried on to the
            // check after the buffer is freed.
            const int written = converted > 0
                                    ? av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), converted)
                                    : converted;
            // The first plane's pointer owns the samples of all planes, and the array of pointers
            // is a second allocation, so both are freed, the samples first.
            av_freep(&planes[0]);
            av_freep(&planes);
            check(written);
        }
        // One input can fill several frames or none. With a frame size of 1024, 2500 queued
        // samples give two frames, and 452 wait for the next call.
        while (av_audio_fifo_size(fifo_.get()) >= encoder_->frame_size) {
            encodeFromQueue(encoder_->frame_size);
        }
    }

    // Encodes what is left (a shorter last frame) and drains the encoder.
    void finish() {
        // The encoder takes a frame shorter than its frame size only as the last one, so finish()
        // must run once, after the last add().
        if (const int left = av_audio_fifo_size(fifo_.get()); left > 0) {
            encodeFromQueue(left);
        }
        // A null frame tells the encoder that the input has ended, which makes it hand out the
        // packets it held back.
        send(nullptr);
    }

private:
    // The queue must hold at least `samples` samples; both callers make sure of it by its size.
    void encodeFromQueue(int samples) {
        // The encoder may still hold a reference to the last buffer, so the frame lets go of it
        // and gets a new one. This also resets the frame's fields, and size, format and layout
        // must be set again before the buffer is allocated.
        av_frame_unref(frame_.get());
        frame_->nb_samples = samples;
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = encoder_->sample_rate;
        check(av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout));
        check(av_frame_get_buffer(frame_.get(), 0));
        check(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), samples));
        // Times are counted in samples, the encoder's time base being one over the sample rate:
        // frames of 1024 start at 0, 1024, 2048.
        frame_->pts = nextPts_;
        nextPts_ += samples;
        send(frame_.get());
    }

    void send(const AVFrame* frame) {
        check(avcodec_send_frame(encoder_, frame));
        // One frame can give no packet or several. EAGAIN means that the encoder wants more input,
        // and AVERROR_EOF that it is drained after the null frame.
        while (true) {
            const int status = avcodec_receive_packet(encoder_, packet_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return;
            }
            check(status);
            // The muxer may choose another time base for the stream when it writes the header, so
            // the times are converted from the encoder's.
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            // Takes over the packet's data and leaves the packet blank, ready for the next round.
            check(av_interleaved_write_frame(output_, packet_.get()));
        }
    }

    // Borrowed from extractViaLibav(), which owns the encoder and the muxer; the stream belongs to
    // the muxer.
    AVCodecContext* encoder_;
    AVFormatContext* output_;
    AVStream* stream_;
    PacketPtr packet_;
    FramePtr frame_;
    Fifo fifo_;
    std::int64_t nextPts_ = 0;
};

} // namespace

AudioExtractor::AudioExtractor(std::vector<std::filesystem::path> toolFolders) : toolFolders_(std::move(toolFolders)) {}

bool AudioExtractor::hasAudioTrack(const std::filesystem::path& in, std::stop_token stop) const {
    if (FFmpegRouter::requiresFFmpeg(in)) {
        return true;
    }
    libav::MediaFile file(in, std::move(stop));
    return firstAudioStream(file.context()) >= 0;
}

std::filesystem::path AudioExtractor::extract(const std::filesystem::path& from, std::stop_token stop) const {
    // Tested before the folder is made, so a call that is already cancelled leaves nothing on the
    // disk.
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    // Neither road may open a named pipe or a device: the conversion would wait for a writer.
    SafeFile::rejectNonRegularFile(from, from.filename().string());
    const std::filesystem::path output = makeTempURL();
    try {
        if (FFmpegRouter::requiresFFmpeg(from)) {
            extractViaFFmpeg(from, output, stop);
        } else {
            extractViaLibav(from, output, stop);
        }
    } catch (...) {
        // Cancellation comes through here too. The file may not exist yet, which is no error for
        // cleanup(), and the exception under way is passed on.
        cleanup(output);
        throw;
    }
    return output;
}

void AudioExtractor::cleanup(const std::filesystem::path& url) {
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
    const std::filesystem::path folder = url.parent_path();
    // Keeps a path that did not come from makeTempURL() from costing the caller its folder.
    if (folder.filename().string().starts_with(privateFolderPrefix)) {
        std::filesystem::remove(folder, ignored); // only when empty
    }
}

std::filesystem::path AudioExtractor::makeTempURL() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    std::string pattern = (base / (std::string(privateFolderPrefix) + "XXXXXX")).string();
    // mkdtemp() replaces the six X's in place, so afterwards `pattern` holds the folder's real
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw PlatformError::fromErrno(errno, pattern);
    }
    return std::filesystem::path(pattern) / ("kinolog-audio-" + Uuid::random().string() + ".m4a");
}

void AudioExtractor::extractViaFFmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                      std::stop_token stop) const {
    // Without given paths the bridge looks for both tools in the folders, and its constructor
    // throws when either is missing.
    const FFmpegBridge bridge(std::nullopt, std::nullopt, processTimeoutSeconds, toolFolders_);
    // Options before "-i" apply to the input, so both whitelists must stand there; those after it
    // shape the output. "-vn" leaves out the pictures and "-ac 1" mixes to one channel. The
    // absolute path keeps a file name that starts with "-" from being read as an option.
    const ProcessResult run =
        bridge.runProcess(bridge.ffmpegURL(),
                          {"-y", "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                           MediaFormats::allowedDemuxers, "-i", std::filesystem::absolute(input).string(), "-vn", "-ac",
                           "1", "-c:a", "aac", "-b:a", "32k", "-f", "mp4", output.string()},
                          std::move(stop));
    if (run.exitStatus != 0) {
        throw KLError::frameExtractionFailed("ffmpeg audio extract exit " + std::to_string(run.exitStatus));
    }
}

// The order of the steps is fixed: the encoder is opened before its parameters are copied to the
// stream, the header is written before the first packet, and the trailer after the last. The
// output gets its final name only when all of this has succeeded.
void AudioExtractor::extractViaLibav(const std::filesystem::path& input, const std::filesystem::path& output,
                                     std::stop_token stop) {
    libav::MediaFile file(input, std::move(stop));
    AVFormatContext* source = file.context();
    const int audioIndex = firstAudioStream(source);
    if (audioIndex < 0) {
        throw KLError::frameExtractionFailed("no audio track in " + input.filename().string());
    }
    CodecContextPtr decoder = libav::openDecoder(file, audioIndex, 0);
    // Some sources tell only how many channels there are, not which. The resampler needs a real
    // layout to mix down, so the usual one for the count is taken: 2 becomes stereo, 0 becomes
    // mono.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = decoder->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder->ch_layout);
        av_channel_layout_default(&decoder->ch_layout, channels > 0 ? channels : 1);
    }

    const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    CodecContextPtr encoder(encoderCodec ? avcodec_alloc_context3(encoderCodec) : nullptr);
    // Written under a temporary name in the same private folder, then renamed: the muxer reads the
    // file back to move its index in front of the audio (fast start, for network use).
    const std::filesystem::path partial = std::filesystem::absolute(output).string() + ".partial";
    AVFormatContext* rawOutput = nullptr;
    // The muxer is chosen by name, since the ".partial" ending says nothing about the format;
    // "ipod" is libav's name for its M4A muxer.
    if (!encoder || avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", partial.c_str()) < 0 || !rawOutput) {
        throw KLError::frameExtractionFailed("could not create m4a exporter");
    }
    Output muxer(rawOutput);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = encoderSampleRate(encoderCodec, decoder->sample_rate);
    av_channel_layout_default(&encoder->ch_layout, 1);
    encoder->bit_rate = audioBitRate;
    encoder->time_base = AVRational{1, encoder->sample_rate};
    // Such formats keep the codec's setup data in the file header rather than in the packets. The
    // encoder must be told before it is opened.
    if ((muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(encoder.get(), encoderCodec, nullptr));

    AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
    if (!stream) {
        check(AVERROR(ENOMEM));
    }
    // Copied only after the encoder is open, when its setup data and frame size exist.
    check(avcodec_parameters_from_context(stream->codecpar, encoder.get()));
    stream->time_base = encoder->time_base;

    SwrContext* rawResampler = nullptr;
    // The output's layout, format and rate come first, then the input's; swapping them would still
    // compile.
    check(swr_alloc_set_opts2(&rawResampler, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                              &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr));
    Resampler resampler(rawResampler);
    check(swr_init(resampler.get()));

    // Removes the unfinished file on each way out that does not reach the rename. It is set up
    // before the file is opened, so a failure while opening is covered too.
    struct PartialFile {
        const std::filesystem::path& path;
        bool kept = false;
        ~PartialFile() {
            if (!kept) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } partialFile{partial};
    // Fast start makes the muxer open the file a second time by itself. This option holds that
    // opening to local files, and the dictionary below does the same for the one made here.
    check(av_opt_set(muxer.get(), "protocol_whitelist", "file", 0));
    AVDictionary* ioOptions = nullptr;
    av_dict_set(&ioOptions, "protocol_whitelist", "file", 0);
    const int opened = avio_open2(&muxer->pb, partial.c_str(), AVIO_FLAG_WRITE, nullptr, &ioOptions);
    // Freed before the status is checked, because check() may throw; the header's options below
    // follow the same pattern.
    av_dict_free(&ioOptions);
    check(opened);
    AVDictionary* muxerOptions = nullptr;
    av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    const int headerWritten = avformat_write_header(muxer.get(), &muxerOptions);
    av_dict_free(&muxerOptions);
    check(headerWritten);

    AacWriter writer(encoder.get(), muxer.get(), stream);
    PacketPtr packet(av_packet_alloc());
    FramePtr decoded(av_frame_alloc());
    if (!packet || !decoded) {
        check(AVERROR(ENOMEM));
    }
    // One packet can hold several frames, so the decoder is emptied after each packet. That also
    // leaves it ready to accept the next one.
    auto drainDecoder = [&] {
        while (true) {
            const int status = avcodec_receive_frame(decoder.get(), decoded.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return;
            }
            check(status);
            writer.add(resampler.get(), decoded.get());
            av_frame_unref(decoded.get());
        }
    };
    while (true) {
        const int status = file.readPacket(packet.get());
        // The end of the file is a negative status too, so it must be told apart before the test
        // for errors.
        if (status == AVERROR_EOF) {
            break;
        }
        if (status < 0) {
            file.fail(status);
        }
        if (packet->stream_index == audioIndex) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet is passed over and the conversion goes on with the next; other
            // errors end it.
            if (sent < 0 && sent != AVERROR_INVALIDDATA) {
                check(sent);
            }
            drainDecoder();
        } else {
            av_packet_unref(packet.get());
        }
    }
    // The decoder, the resampler and the encoder each hold back some samples. A null input flushes
    // each in turn, and the order follows the data, since what one releases is input for the next.
    check(avcodec_send_packet(decoder.get(), nullptr));
    drainDecoder();
    writer.add(resampler.get(), nullptr);
    writer.finish();
    check(av_write_trailer(muxer.get()));
    // Closed here rather than left to the owner, so that a late write error, such as a full disk,
    // is seen before the rename. The handle is null afterwards, and the owner closes nothing
    // again.
    check(avio_closep(&muxer->pb));
    // The permissions are set first, so the file never stands under its final name with wider
    // ones. Both names lie in the same folder, so the rename replaces the name in one step.
    if (::chmod(partial.c_str(), 0600) != 0 || ::rename(partial.c_str(), output.c_str()) != 0) {
        throw PlatformError::fromErrno(errno, output.string());
    }
    partialFile.kept = true;
}

} // namespace kl
