// View-dependent exposure statistics: per-worker luminance histograms gathered around every
// 8 x 8 block's viewing direction while tiles are encoded, condensed once per batch into five
// exposure bytes per tile and frame, which the batch's part-file records carry (see
// ExposurePartFiles.h).
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "projection/TileGeometry.h"

inline constexpr int kMaxHistogramWorkers = 24;
inline constexpr int kExposurePlanes = 5;

// Histogram arrays A and B of each encoding worker, indexed by (frame k of the batch, bin,
// face, tile row, tile column): (((k*256 + bin)*6 + face)*N + row)*N + column, B directly after
// A. A counts every pixel once at its luminance bin, B twice at its colour-weighted bin.
class ExposureHistograms {
public:
    explicit ExposureHistograms(int32_t N = 0) : m_N(N) {}
    int32_t N() const { return m_N.load(std::memory_order_acquire); }
    // Makes the arrays fit N (freeing arrays of another N). Every worker of a batch may call it
    // with the same N; only the first one changes anything.
    void Prepare(int32_t N);
    // Frees every worker's arrays (the store is not in use).
    void Release();
    // Entries of one array (A or B).
    size_t ArrayEntries() const {
        const size_t n = static_cast<size_t>(N());
        return static_cast<size_t>(kBatchFrames) * 256 * 6 * n * n;
    }
    size_t Index(int k, int bin, int face, int row, int column) const {
        const size_t n = static_cast<size_t>(N());
        return ((((static_cast<size_t>(k) * 256 + bin) * 6 + face) * n + row) * n) + column;
    }
    // The worker's arrays (A; B follows at ArrayEntries()), allocated zeroed on first use; null
    // when memory runs out. Each worker calls this for its own number only.
    uint32_t* Worker(int w);
    // Null when the worker never gathered.
    uint32_t* Existing(int w) const { return w >= 0 && w < kMaxHistogramWorkers ? m_arrays[w].get() : nullptr; }
    void ZeroAll();

private:
    std::atomic<int32_t> m_N;
    std::mutex m_prepareMutex;
    std::array<std::unique_ptr<uint32_t[]>, kMaxHistogramWorkers> m_arrays;
};

// A worker's own visited marks and queue for the cone flood. A tile counts as visited in the
// current flood when its mark equals `flood`; each flood takes the next number.
struct GatherScratch {
    uint32_t visited[6][kMaxTilesPerEdge][kMaxTilesPerEdge] = {};
    uint32_t flood = 0;
    std::vector<TileRef> queue;
    // Used by GatherTileStatistics: the cone being flooded, the distinct cones of a tile's
    // blocks, each block's cone number and the local counts per cone.
    std::vector<uint16_t> cone;
    std::vector<std::vector<uint16_t>> distinctCones;
    std::vector<uint16_t> blockCones;
    std::vector<uint32_t> localCounts;
};

// The tiles that the blocks of each tile feed. They depend only on N, the tile border and the
// geometry made for N, so they are found once per job: each tile's the first time it is
// gathered, by whichever worker gathers it, and then shared by every worker.
class ExposureCones {
public:
    // A tile's distinct cones (tile indices (face*N + row)*N + column, sorted) and the cone
    // number of each of its blocks, row by row.
    struct TileCones {
        std::vector<std::vector<uint16_t>> cones;
        std::vector<uint16_t> blockCone;
    };

    // Forgets every tile's cones and fits the map to N and border b. Only while nobody gathers.
    void Prepare(int32_t N, int32_t b);
    // The tile's cones, found now if this is the tile's first use; null when the map was not
    // prepared for this N and b.
    const TileCones* Tile(const TileGeometry& geometry, int32_t N, int32_t b, int face, int row, int column,
                          GatherScratch& scratch);

private:
    struct Entry {
        std::once_flag once;
        TileCones cones;
    };
    std::unique_ptr<Entry[]> m_entries;
    int32_t m_N = 0;
    int32_t m_b = -1;
};

// Unit viewing direction of the 8 x 8 block at (x0, y0) of tile (face, row, column).
Vec3f BlockDirection(int32_t N, int32_t b, int face, int row, int column, int y0, int x0);

// Adds the block's pixels of all K frames (slots 0..K-1 of `geometry`) to the histograms of
// every tile within the cone around D that is connected to the block's tile through such tiles.
void GatherBlockStatistics(const TileGeometry& geometry, const Vec3f& D, int32_t N, int32_t b, int face,
                           int row, int column, int y0, int x0, int K, uint32_t* pWorkerArrays,
                           GatherScratch& scratch);

// How GatherTileStatistics adds a cone's local counts to the cone's tiles: a portable form and,
// on processors that have the instructions, one in sixteen-bin lanes. The counts are the same.
struct ConeCountsKernel {
    const char* szName;
    void (*pfnAdd)(uint32_t* counts, const std::vector<uint16_t>& tiles, size_t tilesPerFrame, int k, uint32_t* A,
                   uint32_t* B);
    bool (*pfnRunsHere)();
};
// The kernels this processor runs, the portable one first.
std::vector<const ConeCountsKernel*> RunnableConeCountsKernels();

// All blocks of one tile: x0 and y0 from 0 in steps of 8 while below 256 - 2b, each with its
// own direction; the same counts as GatherBlockStatistics block by block. This is what an
// encoding worker runs for each tile it encodes. The cones come from `pCones` when it is
// prepared for N and b, else they are found anew for this call.
void GatherTileStatistics(const TileGeometry& geometry, int32_t N, int32_t b, int face, int row, int column,
                          int K, uint32_t* pWorkerArrays, GatherScratch& scratch, ExposureCones* pCones = nullptr,
                          const ConeCountsKernel* pKernel = nullptr);  // null: the most specific that runs here

// The job's batch-wide levels, in bins.
struct BatchLevels {
    int32_t low = -1;
    int32_t high = -1;
    int32_t mean = 1024;
};

// Ordinary video; video decoded with a deeper pixel format (g_bHighDepthSource); HDR pictures
// (bHdrSource, which takes precedence).
enum class ExposureMode { Ordinary, Deep, Hdr };

// Window memory of a job: 5 planes x 6 faces x N*N values, all -1 at the start (planes 0..3
// are used), indexed ((plane*6 + face)*N + row)*N + column.
std::vector<int32_t> NewWindowMemory(int32_t N);

// Condenses the batch (neighbour lists from `geometry`): merges the workers' histograms (into worker 0's), updates `levels`,
// writes K*30*N*N exposure bytes to `exposure` (plane-major per frame:
// (k*30 + v*6 + face)*N*N + row*N + column) and zeroes all histograms. `pWindowMemory` may be
// null (a single picture). Does nothing when worker 0 never gathered or `exposure` is short.
void AnalyseBatch(const TileGeometry& geometry, ExposureHistograms& histograms, int K, int32_t N, int iWorkers, std::span<uint8_t> exposure,
                  int32_t* pWindowMemory, BatchLevels& levels, ExposureMode mode, bool bHalfSphere);

// Anchor marks (0, 1 or 2) per tile, indexed (face*N + row)*N + column, for tile values of
// the same indexing; the smoothing passes leave anchored tiles alone.
std::vector<uint8_t> SelectAnchors(const TileGeometry& geometry, int32_t N, std::span<const float> values);
