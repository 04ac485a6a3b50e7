// Fixtures for the encoding tests: tile pictures drawn in memory, a source reader that looks
// like an opened video, and FFmpeg's H.264 decoder to check what the encoders produced.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "encoding/EncoderWorker.h"
#include "encoding/TileEncoding.h"
#include "frame/FfmpegPtr.h"
#include "source/SourceReader.h"

namespace encodingtest {

// A reader that looks like an opened video with the given bit rate (0: no video decoder).
inline void MakeVideoReader(SourceReader& reader, int64_t bitRate, bool stereo = false) {
    reader.isStereo = stereo;
    reader.nVideoBitRate = bitRate;
    if (bitRate > 0) {
        // A bare context that is never opened with a codec. It is enough for code that only reads
        // the time base and the frame rate from it.
        reader.m_in_dec_ctx.reset(avcodec_alloc_context3(nullptr));
        reader.m_in_dec_ctx->time_base = AVRational{1, 50};
        reader.m_in_dec_ctx->framerate = AVRational{25, 1};
    } else {
        // Also drops the context of a reader that was set up with a bit rate before.
        reader.m_in_dec_ctx.reset();
    }
}

// Pixel patterns: a slowly moving smooth picture per scene, or noise (expensive to code).
enum class Scene { kGradient, kRings, kNoise };

inline uint8_t PatternValue(Scene scene, int x, int y, int frame, int seed) {
    switch (scene) {
        // The mask makes the values wrap at 256. For x 10, y 4, frame 1, seed 0 the result is 10 +
        // 2 + 3 = 15.
        case Scene::kGradient: return static_cast<uint8_t>((x + y / 2 + 3 * frame + 17 * seed) & 255);
        case Scene::kRings: {
            // The centre of the rings moves one pixel to the right per frame, while the seed
            // shifts the brightness by 40 levels.
            const int dx = x - 128 - frame, dy = y - 128;
            return static_cast<uint8_t>(((dx * dx + dy * dy) / 64 + 40 * seed) & 255);
        }
        case Scene::kNoise:
        default: {
            // Unsigned arithmetic, so the large products wrap in a defined way. The same arguments
            // give the same noise on every run, which tests rely on when they draw a still
            // picture.
            uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                         static_cast<uint32_t>(frame + 1) * 83492791u ^ static_cast<uint32_t>(seed) * 2654435761u;
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            return static_cast<uint8_t>(h);
        }
    }
}

// One tile picture buffer: eye 0 (and eye 1) luma, chroma and corner levels.
inline void DrawTilePicture(uint8_t* p, Scene scene, int frame, int seed, bool stereo) {
    // Clears the whole buffer first, so nothing of an earlier picture remains and in mono the
    // second eye's luma is 0.
    std::memset(p, 0, TilePictureLayout::kBytes);
    // 128 is neutral chroma. The four planes of 128 x 128 belong to U and V of both eyes, so an
    // eye that is not drawn stays grey.
    std::memset(p + TilePictureLayout::kUOffset, 128, 4 * 16384);
    for (int eye = 0; eye < (stereo ? 2 : 1); ++eye) {
        // 0x10000 is 256 * 256, so the second eye's luma follows the first one's directly; 0x4000
        // = 128 * 128 does the same for chroma.
        uint8_t* luma = p + TilePictureLayout::kLumaOffset + eye * 0x10000;
        // The seed moves by 5 for the second eye, so mixing up the two eyes changes the picture.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) luma[y * 256 + x] = PatternValue(scene, x, y, frame, seed + 5 * eye);
        uint8_t* u = p + TilePictureLayout::kUOffset + eye * 0x4000;
        uint8_t* v = p + TilePictureLayout::kVOffset + eye * 0x4000;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                // U rises with x and stays within 64 to 191, V falls with y within 65 to 192. The
                // different directions make swapped planes visible.
                u[y * 128 + x] = static_cast<uint8_t>(64 + ((x + frame + seed) & 127));
                v[y * 128 + x] = static_cast<uint8_t>(192 - ((y + 2 * seed) & 127));
            }
    }
    for (int i = 0; i < 4; ++i) {
        // Seed 9 and frame 6 give black levels 12 to 15 and white clips 21 to 24 for the four
        // corners.
        p[TilePictureLayout::kBlackOffset + i] = static_cast<uint8_t>(10 + seed % 7 + i);
        p[TilePictureLayout::kWhiteOffset + i] = static_cast<uint8_t>(20 + frame % 5 + i);
    }
}

// Tile pictures of a k x k grid in slots 0..slots-1, drawn by a caller-given rule.
class SyntheticTiles : public TilePictureSource {
public:
    // Count() reads m_k and m_slots, so m_data has to stay declared after both, as members are
    // initialised in the order of declaration.
    SyntheticTiles(int k, int slots) : m_k(k), m_slots(slots), m_data(Count() * TilePictureLayout::kBytes) {}

    // Does no range check, unlike TilePicture; the caller has to stay within the slots and the
    // grid.
    uint8_t* Mutable(int slot, int face, int row, int column) {
        return m_data.data() + Index(slot, face, row, column) * TilePictureLayout::kBytes;
    }
    const uint8_t* TilePicture(int slot, int face, int row, int column) const override {
        // Null stands for a picture that does not exist, which lets Pictures ask for every slot of
        // the engine even when this store has fewer.
        if (slot < 0 || slot >= m_slots || row >= m_k || column >= m_k) return nullptr;
        return m_data.data() + Index(slot, face, row, column) * TilePictureLayout::kBytes;
    }
    int TileBorder() const override { return 2; }
    TileSlotPictures Pictures(int face, int row, int column) const {
        TileSlotPictures pictures{};
        for (int slot = 0; slot < kTileSlots; ++slot) pictures[slot] = TilePicture(slot, face, row, column);
        return pictures;
    }
    int K() const { return m_k; }

private:
    std::size_t Count() const { return static_cast<std::size_t>(m_slots) * 6 * m_k * m_k; }
    std::size_t Index(int slot, int face, int row, int column) const {
        // Slot first, then face, row and column: slot 1, face 2, row 1, column 0 at k 2 is ((6 +
        // 2) * 2 + 1) * 2 + 0 = 34. The cast comes first so that the whole product is computed as
        // size_t.
        return ((static_cast<std::size_t>(slot) * 6 + face) * m_k + row) * m_k + column;
    }
    int m_k;
    int m_slots;
    std::vector<uint8_t> m_data;
};

struct DecodedPicture {
    int width = 0;
    int height = 0;
    int format = -1;
    bool keyFrame = false;
    AVPictureType pictType = AV_PICTURE_TYPE_NONE;
    std::vector<uint8_t> planes[3];  // tightly packed
};

// Decodes a series of H.264 packets (Annex B) with a fresh decoder, draining at the end.
inline std::vector<DecodedPicture> DecodeH264(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<DecodedPicture> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    ctx->thread_count = 1;
    // A decoder that does not open gives an empty result, which the callers notice through the
    // number of pictures.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return pictures;
    ff::Frame frame = ff::MakeFrame();
    auto drain = [&] {
        // Takes every picture that is ready; a negative result means that the decoder wants more
        // input or has reached the end.
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            DecodedPicture picture;
            picture.width = frame->width;
            picture.height = frame->height;
            picture.format = frame->format;
            picture.keyFrame = frame->key_frame != 0;
            picture.pictType = frame->pict_type;
            const bool chroma444 = frame->format == AV_PIX_FMT_YUV444P || frame->format == AV_PIX_FMT_YUVJ444P;
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane == 0 || chroma444 ? frame->width : frame->width / 2;
                const int h = plane == 0 || chroma444 ? frame->height : frame->height / 2;
                picture.planes[plane].resize(static_cast<std::size_t>(w) * h);
                // Copied row by row, because linesize may be larger than the visible width and the
                // planes here hold no padding.
                for (int y = 0; y < h; ++y)
                    std::memcpy(picture.planes[plane].data() + static_cast<std::size_t>(y) * w,
                                frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], w);
            }
            pictures.push_back(std::move(picture));
            av_frame_unref(frame.get());
        }
    };
    for (const auto& bytes : packets) {
        if (bytes.empty()) continue;
        ff::Packet packet = ff::MakePacket();
        // av_new_packet adds the padding behind the data that the decoder requires, so the bytes
        // are copied and not referenced.
        av_new_packet(packet.get(), static_cast<int>(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        avcodec_send_packet(ctx.get(), packet.get());
        drain();
    }
    // A null packet tells the decoder that the stream has ended. Pictures it still holds back come
    // out only after that.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return pictures;
}

// Mean absolute difference of two equally sized byte areas.
inline double MeanAbsDiff(const uint8_t* a, const uint8_t* b, std::size_t n) {
    double sum = 0;
    // Subtracts the smaller from the larger value: 10, 20 against 13, 18 gives (3 + 2) / 2 = 2.5.
    // An empty area yields 0 without a division.
    for (std::size_t i = 0; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace encodingtest
