// Checks of a finished container that do not trust the writer: the digest recomputed from the
// raw bytes, and every tile stream and audio stream decoded with FFmpeg's own decoders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/md5.h>
}

#include "container/ContainerReader.h"
#include "frame/FfmpegPtr.h"
#include "support/TestSupport.h"

namespace e2e {

// Gathers what a container turned out to hold, for tests to compare with what they asked for.
// DecodeContainer fills it: the digest comes from the raw bytes, the counts from the header, and
// the rest from decoding tile by tile and stream by stream. Failures are added to problems and the
// work goes on, except when the container cannot be opened, which ends it early. A digest mismatch
// shows only in digestOk, so a test has to look at both.
struct Decoded {
    bool digestOk = false;
    int32_t faceTiles = 0;
    uint32_t frames = 0;
    int32_t stereo = 0;
    int32_t audioLayout = -1;
    // Stays 0 when the header counts no audio frames, whatever number of streams it states.
    int32_t audioStreams = 0;
    uint32_t audioFrames = 0;
    int32_t sampleRate = 0;
    // Samples per channel; -1 stands for a stream the decoder refused.
    std::vector<int64_t> audioSamples;     // per stream, decoded
    std::vector<uint32_t> segmentStarts;   // per frame: tiles whose segment starts there
    size_t previews = 0;
    std::vector<std::string> problems;
};

// Copies the bytes because the offset need not be aligned. There is no bounds check: the caller
// makes sure that four bytes follow the offset.
inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}
inline uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// Digest recomputed from the file's bytes with the header read by hand.
inline bool DigestMatches(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // The last header field read below is the 8-byte comment length at 144, which ends at 152.
    if (bytes.size() < 152) return false;
    const uint64_t commentLength = U64(bytes, 144);
    // The body begins at the next multiple of 8 after the comment: a 5-byte comment ends at 157
    // and gives 160, an empty one gives 152.
    const uint64_t bodyStart = (152 + commentLength + 7) / 8 * 8;
    const uint64_t body = U64(bytes, 72) + U64(bytes, 80) + U64(bytes, 88) + U64(bytes, 96) + U64(bytes, 104) +
                          U32(bytes, 124);
    // The 16 digest bytes come right after the body. Bytes beyond them are tolerated, as only a
    // file that is too short is turned down.
    if (bodyStart + body + 16 > bytes.size()) return false;
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data() + bodyStart, static_cast<int>(body));
    return std::memcmp(digest, bytes.data() + bodyStart + body, 16) == 0;
}

// Pictures of one segment decoded by a fresh H.264 decoder; -1 when a picture has the wrong size.
inline int DecodeSegment(const std::vector<const TilePacket*>& packets, int width, int height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return -1;
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    int pictures = 0;
    bool wrongSize = false;
    // Takes pictures until the decoder has none ready. Errors end the loop too, so they show up as
    // a picture count that is too low.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            wrongSize |= frame->width != width || frame->height != height;
            ++pictures;
            av_frame_unref(frame.get());
        }
    };
    for (const TilePacket* p : packets) {
        // Allocated by the library because decoders may read a little past the data and need its
        // padding there.
        av_new_packet(packet.get(), static_cast<int>(p->data.size()));
        std::memcpy(packet->data, p->data.data(), p->data.size());
        avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    // A null packet tells the decoder that the input has ended, which releases pictures it held
    // back for reordering. It accepts no more packets afterwards, one reason each segment gets a
    // decoder of its own.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return wrongSize ? -1 : pictures;
}

inline int64_t DecodeFlac(const std::vector<std::vector<uint8_t>>& packets, int rate, int channels) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FLAC);
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    // The decoder is given no extradata, so the channel count and rate from the container's header
    // are set before it opens.
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_rate = rate;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return -1;
    ff::Packet packet = ff::MakePacket();
    ff::Frame frame = ff::MakeFrame();
    int64_t samples = 0;
    for (const auto& data : packets) {
        av_new_packet(packet.get(), static_cast<int>(data.size()));
        std::memcpy(packet->data, data.data(), data.size());
        if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return -1;
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            // Counts per channel: a stereo frame of 1024 samples adds 1024, not 2048.
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    }
    return samples;
}

// Decodes everything in the container. Every segment must decode on its own, and each tile
// must give exactly one picture per frame.
inline Decoded DecodeContainer(const std::string& path) {
    Decoded d;
    // Done before the reader opens the container, so the result is there even when the reader
    // refuses it.
    d.digestOk = DigestMatches(path);
    ContainerReader reader;
    if (!reader.Open(path, true)) {
        d.problems.push_back("reader: " + reader.Error());
        return d;
    }
    const ContainerHeader& h = reader.Header();
    d.faceTiles = h.iFaceTiles;
    d.frames = h.iFrameCount;
    d.stereo = h.iStereo;
    d.audioLayout = h.iAudioLayoutCode;
    d.audioStreams = h.lTotalAudioFrameNum ? h.iAudioStreams : 0;
    d.audioFrames = h.lTotalAudioFrameNum;
    d.sampleRate = h.iAudioSampleRate;
    d.previews = reader.Previews().size();
    d.segmentStarts.assign(h.iFrameCount, 0);
    // Six faces of N by N tiles: N = 5 gives 150.
    const uint32_t tiles = 6u * h.iFaceTiles * h.iFaceTiles;
    // Loaded once up front, because the loop below goes through all batches again for every tile.
    std::vector<BatchRecords> batches(reader.Directory().size());
    for (size_t b = 0; b < batches.size(); ++b) {
        if (!reader.ReadBatchRecords(b, batches[b])) d.problems.push_back("records: " + reader.Error());
    }
    for (uint32_t t = 0; t < tiles; ++t) {
        uint64_t pictures = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
            std::vector<TilePacket> packets;
            if (!reader.ReadTilePackets(batches[b], t, 0, packets)) {
                d.problems.push_back("packets: " + reader.Error());
                continue;
            }
            std::vector<const TilePacket*> segment;
            // Each packet stands for one frame, so counting packets from the batch's first frame
            // gives the frame number.
            uint32_t frame = reader.Directory()[b].iFirstFrame;
            // Decodes the packets collected so far as one segment and expects one picture for
            // each. With nothing collected it does nothing, so it can be called before the first
            // marker.
            auto flush = [&] {
                if (segment.empty()) return;
                const int n = DecodeSegment(segment, 256, h.iStereo ? 512 : 256);
                if (n != static_cast<int>(segment.size()))
                    d.problems.push_back("tile " + std::to_string(t) + ": segment of " +
                                         std::to_string(segment.size()) + " packets gave " + std::to_string(n));
                // A failed segment returns -1, which must not be subtracted from the tile's total.
                pictures += n > 0 ? n : 0;
                segment.clear();
            };
            for (const TilePacket& p : packets) {
                // A marker closes the previous segment before its own packet is added. In a batch
                // starting at frame 31 with three packets and markers on the first and third,
                // segments of 2 and 1 packets result, and the counters of frames 31 and 33 go up.
                if (p.bSegmentStart) {
                    flush();
                    if (frame < d.segmentStarts.size()) ++d.segmentStarts[frame];
                }
                // The list is empty here only for a batch's first packet or just after a flush, so
                // this catches a batch that opens in the middle of a segment.
                if (segment.empty() && !p.bSegmentStart)
                    d.problems.push_back("tile " + std::to_string(t) + ": a segment starts without its marker");
                segment.push_back(&p);
                ++frame;
            }
            // No segment runs across batches. The collected pointers refer to this batch's
            // packets, so they have to be used before those go away.
            flush();
        }
        if (pictures != h.iFrameCount)
            d.problems.push_back("tile " + std::to_string(t) + ": " + std::to_string(pictures) + " pictures");
    }
    for (int s = 0; s < d.audioStreams; ++s) {
        std::vector<std::vector<uint8_t>> packets;
        if (!reader.ReadAudioStream(s, packets)) d.problems.push_back("audio: " + reader.Error());
        // Added even when reading failed, so that the position in the list remains the stream
        // number.
        d.audioSamples.push_back(DecodeFlac(packets, h.iAudioSampleRate, h.iAudioStreamChannels));
    }
    return d;
}

}  // namespace e2e
