/*
 * Decodes the reader's audio track, brings it to interleaved 16-bit samples at a container rate,
 * splits it into streams and encodes those as FLAC. TranscodeAudio drives the loop: a decoded
 * frame passes through the resampler if one is needed, Distribute appends its samples to the
 * stream buffers, and Transcoder::EncodeRound takes at most one packet's worth from each buffer.
 * The streams share a single encoder, so the order of the rounds is also the order of packets in
 * the index. At the end the decoder, the resampler and the buffers are drained in that order.
 */
#include "source/AudioTranscoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "ConvertOmvFormat.h"
#include "frame/ByteStreams.h"
#include "frame/FfmpegPtr.h"
#include "frame/JobStatus.h"
#include "source/SourceReader.h"

namespace {

constexpr int kFrameSamples = 1024;
// Distribute fills at most the first seven; the others stay empty and EncodeRound passes over
// them.
constexpr int kStreamBuffers = 12;

// Bytes waiting to be encoded for one stream; consumed from the front without moving the rest
// every time, because a source with long frames makes the surplus grow for the whole track.
class StreamBuffer {
public:
    size_t Size() const { return m_bytes.size() - m_start; }
    bool Empty() const { return Size() == 0; }
    // Valid only until the next Append, PadTo or Consume, which may move or reallocate the bytes.
    const uint8_t* Data() const { return m_bytes.data() + m_start; }
    void Append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    // Stores the low byte first, which matches the native 16-bit samples the encoder reads on a
    // little-endian machine and the raw bytes that Append copies.
    void AppendSample(int16_t s) {
        const auto u = static_cast<uint16_t>(s);
        const uint8_t b[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
        Append(b, 2);
    }
    // Fills up with zero bytes, which are silence in signed 16-bit sound. The consumed front still
    // occupies the vector, so it has to be counted in the new size.
    void PadTo(size_t n) {
        if (Size() < n) m_bytes.resize(m_start + n, 0);
    }
    // Moves the start forward and erases the consumed front only when it exceeds 64 KiB and is
    // more than half of the vector. An erase therefore moves fewer bytes than were consumed since
    // the last one, which keeps the total cost linear in the length of the track.
    void Consume(size_t n) {
        m_start += std::min(n, Size());
        if (m_start > 65536 && m_start * 2 > m_bytes.size()) {
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<ptrdiff_t>(m_start));
            m_start = 0;
        }
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_start = 0;
};

// The settings have to be in place before avcodec_open2, which fixes them for the life of the
// context. The result is empty when the encoder is missing, the channel count is below 1 or the
// settings are refused.
ff::CodecContext OpenFlacEncoder(int channels, int sampleRate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    if (codec == nullptr || channels < 1) return {};
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return {};
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->frame_size = kFrameSamples;  // one packet per 1024-sample frame
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
    return ctx;
}

// Halving makes room for the sum of two full-scale components: 32767 + 32767 becomes 32767. Three
// components can still exceed that, hence the clamp. Both the truncation and the integer division
// go toward zero, so -7.9 becomes -7 and then -3.
int16_t HalveAndClamp(float v) {
    const auto whole = static_cast<int64_t>(std::trunc(v));
    return static_cast<int16_t>(std::clamp<int64_t>(whole / 2, -32767, 32767));
}

// Holds the stream buffers and one frame and one packet that are reused for each encode. The
// encoder and the two archives are borrowed and must outlive it. The constructor cannot report a
// failed allocation, so Ready must be checked before the first EncodeRound.
class Transcoder {
public:
    Transcoder(iArc& index, iArc& data, AVCodecContext* encoder)
        : m_index(index), m_data(data), m_encoder(encoder), m_frame(ff::MakeFrame()), m_packet(ff::MakePacket()) {
        // Two bytes per sample: 2048 bytes for a mono stream, 4096 for a stereo one.
        m_frameBytes = static_cast<size_t>(kFrameSamples) * encoder->ch_layout.nb_channels * 2;
        if (m_frame) {
            m_frame->nb_samples = kFrameSamples;
            m_frame->format = AV_SAMPLE_FMT_S16;
            m_frame->sample_rate = encoder->sample_rate;
            av_channel_layout_copy(&m_frame->ch_layout, &encoder->ch_layout);
            if (av_frame_get_buffer(m_frame.get(), 0) < 0) m_frame.reset();
        }
    }
    bool Ready() const { return m_frame && m_packet; }

    std::array<StreamBuffer, kStreamBuffers> buffers;
    uint32_t frames = 0;

    // One frame of every stream that holds a whole frame (or, when padding, anything at all).
    void EncodeRound(bool pad) {
        // Distribute gives the streams in use equal amounts, so they fill and empty together, and
        // walking them in order keeps their packets interleaved by time step.
        for (int i = 0; i < kStreamBuffers; ++i) {
            StreamBuffer& b = buffers[i];
            if (pad && !b.Empty()) b.PadTo(m_frameBytes);
            if (b.Size() < m_frameBytes) continue;
            EncodeFrame(b.Data(), i == 0);
            b.Consume(m_frameBytes);
        }
    }

    bool AnyLeft() const {
        return std::any_of(buffers.begin(), buffers.end(), [](const StreamBuffer& b) { return !b.Empty(); });
    }

private:
    void EncodeFrame(const uint8_t* samples, bool firstStream) {
        // The encoder may still hold a reference to the samples of the previous frame; this gives
        // the frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(m_frame.get()) < 0) return;
        std::memcpy(m_frame->data[0], samples, m_frameBytes);
        m_frame->pts = AV_NOPTS_VALUE;
        if (avcodec_send_frame(m_encoder, m_frame.get()) < 0) return;
        while (avcodec_receive_packet(m_encoder, m_packet.get()) == 0) {
            if (m_packet->size > 0) {
                uint32_t size = static_cast<uint32_t>(m_packet->size);
                // Taken before the packet is written, so that the index points at its first byte.
                uint32_t position = static_cast<uint32_t>(m_data.GetPosition());
                m_index.Transfer(size).Transfer(position);
                m_data.Serialize(m_packet->data, size);
                if (firstStream) ++frames;
            }
            av_packet_unref(m_packet.get());
        }
    }

    iArc& m_index;
    iArc& m_data;
    AVCodecContext* m_encoder;
    ff::Frame m_frame;
    ff::Packet m_packet;
    size_t m_frameBytes = 0;
};

// Splits interleaved 16-bit sample frames of the mix into the container's streams.
void Distribute(Transcoder& out, int32_t code, int32_t iAudioLayout, const uint8_t* bytes, int samples, int channels) {
    const auto* s = reinterpret_cast<const int16_t*>(bytes);
    // Mono and stereo stay interleaved in stream 0, so 1024 stereo sample frames add 4096 bytes
    // there.
    if (code == 0 || code == 1) {
        out.buffers[0].Append(bytes, static_cast<size_t>(samples) * channels * 2);
        return;
    }
    // Each of the four channels goes to its own mono stream; the caller's mix has four channels
    // whenever this code is chosen.
    if (code == 3) {
        for (int n = 0; n < samples; ++n)
            for (int c = 0; c < 4; ++c) out.buffers[c].AppendSample(s[n * channels + c]);
        return;
    }
    // First-order Ambisonics to six horizontal directions 60 degrees apart and one upward.
    static const auto kDirections = [] {
        std::array<std::array<float, 2>, 6> d{};
        for (int i = 0; i < 6; ++i) {
            const double theta = i * std::numbers::pi / 3.0;
            d[i] = {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
        }
        return d;
    }();
    for (int n = 0; n < samples; ++n) {
        const int16_t* f = s + static_cast<ptrdiff_t>(n) * channels;
        float w = f[0], x = 0, y = 0, z = 0;
        // The layout only says where x, y and z sit behind w: layout 1 stores w, x, y, z and
        // layout 2 stores w, y, z, x.
        if (iAudioLayout == 1) {
            x = f[1]; y = f[2]; z = f[3];
        } else if (iAudioLayout == 2) {
            x = f[3]; y = f[1]; z = f[2];
        } else {
            w = 0;  // an unknown channel order gives silence rather than a wrong sound field
        }
        // Each direction hears w plus the part of x and y that points its way. With w = 1000, x =
        // 600 and y = 0, direction 0 gets 1600 / 2 = 800 and the opposite direction 3 gets 400 / 2
        // = 200.
        for (int d = 0; d < 6; ++d) out.buffers[d].AppendSample(HalveAndClamp(w + kDirections[d][0] * x + kDirections[d][1] * y));
        out.buffers[6].AppendSample(HalveAndClamp(w + z));
    }
}

}  // namespace

// The strict comparison keeps the earlier table entry on a tie. A source at 22050 Hz is 14050 away
// from 8000 but 22050 away from 44100, so it becomes 8000.
int32_t ChooseAudioSampleRate(int32_t iSourceRate) {
    int32_t best = omv::kAudioSampleRates[0];
    for (int32_t rate : omv::kAudioSampleRates)
        if (std::llabs(static_cast<long long>(rate) - iSourceRate) < std::llabs(static_cast<long long>(best) - iSourceRate))
            best = rate;
    return best;
}

uint32_t TranscodeAudio(SourceReader* reader, iArc* audioIndex, iArc* audioData, uint64_t iLimitMs, JobStatus* job,
                        int32_t& iLayoutCode, int32_t& iSampleRate, int32_t& iSampleFormat) {
    if (reader == nullptr || job == nullptr || reader->bPushMode || !reader->m_in_audio_ctx) return 0;
    if (audioIndex == nullptr || audioData == nullptr) return 0;
    // The decoder context is fetched and checked again after reopening, so no pointer from before
    // it is kept.
    reader->ReopenSource();
    AVCodecContext* decoder = reader->m_in_audio_ctx.get();
    if (decoder == nullptr) return 0;

    const int sourceChannels = decoder->ch_layout.nb_channels;
    const int sourceRate = decoder->sample_rate;
    const auto sourceFormat = decoder->sample_fmt;
    // One channel stays mono, two or three become stereo, and four or more become four channels
    // that are each encoded in mono.
    const int mixChannels = sourceChannels == 1 ? 1 : (sourceChannels >= 4 ? 4 : 2);
    const int streamChannels = (sourceChannels == 1 || sourceChannels >= 4) ? 1 : 2;
    const int32_t rate = ChooseAudioSampleRate(sourceRate);
    ff::CodecContext mixEncoder = OpenFlacEncoder(mixChannels, rate);
    ff::CodecContext streamEncoder = OpenFlacEncoder(streamChannels, rate);
    if (!mixEncoder || !streamEncoder) return 0;

    // A source that does not name its channel order gets the default layout for its channel count.
    // Both layouts are copies and have to be released on each way out.
    AVChannelLayout sourceLayout{};
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&sourceLayout, &decoder->ch_layout) < 0)
        av_channel_layout_default(&sourceLayout, sourceChannels);
    AVChannelLayout mixLayout{};
    // The code tells Distribute how to split the mix: 0 mono, 1 stereo, 3 four separate feeds, 4
    // Ambisonic components decoded to seven streams.
    int32_t code = 0;
    if (mixChannels == 1) {
        code = 0;
        av_channel_layout_default(&mixLayout, 1);
    } else if (mixChannels == 2) {
        code = 1;
        av_channel_layout_default(&mixLayout, 2);
    } else if (sourceChannels == 4) {
        // Four channels keep their order: either Ambisonic components or four separate feeds.
        code = reader->iAudioLayout >= 1 ? 4 : 3;
        av_channel_layout_copy(&mixLayout, &sourceLayout);
    } else {
        code = 3;
        av_channel_layout_from_mask(&mixLayout, AV_CH_LAYOUT_QUAD);
    }
    // Returns above this point leave the three outputs as they were; a failure below returns 0
    // with them already set.
    iLayoutCode = code;
    iSampleRate = streamEncoder->sample_rate;
    iSampleFormat = streamEncoder->sample_fmt;

    ff::Swr converter;
    const bool sameLayout = av_channel_layout_compare(&mixLayout, &sourceLayout) == 0;
    // Without a converter the decoder's own bytes go straight to Distribute, so format, rate and
    // layout must all match. Planar 16-bit sound is a different sample format and does get
    // converted.
    if (!(sameLayout && sourceFormat == AV_SAMPLE_FMT_S16 && sourceRate == rate)) {
        // Identical layouts pass channels straight through; describe them by count so that
        // layouts the resampler cannot remix (Ambisonic, custom) still convert.
        AVChannelLayout in{}, out{};
        if (sameLayout && sourceLayout.order != AV_CHANNEL_ORDER_NATIVE) {
            av_channel_layout_default(&in, sourceChannels);
            av_channel_layout_default(&out, sourceChannels);
        } else {
            av_channel_layout_copy(&in, &sourceLayout);
            av_channel_layout_copy(&out, &mixLayout);
        }
        SwrContext* raw = nullptr;
        const int ok = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_S16, rate, &in, sourceFormat, sourceRate, 0, nullptr);
        // Handing the context over before the checks lets each return below free it.
        converter.reset(raw);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        // A source rate of zero or less can never equal the chosen container rate, so it always
        // reaches this block and is refused here, before takeFrame divides by it.
        if (ok < 0 || !converter || swr_init(converter.get()) < 0 || sourceRate <= 0) {
            av_channel_layout_uninit(&sourceLayout);
            av_channel_layout_uninit(&mixLayout);
            return 0;
        }
    }
    av_channel_layout_uninit(&sourceLayout);
    av_channel_layout_uninit(&mixLayout);

    Transcoder out(*audioIndex, *audioData, streamEncoder.get());
    if (!out.Ready()) return 0;
    job->iAudioTotal = static_cast<int32_t>(reader->iAudioPackets);
    job->iAudioDone = 0;

    std::vector<uint8_t> converted;
    uint64_t samplesBefore = 0;
    const int iAudioLayout = reader->iAudioLayout;
    auto distributeConverted = [&](const uint8_t* const* input, int samples) {
        // Room for what the resampler still holds plus the new samples, rounded up: 16 held and
        // 1024 new samples at 96000 Hz need 520 at 48000 Hz.
        const int capacity = static_cast<int>(av_rescale_rnd(swr_get_delay(converter.get(), sourceRate) + samples, rate,
                                                             sourceRate, AV_ROUND_UP));
        if (capacity < 1) return;
        // The buffer only grows, so frames of a steady length stop allocating after the first few.
        converted.resize(std::max(converted.size(), static_cast<size_t>(capacity) * mixChannels * 2));
        uint8_t* target[1] = {converted.data()};
        const int got = swr_convert(converter.get(), target, capacity, const_cast<const uint8_t**>(input), samples);
        if (got >= 1) Distribute(out, code, iAudioLayout, converted.data(), got, mixChannels);
    };
    // False once the frame starts at or after the limit.
    auto takeFrame = [&](AVFrame* frame) {
        // Time is counted in decoded samples, not read from timestamps, and skipped frames count
        // too. At 48000 Hz with 1024-sample frames and a limit of 100 ms, the frame starting at
        // sample 4096 (85 ms) is kept whole and the one at 5120 (106 ms) ends the loop.
        const uint64_t t = samplesBefore * 1000 / static_cast<uint64_t>(sourceRate);
        samplesBefore += static_cast<uint64_t>(std::max(frame->nb_samples, 0));
        if (t >= iLimitMs) return false;
        if (frame->nb_samples <= 0 || frame->extended_data == nullptr || frame->extended_data[0] == nullptr) return true;
        job->iAudioDone += 1;
        // A frame whose shape changed mid-stream cannot go through the converter set up above.
        if (frame->format != sourceFormat || frame->ch_layout.nb_channels != sourceChannels ||
            (frame->sample_rate != 0 && frame->sample_rate != sourceRate))
            return true;
        if (converter)
            distributeConverted(frame->extended_data, frame->nb_samples);
        else
            Distribute(out, code, iAudioLayout, frame->data[0], frame->nb_samples, mixChannels);
        // One round per decoded frame takes at most 1024 samples from a stream. Frames of 4096
        // samples thus leave 3072 behind each time, which the loop at the end encodes.
        out.EncodeRound(false);
        return true;
    };

    AVFormatContext* input = reader->m_in_fmt_ctx.get();
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    bool reading = !job->bCancel && input != nullptr && packet && frame;
    bool endOfInput = false;
    while (reading) {
        bool flushing = false;
        if (av_read_frame(input, packet.get()) < 0) {
            flushing = true;  // let the decoder give up what it still holds
        } else if (packet->stream_index != reader->m_audio_index) {
            av_packet_unref(packet.get());
            continue;
        }
        // A null packet tells the decoder that no more input follows. EAGAIN is not fatal, because
        // the loop below takes frames out and so makes room.
        const int sent = avcodec_send_packet(decoder, flushing ? nullptr : packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) break;
        for (;;) {
            const int got = avcodec_receive_frame(decoder, frame.get());
            if (got == AVERROR(EAGAIN)) break;
            // Only a decoder that has given up its last frame reports AVERROR_EOF; other errors
            // stop the loop without counting as the end of the track.
            if (got < 0) {
                reading = false;
                endOfInput = got == AVERROR_EOF;
                break;
            }
            const bool keep = takeFrame(frame.get());
            av_frame_unref(frame.get());
            if (!keep) {
                reading = false;
                break;
            }
        }
        if (flushing || job->bCancel) reading = false;
    }
    // The resampler keeps a few samples of filter delay; the end of the track gets them too.
    if (converter && endOfInput) distributeConverted(nullptr, 0);
    // A decoder that has been sent the null packet takes no further input until it is flushed, so
    // this leaves it usable for the next read.
    avcodec_flush_buffers(decoder);

    while (out.AnyLeft()) out.EncodeRound(true);
    return out.frames;
}
