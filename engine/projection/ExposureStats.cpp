/*
 * Measures the brightness of a batch's rendered tiles and turns it into the exposure bytes stored
 * per frame and tile. Gathering counts each pixel into a luminance histogram (A, weight 1) and a
 * colour-weighted histogram (B, weight 2) of every tile within a cone around the pixel's 8 x 8
 * block, so a tile's histogram also describes its surroundings. Each worker gathers into its own
 * array without locks; once all have finished, the batch analysis merges the arrays, finds
 * clipping windows per tile, limits their change over time, smooths them over the sphere and
 * empties the histograms. Window memory and batch levels carry over from batch to batch, so
 * batches must be analysed in frame order.
 */
#include "projection/ExposureStats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ConvertOmvFormat.h"
#include "frame/StageTimes.h"
#include "projection/ExposureRowBins.h"
#include "projection/KernelChoice.h"
#include "projection/Projection.h"
#include "projection/TileBuffers.h"

#if defined(CONVERTOMV_ROW_BINS_LANES)
#include <immintrin.h>
#endif

// ---- Histograms ------------------------------------------------------------------------

void ExposureHistograms::Prepare(int32_t N) {
    // The common case, an unchanged N, returns without the lock and leaves the arrays and their
    // counts alone.
    if (m_N.load(std::memory_order_acquire) == N) return;
    std::lock_guard<std::mutex> guard(m_prepareMutex);
    // Another thread may have done the change while this one waited for the lock; without a second
    // look its fresh arrays would be dropped again.
    if (m_N.load(std::memory_order_acquire) == N) return;
    for (auto& a : m_arrays) a.reset();
    // Stored after the old arrays are gone, so a thread that sees the new N on the fast path
    // cannot still pick up an array laid out for the old one.
    m_N.store(N, std::memory_order_release);
}

// Frees the memory but keeps N, so a later Worker call allocates a fresh zeroed array without
// another Prepare.
void ExposureHistograms::Release() {
    for (auto& a : m_arrays) a.reset();
}

// Worker w's array, allocated on first use: the A counts followed by as many B counts, all zero.
// The slot is filled without a lock, so two threads must not use the same w at once. Null for a w
// out of range, before Prepare has set a size, or when memory runs out; the gathering functions
// accept null and count nothing.
uint32_t* ExposureHistograms::Worker(int w) {
    if (w < 0 || w >= kMaxHistogramWorkers || N() <= 0)
        return nullptr;
    if (!m_arrays[w])
        m_arrays[w].reset(new (std::nothrow) uint32_t[2 * ArrayEntries()]());
    return m_arrays[w].get();
}

// Clears the counts but keeps the allocations for the next batch. It takes no lock, so no worker
// may be gathering meanwhile.
void ExposureHistograms::ZeroAll() {
    for (auto& a : m_arrays)
        if (a)
            std::memset(a.get(), 0, 2 * ArrayEntries() * sizeof(uint32_t));
}

// ---- Gathering -------------------------------------------------------------------------

Vec3f BlockDirection(int32_t N, int32_t b, int face, int row, int column, int y0, int x0) {
    const float F = static_cast<float>(IdealFaceEdge(N, b));
    // Tiles advance by 256 - 2b pixels, the width without borders, and + 4 moves from the block's
    // corner to its centre. With b = 2, column 1 and x0 = 8 the position is 252 + 8 + 4 = 264
    // pixels along the face.
    const Vec3f d = FacePositionToDirectionF(face, (column * (256 - 2 * b) + x0 + 4) / F, (row * (256 - 2 * b) + y0 + 4) / F);
    const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return len > 0 ? Vec3f{d.x / len, d.y / len, d.z / len} : d;
}

namespace {

// Luminance bin before tone mapping, from the tile's corner levels, kept modulo 256.
inline int LuminanceBin(const uint8_t* tile, int ty, int tx) {
    const uint8_t* b = tile + kTileBlackOffset;
    const uint8_t* w = tile + kTileClipOffset;
    // Pixel centres in half pixels: column 0 is 1 of 512, column 255 is 511 of 512, so the corner
    // weights always add up to 512 in each direction.
    const int64_t i = 2 * ty + 1, j = 2 * tx + 1;
    // The weights multiply to 2^18, so after the shift by 10 a level is in 1/256 bins: four
    // corners of 16 give 4096.
    const int64_t black16 = ((b[0] * (512 - j) + b[1] * j) * (512 - i) + (b[2] * (512 - j) + b[3] * j) * i) >> 10;
    const int64_t clip16 = ((w[0] * (512 - j) + w[1] * j) * (512 - i) + (w[2] * (512 - j) + w[3] * j) * i) >> 10;
    const int64_t luma = tile[ty * 256 + tx];
    // With black 16 and clip 20 at all corners, luma 200 gives (65535 - 5120 - 4096) * 200 / 65535
    // = 171, plus 16 is bin 187. ExposureRowBins must give the same values, so a change here needs
    // the same change there.
    return static_cast<int>((((65535 - clip16 - black16) * luma) / 65535 + (black16 >> 8)) & 0xFF);
}

// Colour-weighted bin: saturated bright colours count as bright, dark colours by their
// brightest reasonable component.
inline int ColourBin(int L8, int U, int V) {
    const float Y = L8 / 255.0f, Cb = (U - 128) / 255.0f, Cr = (V - 128) / 255.0f;
    auto level = [](float c) { return std::min(static_cast<int>(std::clamp(c, 0.0f, 1.0f) * 255), 255); };
    int c[3] = {level(Y + 1.402f * Cr), level(Y - 0.344f * Cb - 0.714f * Cr), level(Y + 1.772f * Cb)};
    std::sort(c, c + 3);
    const int lo = c[0], mid = c[1], hi = c[2];
    // The strongest component counts up to twice the middle one, so a single strong primary does
    // not pass for full brightness. Components 28, 100 and 240 with L8 = 100 give min(240, 200) =
    // 200, which is returned as a bright colour.
    const int t = std::max(L8, std::min(hi, 2 * mid));
    if (t >= 137)
        return std::min(t, 255);
    // Dark colours take the larger of the weakest component and half the strongest, but never more
    // than L8: components 20, 50 and 90 with L8 = 60 give 45. From 120 on L8 itself is returned,
    // which here lies between 120 and 136 because L8 <= t < 137.
    const int m = std::min(std::max(lo, hi / 2), L8);
    return m >= 120 ? L8 : m;
}

}  // namespace

namespace {

// The block's samples per frame: (luminance bin, colour bin), or -1 for skipped pixels.
struct BlockBins {
    // Sixteen bits wide so that -1 can stand beside the bins 0 to 255.
    int16_t lum[kBatchFrames][64];
    int16_t col[kBatchFrames][64];
};

// Takes the bins of one block in the first K frames, pixel by pixel. Luminance and colour are
// skipped together, so callers need to test just one of them for -1.
void ComputeBlockBins(const TileGeometry& g, int32_t b, int face, int row, int column, int y0, int x0, int K,
                      BlockBins& out) {
    for (int k = 0; k < K; ++k) {
        const uint8_t* tile = g.pTileBuffer[k][face][row][column];
        for (int p = 0; p < 64; ++p) {
            // The 2b offset moves past the tile's border. The last block of a row can reach beyond
            // the tile: with b = 2 the block at x0 = 248 covers columns 252 to 259, of which 255
            // and up are skipped.
            const int ty = y0 + p / 8 + 2 * b, tx = x0 + p % 8 + 2 * b;
            if (tile == nullptr || ty > 254 || tx > 254) {
                out.lum[k][p] = out.col[k][p] = -1;
                continue;
            }
            const int L8 = LuminanceBin(tile, ty, tx);
            // One chroma sample covers 2 x 2 luma pixels, in rows of 128.
            const int ci = (ty / 2) * 128 + tx / 2;
            out.lum[k][p] = static_cast<int16_t>(L8);
            out.col[k][p] = static_cast<int16_t>(ColourBin(L8, tile[kTileUOffset[0] + ci], tile[kTileVOffset[0] + ci]));
        }
    }
}

// Tiles within the cone around D that are connected to the start tile through such tiles,
// as tile indices (face*N + row)*N + column in flood order.
void FloodCone(const TileGeometry& g, const Vec3f& D, int32_t N, int face, int row, int column,
               GatherScratch& scratch, std::vector<uint16_t>& cone) {
    cone.clear();
    // A new flood number marks every tile unvisited; when the numbers wrap, the marks are cleared.
    if (++scratch.flood == 0) {
        // After a wrap, old marks could equal a new flood number and make unvisited tiles look
        // visited.
        std::memset(scratch.visited, 0, sizeof scratch.visited);
        scratch.flood = 1;
    }
    const uint32_t flood = scratch.flood;
    scratch.queue.clear();
    // TileRef takes the column before the row here, while the arrays are indexed by face, row,
    // column.
    scratch.queue.push_back({static_cast<uint8_t>(face), static_cast<uint8_t>(column), static_cast<uint8_t>(row), 1.0f});
    for (size_t q = 0; q < scratch.queue.size(); ++q) {
        // A copy, not a reference: the push_back below may move the queue's memory.
        const TileRef T = scratch.queue[q];
        // Empty neighbour entries are queued like the rest and dropped here, as are tiles already
        // seen through another neighbour.
        if (T.face >= 6 || T.row >= N || T.column >= N || scratch.visited[T.face][T.row][T.column] == flood)
            continue;
        // Marked before the cone test, so a tile outside the cone is tested once however many
        // neighbours lead to it.
        scratch.visited[T.face][T.row][T.column] = flood;
        const Vec3f& c = g.unitCentre[T.face][T.row][T.column];
        // The dot product of two unit vectors is the cosine of their angle: 0.95 is about 18.2
        // degrees. Tiles outside are not expanded, and if the start tile itself is outside, the
        // cone is empty.
        if (c.x * D.x + c.y * D.y + c.z * D.z < 0.95f)
            continue;
        // The index must fit sixteen bits, which holds while 6*N*N is at most 65536, that is for N
        // up to 104.
        cone.push_back(static_cast<uint16_t>((T.face * N + T.row) * N + T.column));
        for (int n = 0; n < 4; ++n)
            scratch.queue.push_back(g.neighbours[T.face][T.row][T.column][n]);
    }
}

// The distinct cones of the tile's blocks and each block's cone number, blocks row by row.
void FindTileCones(const TileGeometry& g, int32_t N, int32_t b, int face, int row, int column, GatherScratch& scratch,
                   std::vector<std::vector<uint16_t>>& cones, std::vector<uint16_t>& blockCone) {
    const int limit = 256 - 2 * b;
    cones.clear();
    blockCone.clear();
    std::vector<uint16_t>& cone = scratch.cone;
    for (int y0 = 0; y0 < limit; y0 += 8)
        for (int x0 = 0; x0 < limit; x0 += 8) {
            FloodCone(g, BlockDirection(N, b, face, row, column, y0, x0), N, face, row, column, scratch, cone);
            // Sorted, so that equal sets of tiles compare equal whatever order the flood found
            // them in.
            std::sort(cone.begin(), cone.end());
            // Neighbouring blocks mostly share a cone: the previous block's is tried first.
            size_t n = blockCone.empty() ? 0 : blockCone.back();
            // The size test covers the first block, when no cone is stored yet and n = 0 is no
            // valid index.
            if (n >= cones.size() || cones[n] != cone) {
                n = 0;
                while (n < cones.size() && cones[n] != cone) ++n;
            }
            if (n == cones.size()) cones.push_back(cone);
            blockCone.push_back(static_cast<uint16_t>(n));
        }
}

// Offset of (frame k, bin) for tile index t: ((k*256 + bin)*6*N*N) + t.
inline size_t HistogramAt(size_t tilesPerFrame, int k, int bin, size_t t) {
    // AnalyseBatch reads the same cells through ExposureHistograms::Index, so both layouts must
    // agree. For N = 2 a frame has 24 tiles, and frame 1, bin 3, tile 5 is at (256 + 3) * 24 + 5 =
    // 6221.
    return (static_cast<size_t>(k) * 256 + bin) * tilesPerFrame + t;
}

// A cone's local counts: kCopies histograms of 256 A counts and 256 B counts. Pixel x counts
// into copy x % kCopies, since neighbouring pixels mostly fall into the same bin and counting
// them into one histogram would make every increment wait for the one before.
constexpr int kCopies = 4;
constexpr size_t kConeCounts = kCopies * 512;

// Adds one cone's copies (then emptied) to the frame-k counts of every tile of the cone. A
// group's pixels fill few bins; the tiles of a cone lie close together in the arrays. A tile
// has some two dozen cones: the copies are added in whole rows, and the bins are looked at
// four at a time, so that empty bins cost next to nothing.
void AddConeCounts(uint32_t* counts, const std::vector<uint16_t>& tiles, size_t tilesPerFrame, int k, uint32_t* A,
                   uint32_t* B) {
    alignas(64) uint32_t sums[512];
    for (int i = 0; i < 512; ++i)
        sums[i] = counts[i] + counts[512 + i] + counts[1024 + i] + counts[1536 + i];
    // The sum above names the four copies one by one and would miss counts if kCopies grew.
    static_assert(kCopies == 4);
    for (int bin0 = 0; bin0 < 256; bin0 += 4) {
        if ((sums[bin0] | sums[bin0 + 1] | sums[bin0 + 2] | sums[bin0 + 3] | sums[256 + bin0] | sums[256 + bin0 + 1] |
             sums[256 + bin0 + 2] | sums[256 + bin0 + 3]) == 0)
            continue;
        for (int bin = bin0; bin < bin0 + 4; ++bin) {
            const uint32_t a = sums[bin], c = sums[256 + bin];
            if ((a | c) == 0)
                continue;
            const size_t at = HistogramAt(tilesPerFrame, k, bin, 0);
            for (const uint16_t t : tiles) {
                A[at + t] += a;
                B[at + t] += c;
            }
        }
    }
    // The caller uses the same memory for the next frame without clearing it, so counts left here
    // would be added twice.
    std::fill(counts, counts + kConeCounts, 0u);
}

#if defined(CONVERTOMV_ROW_BINS_LANES)
// The same in sixteen-bin lanes: the copies are added and emptied in one pass, and the bins
// that hold counts are found from a mask per sixteen. Integer sums, so the counts are the same.
__attribute__((target("avx512f"))) void AddConeCountsAvx512(uint32_t* counts, const std::vector<uint16_t>& tiles,
                                                           size_t tilesPerFrame, int k, uint32_t* A, uint32_t* B) {
    alignas(64) uint32_t sums[512];
    uint16_t filled[16];
    const __m512i zero = _mm512_setzero_si512();
    for (int j = 0; j < 16; ++j) {
        __m512i half[2];
        for (int h = 0; h < 2; ++h) {
            // h = 0 is the A half and h = 1 the B half; the four copies of each lie 512 counters
            // apart.
            uint32_t* p = counts + 256 * h + 16 * j;
            half[h] = _mm512_add_epi32(_mm512_add_epi32(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 512)),
                                       _mm512_add_epi32(_mm512_loadu_si512(p + 1024), _mm512_loadu_si512(p + 1536)));
            for (int c = 0; c < kCopies; ++c)
                _mm512_storeu_si512(p + 512 * c, zero);
            _mm512_store_si512(sums + 256 * h + 16 * j, half[h]);
        }
        const __m512i any = _mm512_or_si512(half[0], half[1]);
        // One bit per bin whose A or B sum is not zero; testing A alone would lose bins that hold
        // just colour counts.
        filled[j] = _mm512_test_epi32_mask(any, any);
    }
    for (int j = 0; j < 16; ++j)
        for (unsigned bits = filled[j]; bits != 0; bits &= bits - 1) {
            // The lowest set bit gives the bin and the loop then clears it: bit 3 of filled[2] is
            // bin 35.
            const int bin = 16 * j + __builtin_ctz(bits);
            const uint32_t a = sums[bin], c = sums[256 + bin];
            const size_t at = HistogramAt(tilesPerFrame, k, bin, 0);
            for (const uint16_t t : tiles) {
                A[at + t] += a;
                B[at + t] += c;
            }
        }
}

bool ConeLanesRunHere() {
    // The kernel is chosen while static objects are initialised, possibly before the compiler's
    // own start-up code has read the processor's features.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

// From the portable reference to the most specific; the last one the processor runs is used.
const ConeCountsKernel kConeCountsKernels[] = {
    {"portable", &AddConeCounts, &RunsEverywhere},
#if defined(CONVERTOMV_ROW_BINS_LANES)
    {"avx512", &AddConeCountsAvx512, &ConeLanesRunHere},
#endif
};

// Defined after the table it reads: within one source file, initialisation follows the order of
// definition.
const ConeCountsKernel* const g_pActiveConeCounts = MostSpecificKernel(kConeCountsKernels);

}  // namespace

// The direct form for a single block, with the cone's direction D given by the caller: every valid
// pixel is added to every tile of the cone. The weights are those of GatherTileStatistics, 1 in A
// and 2 in B, so a pixel puts 3 into the sum of both histograms.
void GatherBlockStatistics(const TileGeometry& g, const Vec3f& D, int32_t N, int32_t b, int face, int row,
                           int column, int y0, int x0, int K, uint32_t* pArrays, GatherScratch& scratch) {
    if (pArrays == nullptr || N < 1 || N > kMaxTilesPerEdge)
        return;
    K = std::clamp(K, 0, kBatchFrames);
    const size_t tilesPerFrame = static_cast<size_t>(6) * N * N;
    uint32_t* A = pArrays;
    uint32_t* B = pArrays + static_cast<size_t>(kBatchFrames) * 256 * tilesPerFrame;

    BlockBins bins;
    ComputeBlockBins(g, b, face, row, column, y0, x0, K, bins);
    FloodCone(g, D, N, face, row, column, scratch, scratch.cone);
    for (const uint16_t t : scratch.cone)
        for (int k = 0; k < K; ++k)
            for (int p = 0; p < 64; ++p) {
                if (bins.lum[k][p] < 0)
                    continue;
                A[HistogramAt(tilesPerFrame, k, bins.lum[k][p], t)] += 1;
                B[HistogramAt(tilesPerFrame, k, bins.col[k][p], t)] += 2;
            }
}

// Readies one empty entry per tile for this N and b, and keeps the cones already found when
// neither has changed. It replaces the entries without a lock, so no thread may be inside Tile or
// hold one of its results.
void ExposureCones::Prepare(int32_t N, int32_t b) {
    if (m_entries && m_N == N && m_b == b)
        return;
    // The sizes are reset before the checks, so after a bad argument or a failed allocation Tile
    // returns null and callers work the cones out themselves.
    m_entries.reset();
    m_N = 0;
    m_b = -1;
    if (N < 1 || N > kMaxTilesPerEdge || b < 0 || b > 64)
        return;
    m_entries.reset(new (std::nothrow) Entry[static_cast<size_t>(6) * N * N]);
    if (m_entries) {
        m_N = N;
        m_b = b;
    }
}

// Finds a tile's cones on first request and hands out the same result afterwards, to all threads.
// The geometry is not part of the key: g must have the same centres and neighbours in every call
// between two Prepares. Null when the sizes differ from those prepared.
const ExposureCones::TileCones* ExposureCones::Tile(const TileGeometry& g, int32_t N, int32_t b, int face, int row,
                                                    int column, GatherScratch& scratch) {
    if (!m_entries || N != m_N || b != m_b || face < 0 || face >= 6 || row < 0 || row >= N || column < 0 ||
        column >= N)
        return nullptr;
    Entry& e = m_entries[(static_cast<size_t>(face) * N + row) * N + column];
    // Threads asking for the same tile wait until the first has filled the entry; different tiles
    // do not hold each other up.
    std::call_once(e.once, [&] { FindTileCones(g, N, b, face, row, column, scratch, e.cones.cones, e.cones.blockCone); });
    return &e.cones;
}

std::vector<const ConeCountsKernel*> RunnableConeCountsKernels() { return RunnableKernels(kConeCountsKernels); }

// Counts all blocks of one tile for K frames into the caller's worker array. Cones come from the
// shared cache when it has them, else they are worked out into this worker's scratch. Frames whose
// tile is null add nothing.
void GatherTileStatistics(const TileGeometry& g, int32_t N, int32_t b, int face, int row, int column, int K,
                          uint32_t* pArrays, GatherScratch& scratch, ExposureCones* pCones,
                          const ConeCountsKernel* pKernel) {
    if (pArrays == nullptr || N < 1 || N > kMaxTilesPerEdge || b < 0 || b > 64)
        return;
    const StageTimer timer(Stage::Exposure);
    K = std::clamp(K, 0, kBatchFrames);
    const size_t tilesPerFrame = static_cast<size_t>(6) * N * N;
    uint32_t* A = pArrays;
    uint32_t* B = pArrays + static_cast<size_t>(kBatchFrames) * 256 * tilesPerFrame;

    // Neighbouring blocks mostly reach the same tiles: the blocks are grouped by their cone,
    // each group's pixels counted once per frame in a local histogram, which is then added to
    // every tile of the cone. The counts are those of the blocks taken one by one.
    const int limit = 256 - 2 * b;
    // Rounded up to match FindTileCones, which gives the last part block a cone too: b = 2 leaves
    // 252 pixels and 32 blocks. A different row length would pair blocks with the wrong cones.
    const int blocksPerEdge = (limit + 7) / 8;
    const ExposureCones::TileCones* shared =
        pCones != nullptr ? pCones->Tile(g, N, b, face, row, column, scratch) : nullptr;
    if (shared == nullptr)
        FindTileCones(g, N, b, face, row, column, scratch, scratch.distinctCones, scratch.blockCones);
    const std::vector<std::vector<uint16_t>>& cones = shared ? shared->cones : scratch.distinctCones;
    const std::vector<uint16_t>& blockCone = shared ? shared->blockCone : scratch.blockCones;

    // Pixels (x, y) of the blocks with x + 2b and y + 2b at most 254.
    const int last = 254 - 2 * b;
    std::vector<uint32_t>& local = scratch.localCounts;
    // Zeroed once for all frames, since the kernel empties each cone's counts after adding them.
    local.assign(cones.size() * kConeCounts, 0);
    const auto addCounts = (pKernel != nullptr ? pKernel : g_pActiveConeCounts)->pfnAdd;
    // Rows y and y + 1 (y even) share a chroma row, so their bins are worked out together.
    alignas(64) uint8_t lum[2][256], col[2][256];
    uint8_t* const lumRows[2] = {lum[0], lum[1]};
    uint8_t* const colRows[2] = {col[0], col[1]};
    for (int k = 0; k < K; ++k) {
        const uint8_t* tile = g.pTileBuffer[k][face][row][column];
        if (tile == nullptr)
            continue;
        for (int y = 0; y <= last; ++y) {
            // Both rows of a pair are computed at the even y and the odd y reads the second
            // buffer. The last y, 254 - 2b, is even and has no partner, so it is computed alone.
            if (y % 2 == 0) {
                if (y + 1 <= last)
                    ExposureRowPairBins(tile, y + 2 * b, 2 * b, 255, lumRows, colRows);
                else
                    ExposureRowBins(tile, y + 2 * b, 2 * b, 255, lum[0], col[0]);
            }
            const uint16_t* coneOf = blockCone.data() + static_cast<size_t>(y / 8) * blocksPerEdge;
            // The bins are stored by tile column, so 2b is added to index them by x.
            const uint8_t* rowLum = lum[y % 2] + 2 * b;
            const uint8_t* rowCol = col[y % 2] + 2 * b;
            int x0 = 0;
            // Whole blocks with their copies fixed in the code, then the row's last part block.
            for (; x0 + 8 <= last + 1; x0 += 8) {
                // All pixels of a block share its cone. With b = 2, x runs to 250: the whole
                // blocks end at 247 and the part block below takes 248 to 250.
                uint32_t* block = local.data() + static_cast<size_t>(coneOf[x0 / 8]) * kConeCounts;
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
                for (int q = 0; q < 8; ++q) {
                    uint32_t* counts = block + (q % kCopies) * 512;
                    counts[rowLum[x0 + q]] += 1;
                    counts[256 + rowCol[x0 + q]] += 2;
                }
            }
            if (x0 <= last) {
                uint32_t* block = local.data() + static_cast<size_t>(coneOf[x0 / 8]) * kConeCounts;
                for (int x = x0; x <= last; ++x) {
                    uint32_t* counts = block + (x % kCopies) * 512;
                    counts[rowLum[x]] += 1;
                    counts[256 + rowCol[x]] += 2;
                }
            }
        }
        for (size_t n = 0; n < cones.size(); ++n)
            addCounts(local.data() + n * kConeCounts, cones[n], tilesPerFrame, k, A, B);
    }
}

// ---- Batch analysis --------------------------------------------------------------------

std::vector<int32_t> NewWindowMemory(int32_t N) {
    // -1 means no earlier window: AnalyseBatch then takes the first frame's window as it is
    // instead of limiting its change.
    return std::vector<int32_t>(static_cast<size_t>(kExposurePlanes) * 6 * N * N, -1);
}

namespace {

struct TileKey {
    int f, r, c;
};

inline size_t TileIndex(int32_t N, int f, int r, int c) { return (static_cast<size_t>(f) * N + r) * N + c; }

// Index of the k-th neighbour of a tile, or the tile itself when the entry is empty.
inline size_t NeighbourIndex(const TileGeometry& g, int32_t N, int f, int r, int c, int k) {
    const TileRef& n = g.neighbours[f][r][c][k];
    // The tile stands in for a missing neighbour, so sums over neighbours keep their number of
    // terms and the smoothing weights still add up to one.
    if (n.face >= 6 || n.row >= N || n.column >= N)
        return TileIndex(N, f, r, c);
    return TileIndex(N, n.face, n.row, n.column);
}

// The tile at the end of a side-face column: the last of the first four neighbours of `from`
// that lies on face 4 or 5, else (face 0, row 0, column 0).
TileKey ColumnEnd(const TileGeometry& g, int f, int r, int c) {
    // The fallback is a real tile, so its index is valid even when no neighbour lies on face 4 or
    // 5.
    TileKey end{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const TileRef& n = g.neighbours[f][r][c][k];
        if (n.face == 4 || n.face == 5)
            end = {n.face, n.row, n.column};
    }
    return end;
}

}  // namespace

// Picks the tiles that smoothing must leave unchanged. Each offset s takes columns s and s + N/2
// of the four side faces, extends each by its end tiles on faces 4 and 5, and anchors the
// costliest and the cheapest tile; the offset with the largest total contrast wins. For N = 4, s =
// 0 means columns 0 and 2, s = 1 columns 1 and 3. Non-zero marks are anchors; there are none when
// N < 2 or values is too short.
std::vector<uint8_t> SelectAnchors(const TileGeometry& g, int32_t N, std::span<const float> values) {
    const size_t tiles = 6 * static_cast<size_t>(N) * N;
    std::vector<uint8_t> best(tiles, 0), marks(tiles, 0);
    if (values.size() < tiles || N < 2)
        return best;
    const int h = N / 2;
    float bestScore = -1;
    std::vector<TileKey> list(N + 2);
    std::vector<float> cost(N + 2);
    for (int s = 0; s < h; ++s) {
        std::fill(marks.begin(), marks.end(), 0);
        for (int r : {h - 1, h})
            for (int c : {h - 1, h}) {
                // The four middle tiles of faces 4 and 5 are anchors for every offset. Callers
                // test marks for non-zero, so the 1 and 2 make no difference to them.
                marks[TileIndex(N, 4, r, c)] = 1;
                marks[TileIndex(N, 5, r, c)] = 2;
            }
        float score = 0;
        for (int f = 0; f < 4; ++f)
            for (int c : {s, s + h}) {
                list[0] = ColumnEnd(g, f, 0, c);
                for (int r = 0; r < N; ++r)
                    list[r + 1] = {f, r, c};
                list[N + 1] = ColumnEnd(g, f, N - 1, c);
                for (int p = 0; p < N + 2; ++p) {
                    const TileKey& t = list[p];
                    float near4 = 0, far5 = 0;
                    for (int k = 0; k < 4; ++k)
                        near4 += values[NeighbourIndex(g, N, t.f, t.r, t.c, k)];
                    for (int k = 4; k < kNeighbourCount; ++k)
                        far5 += values[NeighbourIndex(g, N, t.f, t.r, t.c, k)];
                    // The surroundings weigh in, so a single odd tile is less likely to become an
                    // anchor than one inside an area of similar values.
                    cost[p] = values[TileIndex(N, t.f, t.r, t.c)] + 2 + near4 + 0.66f * far5;
                }
                int hi = 0, lo = 0;
                for (int p = 1; p < N + 2; ++p) {
                    // Strict comparisons keep the first of equal tiles; in a flat column both stay
                    // at 0 and the spreading below is skipped.
                    if (cost[p] > cost[hi]) hi = p;
                    if (cost[p] < cost[lo]) lo = p;
                }
                score += std::fabs(cost[hi] - cost[lo]);

                // Anchors of one column must lie at least h - 1 apart.
                if (hi - lo > 0 && hi - lo < h - 1) {
                    // The ends move apart in turn, starting with the one that has more room, and
                    // an end at the list's limit stays put. For N = 8 (h = 4), lo = 2 and hi = 3:
                    // hi goes to 4, then lo to 1, and the distance is h - 1 = 3.
                    for (int counter = lo + hi <= N + 1 ? 1 : 0; hi - lo < h - 1; ++counter) {
                        if (counter % 2 == 1) {
                            if (hi < N + 1) ++hi;
                        } else if (lo > 0) {
                            --lo;
                        }
                    }
                } else if (lo - hi > 0 && lo - hi < h - 1) {
                    for (int counter = lo + hi <= N + 1 ? 1 : 0; lo - hi < h - 1; ++counter) {
                        if (counter % 2 == 1) {
                            if (lo < N + 1) ++lo;
                        } else if (hi > 0) {
                            --hi;
                        }
                    }
                }
                marks[TileIndex(N, list[hi].f, list[hi].r, list[hi].c)] = 1;
                marks[TileIndex(N, list[lo].f, list[lo].r, list[lo].c)] = 1;
                // When both anchors lie in the first half of the column, its far end is anchored
                // as well; when both lie in the second half, its first tile is. Otherwise half a
                // column would have no fixed value.
                if ((hi < h && lo <= h) || (hi == h && lo < h))
                    marks[TileIndex(N, list[N + 1].f, list[N + 1].r, list[N + 1].c)] = 1;
                if (hi >= h && lo >= h)
                    marks[TileIndex(N, list[0].f, list[0].r, list[0].c)] = 1;
            }
        // The score cannot be negative, so offset 0 always replaces the initial -1; equal scores
        // keep the smaller offset.
        if (score > bestScore) {
            bestScore = score;
            best = marks;
        }
    }
    return best;
}

// Turns the gathered counts into five planes of 6*N*N bytes per frame: four window planes and the
// position of the mean. All workers must have finished, as their arrays are read and cleared
// without locks. P, when given, holds the previous frame's windows and is updated frame by frame.
// If worker 0 has no array, N differs or exposure is too small, nothing is written and the counts
// stay.
void AnalyseBatch(const TileGeometry& g, ExposureHistograms& histograms, int K, int32_t N, int iWorkers,
                  std::span<uint8_t> exposure, int32_t* P, BatchLevels& levels, ExposureMode mode, bool bHalfSphere) {
    const StageTimer timer(Stage::Exposure);
    uint32_t* A0 = histograms.Existing(0);
    K = std::clamp(K, 0, kBatchFrames);
    const size_t NN = static_cast<size_t>(N) * N;
    const size_t tiles = 6 * NN;
    if (A0 == nullptr || N != histograms.N() || exposure.size() < static_cast<size_t>(K) * omv::kExposureBytesPerTileFrame * NN)
        return;
    const size_t entries = histograms.ArrayEntries();
    uint32_t* B0 = A0 + entries;

    // 1. Merge the workers into worker 0 and form the batch histogram.
    for (int w = 1; w < std::min(iWorkers, kMaxHistogramWorkers); ++w) {
        const uint32_t* src = histograms.Existing(w);
        if (src == nullptr)
            continue;
        // Twice the entries, because the B counts follow the A counts in the same array.
        for (size_t i = 0; i < 2 * entries; ++i)
            A0[i] += src[i];
    }
    uint64_t G[256] = {};
    for (int k = 0; k < K; ++k)
        for (int bin = 0; bin < 256; ++bin) {
            const size_t first = histograms.Index(k, bin, 0, 0, 0);
            uint64_t sum = 0;
            for (size_t t = 0; t < tiles; ++t)
                sum += uint64_t{A0[first + t]} + B0[first + t];
            G[bin] += sum;
        }

    // 2. Batch levels follow the mean only when it moved noticeably.
    uint64_t total = 0, weighted = 0;
    for (int bin = 0; bin < 256; ++bin) {
        total += G[bin];
        weighted += G[bin] * static_cast<uint64_t>(bin);
    }
    const int32_t M = total ? static_cast<int32_t>(weighted / total) : 0;
    // Negative levels mean none are set yet. Otherwise they hold while the mean stays within 10
    // bins: with a mean of 100, a batch at 108 changes nothing and one at 111 sets new levels. The
    // stored mean moves only then, so a slow drift still adds up to a change.
    if (levels.low < 0 || levels.high < 0 || std::abs(M - levels.mean) > 10) {
        levels.mean = M;
        int bin = 0;
        for (uint64_t run = 0; bin < 256; ++bin)
            if ((run += G[bin]) > 100) break;
        // The first bin at which more than 100 counts have been passed, at most 16. If that never
        // happens, bin ends at 256 and the level is 16.
        levels.low = std::min(bin, 16);
        bin = 255;
        for (uint64_t run = 0; bin >= 0; --bin)
            if ((run += G[bin]) > 100) break;
        // The same from the top, as a distance from 255: passing 100 counts at bin 240 gives 15.
        levels.high = std::min(255 - bin, 16);
    }

    // 3. Mode constants.
    uint32_t m1 = 2, m2 = 16, m3 = 96, m4 = 768;
    // L0 and L1 bound how many bins the searches below may cut from the dark and the bright end.
    // The m values are shares in 1/8000: 2, 16, 96 and 768 are 0.025, 0.2, 1.2 and 9.6 percent.
    // Larger shares in the other modes let the dark cut reach further.
    int L0 = levels.low + 64, L1 = levels.high + 64;
    if (mode == ExposureMode::Deep) {
        m1 = 3, m2 = 24, m3 = 144, m4 = 1152;
        L0 = levels.low + 72, L1 = levels.high + 72;
    } else if (mode == ExposureMode::Hdr) {
        m1 = 4, m2 = 32, m3 = 192, m4 = 1536;
        L0 = 102, L1 = 96;
    }
    const int limit = bHalfSphere ? 32 : 128;
    L0 = std::min(L0, limit);
    L1 = std::min(L1, limit);

    std::vector<int32_t> W(4 * tiles);
    std::vector<int32_t> next(tiles);
    std::vector<float> values(tiles), meanBin(tiles), meanNext(tiles);
    for (int k = 0; k < K; ++k) {
        uint8_t* out = exposure.data() + static_cast<size_t>(k) * omv::kExposureBytesPerTileFrame * NN;

        // 4. Windows of every tile. Products of counts are 32-bit and wrap, as stored files
        // were always made that way.
        for (size_t t = 0; t < tiles; ++t) {
            // Running sums: cA counts luminance alone, cAB luminance and colour, so every share
            // test below is one comparison.
            uint32_t cA[256], cAB[256];
            uint32_t runA = 0, runAB = 0;
            for (int bin = 0; bin < 256; ++bin) {
                const size_t i = histograms.Index(k, bin, 0, 0, 0) + t;
                runA += A0[i];
                runAB += A0[i] + B0[i];
                cA[bin] = runA;
                cAB[bin] = runAB;
            }
            const uint32_t tA = cA[255], tAB = cAB[255];
            int i = 0;
            // The dark cut stops at the first bin where the share passed is too large at the bin
            // itself or 6, 12 or 18 bins above it, so it also ends ahead of a steep rise. A tile
            // without counts never stops and gets the full range.
            for (; i < L0; ++i)
                if (8000u * cAB[i] > m1 * tAB || 8000u * cAB[i + 6] > m2 * tAB || 8000u * cAB[i + 12] > m3 * tAB ||
                    8000u * cAB[i + 18] > m4 * tAB)
                    break;
            // Windows are in 4096ths of a bin and end at the last bin that passed: stopping at i =
            // 10 gives 9 * 4096 = 36864.
            int32_t W0 = 4096 * std::max(i - 1, 0);
            for (i = 0; i < 120; ++i)
                if (640u * cA[i] > 100u * tA) break;
            // The bin below which about 15.6 percent of the luminance lies, never under the dark
            // cut W0, except that it is 0 when bin 0 alone exceeds the share.
            int32_t W2 = i == 0 ? 0 : std::max(W0, 4096 * (i - 1));
            for (i = 0; i < L1; ++i)
                if (8000u * (tAB - cAB[255 - i]) > 32u * tAB) break;
            // The bright cut, counted down from 255: the last step at which at most 0.4 percent of
            // the counts lay above it.
            int32_t W1 = 4096 * std::max(i - 1, 0);
            while (W0 + W1 > 983040) {
                const int32_t before = W0 + W1;
                if (W0 >= 4096) W0 -= 4096;
                if (W1 > 4096) W1 -= 4096;
                if (W0 + W1 == before) break;
            }
            for (i = 0; i < 120; ++i)
                if (640u * (tA - cA[255 - i]) > 100u * tA) break;
            int32_t W3 = i == 0 ? 0 : std::max(W1, 4096 * (i - 1));

            int32_t win[4] = {W0, W1, W2, W3};
            if (P != nullptr) {
                for (int v = 0; v < 4; ++v) {
                    int32_t& mem = P[v * tiles + t];
                    if (mem >= 0) {
                        // Per frame, the cuts (planes 0 and 1) may fall by 2 bins or rise by 4,
                        // and planes 2 and 3 fall by 3 or rise by 6. A dark cut at bin 10 that
                        // would jump to bin 20 goes to 14. This keeps the exposure from
                        // flickering.
                        const int32_t down = v < 2 ? 8192 : 12288, up = v < 2 ? 16384 : 24576;
                        win[v] = std::clamp(win[v], std::max(mem - down, 0), mem + up);
                    }
                    // The limited value is remembered, not the wanted one, so the window closes in
                    // on its target over several frames.
                    mem = win[v];
                }
            }
            for (int v = 0; v < 4; ++v)
                W[v * tiles + t] = win[v];
        }

        // 5. Smooth each window plane on the tile grid, anchors fixed.
        for (int v = 0; v < 4; ++v) {
            int32_t* plane = W.data() + v * tiles;
            for (size_t t = 0; t < tiles; ++t)
                values[t] = static_cast<float>(plane[t]);
            // Chosen for each plane from its unsmoothed values, once for all ten passes.
            const std::vector<uint8_t> anchors = SelectAnchors(g, N, values);
            for (int pass = 0; pass < 10; ++pass) {
                for (int f = 0; f < 6; ++f)
                    for (int r = 0; r < N; ++r)
                        for (int c = 0; c < N; ++c) {
                            const size_t t = TileIndex(N, f, r, c);
                            if (anchors[t] != 0) {
                                // Results go to a second buffer, so each pass reads only values of
                                // the pass before and the order of the tiles does not matter.
                                next[t] = plane[t];
                                continue;
                            }
                            int64_t s = 0;
                            for (int n = 0; n < 4; ++n)
                                s += plane[NeighbourIndex(g, N, f, r, c, n)];
                            const int64_t w = plane[t];
                            // Falling is faster than rising: towards higher neighbours their mean
                            // weighs a third, towards lower ones half. From 4096 among neighbours
                            // at 8192 a tile goes to 5461; from 8192 among neighbours at 4096 it
                            // goes to 6144.
                            next[t] = static_cast<int32_t>(4 * w < s ? (8 * w + s + 6) / 12 : (4 * w + s + 4) / 8);
                        }
                std::copy(next.begin(), next.end(), plane);
            }
            // Stored in half bins plus one: 36864 becomes 18 + 1 = 19, and halving that as an
            // integer gives bin 9 again.
            for (size_t t = 0; t < tiles; ++t)
                out[v * tiles + t] = static_cast<uint8_t>(std::min<int32_t>((plane[t] >> 11) + 1, 255));
        }

        // 6. Plane 4: where the tile's mean luminance sits inside its window.
        for (size_t t = 0; t < tiles; ++t) {
            const int E0 = out[t], E1 = out[tiles + t];
            // Mean luminance bin over an inclusive range, from the A counts alone; `any` tells an
            // empty range from a true mean of 0.
            auto meanOver = [&](int from, int to, bool& any) {
                uint64_t n = 0, sum = 0;
                for (int bin = std::max(from, 0); bin <= to; ++bin) {
                    const uint32_t a = A0[histograms.Index(k, bin, 0, 0, 0) + t];
                    n += a;
                    sum += uint64_t{a} * bin;
                }
                any = n > 0;
                return n ? static_cast<float>(sum) / static_cast<float>(n) : 0.0f;
            };
            bool any = false;
            // Only bins strictly inside the window count: E0 = 19 and E1 = 21 give bins 10 to 244.
            // If the tile has none there, its whole range is taken, and a tile without samples
            // gets 0.
            float m = meanOver(E0 / 2 + 1, 254 - E1 / 2, any);
            if (!any)
                m = meanOver(0, 254, any);
            meanBin[t] = m;
        }
        const std::vector<uint8_t> anchors = SelectAnchors(g, N, meanBin);
        for (int pass = 0; pass < 10; ++pass) {
            for (int f = 0; f < 6; ++f)
                for (int r = 0; r < N; ++r)
                    for (int c = 0; c < N; ++c) {
                        const size_t t = TileIndex(N, f, r, c);
                        if (anchors[t] != 0) {
                            meanNext[t] = meanBin[t];
                            continue;
                        }
                        float s = 0;
                        for (int n = 0; n < 4; ++n)
                            s += meanBin[NeighbourIndex(g, N, f, r, c, n)];
                        // The neighbours together weigh 4 tenths, the same upwards and downwards,
                        // unlike the windows above.
                        meanNext[t] = (6 * meanBin[t] + s) / 10;
                    }
            meanBin.swap(meanNext);
        }
        for (size_t t = 0; t < tiles; ++t) {
            const float E0 = out[t], E1 = out[tiles + t];
            const float span = 255 - E1 * 0.5f - E0 * 0.5f;
            // The mean's place in the window, scaled to 0 to 256. With E0 = 19, E1 = 21 and mean
            // 127 the span is 235, so p = 117.5 / 235 * 256 = 128 and the stored value is 1.
            float p = span > 0 ? (meanBin[t] - E0 * 0.5f) / span * 256 : 0.0f;
            p = std::clamp(p, 0.0f, 256.0f);
            // Rounded and centred, then kept within -127 to 127, since p = 256 would give 129 and
            // not fit a signed byte.
            const int byte = std::clamp(static_cast<int>(p + 0.5f) - 127, -127, 127);
            out[4 * tiles + t] = static_cast<uint8_t>(static_cast<int8_t>(byte));
        }
    }

    // 7. Empty histograms for the next batch.
    histograms.ZeroAll();
}
