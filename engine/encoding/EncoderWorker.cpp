#include "encoding/EncoderWorker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/pixfmt.h>
}

#include "ConvertOmvFormat.h"
#include "encoding/EncodingJob.h"
#include "encoding/PacketStore.h"
#include "frame/EngineGlobals.h"
#include "frame/StageTimes.h"
#include "source/SourceReader.h"

namespace {

bool IsStereoJob(const SourceReader* pReader, const SourceReader* pReaderR) {
    return pReaderR != nullptr || (pReader != nullptr && pReader->isStereo);
}

bool IsValidRational(AVRational r) { return r.num > 0 && r.den > 0; }

// Time base and frame rate of the tile streams: the source decoder's, the pushed frame rate
// in frame-by-frame mode, 1/1 without a decoder.
void StreamTiming(const SourceReader& reader, AVRational& timeBase, AVRational& frameRate) {
    timeBase = AVRational{1, 1};
    frameRate = AVRational{1, 1};
    if (reader.bPushMode) {
        const int rate = reader.iPushFrameRate > 0 ? reader.iPushFrameRate : 1;
        timeBase = AVRational{1, rate};
        frameRate = AVRational{rate, 1};
        return;
    }
    const AVCodecContext* pDecoder = reader.m_in_dec_ctx.get();
    if (pDecoder == nullptr) return;
    if (IsValidRational(pDecoder->framerate)) frameRate = pDecoder->framerate;
    if (IsValidRational(pDecoder->time_base))
        timeBase = pDecoder->time_base;
    else if (IsValidRational(pDecoder->framerate))
        // x264 refuses a zero time base; a decoder that left it unset still has a frame rate.
        timeBase = av_inv_q(pDecoder->framerate);
}

ff::CodecContext NewEncoderContext(const AVCodec* pCodec, const SourceReader& reader, bool bStereo) {
    ff::CodecContext ctx(avcodec_alloc_context3(pCodec));
    if (!ctx) return ctx;
    AVCodecContext* c = ctx.get();
    c->width = TilePictureLayout::kEdge;
    c->height = TilePictureLayout::kEdge;
    c->pix_fmt = reader.bOutput444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    StreamTiming(reader, c->time_base, c->framerate);
    c->codec_tag = MKTAG('a', 'v', 'c', '1');
#if FF_API_TICKS_PER_FRAME || LIBAVCODEC_VERSION_MAJOR < 61
    c->ticks_per_frame = 2;
#endif
    c->gop_size = omv::kBatchFrames;  // a stream never spans more than one batch
    c->keyint_min = 2;
    c->refs = 1;
    c->max_b_frames = 0;
    c->b_quant_factor = 1.25f;
    c->b_quant_offset = 1.25f;
    c->bits_per_coded_sample = 24;
    c->bits_per_raw_sample = 8;
    c->nsse_weight = 8;
    c->profile = reader.bOutput444 ? FF_PROFILE_H264_HIGH_444 : FF_PROFILE_H264_BASELINE;
    c->level = 50;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_GAMMA22;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_JPEG;
    c->chroma_sample_location = AVCHROMA_LOC_LEFT;
    c->thread_count = 1;
    if (bStereo) c->height *= 2;
    // Coded sizes are the picture sizes raised to whole macroblocks.
    c->coded_width = (c->width + 15) / 16 * 16;
    c->coded_height = (c->height + 15) / 16 * 16;
    return ctx;
}

bool OpenWithOptions(AVCodecContext* c, const AVCodec* pCodec, const char* szCrf, const char* szPreset) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "crf", szCrf, 0);
    av_dict_set(&options, "preset", szPreset, 0);
    av_dict_set(&options, "bf", "0", 0);
    // Opening runs libx264's set-up (a few milliseconds), once per tile and segment of a batch.
    const StageTimer timer(Stage::Encoding);
    const int result = avcodec_open2(c, pCodec, &options);
    av_dict_free(&options);
    return result >= 0;
}

}  // namespace

const char* PresetForClass(int iPresetClass) {
    switch (iPresetClass) {
        case 0: return "medium";
        case 1: return "slow";
        case 32: return "veryfast";
        default: return "slower";
    }
}

std::string ComputeCrf(const SourceReader* pReader, const SourceReader* pReaderR, int k, int iQuality,
                       int iBrightness) {
    const bool bStereo = IsStereoJob(pReader, pReaderR);
    int base = bStereo ? 26 : 25;

    int kk = k;
    if (k >= 12) kk = k + 1;
    if (kk >= 9) kk = kk + 1;

    if (!g_bHighDepthSource) {
        if (iBrightness >= 54)
            base += 2;
        else if (iBrightness >= 20)
            base += 1;
    } else if (iBrightness >= 54) {
        base += 1;
    }
    base -= std::clamp(iQuality, 0, 2);

    int64_t S = 0;
    if (pReader != nullptr && pReader->m_in_dec_ctx) S = pReader->nVideoBitRate;
    if (bStereo) S = (2 * S) / 3;

    const float f = powf(0.8f, static_cast<float>(kk - 6) * 0.5f);
    const int64_t F = static_cast<int64_t>(static_cast<double>(f) * 1000.0);
    const int64_t P = static_cast<int64_t>(kk) * kk * 393216;
    const int64_t R = (P * 20971520) / 2073600;
    const int64_t T = (F * R) / 1000;

    // a = 5 - ceil(2 ln(5 S / T)), limited to -1..5. Without a bit rate the logarithm is minus
    // infinity, which lands on -1; the ceiling is limited before the conversion so that no
    // infinite or huge value is ever converted to an integer.
    int a = -1;
    const float ratio = static_cast<float>(S) * 5.0f / static_cast<float>(std::max<int64_t>(T, 1));
    if (ratio > 0.0f) {
        const float ceiling = ceilf(logf(ratio) * 2.0f);
        a = 5 - static_cast<int>(std::clamp(ceiling, 0.0f, 6.0f));
    }

    int crf = std::clamp(base - a, 18, 49);
    if (g_bQualityBoost) crf -= 3;
    if (pReader != nullptr && pReader->bOutput444) crf = 16;

    char text[16];
    std::snprintf(text, sizeof text, "%d", crf);
    return text;
}

bool OpenEncoders(EncoderWorker& worker, EncodingJob& job, SourceReader* pReader, SourceReader* pReaderR,
                  bool bKeepFrame, int iBrightness, int uWhich) {
    if (pReader == nullptr) return false;
    const AVCodec* pCodec = avcodec_find_encoder_by_name("libx264");
    if (pCodec == nullptr) return false;
    const bool bStereo = IsStereoJob(pReader, pReaderR);
    const bool bOpenMain = (uWhich & kOpenMainEncoder) != 0;
    const bool bOpenAnalysis = (uWhich & kOpenAnalysisEncoder) != 0;

    worker.b444 = pReader->bOutput444;
    worker.iFrameHeight = bStereo ? 2 * TilePictureLayout::kEdge : TilePictureLayout::kEdge;

    if (bOpenAnalysis && !worker.pAnalysisCodec) {
        worker.pAnalysisCodec = NewEncoderContext(pCodec, *pReader, bStereo);
        if (!worker.pAnalysisCodec) return false;
    }
    if (bOpenMain && !worker.pMainCodec) {
        worker.pMainCodec = NewEncoderContext(pCodec, *pReader, bStereo);
        if (!worker.pMainCodec) return false;
    }
    // A context that is already open keeps its stream; only fresh contexts are opened.
    if (bOpenMain && !avcodec_is_open(worker.pMainCodec.get())) {
        const std::string crf = ComputeCrf(pReader, pReaderR, job.iResolutionType / 256, worker.iQuality, iBrightness);
        if (!OpenWithOptions(worker.pMainCodec.get(), pCodec, crf.c_str(), PresetForClass(worker.iPresetClass))) {
            // A context that failed to open is of no use to later calls; drop it.
            worker.pMainCodec.reset();
            return false;
        }
    }
    if (bOpenAnalysis && !avcodec_is_open(worker.pAnalysisCodec.get())) {
        if (!OpenWithOptions(worker.pAnalysisCodec.get(), pCodec, "48", "veryfast")) {
            worker.pAnalysisCodec.reset();
            return false;
        }
    }
    if (bKeepFrame) return true;

    worker.pFrame = ff::MakeFrame();
    if (!worker.pFrame) return false;
    // The frame is marked as counted so that libavcodec takes its planes as they are instead
    // of copying every tile picture on each send: libx264 copies the picture into its own
    // buffers within the call, and the tile store outlives the encoder. The stand-in buffer
    // owns nothing, so the last reference frees nothing.
    static uint8_t standIn = 0;
    worker.pFrame->buf[0] = av_buffer_create(&standIn, 1, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (worker.pFrame->buf[0] == nullptr) {
        worker.pFrame.reset();
        return false;
    }
    worker.pFrame->format = worker.b444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    worker.pFrame->width = TilePictureLayout::kEdge;
    worker.pFrame->height = worker.iFrameHeight;
    return true;
}

void CloseEncoder(ff::CodecContext& context) {
    const StageTimer timer(Stage::Encoding);
    context.reset();
}

void CloseEncoders(EncoderWorker& worker) {
    CloseEncoder(worker.pMainCodec);
    CloseEncoder(worker.pAnalysisCodec);
    worker.pFrame.reset();
}

namespace {

// Points the frame's planes at the tile picture of slot f; false when a needed slot is missing.
bool PointFrameAtSlot(EncoderWorker& worker, const TileSlotPictures& pictures, int f) {
    AVFrame* frame = worker.pFrame.get();
    const uint8_t* pSlot = pictures[f];
    if (pSlot == nullptr) return false;
    if (worker.b444) {
        // 4:4:4 pictures keep their full-size U and V planes in the luma areas of the next
        // two slots of the same tile.
        if (f + 2 >= kTileSlots || pictures[f + 1] == nullptr || pictures[f + 2] == nullptr) return false;
        frame->data[0] = const_cast<uint8_t*>(pSlot + TilePictureLayout::kLumaOffset);
        frame->data[1] = const_cast<uint8_t*>(pictures[f + 1] + TilePictureLayout::kLumaOffset);
        frame->data[2] = const_cast<uint8_t*>(pictures[f + 2] + TilePictureLayout::kLumaOffset);
        frame->linesize[0] = frame->linesize[1] = frame->linesize[2] = TilePictureLayout::kEdge;
    } else {
        frame->data[0] = const_cast<uint8_t*>(pSlot + TilePictureLayout::kLumaOffset);
        frame->data[1] = const_cast<uint8_t*>(pSlot + TilePictureLayout::kUOffset);
        frame->data[2] = const_cast<uint8_t*>(pSlot + TilePictureLayout::kVOffset);
        frame->linesize[0] = TilePictureLayout::kEdge;
        frame->linesize[1] = frame->linesize[2] = TilePictureLayout::kChromaEdge;
    }
    frame->pts = f;
    return true;
}

}  // namespace

void EncodeTileFrames(EncoderWorker& worker, AVCodecContext* pCodec, const TileSlotPictures& pictures,
                      PacketStore& store, int region, int face, int row, int column, int first, int end,
                      bool bMarkSegment) {
    if (pCodec == nullptr || !avcodec_is_open(pCodec) || !worker.pFrame) return;
    const StageTimer timer(Stage::Encoding);
    end = std::min(end, kBatchFrames);
    bool bDraining = false;
    int j = first;
    for (int f = first; j < end; ++f) {
        store.EmptySlot(region, j, face, row, column);
        AVPacket* pPacket = store.SlotPacket(region, j, face, row, column);
        // One encode call: hand in the picture of slot f (or, with none, ask for a delayed
        // packet), then take at most one packet out.
        // Once draining, the encoder takes no further pictures: the frames after a missing
        // picture stay empty instead of landing in the wrong slots.
        bool bFailed = pPacket == nullptr;
        if (!bFailed && !bDraining) {
            if (f < end && PointFrameAtSlot(worker, pictures, f)) {
                bFailed = avcodec_send_frame(pCodec, worker.pFrame.get()) < 0;
            } else {
                bDraining = true;
                bFailed = avcodec_send_frame(pCodec, nullptr) < 0;
            }
        }
        bool bProduced = false;
        if (!bFailed) {
            const int result = avcodec_receive_packet(pCodec, pPacket);
            bProduced = result >= 0;
            // EAGAIN: the packet is still inside the encoder. Anything else, including the end
            // of the delayed packets, counts as a failed call so that the loop always moves on.
            bFailed = !bProduced && result != AVERROR(EAGAIN);
        }
        if (bProduced || bFailed) {
            if (bFailed) store.EmptySlot(region, j, face, row, column);
            if (bMarkSegment) store.Slot(region, j, face, row, column).iMarker = (j == first) ? kSegmentStartMarker : 0;
            ++j;
        } else {
            store.EmptySlot(region, j, face, row, column);
        }
    }
}
