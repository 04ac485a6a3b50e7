// A small container whose tiles are encoded losslessly from a known picture: every luma sample
// holds a value derived from the face pixel it stands for, every chroma sample one derived from
// its chroma pixel, so a reader's face assembly can be checked sample by sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "container/ContainerFormat.h"
#include "container/ContainerTestData.h"
#include "frame/FfmpegPtr.h"

namespace tilefixture {

struct Layout {
    int N = 1;
    int b = 1;  // tile border
    bool stereo = false;
    int frames = 2;
};

// Luma value of face pixel (x, y) of `face`, eye `eye`, frame `f` (x, y may lie in the border).
inline uint8_t LumaAt(int face, int eye, int f, int x, int y) {
    return static_cast<uint8_t>(16 + ((3 * x + 7 * y + 31 * face + 90 * eye + 11 * f) & 0x7F) + (x & 64));
}
// Chroma value of a chroma sample whose centre lies at face luma position (2p + 1 + odd) across
// and (2q + 1 + odd) down; plane 1 = U, 2 = V.
inline uint8_t ChromaAt(int plane, int face, int eye, int cx, int cy) {
    return static_cast<uint8_t>(40 + ((5 * cx + 3 * cy * plane + 17 * face + 60 * eye) & 0x7F));
}

// The H.264 packets of one tile, lossless (qp 0), frame by frame.
inline std::vector<containertest::Bytes> EncodeTile(const Layout& l, int face, int row, int column) {
    std::vector<containertest::Bytes> packets;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx) return packets;
    ctx->width = 256;
    ctx->height = l.stereo ? 512 : 256;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->max_b_frames = 0;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "qp", "0", 0);
    av_dict_set(&options, "preset", "ultrafast", 0);
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) return packets;
    ff::Frame frame = ff::MakeFrame();
    ff::Packet packet = ff::MakePacket();
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->format = ctx->pix_fmt;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return packets;
    const int inner = 256 - 2 * l.b, odd = l.b % 2;
    auto drain = [&] {
        while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    for (int f = 0; f < l.frames; ++f) {
        av_frame_make_writable(frame.get());
        for (int eye = 0; eye < (l.stereo ? 2 : 1); ++eye) {
            for (int y = 0; y < 256; ++y) {
                // Eye 1 lies upside down below eye 0.
                uint8_t* dst = frame->data[0] + (eye ? 511 - y : y) * frame->linesize[0];
                for (int x = 0; x < 256; ++x) dst[x] = LumaAt(face, eye, f, column * inner + x - l.b, row * inner + y - l.b);
            }
            for (int plane = 1; plane < 3; ++plane)
                for (int y = 0; y < 128; ++y) {
                    uint8_t* dst = frame->data[plane] + (eye ? 255 - y : y) * frame->linesize[plane];
                    // Chroma sample k covers tile luma 2k, 2k + 1: its centre is face luma 2k + 1 - b + tile offset.
                    for (int x = 0; x < 128; ++x)
                        dst[x] = ChromaAt(plane, face, eye, column * inner + 2 * x - l.b + 1 - 1 - odd,
                                          row * inner + 2 * y - l.b + 1 - 1 - odd);
                }
        }
        frame->pts = f;
        avcodec_send_frame(ctx.get(), frame.get());
        drain();
    }
    avcodec_send_frame(ctx.get(), nullptr);
    drain();
    return packets;
}

// Writes the container (one batch, no sound, all corner levels 0); false when no encoder.
inline bool WriteTileContainer(const std::string& path, const Layout& l) {
    using namespace containertest;
    const uint32_t tiles = 6u * l.N * l.N;
    std::vector<std::vector<Bytes>> packets(tiles);
    for (uint32_t t = 0; t < tiles; ++t) {
        packets[t] = EncodeTile(l, static_cast<int>(t / (l.N * l.N)), static_cast<int>(t % (l.N * l.N) / l.N),
                                static_cast<int>(t % l.N));
        if (packets[t].size() != static_cast<size_t>(l.frames)) return false;
    }
    SampleParts parts;
    parts.N = static_cast<uint32_t>(l.N);
    parts.batches = {{0u, static_cast<uint32_t>(l.frames)}};
    parts.iAudioLayoutCode = 0;
    parts.iAudioFrames = 0;
    parts.packetBytes = [&](size_t, uint32_t frame, uint32_t tile, int layer) {
        return layer == 0 ? packets[tile][frame] : Bytes{};
    };
    parts.Build();
    // Corner levels 0: the tone mapping is then the plain 16-to-8-bit scaling.
    const size_t levels = static_cast<size_t>(l.frames) * 12 * (l.N + 1) * (l.N + 1);
    const size_t unpadded = static_cast<size_t>(l.frames) * tiles * 20 + 4 * tiles * 8 +
                            static_cast<size_t>(l.frames) * 30 * l.N * l.N + levels;
    std::fill(parts.records.begin() + static_cast<ptrdiff_t>(unpadded - levels),
              parts.records.begin() + static_cast<ptrdiff_t>(unpadded), 0);
    parts.WritePartFiles(path);
    ContainerHeader h = parts.Header();
    h.iStereo = l.stereo ? 1 : 0;
    h.iTileBorder = l.b;
    const bool joined = JoinContainer(path.c_str(), h, nullptr);
    for (const char* part : {kPartDirectory, kPartRecords, kPartTileData, kPartAudioIndex, kPartAudioData})
        std::remove(PartPath(path, part).c_str());
    return joined;
}

}  // namespace tilefixture
