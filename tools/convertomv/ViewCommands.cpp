// `convertomv unpack` and `snapshot`: a finished container's pictures reconstructed as a player
// shows them, written as an ordinary 360 video (with the container's sound) or as one view.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Cli.h"
#include "OutputRule.h"
#include "container/ContainerReader.h"
#include "container/Reconstruction.h"
#include "frame/FfmpegPtr.h"

namespace cli {
namespace {

// Bounds --width as well as the height of the finished picture, in which stereo eyes are stacked.
constexpr int kMaxPictureEdge = 16384;

// hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
// thread.
int Threads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16); }

// Accepts decimal text only if all of it is a number within lo..hi, so "12x" and the empty text
// fail. On failure `out` keeps its value.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value has to be removed first.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and turns too large a number into infinity; the finite test
    // refuses all three.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// --- The output video ---------------------------------------------------------------------------

struct UnpackOptions {
    std::string input, output;
    bool cube = false;
    int width = 0;  // 0: the container's own resolution
    // First and last frame, both included; unset means the whole video.
    std::optional<std::pair<uint32_t, uint32_t>> frames;
    bool lossless = false;
    // Has no effect together with `lossless`, which sets a fixed quantiser instead.
    int crf = 18;
};

// The container's sound, decoded stream by stream into one multichannel track and encoded
// for the output file.
class SoundTrack {
public:
    // Prepares decoders, encoder, output stream, converter and queue. It must run before the file
    // header is written, since it adds a stream, and WriteUntil may be called only after that
    // header. The range covers firstSample up to but not including endSample, counted per channel
    // from the start of the container's sound. The reader is kept by pointer and must outlive the
    // object.
    bool Open(ContainerReader& reader, AVFormatContext* fmt, bool preferAac, uint64_t firstSample, uint64_t endSample,
              std::string& error) {
        const ContainerHeader& h = reader.Header();
        m_reader = &reader;
        m_streams = h.iAudioStreams;
        m_perStream = h.iAudioStreamChannels;
        // Stream s supplies the channels from s * m_perStream on: with two channels a stream,
        // stream 3 fills channels 6 and 7.
        m_channels = m_streams * m_perStream;
        m_rate = h.iAudioSampleRate;
        m_next = firstSample;
        m_first = firstSample;
        m_end = endSample;
        const AVCodec* flac = avcodec_find_decoder(AV_CODEC_ID_FLAC);
        // Each stream needs a decoder of its own, because DecodeNextFrame feeds all of them in
        // turn, one packet each.
        for (int s = 0; s < m_streams; ++s) {
            ff::CodecContext d(flac ? avcodec_alloc_context3(flac) : nullptr);
            if (!d) return Fail(error, "no FLAC decoder");
            av_channel_layout_default(&d->ch_layout, m_perStream);
            d->sample_rate = m_rate;
            if (avcodec_open2(d.get(), flac, nullptr) < 0) return Fail(error, "the FLAC decoder does not open");
            m_decoders.push_back(std::move(d));
        }
        const AVCodec* codec = avcodec_find_encoder(preferAac ? AV_CODEC_ID_AAC : AV_CODEC_ID_FLAC);
        m_encoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (!m_encoder) return Fail(error, "no sound encoder");
        av_channel_layout_default(&m_encoder->ch_layout, m_channels);
        m_encoder->sample_rate = m_rate;
        // Takes the first sample format the encoder lists; the converter set up below delivers
        // whatever that is.
        m_encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        // The rate grows with the channels: two channels get 192000 bits per second.
        if (codec->id == AV_CODEC_ID_AAC) m_encoder->bit_rate = 96000LL * m_channels;
        m_encoder->time_base = {1, m_rate};
        // Has to be set before the encoder opens, because it decides whether the codec headers go
        // into the extradata that is copied to the stream below.
        if (fmt->oformat->flags & AVFMT_GLOBALHEADER) m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int r = avcodec_open2(m_encoder.get(), codec, nullptr); r < 0)
            return Fail(error, "the sound's " + std::to_string(m_channels) + " channel(s) cannot be encoded as " +
                                   codec->name + " (" + AvError(r) + "); write a .mkv file instead");
        // The new stream belongs to the format context; this class only keeps the pointer.
        m_stream = avformat_new_stream(fmt, nullptr);
        if (!m_stream || avcodec_parameters_from_context(m_stream->codecpar, m_encoder.get()) < 0)
            return Fail(error, "the sound stream cannot be added");
        m_stream->time_base = m_encoder->time_base;
        // Layout and rate are equal on both sides, so the converter changes nothing but the sample
        // format, from planar float to the encoder's own.
        AVChannelLayout planar{};
        av_channel_layout_default(&planar, m_channels);
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &m_encoder->ch_layout, m_encoder->sample_fmt, m_rate, &planar, AV_SAMPLE_FMT_FLTP,
                                m_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return Fail(error, "the sound cannot be converted");
        }
        m_swr.reset(swr);
        // 4096 is just the starting size; the queue grows when more is written.
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_channels, 4096);
        if (!m_fifo) return Fail(error, "out of memory");
        // Encoders with a fixed frame size need exactly that many samples in each frame but the
        // last. A size of 0 means any number will do, and 4096 is used.
        m_frameSize = m_encoder->frame_size > 0 ? m_encoder->frame_size : 4096;
        return true;
    }
    // The queue is a plain C object and needs freeing by hand, also when Open failed halfway.
    ~SoundTrack() {
        if (m_fifo) av_audio_fifo_free(m_fifo);
    }

    // Encodes the sound up to `seconds` after the first sample (all of it at the end).
    bool WriteUntil(AVFormatContext* fmt, double seconds, bool bLast, std::string& error) {
        // Each pass encodes one encoder frame until enough sound is written. Whole frames may run
        // past the target: 0.5 s at 48000 Hz asks for 24000 samples, and with frames of 1024 the
        // loop stops at 24 frames, or 24576 samples. The next call takes that lead into account
        // through m_written.
        for (;;) {
            const uint64_t target = m_first + static_cast<uint64_t>(std::max(seconds, 0.0) * m_rate);
            // With bLast the time is ignored and the end of the range counts.
            const uint64_t until = bLast ? m_end : std::min(m_end, target);
            if (m_first + m_written >= until) break;
            // Decodes ahead until a full encoder frame is queued or the source range is used up.
            while (av_audio_fifo_size(m_fifo) < m_frameSize && m_next < m_end)
                if (!DecodeNextFrame(error)) return false;
            // Fewer than m_frameSize samples are left only when the range is exhausted, so a short
            // frame can only be the last one.
            const int n = std::min(av_audio_fifo_size(m_fifo), m_frameSize);
            // Reached when the container's sound ended before the requested time; the track is
            // then simply shorter than the video.
            if (n <= 0) break;
            if (!EncodeSamples(fmt, n, error)) return false;
        }
        // Draining ends the encoder's stream, so bLast belongs to the final call alone.
        if (bLast) return Drain(fmt, error);
        return true;
    }

private:
    static bool Fail(std::string& error, std::string text) {
        error = std::move(text);
        return false;
    }

    // Decodes the next 1024-sample step of every stream and queues the samples in the range.
    bool DecodeNextFrame(std::string& error) {
        const ContainerHeader& h = m_reader->Header();
        // Finds the audio frame that holds m_next. With 1024 samples a frame and m_next = 5000
        // this is frame 4, which starts at 4096; 904 samples are then skipped, 120 are queued and
        // m_next becomes 5120.
        const uint32_t frame = static_cast<uint32_t>(m_next / h.iSamplesPerAudioFrame);
        if (frame >= h.lTotalAudioFrameNum) {
            m_end = m_next;  // the sound ends before the video
            return true;
        }
        const uint64_t frameStart = uint64_t{frame} * h.iSamplesPerAudioFrame;
        std::vector<std::vector<float>> channels(m_channels);
        size_t samples = SIZE_MAX;
        ff::Packet packet = ff::MakePacket();
        ff::Frame decoded = ff::MakeFrame();
        // All streams are read at the same frame number, which keeps the channels of the joint
        // track aligned in time.
        for (int s = 0; s < m_streams; ++s) {
            std::vector<uint8_t> data;
            if (!m_reader->ReadAudioPacket(frame, s, data)) return Fail(error, m_reader->Error());
            if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return Fail(error, "out of memory");
            std::copy(data.begin(), data.end(), packet->data);
            const int sent = avcodec_send_packet(m_decoders[s].get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0) return Fail(error, "audio frame " + std::to_string(frame) + " does not decode");
            size_t got = 0;
            while (avcodec_receive_frame(m_decoders[s].get(), decoded.get()) == 0) {
                // The second test guards against a decoded frame with fewer channels than the
                // header states; a channel left without data is filled with silence below.
                for (int c = 0; c < m_perStream && c < decoded->ch_layout.nb_channels; ++c)
                    AppendChannel(*decoded, c, channels[s * m_perStream + c]);
                got += decoded->nb_samples;
                av_frame_unref(decoded.get());
            }
            // The stream with the fewest samples sets the length for all, so no channel runs ahead
            // of the others.
            samples = std::min(samples, got);
        }
        // Applies only when there is no stream at all and the minimum was never lowered.
        if (samples == SIZE_MAX) samples = 0;
        // Keep only the samples inside [m_next, m_end).
        const uint64_t skip = m_next > frameStart ? m_next - frameStart : 0;
        // The subtraction cannot go below zero: the caller decodes only while m_next < m_end, and
        // frameStart is not above m_next.
        const uint64_t stop = std::min<uint64_t>(samples, m_end - frameStart);
        if (samples == 0) {
            // Nothing came out of this frame, so the sound ends here; moving m_end also stops the
            // loops in WriteUntil.
            m_end = m_next;
            return true;
        }
        if (stop > skip) {
            std::vector<float*> planes(m_channels);
            for (int c = 0; c < m_channels; ++c) {
                // Brings every channel to the same length, cutting a longer one and padding a
                // shorter one with zeros, so that the pointer after `skip` has enough samples
                // behind it.
                channels[c].resize(samples, 0.0f);
                planes[c] = channels[c].data() + skip;
            }
            if (av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(planes.data()), static_cast<int>(stop - skip)) < 0)
                return Fail(error, "out of memory");
        }
        m_next = frameStart + std::max<uint64_t>(samples, 1);
        return true;
    }

    // Appends channel c as floats in -1..1. Interleaved formats keep all channels in data[0], so
    // the sample is at i * channels + c; planar ones have one array per channel. A 16-bit value of
    // 16384 becomes 0.5. The 32-bit cases divide in double and round to float only once at the
    // end. Any other format gives zeros, which keeps the length right.
    static void AppendChannel(const AVFrame& f, int c, std::vector<float>& out) {
        const int n = f.nb_samples, channels = f.ch_layout.nb_channels;
        for (int i = 0; i < n; ++i) {
            float v = 0;
            switch (f.format) {
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(f.data[0])[i * channels + c] / 32768.0f; break;
                case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(f.data[c])[i] / 32768.0f; break;
                case AV_SAMPLE_FMT_S32: v = static_cast<float>(reinterpret_cast<const int32_t*>(f.data[0])[i * channels + c] / 2147483648.0); break;
                case AV_SAMPLE_FMT_S32P: v = static_cast<float>(reinterpret_cast<const int32_t*>(f.data[c])[i] / 2147483648.0); break;
                default: break;
            }
            out.push_back(v);
        }
    }

    // Moves n queued samples through the converter into the encoder. The caller makes sure that n
    // is positive and no more than the queue holds.
    bool EncodeSamples(AVFormatContext* fmt, int n, std::string& error) {
        ff::Frame in = ff::MakeFrame();
        // A fresh output frame each time, because the encoder may keep a reference to its buffers
        // after the call.
        ff::Frame out = ff::MakeFrame();
        if (!in || !out) return Fail(error, "out of memory");
        in->nb_samples = n;
        in->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&in->ch_layout, m_channels);
        out->nb_samples = n;
        out->format = m_encoder->sample_fmt;
        av_channel_layout_copy(&out->ch_layout, &m_encoder->ch_layout);
        out->sample_rate = m_rate;
        // The buffer size follows from format, layout and number of samples, so these must be set
        // first.
        if (av_frame_get_buffer(in.get(), 0) < 0 || av_frame_get_buffer(out.get(), 0) < 0) return Fail(error, "out of memory");
        av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(in->data), n);
        // Input and output rates are equal, so n samples in give n samples out and the converter
        // holds none back.
        if (swr_convert(m_swr.get(), out->data, n, const_cast<const uint8_t**>(in->data), n) < 0)
            return Fail(error, "the sound cannot be converted");
        // Time stamps count written samples from 0 in units of 1 / m_rate, so an excerpt from the
        // middle of the video still starts at time zero.
        out->pts = static_cast<int64_t>(m_written);
        m_written += static_cast<uint64_t>(n);
        if (avcodec_send_frame(m_encoder.get(), out.get()) < 0) return Fail(error, "the sound cannot be encoded");
        return WritePackets(fmt, error);
    }

    // A null frame marks the end of input; the encoder then hands over the packets it was still
    // holding.
    bool Drain(AVFormatContext* fmt, std::string& error) {
        avcodec_send_frame(m_encoder.get(), nullptr);
        return WritePackets(fmt, error);
    }

    bool WritePackets(AVFormatContext* fmt, std::string& error) {
        ff::Packet pkt = ff::MakePacket();
        while (avcodec_receive_packet(m_encoder.get(), pkt.get()) == 0) {
            // Writing the file header may have changed the stream's time base, so the encoder's
            // time stamps are converted for each packet.
            av_packet_rescale_ts(pkt.get(), m_encoder->time_base, m_stream->time_base);
            pkt->stream_index = m_stream->index;
            // This call takes over the packet's data and leaves the packet blank, so it can be
            // used again without an unref, even after an error.
            if (const int r = av_interleaved_write_frame(fmt, pkt.get()); r < 0)
                return Fail(error, "cannot write the sound: " + AvError(r));
        }
        return true;
    }

    ContainerReader* m_reader = nullptr;
    int m_streams = 0, m_perStream = 0, m_channels = 0, m_rate = 0, m_frameSize = 0;
    // m_first, m_next and m_end are sample positions in the container, m_next being the next one
    // to decode. m_written counts encoded samples from m_first on, so m_first + m_written is
    // comparable with the others.
    uint64_t m_first = 0, m_next = 0, m_end = 0, m_written = 0;
    std::vector<ff::CodecContext> m_decoders;
    ff::CodecContext m_encoder;
    ff::Swr m_swr;
    AVAudioFifo* m_fifo = nullptr;
    AVStream* m_stream = nullptr;
};

// Renders the chosen frames and encodes them into a temporary file that takes the output name only
// at the very end. The order matters: both streams are set up before the header, pictures and
// sound are then written side by side, and encoders are flushed before the trailer.
int Unpack(const UnpackOptions& o) {
    av_log_set_level(AV_LOG_ERROR);
    ContainerReader reader;
    if (!OpenReader(o.input, reader, true)) return kExitJobFailed;
    const ContainerHeader& h = reader.Header();
    // Must come before the subtraction below, which would wrap around for zero frames.
    if (h.iFrameCount == 0) {
        std::fprintf(stderr, "convertomv: %s holds no frames\n", o.input.c_str());
        return kExitJobFailed;
    }
    uint32_t first = 0, last = h.iFrameCount - 1;
    if (o.frames) {
        // Only the upper end needs a test, because RunUnpack has already refused a range whose
        // first number is larger.
        if (o.frames->second >= h.iFrameCount)
            return UsageError("frames " + std::to_string(o.frames->first) + "-" + std::to_string(o.frames->second) +
                              " lie outside the video (frames 0-" + std::to_string(h.iFrameCount - 1) + ")");
        first = o.frames->first;
        last = o.frames->second;
    }
    // The rate is inverted for the time base and used as a divisor for the sound positions, so
    // zero must not get through.
    if (h.iFrameRateNum <= 0 || h.iFrameRateDen <= 0) {
        std::fprintf(stderr, "convertomv: %s: frame rate %d/%d is not positive\n", o.input.c_str(), h.iFrameRateNum,
                     h.iFrameRateDen);
        return kExitJobFailed;
    }
    ContainerPictures pictures(reader);
    const int eyes = pictures.Eyes();
    const int F = pictures.FaceEdge();
    // Eye picture size: 2:1 equirectangular, or 3 x 2 cube cells.
    // By default one output pixel per face pixel, within the largest picture the encoder takes.
    int eyeWidth, eyeHeight;
    if (o.cube) {
        // An eye is two thirds as high as it is wide, so two stacked eyes reach 4/3 of the width:
        // 16384 * 3 / 4 = 12288 is the widest stereo picture, exactly 16384 high. Dividing by 6
        // and multiplying again rounds down to three even faces; for mono this gives 16380.
        const int widest = eyes == 2 ? kMaxPictureEdge * 3 / 4 / 6 * 6 : kMaxPictureEdge / 6 * 6;
        eyeWidth = o.width ? o.width : std::min(3 * F, widest);
        // eyeWidth / 3 is the edge of one cube cell and two cells lie on top of each other: 3072
        // wide gives 2048 high.
        eyeHeight = eyeWidth / 3 * 2;
    } else {
        const int widest = kMaxPictureEdge;  // stereo: two eyes of half the width's height
        // A face spans a quarter of the full circle, hence four face edges: F = 1024 gives 4096 x
        // 2048 for each eye.
        eyeWidth = o.width ? o.width : std::min(4 * F, widest);
        eyeHeight = eyeWidth / 2;
    }
    const int width = eyeWidth, height = eyeHeight * eyes;
    // Only a stereo cube picture with a --width above 12288 gets here: 12294 would need 16392
    // rows.
    if (height > kMaxPictureEdge)
        return UsageError("a " + std::to_string(width) + "x" + std::to_string(height) + " picture is too large; choose a smaller --width");

    // Guessed from the name the user gave and passed on explicitly, so the ending of the temporary
    // name plays no part.
    const AVOutputFormat* oformat = av_guess_format(nullptr, o.output.c_str(), nullptr);
    if (!oformat) return UsageError("no video format for the name " + o.output + " (use .mp4, .mkv or .mov)");
    PendingOutput pending(o.output);
    const std::string& temporary = pending.Temporary();
    AVFormatContext* rawFmt = nullptr;
    if (avformat_alloc_output_context2(&rawFmt, oformat, nullptr, temporary.c_str()) < 0 || !rawFmt) {
        std::fputs("convertomv: out of memory\n", stderr);
        return kExitJobFailed;
    }
    ff::OutputFormat fmt(rawFmt);
    // Spherical metadata is written by the MP4 muxer only at this level.
    fmt->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    std::string error;
    // The way out for errors from here on: it releases the muxer before dropping the temporary
    // file. If an interrupt was requested, the job is reported as cancelled and `text` is not
    // shown, because the error may only be a result of the interrupt.
    auto fail = [&](const std::string& text) {
        fmt.reset();
        pending.Discard();
        if (CancelRequested()) return CancelledBeforeWriting(o.output);
        std::fprintf(stderr, "convertomv: %s\n", text.c_str());
        return kExitJobFailed;
    };

    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    ff::CodecContext enc(x264 ? avcodec_alloc_context3(x264) : nullptr);
    if (!enc) return fail("no libx264 encoder");
    const AVRational rate{h.iFrameRateNum, h.iFrameRateDen};
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick lasts one frame, 1001/30000 s at 30000/1001 frames per second, so a frame's time
    // stamp is simply its number.
    enc->time_base = av_inv_q(rate);
    enc->framerate = rate;
    if (oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", o.lossless ? "veryfast" : "fast", 0);
    // A quantiser of 0 makes x264 lossless for 8-bit video; what is kept exactly is the rendered
    // 4:2:0 picture.
    if (o.lossless)
        av_dict_set(&options, "qp", "0", 0);
    else
        av_dict_set(&options, "crf", std::to_string(o.crf).c_str(), 0);
    const int opened = avcodec_open2(enc.get(), x264, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening worked.
    av_dict_free(&options);
    if (opened < 0) return fail("the video encoder does not open: " + AvError(opened));
    AVStream* video = avformat_new_stream(fmt.get(), nullptr);
    if (!video || avcodec_parameters_from_context(video->codecpar, enc.get()) < 0) return fail("cannot add the video stream");
    video->time_base = enc->time_base;
    video->avg_frame_rate = rate;
    if (!o.cube) {
        // Players that honour it show the picture as a sphere (and two eyes for a stereo one).
        size_t size = 0;
        // Once added, the mapping belongs to the stream; it is freed here only if adding failed.
        if (AVSphericalMapping* map = av_spherical_alloc(&size)) {
            map->projection = AV_SPHERICAL_EQUIRECTANGULAR;
            if (av_stream_add_side_data(video, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t*>(map), size) < 0) av_free(map);
        }
        if (eyes == 2) {
            if (AVStereo3D* stereo = av_stereo3d_alloc()) {
                // Matches the render loop below, which places eye 1 under eye 0.
                stereo->type = AV_STEREO3D_TOPBOTTOM;
                if (av_stream_add_side_data(video, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(stereo), sizeof *stereo) < 0)
                    av_free(stereo);
            }
        }
    }

    const double fps = av_q2d(rate);
    SoundTrack sound;
    const bool hasSound = h.lTotalAudioFrameNum > 0;
    if (hasSound) {
        // MP4 and MOV files get AAC, as does any format that does not state support for FLAC;
        // other files keep the sound lossless up to the encoder's sample format.
        const std::string name = oformat->name;
        const bool aac = name.find("mp4") != std::string::npos || name.find("mov") != std::string::npos ||
                         avformat_query_codec(oformat, AV_CODEC_ID_FLAC, FF_COMPLIANCE_NORMAL) != 1;
        // Frame numbers become sample positions, with the end taken from the start of the frame
        // after the last. Frames 30-59 at 30 frames per second and 48000 Hz give samples 48000 up
        // to 96000.
        const uint64_t firstSample = static_cast<uint64_t>(std::llround(first / fps * h.iAudioSampleRate));
        const uint64_t endSample = static_cast<uint64_t>(std::llround((last + 1) / fps * h.iAudioSampleRate));
        if (!sound.Open(reader, fmt.get(), aac, firstSample, endSample, error)) return fail(error);
    }

    // Formats with this flag handle their output themselves and must not be given a file handle.
    if (!(oformat->flags & AVFMT_NOFILE)) {
        // Created anew first, so that the muxer writes into this command's own file only.
        if (const std::string e = pending.WriteAll(nullptr, 0); !e.empty()) return fail("cannot write " + o.output + ": " + e);
        if (const int r = avio_open(&fmt->pb, temporary.c_str(), AVIO_FLAG_WRITE); r < 0)
            return fail("cannot write " + o.output + ": " + AvError(r));
    }
    // Both streams have to exist by now. The muxer may replace their time bases here, which is why
    // packets are rescaled afterwards.
    if (const int r = avformat_write_header(fmt.get(), nullptr); r < 0) return fail("cannot write " + o.output + ": " + AvError(r));

    ff::Frame frame = ff::MakeFrame();
    ff::Packet packet = ff::MakePacket();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("out of memory");
    // Writes whatever the encoder has ready, which may be nothing for the first frames. On failure
    // the reason is left in `error` for the caller to pass to `fail`.
    auto writeVideoPackets = [&]() -> bool {
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
            av_packet_rescale_ts(packet.get(), enc->time_base, video->time_base);
            packet->stream_index = video->index;
            if (const int r = av_interleaved_write_frame(fmt.get(), packet.get()); r < 0) {
                error = "cannot write " + o.output + ": " + AvError(r);
                return false;
            }
        }
        return true;
    };

    // Start picks the first frame; each call to Next in the loop then gives the following one, so
    // the frames have to be taken in order.
    if (!pictures.Start(first)) return fail(o.input + ": " + pictures.Error());
    std::array<CubeFaces, 2> faces;
    ViewSpec view;
    view.kind = o.cube ? ViewKind::CubeCells : ViewKind::Equirect;
    const int threads = Threads();
    // `last` is below the frame count, so f can pass it without wrapping around.
    for (uint32_t f = first; f <= last; ++f) {
        if (CancelRequested()) return fail("cancelled");
        if (!pictures.Next(faces)) return fail(o.input + ": " + pictures.Error());
        // The encoder may still refer to the previous picture's buffers; this call gives the frame
        // new ones in that case, so that drawing does not alter a picture waiting to be encoded.
        if (av_frame_make_writable(frame.get()) < 0) return fail("out of memory");
        for (int e = 0; e < eyes; ++e) {
            Yuv420View out;
            out.width = eyeWidth;
            out.height = eyeHeight;
            for (int p = 0; p < 3; ++p) {
                out.stride[p] = frame->linesize[p];
                // Eye 1 starts eyeHeight rows further down, and half as many in the two chroma
                // planes: with 2048 rows per eye that is luma row 2048 and chroma row 1024. The
                // step uses the frame's line size, which may be larger than the visible width.
                out.plane[p] = frame->data[p] + static_cast<ptrdiff_t>(e) * (p ? eyeHeight / 2 : eyeHeight) * frame->linesize[p];
            }
            RenderView(faces[e], view, out, threads);
        }
        // Counted from the first chosen frame, so that an excerpt starts at zero like its sound.
        frame->pts = f - first;
        if (avcodec_send_frame(enc.get(), frame.get()) < 0) return fail("the video cannot be encoded");
        if (!writeVideoPackets()) return fail(error);
        // Brings the sound up to the end of this picture. Writing both in step keeps the muxer
        // from queueing long stretches of one stream while it waits for the other.
        if (hasSound && !sound.WriteUntil(fmt.get(), (f - first + 1) / fps, false, error)) return fail(error);
    }
    // Ends the video input so that the encoder gives out its delayed pictures before the rest of
    // the sound and the trailer are written.
    avcodec_send_frame(enc.get(), nullptr);
    if (!writeVideoPackets()) return fail(error);
    if (hasSound && !sound.WriteUntil(fmt.get(), 0, true, error)) return fail(error);
    if (const int r = av_write_trailer(fmt.get()); r < 0) return fail("cannot write " + o.output + ": " + AvError(r));
    // A failed write may show only in the error field or when the last buffer is flushed on
    // closing, so both are checked before the file is accepted.
    if (fmt->pb && (fmt->pb->error < 0 || avio_closep(&fmt->pb) < 0)) return fail("cannot write " + o.output);
    // The muxer is released before the temporary file is put in place.
    fmt.reset();
    if (const std::string e = pending.Commit(); !e.empty()) return fail("cannot write " + o.output + ": " + e);
    std::printf("%s: %dx%d %s%s, %u frame(s)%s\n", o.output.c_str(), width, height, o.cube ? "cube" : "equirectangular",
                eyes == 2 ? " (top-bottom stereo)" : "", last - first + 1, hasSound ? ", with sound" : "");
    return kExitOk;
}

}  // namespace

int RunUnpack(const std::vector<std::string>& args) {
    UnpackOptions o;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it as a file name. Returns false at the end of the list.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--to") {
            if (!value(v) || (v != "equirect" && v != "cubemap")) return UsageError("--to takes equirect or cubemap");
            o.cube = v == "cubemap";
        } else if (a == "--width") {
            if (!value(v) || !ParseInt(v, 16, kMaxPictureEdge, n)) return UsageError("--width takes a number of pixels, 16.." + std::to_string(kMaxPictureEdge));
            o.width = static_cast<int>(n);
        } else if (a == "--frames") {
            long long x = 0, y = 0;
            // A missing value and a missing dash both end as npos and share one message. The first
            // dash splits the text, so "-5-10" leaves an empty first number, which ParseInt
            // refuses.
            const size_t dash = value(v) ? v.find('-') : std::string::npos;
            if (dash == std::string::npos || !ParseInt(v.substr(0, dash), 0, UINT32_MAX, x) ||
                !ParseInt(v.substr(dash + 1), 0, UINT32_MAX, y) || x > y)
                return UsageError("--frames takes a range A-B of frame numbers, A <= B, counted from 0");
            // Whether the range fits the video is checked in Unpack, once the header is known.
            o.frames = std::make_pair(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        } else if (a == "--lossless") {
            o.lossless = true;
        } else if (a == "--crf") {
            if (!value(v) || !ParseInt(v, 0, 51, n)) return UsageError("--crf takes 0..51");
            o.crf = static_cast<int>(n);
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return UsageError("unpack takes a container file and an output video file");
    o.input = files[0];
    o.output = files[1];
    // Checked before the container is opened, so a bad output name is reported at once and not
    // after a long job.
    if (const OutputCheck check = CheckOutput(o.output, {o.input}); check.status != 0) return RefuseOutput(check);
    // Tested after the loop because --to may follow --width. Both rules keep width and height
    // even, as 4:2:0 colour needs: an equirectangular width of 1022 would give 511 rows. A width
    // of 0 means that none was given.
    if (o.width && (o.cube ? o.width % 6 : o.width % 4))
        return UsageError(o.cube ? "--width of a cube picture must be a multiple of 6 (three even faces)"
                                 : "--width of an equirectangular picture must be a multiple of 4");
    CatchInterrupts();
    return Unpack(o);
}

int RunSnapshot(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    long long frame = 0, eye = 0, width = 1280, height = 720;
    double yaw = 0, pitch = 0, fov = 90;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // A missing value becomes an empty text, which every parser below refuses, so an option at
        // the end of the line gets its normal message. The index moves on only after the value was
        // accepted.
        const std::string v = hasValue ? args[i + 1] : std::string();
        if (a == "--frame") {
            if (!ParseInt(v, 0, UINT32_MAX, frame)) return UsageError("--frame takes a frame number, counted from 0");
            ++i;
        } else if (a == "--yaw") {
            if (!ParseDouble(v, yaw)) return UsageError("--yaw takes degrees");
            ++i;
        } else if (a == "--pitch") {
            if (!ParseDouble(v, pitch) || pitch < -90 || pitch > 90) return UsageError("--pitch takes degrees, -90..90");
            ++i;
        } else if (a == "--fov") {
            if (!ParseDouble(v, fov) || !(fov > 0 && fov < 180))
                return UsageError("--fov takes a horizontal field of view above 0 and below 180 degrees");
            ++i;
        } else if (a == "--size") {
            const size_t x = v.find('x');
            // Splits at the first x, so "1280x720" gives 1280 and 720; a second x makes the height
            // fail to parse.
            if (x == std::string::npos || !ParseInt(v.substr(0, x), 16, 8192, width) || !ParseInt(v.substr(x + 1), 16, 8192, height))
                return UsageError("--size takes WIDTHxHEIGHT, each 16..8192");
            ++i;
        } else if (a == "--eye") {
            if (!ParseInt(v, 0, 1, eye)) return UsageError("--eye takes 0 or 1");
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) return UsageError("snapshot takes a container file and a .png file");
    if (const OutputCheck check = CheckOutput(files[1], {files[0]}); check.status != 0) return RefuseOutput(check);
    CatchInterrupts();
    ContainerReader reader;
    if (!OpenReader(files[0], reader, true)) return kExitJobFailed;
    const ContainerHeader& h = reader.Header();
    // The frame count is known only after opening, so this check cannot be made with the other
    // arguments.
    if (frame >= h.iFrameCount)
        return UsageError("frame " + std::to_string(frame) + " lies outside the video (frames 0-" +
                          std::to_string(static_cast<long long>(h.iFrameCount) - 1) + ")");
    ContainerPictures pictures(reader);
    // --eye was already limited to 0 or 1, so this can only refuse eye 1 of a container with a
    // single eye.
    if (eye >= pictures.Eyes()) return UsageError("the container is monoscopic: it has no eye 1");
    std::array<CubeFaces, 2> faces;
    // Start and one Next give the wanted frame with the faces of its eyes; the choice of the eye
    // is made when rendering.
    if (!pictures.Start(static_cast<uint32_t>(frame)) || !pictures.Next(faces)) {
        std::fprintf(stderr, "convertomv: %s: %s\n", files[0].c_str(), pictures.Error().c_str());
        return kExitJobFailed;
    }
    ViewSpec view;
    view.kind = ViewKind::Perspective;
    view.yaw = yaw;
    view.pitch = pitch;
    view.fov = fov;
    view.width = static_cast<int>(width);
    view.height = static_cast<int>(height);
    const int w = view.width, hgt = view.height;
    std::vector<uint8_t> yuv(static_cast<size_t>(w) * hgt * 3);
    // Three full-size planes lie one after the other, each w * hgt bytes: 921600 for 1280x720.
    // Full-size colour planes also allow odd picture sizes.
    uint8_t* planes[3] = {yuv.data(), yuv.data() + static_cast<size_t>(w) * hgt, yuv.data() + 2 * static_cast<size_t>(w) * hgt};
    RenderView444(faces[eye], view, w, hgt, planes, Threads());

    std::vector<uint8_t> rgb(static_cast<size_t>(w) * hgt * 3);
    // Source and target have the same size, so nothing is scaled; the converter only turns YUV
    // into RGB.
    ff::Sws sws(sws_getContext(w, hgt, AV_PIX_FMT_YUV444P, w, hgt, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return kExitJobFailed;
    const uint8_t* src[3] = {planes[0], planes[1], planes[2]};
    const int srcStride[3] = {w, w, w};
    uint8_t* dst[1] = {rgb.data()};
    // Rows are packed without padding, three bytes a pixel, matching the buffer that is handed to
    // the PNG writer without a row length.
    const int dstStride[1] = {3 * w};
    sws_scale(sws.get(), src, srcStride, 0, hgt, dst, dstStride);
    if (const int status = WritePngOrSay(files[1], rgb.data(), w, hgt); status != kExitOk) return status;
    std::printf("%s: %dx%d, frame %lld, eye %lld, yaw %g, pitch %g, fov %g\n", files[1].c_str(), w, hgt, frame, eye, yaw,
                pitch, fov);
    return kExitOk;
}

}  // namespace cli
