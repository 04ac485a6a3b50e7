// `convertomv verify`: checks a finished container's digest with the checked container reader
// and decodes every tile stream and audio stream with FFmpeg.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "Cli.h"
#include "container/ContainerReader.h"
#include "frame/FfmpegPtr.h"

namespace cli {
namespace {

// Errors the decoders report while verify runs. A decoder conceals a damaged stream (it still
// gives every picture) and says so only in its log, at error level; each such line counts.
std::atomic<int> g_decoderErrors{0};

// FFmpeg's levels fall as severity rises, so <= takes in errors, fatal errors and panics. A custom
// callback receives lines of every level, whatever av_log_set_level says. The counter is atomic
// because the callback may be called from other threads.
extern "C" void CountDecoderErrors(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) g_decoderErrors.fetch_add(1);
}

// Counts the decoders' complaints instead of printing them, for as long as it lives.
class DecoderErrorCounter {
public:
    // The callback is process-wide: while this object lives, no FFmpeg message reaches the screen.
    // The destructor installs FFmpeg's default callback, not one that may have been set before.
    DecoderErrorCounter() { av_log_set_callback(CountDecoderErrors); }
    ~DecoderErrorCounter() { av_log_set_callback(av_log_default_callback); }
    DecoderErrorCounter(const DecoderErrorCounter&) = delete;
    DecoderErrorCounter& operator=(const DecoderErrorCounter&) = delete;
};

// Decoders that stop at the first error instead of hiding it, and check what can be checked.
void ReportEveryError(AVCodecContext* ctx) { ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE; }

// A picture the decoder marked as damaged or concealed.
bool PictureDamaged(const AVFrame* frame) {
    // Either sign is enough: the decoder's own error flags for the picture, or the general mark
    // for corrupt content.
    return frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

// Decodes one H.264 segment with a fresh decoder; returns the pictures it gave, all checked
// against the expected size and for damage the decoder found.
int DecodeSegment(const std::vector<const TilePacket*>& packets, int width, int height, std::string& problem) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // A new context for each segment means that no reference picture is left over from an earlier
    // one, so a segment that cannot stand alone shows it here.
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (ctx) ReportEveryError(ctx.get());
    if (!ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        problem = "no H.264 decoder";
        return -1;
    }
    // The log counter runs on over the whole command, so only the difference belongs to this
    // segment: 3 before and 5 after means 2 errors here.
    const int errorsBefore = g_decoderErrors.load();
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    int pictures = 0;
    int damaged = 0;
    // Takes out every picture that is ready. Any non-zero return ends the loop, be it a wish for
    // more input, the end of the stream or an error; pictures lost that way show up in the count
    // that the caller compares.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            if (frame->width != width || frame->height != height) {
                problem = "picture of " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
            }
            if (PictureDamaged(frame.get())) ++damaged;
            ++pictures;
            av_frame_unref(frame.get());
        }
    };
    // Runs after the last picture, and its text replaces an earlier one about the picture size,
    // since damage is the more basic finding.
    auto reportDamage = [&] {
        const int errors = g_decoderErrors.load() - errorsBefore;
        if (damaged > 0 || errors > 0)
            problem = "the decoder found damage (" + std::to_string(damaged) + " damaged picture(s), " +
                      std::to_string(errors) + " error(s) reported)";
    };
    for (const TilePacket* p : packets) {
        // A skipped packet gives no picture but still counts in the caller's segment size, so 30
        // packets of which one is empty give 29 pictures and are reported.
        if (p->data.empty()) continue;
        if (av_new_packet(packet.get(), static_cast<int>(p->data.size())) < 0) return -1;
        std::copy(p->data.begin(), p->data.end(), packet->data);
        const int sent = avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            problem = "decoder refused a packet";
            return -1;
        }
        receive();
    }
    // The null packet tells the decoder that the stream has ended, and it then releases the
    // pictures it held back for reordering. Without it the last pictures of a segment could be
    // missing from the count.
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    reportDamage();
    return pictures;
}

// Decodes every packet of one audio stream; returns the number of samples per channel.
int64_t DecodeAudioStream(const std::vector<std::vector<uint8_t>>& packets, int rate, int channels, std::string& problem) {
    // One decoder takes all packets of the stream in order. A return of -1 may come with an empty
    // `problem`; the caller still notices, because -1 differs from the expected number of samples.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FLAC);
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx) return -1;
    ReportEveryError(ctx.get());
    const int errorsBefore = g_decoderErrors.load();
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_rate = rate;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        problem = "no FLAC decoder";
        return -1;
    }
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    int64_t samples = 0;
    for (const auto& data : packets) {
        if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return -1;
        std::copy(data.begin(), data.end(), packet->data);
        const int sent = avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0) {
            problem = "FLAC packet refused";
            return -1;
        }
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            if (frame->ch_layout.nb_channels != channels) problem = "wrong channel count";
            if (PictureDamaged(frame.get())) problem = "the decoder found a damaged packet";
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    }
    // Checked once after the last packet, so one message sums up the whole stream and replaces the
    // text of a single packet.
    if (const int errors = g_decoderErrors.load() - errorsBefore; errors > 0)
        problem = "the decoder reported " + std::to_string(errors) + " error(s)";
    return samples;
}

}  // namespace

int RunVerify(const std::vector<std::string>& args) {
    // Looked for before the options are parsed, because the loop below would refuse --cdn as
    // unknown. The other command gets all the arguments unchanged.
    if (std::find(args.begin(), args.end(), "--cdn") != args.end()) return RunVerifyCdn(args);
    std::vector<std::string> files;
    bool requirePreview = false;
    for (const std::string& a : args) {
        // The size test lets a lone "-" through as a file name.
        if (a == "--require-preview")
            requirePreview = true;
        else if (a.size() > 1 && a[0] == '-')
            return UsageError("unknown option '" + a + "'");
        else
            files.push_back(a);
    }
    if (files.size() != 1) return UsageError("verify takes one container file");
    if (IsPanoramaFile(files[0])) return RunPanoramaVerify(files[0]);
    const std::string& path = files[0];
    // Every departure is printed with its reason; the streams are decoded even after one, so a
    // damaged file shows all that is wrong with it.
    auto failed = [&](size_t problems) {
        // The verdict goes to standard output along with the findings, the summary to standard
        // error.
        std::printf("FAILED\n");
        std::fprintf(stderr, "convertomv: %s: verification failed (%zu problem(s))\n", path.c_str(), problems);
        return kExitVerifyFailed;
    };
    ContainerReader reader;
    if (!reader.Open(path, false)) {
        // Copied before CheckWrittenForm runs on the same reader, so that call cannot change the
        // text printed last. The open error counts as one problem of its own: two findings about
        // the written form make three in all.
        const std::string error = reader.Error();
        const std::vector<std::string> header = reader.CheckWrittenForm(requirePreview);
        for (const std::string& problem : header) std::printf("verify: %s\n", problem.c_str());
        std::printf("verify: %s\n", error.c_str());
        return failed(header.size() + 1);
    }
    size_t problems = 0;
    for (const std::string& problem : reader.CheckWrittenForm(requirePreview)) {
        std::printf("verify: %s\n", problem.c_str());
        ++problems;
    }
    // A wrong digest is only counted. Decoding goes on and can show which tile or stream is
    // affected.
    if (reader.VerifyDigest()) {
        std::printf("digest: ok (%s)\n", DigestText(reader.Digest()).c_str());
    } else {
        std::printf("verify: %s\n", reader.Error().c_str());
        ++problems;
    }

    // Created before the first decode and alive until the function returns, so each exit from here
    // on restores normal logging.
    const DecoderErrorCounter counter;
    const ContainerHeader& h = reader.Header();
    const uint32_t n = static_cast<uint32_t>(h.iFaceTiles);
    // Six cube faces of n x n tiles: n = 2 gives 24 tiles.
    const uint32_t tiles = 6 * n * n;
    const int width = 256;
    // A tile picture of a stereo container is twice as high as that of a mono one.
    const int height = h.iStereo ? 512 : 256;
    int failures = 0;

    // Every tile: each segment decodes on its own, and together they give one picture a frame.
    std::vector<std::vector<TilePacket>> tilePackets(tiles);
    std::vector<BatchRecords> batches(reader.Directory().size());
    // The records of all batches are read once and kept, because the loop below goes tile by tile
    // and needs every batch again for each tile. Without them no tile can be followed through the
    // file, so a failure here ends the command.
    for (size_t b = 0; b < batches.size(); ++b) {
        if (!reader.ReadBatchRecords(b, batches[b])) {
            std::printf("verify: batch %zu: %s\n", b, reader.Error().c_str());
            return failed(problems + 1);
        }
    }
    uint64_t segments = 0;
    for (uint32_t t = 0; t < tiles; ++t) {
        uint64_t pictures = 0;
        std::string problem;
        for (size_t b = 0; b < batches.size(); ++b) {
            // The segment below holds pointers into this vector, so it has to be flushed before
            // the vector goes out of scope at the end of the batch. A segment therefore does not
            // run over from one batch into the next.
            std::vector<TilePacket> packets;
            if (!reader.ReadTilePackets(batches[b], t, 0, packets)) {
                problem = reader.Error();
                break;
            }
            // Layers 1 to 3 are read but not decoded: only an error from the reader counts against
            // the tile.
            for (int layer = 1; layer < 4; ++layer) {
                std::vector<TilePacket> extra;
                if (!reader.ReadTilePackets(batches[b], t, layer, extra)) problem = reader.Error();
            }
            std::vector<const TilePacket*> segment;
            // Decodes the collected packets and empties the list; with nothing collected it does
            // nothing, which covers the first packet of a batch and a batch without packets.
            auto flush = [&] {
                if (segment.empty()) return;
                // Catches a batch whose first packet is not marked as a segment start, since later
                // segments are cut exactly at that mark.
                if (!segment.front()->bSegmentStart) problem = "a segment does not start with a key picture";
                const int decoded = DecodeSegment(segment, width, height, problem);
                // One packet must give one picture. A failed decode returns -1 and so fails this
                // test too.
                if (decoded != static_cast<int>(segment.size()))
                    problem = "a segment of " + std::to_string(segment.size()) + " packets gave " +
                              std::to_string(decoded) + " pictures";
                pictures += decoded > 0 ? static_cast<uint64_t>(decoded) : 0;
                ++segments;
                segment.clear();
            };
            for (const TilePacket& p : packets) {
                // Flushing comes before the push, so the marked packet opens the new segment. With
                // S for a marked packet, S P P S P is decoded as segments of 3 and 2 packets, the
                // second by the flush after the loop.
                if (p.bSegmentStart) flush();
                segment.push_back(&p);
            }
            flush();
        }
        // The total is compared only when nothing else was found, because an earlier problem
        // usually explains the wrong count.
        if (problem.empty() && pictures != h.iFrameCount)
            problem = std::to_string(pictures) + " pictures for " + std::to_string(h.iFrameCount) + " frames";
        if (!problem.empty()) {
            ++failures;
            // Tiles are numbered by face, then row, then column. With n = 2, tile 14 is face 14 /
            // 4 = 3, row 14 % 4 / 2 = 1, column 14 % 2 = 0.
            std::printf("tile %u (face %u, row %u, column %u): %s\n", t, t / (n * n), t % (n * n) / n, t % n,
                        problem.c_str());
        }
    }
    std::printf("video: %u tiles, %" PRIu64 " segments, %u frames of %dx%d each%s\n", tiles, segments, h.iFrameCount,
                width, height, failures ? "" : ": ok");

    if (h.lTotalAudioFrameNum > 0) {
        for (int s = 0; s < h.iAudioStreams; ++s) {
            std::vector<std::vector<uint8_t>> packets;
            std::string problem;
            // Stays -1 if the stream cannot be read; the reader's error is then the reason
            // printed.
            int64_t samples = -1;
            if (!reader.ReadAudioStream(s, packets))
                problem = reader.Error();
            else
                samples = DecodeAudioStream(packets, h.iAudioSampleRate, h.iAudioStreamChannels, problem);
            // Widened to 64 bits before multiplying, as a long track can exceed 32 bits. 100 audio
            // frames of 1024 samples must give 102400 samples per channel.
            const int64_t expected = int64_t{h.lTotalAudioFrameNum} * h.iSamplesPerAudioFrame;
            if (problem.empty() && samples != expected)
                problem = std::to_string(samples) + " samples for " + std::to_string(expected);
            if (!problem.empty()) {
                ++failures;
                std::printf("audio stream %d: %s\n", s, problem.c_str());
            }
        }
        // The failure count is shared with the video, so "ok" appears here only when no tile and
        // no stream has failed.
        std::printf("audio: %d stream(s) of %u frames%s\n", h.iAudioStreams, h.lTotalAudioFrameNum,
                    failures ? "" : ": ok");
    } else {
        std::printf("audio: none\n");
    }
    // The picture data is read and dropped; the point is whether the reader can deliver it.
    for (size_t i = 0; i < reader.Previews().size(); ++i) {
        std::vector<uint8_t> bgr;
        if (!reader.ReadPreview(i, bgr)) {
            ++failures;
            std::printf("preview %zu: %s\n", i, reader.Error().c_str());
        }
    }
    // The pictures themselves are covered by no digest: only their place and size are checked.
    if (reader.EndsAtDigest())
        std::printf("preview: none (the file ends at the digest, as rebuilt and cancelled containers do)\n");
    else
        std::printf("preview: %zu picture(s)\n", reader.Previews().size());
    // Each failed tile, audio stream or preview adds one to the problems already found in the
    // header and digest.
    problems += static_cast<size_t>(failures);
    if (problems > 0) return failed(problems);
    std::printf("OK\n");
    return kExitOk;
}

}  // namespace cli
