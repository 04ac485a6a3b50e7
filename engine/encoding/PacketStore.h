// The packet store: every encoded packet of one batch, the analysis packets that decide the
// segment cuts, the workers' exposure histograms and the corner levels of every tile corner.
// Stores are pooled and traded between the workers and the batch writer, never copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ConvertOmvFormat.h"
#include "projection/ExposureStats.h"

struct AVPacket;

constexpr int kStoreFaces = 6;
constexpr int kStoreTileRows = 32;      // room for the largest grid (k <= 24)
constexpr int kStoreRegions = 5;
constexpr int kOutputLayers = 4;        // regions 0..3: output layers 0..3
constexpr int kAnalysisRegion = 4;
constexpr int kMaxWorkers = 24;
constexpr int kCornerGridEdge = 33;     // grid points per face edge (k + 1 <= 25 used)
constexpr int kCornerPointsPerFrame = kStoreFaces * kCornerGridEdge * kCornerGridEdge;  // 6534
constexpr uint8_t kSegmentStartMarker = 128;

// One packet slot: the encoder's packet (allocated on first use) and its segment marker.
struct PacketSlot {
    AVPacket* pPacket;
    uint8_t iMarker;
};

class PacketStore {
public:
    static constexpr std::size_t kSlotsPerRegion =
        std::size_t{omv::kBatchFrames} * kStoreFaces * kStoreTileRows * kStoreTileRows;

    PacketStore();
    ~PacketStore();
    PacketStore(const PacketStore&) = delete;
    PacketStore& operator=(const PacketStore&) = delete;

    static std::size_t SlotIndex(int f, int face, int row, int column) {
        return ((static_cast<std::size_t>(f) * kStoreFaces + face) * kStoreTileRows + row) * kStoreTileRows +
               column;
    }
    PacketSlot& Slot(int region, int f, int face, int row, int column) {
        return m_slots[region * kSlotsPerRegion + SlotIndex(f, face, row, column)];
    }
    // The slot's packet, allocated on first use; null only when allocation fails.
    AVPacket* SlotPacket(int region, int f, int face, int row, int column);
    // Size in bytes of the slot's packet; 0 for an empty slot.
    int SlotSize(int region, int f, int face, int row, int column) const;
    // Empties one slot (its packet keeps its allocation for the next batch).
    void EmptySlot(int region, int f, int face, int row, int column);

    // Byte of grid point (face, r, c) of batch frame f in the corner-level arrays.
    static std::size_t CornerIndex(int f, int face, int r, int c) {
        return static_cast<std::size_t>(f) * kCornerPointsPerFrame + face * kCornerGridEdge * kCornerGridEdge +
               r * kCornerGridEdge + c;
    }
    uint8_t* BlackLevels() { return m_black.get(); }
    uint8_t* WhiteClips() { return m_white.get(); }

    // Exposure histograms of each worker for this batch (allocated on a worker's first use).
    ExposureHistograms histograms;

    // Empties regions 0..3 and the corner levels, and frees the histogram arrays. The analysis
    // region is refilled tile by tile before it is read, so it is left alone.
    void Clear();

private:
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    // Zero-filled by calloc, so the pages of rows and faces a small grid never touches cost
    // no memory.
    std::unique_ptr<PacketSlot[], FreeDeleter> m_slots;
    std::unique_ptr<uint8_t[], FreeDeleter> m_black;
    std::unique_ptr<uint8_t[], FreeDeleter> m_white;
};
