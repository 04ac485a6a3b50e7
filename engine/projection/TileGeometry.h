// Tile geometry of the output cube: tile centres, the shared tile-corner points with their
// per-frame luminance statistics, and each tile's nine nearest tiles.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ConvertOmvFormat.h"
#include "frame/LargeBuffer.h"
#include "projection/Projection.h"

// Arrays are dimensioned for up to 32 tiles per face edge (N is at most 24).
inline constexpr int kMaxTilesPerEdge = 32;
inline constexpr int kMaxCornersPerEdge = kMaxTilesPerEdge + 1;
inline constexpr int kNeighbourCount = 9;
inline constexpr int kFrameSlots = omv::kTileSlots;
// Most frames in one batch (slots 0..30).
inline constexpr int kBatchFrames = omv::kBatchFrames;
// Room reserved for the points of the largest grid: 6 x 33 x 33.
inline constexpr int kReservedPoints = 6 * kMaxCornersPerEdge * kMaxCornersPerEdge;
// Coordinates closer than this on every axis are the same point.
inline constexpr float kPointTolerance = 0.001f;

// A reference to another tile; face, column and row 255 with similarity 0 mean "no tile".
struct TileRef {
    uint8_t face = 255;
    uint8_t column = 255;
    uint8_t row = 255;
    float similarity = 0.0f;  // dot product of the two unit tile centres
};

// One tile corner, shared by every tile (on any face) that meets there.
struct TilePoint {
    float pos[3] = {0, 0, 0};     // on the cube, in kFaceCorners units, unnormalised
    uint32_t histogram[256] = {};  // luminance statistics of the frame (filled by rendering)
    uint32_t count = 0;
    uint8_t low = 0;
    uint8_t high = 0;
    uint32_t extra[3] = {0, 0, 0};  // further counters, cleared with the levels
};

// Corner order of the four corner tables.
enum TileCorner : int { kTopLeft = 0, kTopRight = 1, kBottomLeft = 2, kBottomRight = 3 };

struct TileGeometry {
    TileGeometry();
    TileGeometry(const TileGeometry&) = delete;
    TileGeometry& operator=(const TileGeometry&) = delete;

    int32_t N = 0;  // tiles per face edge of the last build

    Vec3f centre[6][kMaxTilesPerEdge][kMaxTilesPerEdge];      // [face][row][column]
    Vec3f unitCentre[6][kMaxTilesPerEdge][kMaxTilesPerEdge];
    TileRef neighbours[6][kMaxTilesPerEdge][kMaxTilesPerEdge][kNeighbourCount];  // nearest first

    // Index in vAllPointBuffer of each tile's corners, by TileCorner, [corner][face][row][column].
    int32_t cornerIndex[4][6][kMaxTilesPerEdge][kMaxTilesPerEdge];
    // The same indices per (face, corner row, corner column).
    int32_t cornerGrid[6][kMaxCornersPerEdge][kMaxCornersPerEdge];

    std::vector<TilePoint> vAllPointBuffer;

    // Per-tile state flags of the tile bookkeeping, cleared by BuildTileGeometry.
    uint8_t tileState[6][kMaxTilesPerEdge][kMaxTilesPerEdge];

    // Tile picture buffers of the frame slots: one block of 6*N*N buffers per slot, and a
    // pointer per (slot, face, row, column) into those blocks. Owned and filled by the renderer.
    LargeBuffer pSlotBlock[kFrameSlots];
    uint8_t* pTileBuffer[kFrameSlots][6][kMaxTilesPerEdge][kMaxTilesPerEdge];
    // Slots whose buffers hold their initial values or pictures; the others are filled when the
    // renderer first takes them (a short job never pays for the slots it does not reach).
    bool bSlotFilled[kFrameSlots] = {};
    int iSlotEyes = 2;  // the eyes a slot's first fill prepares
    int iSlotN = 0;     // tiles per face edge of the slot blocks
};

// Fills `geometry` for N tiles per face edge (1..32).
void BuildTileGeometry(TileGeometry& geometry, int32_t N);

// Index of the point within kPointTolerance of `pos`, appending a new zeroed point if none.
int32_t FindOrAddPoint(TileGeometry& geometry, const Vec3f& pos);
