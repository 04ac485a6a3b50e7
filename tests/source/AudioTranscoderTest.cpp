/*
 * Checks the conversion of an audio track to FLAC packets by generating short tones with ffmpeg,
 * running them through TranscodeAudio and decoding the packets again with FFmpeg's decoder. Tone
 * and Fixture supply the media, OpenAudio fills a SourceReader by hand, Transcode gathers the
 * output in a Result, and DecodeStreams follows the index to rebuild the samples of each stream.
 * DecodeFile decodes the source directly, so that untouched channels can be compared sample by
 * sample. Where resampling, mixing or AC-3 decoding is involved, levels are compared through Rms
 * instead. The fixture files are kept by name and shared between tests and runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "frame/ByteStreams.h"
#include "frame/FfmpegPtr.h"
#include "jobs/OmvFile.h"
#include "source/AudioTranscoder.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

namespace {

using Samples = std::vector<int16_t>;  // interleaved

// Fixture media, made once per build tree.
std::string Fixture(const std::string& name, const std::string& ffmpegArguments) {
    // The name alone is the cache key: when the ffmpeg arguments change, the name must change too,
    // or an existing build tree goes on serving the old file. Two tests use stereo.wav and
    // therefore have to ask for the same tone.
    const auto path = testsupport::SharedFixtureDir() / ("audio_" + name);
    if (!std::filesystem::exists(path)) {
        // Test processes may run side by side, so each writes under its own process number and the
        // rename then puts a complete file in place. The extension is repeated at the end because
        // ffmpeg chooses the container by it.
        const auto partial = path.string() + ".part" + std::to_string(::getpid()) + std::filesystem::path(name).extension().string();
        EXPECT_TRUE(testsupport::RunFfmpeg(ffmpegArguments + " \"" + partial + "\"")) << name;
        std::filesystem::rename(partial, path);
    }
    return path.string();
}

// `exprs` holds one aevalsrc expression per channel of `layout`, separated by '|', with full scale
// at 1.0. An expression of 10000/32768 thus becomes the constant 16-bit sample 10000, which the
// worked values below rely on.
std::string Tone(const std::string& name, const std::string& exprs, int rate, double seconds, const std::string& layout,
                 const std::string& codec = "pcm_s16le") {
    return Fixture(name, "-f lavfi -i \"aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) +
                             ":d=" + std::to_string(seconds) + ":c=" + layout + "\" -c:a " + codec);
}

// Opens the audio track of `path` into the reader the way the source reader does, so that the
// transcoder can be run without a whole source opening.
bool OpenAudio(SourceReader& reader, const std::string& path) {
    // avformat_open_input frees the context itself when it fails, so the owning pointer takes it
    // over only after success.
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    ff::InputFormat input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return false;
    ff::CodecContext decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar);
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
    // The reader receives the context and the decoder only once the decoder is open; a failed call
    // leaves it as it was.
    reader.m_in_fmt_ctx = std::move(input);
    reader.m_in_audio_ctx = std::move(decoder);
    reader.m_audio_index = index;
    reader.iAudioPackets = 1;
    std::snprintf(reader.m_path, sizeof reader.m_path, "%s", path.c_str());
    return true;
}

// All samples of a file as interleaved signed 16-bit, with the channel count.
Samples DecodeFile(const std::string& path, int& channels) {
    SourceReader reader;
    Samples all;
    if (!OpenAudio(reader, path)) return all;
    AVCodecContext* dec = reader.m_in_audio_ctx.get();
    channels = dec->ch_layout.nb_channels;
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    ff::Swr toS16;
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame.get()) == 0) {
            // The converter is made at the first frame, when the decoder's sample format is known.
            // Rate and layout are equal on both sides, so only the sample format changes and the
            // number of samples stays the same.
            if (!toS16) {
                SwrContext* raw = nullptr;
                swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
                toS16.reset(raw);
                EXPECT_EQ(swr_init(toS16.get()), 0);
            }
            Samples part(static_cast<size_t>(frame->nb_samples) * channels);
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(part.data())};
            const int got = swr_convert(toS16.get(), out, frame->nb_samples,
                                        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            // swr_convert counts samples per channel, hence the factor. A negative result is an
            // error code and adds nothing.
            all.insert(all.end(), part.begin(), part.begin() + std::max(got, 0) * channels);
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(reader.m_in_fmt_ctx.get(), packet.get()) >= 0) {
        if (packet->stream_index == reader.m_audio_index) avcodec_send_packet(dec, packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    // A null packet tells the decoder that the input has ended, so that the frames it still holds
    // come out.
    avcodec_send_packet(dec, nullptr);
    drain();
    return all;
}

// What one TranscodeAudio call gave: its return value, the three values it reports by reference
// and the bytes of both output streams.
struct Result {
    uint32_t frames = 0;
    int32_t code = -1, rate = -1, format = -1;
    std::vector<uint8_t> index, data;
};

// The default limit of 1000 seconds lies far beyond the longest fixture of one second, so audio is
// cut only in tests that pass a limit of their own.
Result Transcode(const std::string& path, int32_t iAudioLayout = 0, uint64_t limitMs = 1000000, bool cancel = false) {
    SourceReader reader;
    reader.iAudioLayout = iAudioLayout;
    Result r;
    EXPECT_TRUE(OpenAudio(reader, path)) << path;
    OmvFile job(false, false);
    job.bCancel = cancel;
    bsMemWrite index, data;
    r.code = 0;
    r.rate = 48000;
    r.format = 1;
    r.frames = TranscodeAudio(&reader, &index, &data, limitMs, &job, r.code, r.rate, r.format);
    r.index = index.Buffer();
    r.data = data.Buffer();
    return r;
}

// Decodes the packets of every stream with FFmpeg's FLAC decoder; the index holds one packet
// per stream for each time step, stream 0 first.
std::vector<Samples> DecodeStreams(const Result& r, int streams, int channels, std::vector<std::vector<int>>* packetSamples = nullptr) {
    std::vector<Samples> out(streams);
    if (packetSamples) packetSamples->assign(streams, {});
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FLAC);
    // Consecutive packets belong to different streams, so each stream gets a decoder of its own.
    std::vector<ff::CodecContext> decoders;
    for (int s = 0; s < streams; ++s) {
        ff::CodecContext ctx(avcodec_alloc_context3(codec));
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_rate = r.rate;
        EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
        decoders.push_back(std::move(ctx));
    }
    EXPECT_EQ(r.index.size() % 8, 0u);
    // An index entry is 8 bytes: the packet's size, then its position in the data, both 32-bit.
    // With four streams, entry 6 is time step 1 of stream 2.
    const size_t pairs = r.index.size() / 8;
    EXPECT_EQ(pairs % streams, 0u);
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    uint32_t expectedPosition = 0;
    for (size_t k = 0; k < pairs; ++k) {
        uint32_t size = 0, position = 0;
        std::memcpy(&size, &r.index[k * 8], 4);
        std::memcpy(&position, &r.index[k * 8 + 4], 4);
        // Packets must lie end to end in index order: sizes 100, 120 and 90 require positions 0,
        // 100 and 220.
        EXPECT_EQ(position, expectedPosition);
        expectedPosition += size;
        EXPECT_LE(uint64_t{position} + size, r.data.size());
        const int s = static_cast<int>(k % streams);
        // The payload is copied into an FFmpeg packet because decoders may read past its end, and
        // av_new_packet adds the padding this needs.
        av_new_packet(packet.get(), static_cast<int>(size));
        std::memcpy(packet->data, &r.data[position], size);
        EXPECT_EQ(avcodec_send_packet(decoders[s].get(), packet.get()), 0);
        av_packet_unref(packet.get());
        int samples = 0;
        while (avcodec_receive_frame(decoders[s].get(), frame.get()) == 0) {
            const auto* p = reinterpret_cast<const int16_t*>(frame->data[0]);
            out[s].insert(out[s].end(), p, p + frame->nb_samples * channels);
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
        // Holds for the last packet too, since a partial final frame is padded to full length.
        EXPECT_EQ(samples, 1024) << "packet " << k;
        if (packetSamples) (*packetSamples)[s].push_back(samples);
    }
    return out;
}

// Picks samples c, c + channels, c + 2 * channels and so on.
Samples Channel(const Samples& interleaved, int channels, int c) {
    Samples out;
    for (size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

// Root mean square over [from, to), which must lie inside `s`; an empty range gives 0. A sine of
// amplitude 0.5 comes out near 0.5 * 32768 / sqrt(2), about 11585.
double Rms(const Samples& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// 22050 is 14050 away from 8000 but 22050 away from 44100, so it goes down. 46050 is 1950 from
// both neighbours and takes the lower, while 46051 goes up. Values beyond either end take the
// outermost rate.
TEST(AudioSampleRateTest, NearestContainerRateWithTiesToTheLower) {
    const struct { int32_t source, expected; } cases[] = {
        {44100, 44100}, {22050, 8000}, {96000, 48000}, {150000, 192000}, {120000, 48000},
        {8000, 8000},   {46050, 44100}, {46051, 48000}, {0, 8000},        {384000, 192000},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseAudioSampleRate(c.source), c.expected) << c.source;
}

// Mono and stereo give one stream, with codes 0 and 1. Surround and plain four-channel sources
// give four mono streams with code 3, and four channels with layout 1 or 2 give seven mono streams
// with code 4.
TEST(AudioTranscoderTest, LayoutCodesAndStreamCounts) {
    const std::string mono = Tone("mono.wav", "0.3*sin(2*PI*300*t)", 44100, 0.1, "mono");
    const std::string stereo = Tone("stereo.wav", "0.3*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)", 44100, 0.1, "stereo");
    const std::string surround = Tone("51.wav", "0.4*sin(2*PI*300*t)|0|0|0|0|0", 48000, 0.1, "5.1");
    const std::string four = Tone("four.wav", "0.1|0.2|0.3|0.4", 48000, 0.1, "4.0");
    const struct { std::string path; int32_t iAudioLayout, code, streams, channels, rate; } cases[] = {
        {mono, 0, 0, 1, 1, 44100},     {stereo, 0, 1, 1, 2, 44100}, {surround, 0, 3, 4, 1, 48000},
        {four, 0, 3, 4, 1, 48000},     {four, 1, 4, 7, 1, 48000},   {four, 2, 4, 7, 1, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " layout " + std::to_string(c.iAudioLayout));
        const Result r = Transcode(c.path, c.iAudioLayout);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.format, 1);
        // A tenth of a second rounded up to whole frames: 4410 samples at 44100 and 4800 at 48000
        // both need 5. Seven streams then make 5 * 7 index entries, or 280 bytes.
        const uint32_t expectedFrames = (c.rate / 10 + 1023) / 1024;
        EXPECT_EQ(r.frames, expectedFrames);
        EXPECT_EQ(r.index.size(), size_t{8} * expectedFrames * c.streams);
        DecodeStreams(r, c.streams, c.channels);
    }
}

TEST(AudioTranscoderTest, StereoIsLosslessAndTheLastFramePadded) {
    const std::string path = Tone("stereo48.wav", "0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t+1)", 48000, 0.3, "stereo");
    int channels = 0;
    const Samples source = DecodeFile(path, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(source.size(), 14400u * 2);
    const Result r = Transcode(path);
    EXPECT_EQ(r.frames, 15u);  // 14400 samples: 14 full frames and a padded one
    const Samples decoded = DecodeStreams(r, 1, 2)[0];
    ASSERT_EQ(decoded.size(), 15u * 1024 * 2);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), decoded.begin()));
    // 14 * 1024 is 14336, which leaves 64 samples for the last frame; the other 960 per channel
    // must be silence.
    EXPECT_TRUE(std::all_of(decoded.begin() + static_cast<ptrdiff_t>(source.size()), decoded.end(), [](int16_t s) { return s == 0; }));
}

// The comparison is exact, so neither reordering nor a mixing gain may touch the four channels
// when the layout is 0.
TEST(AudioTranscoderTest, FourChannelsWithoutAmbisonicsKeepTheirChannels) {
    const std::string path = Tone("four_tones.wav",
                                  "0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.4*sin(2*PI*500*t)",
                                  48000, 0.1, "4.0");
    int channels = 0;
    const Samples source = DecodeFile(path, channels);
    ASSERT_EQ(channels, 4);
    const Result r = Transcode(path, 0);
    ASSERT_EQ(r.code, 3);
    const std::vector<Samples> streams = DecodeStreams(r, 4, 1);
    for (int c = 0; c < 4; ++c) {
        const Samples expected = Channel(source, 4, c);
        ASSERT_GE(streams[c].size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), streams[c].begin())) << "channel " << c;
    }
}

// With W = 10000 and X = 8000, stream 0 is (W + X) / 2 = 9000, stream 3 is (W - X) / 2 = 1000,
// stream 6 is W / 2 = 5000 and stream 1 is (W + X / 2) / 2 = 7000. Layout 1 finds X in the second
// channel, layout 2 in the fourth. Layout 3 still yields code 4, but stream 0 is silent.
TEST(AudioTranscoderTest, AmbisonicDecodingWorkedValues) {
    const std::string wx = Tone("amb_wx.wav", "10000/32768|8000/32768|0|0", 48000, 0.05, "4.0");
    const std::string wzyx = Tone("amb_wyzx.wav", "10000/32768|0|0|8000/32768", 48000, 0.05, "4.0");
    const std::string loud = Tone("amb_loud.wav", "32767/32768|32767/32768|0|0", 48000, 0.05, "4.0");
    const struct { std::string path; int32_t iAudioLayout; int stream; int16_t expected; } cases[] = {
        {wx, 1, 0, 9000},    {wx, 1, 3, 1000},   {wx, 1, 6, 5000},    {wx, 1, 1, 7000},
        {wzyx, 2, 0, 9000},  {wzyx, 2, 3, 1000}, {wzyx, 2, 6, 5000},  {loud, 1, 0, 32767},
        {loud, 1, 3, 0},     {wx, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " stream " + std::to_string(c.stream));
        const Result r = Transcode(c.path, c.iAudioLayout);
        ASSERT_EQ(r.code, 4);
        const std::vector<Samples> streams = DecodeStreams(r, 7, 1);
        ASSERT_GE(streams[c.stream].size(), 2400u);
        EXPECT_EQ(streams[c.stream][0], c.expected);
        // 0.05 s at 48000 is 2400 samples, so this is the last one before the padding.
        EXPECT_EQ(streams[c.stream][2399], c.expected);
    }
}

TEST(AudioTranscoderTest, SurroundIsMixedToQuad) {
    const std::string path = Tone("51_fl.wav", "0.4*sin(2*PI*300*t)|0|0|0|0|0", 48000, 0.1, "5.1");
    const Result r = Transcode(path);
    ASSERT_EQ(r.code, 3);
    const std::vector<Samples> streams = DecodeStreams(r, 4, 1);
    // The bounds are wide because the level depends on the mixing gain; what counts is that front
    // left reaches stream 0 and hardly leaks into the others.
    EXPECT_GT(Rms(streams[0], 0, 4800), 1000);
    for (int c = 1; c < 4; ++c) EXPECT_LT(Rms(streams[c], 0, 4800), 50) << c;
}

TEST(AudioTranscoderTest, ResampledSourceKeepsItsLengthAndLevel) {
    const std::string path = Tone("mono22k.wav", "0.5*sin(2*PI*300*t)", 22050, 0.5, "mono");
    const Result r = Transcode(path);
    EXPECT_EQ(r.rate, 8000);
    const Samples out = DecodeStreams(r, 1, 1)[0];
    EXPECT_EQ(out.size(), r.frames * 1024u);
    EXPECT_EQ(r.frames, (4000u + 1023) / 1024);
    // 22050 samples per second become 8000, so half a second is 4000 samples. The range leaves out
    // 100 at each end, where the resampling filter distorts the level.
    EXPECT_NEAR(Rms(out, 100, 3900), 0.5 * 32768 / std::sqrt(2.0), 300);
    // The whole half second arrives, the resampler's tail included.
    EXPECT_GT(std::abs(out[3990]) + std::abs(out[3995]) + std::abs(out[3985]), 0);
}

TEST(AudioTranscoderTest, LongerAudioIsCutAtTheLimitShorterSimplyEnds) {
    const std::string path = Tone("stereo1s.wav", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*550*t)", 48000, 1.0, "stereo");
    int channels = 0;
    const Samples source = DecodeFile(path, channels);
    const Result cut = Transcode(path, 0, 500);
    // Frames that start before 500 ms are kept whole, the first one at or after it is dropped.
    EXPECT_GE(cut.frames * 1024u, 24000u);
    // 500 ms is 24000 samples, so 24 or 25 frames of 1024 pass. The comparison below covers the
    // whole output, so a cut that padded its last frame with silence would fail.
    EXPECT_LT(cut.frames * 1024u, 24000u + 2 * 1024);
    const Samples decoded = DecodeStreams(cut, 1, 2)[0];
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));

    const Result whole = Transcode(path, 0, 10000);
    EXPECT_EQ(whole.frames, (48000u + 1023) / 1024);
}

TEST(AudioTranscoderTest, LongDecoderFramesLeaveASurplusDrainedInStreamOrder) {
    // AC-3 frames hold 1536 samples: 512 samples per frame pile up in each of the four streams.
    const std::string path = Tone("quad.ac3", "0.05*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t)|0.2*sin(2*PI*1000*t)|0.4*sin(2*PI*1000*t)",
                                  48000, 0.5, "quad", "ac3");
    int channels = 0;
    const Samples source = DecodeFile(path, channels);
    ASSERT_EQ(channels, 4);
    const size_t sourceSamples = source.size() / 4;
    ASSERT_EQ(sourceSamples % 1536, 0u);
    const Result r = Transcode(path, 0);
    ASSERT_EQ(r.code, 3);
    EXPECT_EQ(r.frames, (sourceSamples + 1023) / 1024);
    const std::vector<Samples> streams = DecodeStreams(r, 4, 1);
    // Every packet of stream c carries channel c: in time-step order, stream by stream, to the end.
    for (int c = 0; c < 4; ++c) {
        const Samples expected = Channel(source, 4, c);
        ASSERT_GE(streams[c].size(), expected.size());
        // The first and last packets are left out. The last may be partly padding, and its range
        // could run past the end of `expected`. The four levels double from channel to channel, so
        // a packet filed under the wrong stream misses the tolerance clearly.
        for (size_t p = 1; p + 1 < r.frames; ++p) {
            const double level = Rms(streams[c], p * 1024, (p + 1) * 1024);
            EXPECT_NEAR(level, Rms(expected, p * 1024, (p + 1) * 1024), 2.0) << "stream " << c << " packet " << p;
        }
    }
}

TEST(AudioTranscoderTest, NothingToDoLeavesTheOutputsAlone) {
    const std::string path = Tone("stereo.wav", "0.3*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)", 44100, 0.1, "stereo");
    // The sevens are none of the values a conversion reports here, so a write to any of the three
    // would show.
    int32_t code = 7, rate = 7, format = 7;
    bsMemWrite index, data;
    OmvFile job(false, false);

    SourceReader noAudio;
    EXPECT_EQ(TranscodeAudio(&noAudio, &index, &data, 1000, &job, code, rate, format), 0u);
    SourceReader reader;
    ASSERT_TRUE(OpenAudio(reader, path));
    EXPECT_EQ(TranscodeAudio(&reader, &index, &data, 1000, nullptr, code, rate, format), 0u);
    // Set after opening, so push mode alone makes this call return 0: the reader does have an
    // audio track.
    reader.bPushMode = true;
    EXPECT_EQ(TranscodeAudio(&reader, &index, &data, 1000, &job, code, rate, format), 0u);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(rate, 7);
    EXPECT_EQ(format, 7);
    EXPECT_EQ(index.GetLength() + data.GetLength(), 0);

    // A cancelled job reads nothing but still reports the layout.
    const Result cancelled = Transcode(path, 0, 10000, true);
    EXPECT_EQ(cancelled.frames, 0u);
    EXPECT_EQ(cancelled.code, 1);
    EXPECT_EQ(cancelled.rate, 44100);
    EXPECT_TRUE(cancelled.index.empty());
}

}  // namespace
