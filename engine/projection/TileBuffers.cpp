/*
 * Allocates, initialises, swaps and frees the picture memory of the tile stores. Each frame slot
 * is one large block holding all tiles of six faces, and a pointer table in the TileGeometry leads
 * to each tile inside it. The initial values are written either during allocation or later, slot
 * by slot, through EnsureSlotFilled; a flag per slot records which have them. Blocks, pointers and
 * flags describe the same memory, so they are cleared and swapped together.
 */
#include "projection/TileBuffers.h"

#include "frame/LargeBuffer.h"
#include "projection/ParallelFor.h"

#include <cstring>
#include <new>
#include <utility>

void InitTileBuffer(uint8_t* p, int iEyes, bool bZeroed) {
    // Each area's pages are asked for in one request before the fill: far cheaper than a fault
    // per page, and a one-eye buffer's eye-1 areas are still never touched.
    auto fill = [bZeroed](uint8_t* area, int value, size_t bytes) {
        PrefaultPages(area, bytes);
        // Zero areas of a zeroed buffer need no write, but chroma starts at 128, the neutral
        // value, and is always written.
        if (value != 0 || !bZeroed) std::memset(area, value, bytes);
    };
    for (int e = 0; e < (iEyes == 1 ? 1 : 2); ++e) {
        fill(p + kTileLumaOffset[e], 0, kTileLumaBytes);
        fill(p + kTileUOffset[e], 128, kTileChromaBytes);
        fill(p + kTileVOffset[e], 128, kTileChromaBytes);
    }
    // Eight bytes cover the four black levels and the four white clips that follow them.
    fill(p + kTileBlackOffset, 0, 8);
}

void FreeSlotBlocks(TileGeometry& g) {
    for (auto& block : g.pSlotBlock)
        block.reset();
    // Flags and pointers go with the blocks; otherwise EnsureSlotFilled would skip a newly
    // allocated slot and TileBuffer would return freed memory.
    std::memset(g.bSlotFilled, 0, sizeof g.bSlotFilled);
    std::memset(g.pTileBuffer, 0, sizeof g.pTileBuffer);
}

bool AllocateSlotBlocks(TileGeometry& g, int32_t N, int iSlots, int iEyes, bool bFillLater) {
    FreeSlotBlocks(g);
    if (N < 1 || N > kMaxTilesPerEdge || iSlots < 1 || iSlots > kFrameSlots)
        return false;
    const size_t tiles = 6 * static_cast<size_t>(N) * N;
    for (int slot = 0; slot < iSlots; ++slot) {
        g.pSlotBlock[slot] = AllocateLargeBuffer(tiles * kTileBufferBytes);
        uint8_t* block = g.pSlotBlock[slot].get();
        if (block == nullptr) {
            // Slots allocated before the failing one are released too, so a failure leaves no
            // partial set.
            FreeSlotBlocks(g);
            return false;
        }
        size_t k = 0;
        // Tiles lie in face, row, column order. With N 2, face 1, row 0, column 1 is tile 4 + 0 +
        // 1 = 5 and starts at byte 5 * 196,616 = 983,080. Slots from iSlots up keep null pointers.
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < N; ++r)
                for (int c = 0; c < N; ++c, ++k)
                    g.pTileBuffer[slot][f][r][c] = block + k * kTileBufferBytes;
    }
    // Kept for EnsureSlotFilled, which has to repeat the same fill later without being given N or
    // the eye count.
    g.iSlotEyes = iEyes;
    g.iSlotN = N;
    if (bFillLater)
        return true;
    // Filling gigabytes of fresh memory is mostly the kernel handing out pages: on every
    // processor.
    ParallelFor(iSlots, 0, [&](int slot) {
        uint8_t* block = g.pSlotBlock[slot].get();
        const bool bZeroed = LargeBufferZeroed(g.pSlotBlock[slot]);
        for (size_t k = 0; k < tiles; ++k)
            InitTileBuffer(block + k * kTileBufferBytes, iEyes, bZeroed);
        g.bSlotFilled[slot] = true;
    });
    return true;
}

void EnsureSlotFilled(TileGeometry& g, int slot) {
    if (slot < 0 || slot >= kFrameSlots || g.bSlotFilled[slot] || !g.pSlotBlock[slot])
        return;
    uint8_t* block = g.pSlotBlock[slot].get();
    const bool bZeroed = LargeBufferZeroed(g.pSlotBlock[slot]);
    const int tiles = 6 * g.iSlotN * g.iSlotN;
    // Here the tiles of one slot are shared out among the workers, whereas AllocateSlotBlocks
    // shares out whole slots.
    ParallelFor(tiles, 0, [&](int k) {
        InitTileBuffer(block + static_cast<size_t>(k) * kTileBufferBytes, g.iSlotEyes, bZeroed);
    });
    g.bSlotFilled[slot] = true;
}

void FreeTileBuffers(TileStores& stores) {
    if (stores.pRender)
        FreeSlotBlocks(*stores.pRender);
    if (stores.pEncodeOwned)
        FreeSlotBlocks(*stores.pEncodeOwned);
    stores.pRender.reset();
    stores.pEncodeOwned.reset();
    stores.N = 0;
}

bool AllocateTileBuffers(TileStores& stores, int32_t N, bool bSingleBatchBuffer, int iSlots, int iEyes,
                         bool bFillLater) {
    FreeTileBuffers(stores);
    // Checked here because BuildTileGeometry would clamp a bad N instead of refusing it.
    if (N < 1 || N > kMaxTilesPerEdge)
        return false;
    stores.pRender.reset(new (std::nothrow) TileGeometry);
    if (!bSingleBatchBuffer)
        stores.pEncodeOwned.reset(new (std::nothrow) TileGeometry);
    if (!stores.pRender || (!bSingleBatchBuffer && !stores.pEncodeOwned)) {
        FreeTileBuffers(stores);
        return false;
    }
    // With a single batch buffer the second pointer is null and is skipped; Encode() then returns
    // the render instance.
    for (TileGeometry* g : {stores.pRender.get(), stores.pEncodeOwned.get()}) {
        if (g == nullptr)
            continue;
        if (!AllocateSlotBlocks(*g, N, iSlots, iEyes, bFillLater)) {
            FreeTileBuffers(stores);
            return false;
        }
        BuildTileGeometry(*g, N);
    }
    // Set last, so a nonzero N means that all buffers and the geometry are in place.
    stores.N = N;
    return true;
}

// No picture is copied; only ownership changes hands. iSlotN and iSlotEyes stay behind, so both
// instances must have been allocated with the same N and eye count, as AllocateTileBuffers does.
void SwapSlotBlocks(TileGeometry& a, TileGeometry& b) {
    if (&a == &b)
        return;
    for (int slot = 0; slot < kFrameSlots; ++slot)
        std::swap(a.pSlotBlock[slot], b.pSlotBlock[slot]);
    // The pointers lead into the blocks just exchanged and have to follow them.
    std::swap(a.pTileBuffer, b.pTileBuffer);
    std::swap(a.bSlotFilled, b.bSlotFilled);
}
