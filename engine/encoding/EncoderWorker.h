// The encoder side of one encoding worker: two libx264 contexts (a fast analysis encoder and
// the main encoder), the picture frame through which tile pictures reach them, the rule that
// picks a tile's "crf", and the one-encode-call-per-slot loop that fills packet slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "ConvertOmvFormat.h"
#include "frame/FfmpegPtr.h"
#include "projection/TileGeometry.h"

struct EncodingJob;
class SourceReader;
class PacketStore;

// Layout of one tile picture buffer as the renderer fills it: the encoders read luma and
// chroma from here, and the brightness and corner levels from the level bytes at the end.
struct TilePictureLayout {
    static constexpr int kEdge = omv::kTileEdge;       // luma pixels per tile edge
    static constexpr int kChromaEdge = omv::kTileChromaEdge;
    static constexpr uint32_t kLumaOffset = 0x00000;   // eye 0; eye 1 follows at 0x10000
    static constexpr uint32_t kUOffset = 0x20000;      // eye 0; eye 1 follows at 0x24000
    static constexpr uint32_t kVOffset = 0x28000;      // eye 0; eye 1 follows at 0x2C000
    static constexpr uint32_t kBlackOffset = 0x30000;  // four corners: TL, TR, BL, BR
    static constexpr uint32_t kWhiteOffset = 0x30004;
    static constexpr uint32_t kBytes = 196616;
};

// Frames of a batch, and tile-picture slots a batch can use.
constexpr int kTileSlots = omv::kTileSlots;

// The pictures of one tile in the slots of the store being encoded; null where a slot is
// missing (the encode call for it becomes a drain call).
using TileSlotPictures = std::array<const uint8_t*, kTileSlots>;

// uWhich bits of OpenEncoders.
constexpr int kOpenMainEncoder = 1;
constexpr int kOpenAnalysisEncoder = 32;

struct EncoderWorker {
    EncodingJob* pOwner = nullptr;
    ff::Frame pFrame;
    ff::CodecContext pAnalysisCodec;
    ff::CodecContext pMainCodec;
    int32_t iPresetClass = 2;
    int32_t iQuality = 2;
    int32_t iWorkerIndex = 0;
    int32_t iWorkerCount = 1;
    std::atomic<bool> bStopped{true};

    // Settings of the last open, so the encode loop knows the picture shape.
    bool b444 = false;
    int32_t iFrameHeight = 256;
};

// Opens the encoders named by uWhich (kOpenMainEncoder, kOpenAnalysisEncoder) whose contexts
// are null; allocates pFrame unless bKeepFrame. False when the main reader is null, libx264 is
// missing, or an allocation or open fails.
bool OpenEncoders(EncoderWorker& worker, EncodingJob& job, SourceReader* pReader, SourceReader* pReaderR,
                  bool bKeepFrame, int iBrightness, int uWhich);
// The decimal "crf" text for a tile (k = tiles per face edge).
std::string ComputeCrf(const SourceReader* pReader, const SourceReader* pReaderR, int k, int iQuality,
                       int iBrightness);
// The x264 preset name of a speed class.
const char* PresetForClass(int iPresetClass);
// Closes and frees one context (if any). Opening and closing are libx264's work and count
// as encoding time, like the encode calls.
void CloseEncoder(ff::CodecContext& context);
// Closes and frees both contexts and the frame.
void CloseEncoders(EncoderWorker& worker);

// Encodes the tile's batch frames [first, end) into the store's slots of `region`, one encode
// call per slot: a missing picture (or a frame past the range) becomes a drain call, a call
// that yields no packet leaves its slot to the next call, and a failed call leaves its slot
// empty so later frames keep their positions. With bMarkSegment the first packet gets the
// segment-start marker 128 and the others 0. Does nothing when the context is null.
void EncodeTileFrames(EncoderWorker& worker, AVCodecContext* pCodec, const TileSlotPictures& pictures,
                      PacketStore& store, int region, int face, int row, int column, int first, int end,
                      bool bMarkSegment);
