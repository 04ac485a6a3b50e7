// Tile picture buffers: the 8-bit pictures of every tile of every frame slot that the renderer
// writes and the encoding side reads, and the two tile stores that trade places between
// batches.
//
// One tile buffer is 196,616 bytes:
//   0x00000  luma of eye 0, 256 x 256, row-major           (starts at 0)
//   0x10000  luma of eye 1, stored upside down               (0)
//   0x20000  U of eye 0, 128 x 128      0x24000  U of eye 1  (128)
//   0x28000  V of eye 0                 0x2C000  V of eye 1  (128)
//   0x30000  black level of corners 0..3 (top-left, top-right, bottom-left, bottom-right)
//   0x30004  white clip of corners 0..3                      (0)
// A mono job leaves the eye-1 areas at their initial values. With eye 1 flipped, luma rows
// 0..511 form one 256 x 512 picture whose middle rows both show the tile's bottom edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "projection/TileGeometry.h"

inline constexpr int kTileEdge = 256;
inline constexpr int kTileChromaEdge = 128;
inline constexpr size_t kTileLumaBytes = 0x10000;
inline constexpr size_t kTileChromaBytes = 0x4000;
inline constexpr size_t kTileLumaOffset[2] = {0x00000, 0x10000};
inline constexpr size_t kTileUOffset[2] = {0x20000, 0x24000};
inline constexpr size_t kTileVOffset[2] = {0x28000, 0x2C000};
inline constexpr size_t kTileBlackOffset = 0x30000;
inline constexpr size_t kTileClipOffset = 0x30004;
inline constexpr size_t kTileBufferBytes = 196616;
static_assert(kTileClipOffset + 4 == kTileBufferBytes);

// Frames of a batch go to slot min(max(frame - batchFirst, 0), 30).
inline int32_t FrameSlot(int64_t iFrame, int64_t iBatchFirstFrame) {
    const int64_t d = iFrame - iBatchFirstFrame;
    return static_cast<int32_t>(d < 0 ? 0 : (d > 30 ? 30 : d));
}

// Puts one buffer back to its initial values; with iEyes 1 the eye-1 areas are left alone.
// bZeroed: the buffer holds zeros already, so only the areas of other values are written.
void InitTileBuffer(uint8_t* pBuffer, int iEyes = 2, bool bZeroed = false);

// The job's tile stores: the instance the renderer writes and the one the encoding side
// reads. With a single batch buffer both are the same instance.
struct TileStores {
    std::unique_ptr<TileGeometry> pRender;
    std::unique_ptr<TileGeometry> pEncodeOwned;  // null with a single batch buffer
    int32_t N = 0;

    TileGeometry* Render() const { return pRender.get(); }
    TileGeometry* Encode() const { return pEncodeOwned ? pEncodeOwned.get() : pRender.get(); }
};

// Creates the instance(s), allocates the first iSlots (normally all 32) slot blocks of 6*N*N
// buffers each with their initial values, fills the pointer tables and builds the tile
// geometry for N. False (and everything freed) when memory runs out or N is outside 1..32.
// A job that renders one eye passes iEyes 1: the eye-1 areas, nearly half of every buffer,
// are then never touched and take no memory.
// bFillLater: the slots are given their initial values only when the renderer first takes
// them (EnsureSlotFilled), instead of all of them now.
bool AllocateTileBuffers(TileStores& stores, int32_t N, bool bSingleBatchBuffer, int iSlots = kFrameSlots,
                         int iEyes = 2, bool bFillLater = false);
// Releases the slot blocks and the instances.
void FreeTileBuffers(TileStores& stores);

// Allocates the first iSlots (normally all 32) slot blocks of one instance and fills its
// pointer table; false (nothing kept) when memory runs out.
bool AllocateSlotBlocks(TileGeometry& geometry, int32_t N, int iSlots = kFrameSlots, int iEyes = 2,
                        bool bFillLater = false);
void FreeSlotBlocks(TileGeometry& geometry);
// Gives an allocated slot's buffers their initial values unless it has them or a picture.
void EnsureSlotFilled(TileGeometry& geometry, int slot);

// Hands the rendered slot blocks of one instance to the other and takes the other's in
// return (the stores trade places between batches); the geometry parts stay.
void SwapSlotBlocks(TileGeometry& a, TileGeometry& b);

inline uint8_t* TileBuffer(const TileGeometry& g, int slot, int face, int row, int column) {
    return g.pTileBuffer[slot][face][row][column];
}
