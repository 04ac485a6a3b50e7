#include "projection/FaceRenderer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

#include "frame/JobStatus.h"
#include "frame/Messages.h"
#include "frame/StageTimes.h"
#include "projection/ParallelFor.h"
#include "projection/TileBuffers.h"
#include "projection/ToneMapping.h"
#include "source/SourceReader.h"

namespace {

// Checks that every face has exactly one record per output pixel, luma and chroma, before
// MakeSampleSets walks them. For N = 2 that is 512 x 512 = 262144 luma and 256 x 256 = 65536
// chroma records.
bool TablesFit(const MappingTables& tables, int32_t N) {
    const size_t lumaCount = static_cast<size_t>(256 * N) * (256 * N);
    const size_t chromaCount = static_cast<size_t>(128 * N) * (128 * N);
    for (const MappingTable& t : tables.faces)
        if (t.vLuma.size() != lumaCount || t.vChroma.size() != chromaCount)
            return false;
    return true;
}

// Reads eye[0] to eye[iEyes - 1] of a two-element array, so iEyes must have been range-checked
// first.
bool PlanesPresent(const RenderInput& input) {
    for (int e = 0; e < input.iEyes; ++e) {
        const SourcePlanes& p = input.eye[e];
        if (p.pY == nullptr || p.pU == nullptr || p.pV == nullptr || p.nY == 0 || p.nU == 0 || p.nV == 0)
            return false;
    }
    // SampleTile casts the offset to unsigned, which is meaningful only for values from zero up.
    return input.eye1Offset.luma >= 0 && input.eye1Offset.chroma >= 0;
}

// Returns a reference that can be read and written whatever the index. An index out of range lands
// on the spare point, which ComputeLevels does not visit, so its levels stay at the 0 set by the
// reset: black at 0 and white at 255.
TilePoint& PointAt(TileGeometry& g, RenderState& state, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= g.vAllPointBuffer.size()) {
        PostMessageText("Error _idx=%d vAllPointBuffer.size()=%d", index, static_cast<int>(g.vAllPointBuffer.size()));
        return state.spare;
    }
    return g.vAllPointBuffer[index];
}

// The sampling form of the six faces that a frame is rendered from.
struct FaceSets {
    // Indexed by face. The pointers own nothing: they lead into the caller's tables or into the
    // sets RenderTilesInto makes for the frame.
    const SampleSet* luma[6];
    const SampleSet* chroma[6];
};

// Asks for the cache line holding `p`; compilers without the hint leave it to the processor.
inline void PrefetchLine(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    (void)p;
#endif
}

// The source lines that the next sampling call reads, fetched into the cache a few at a time
// while the current call runs: the tiles' reads then find them there instead of waiting on memory.
class SourcePrefetch {
public:
    // The footprint of `tile` of `set` in `planes` (already moved by the eye offset), of which
    // only the first `samples` samples are fetched: tables that reach beyond the planes are
    // refused, and nothing outside them is touched meanwhile.
    void Set(const SampleSet& set, int tile, const uint16_t* const* planes, int nPlanes, size_t samples) {
        m_run = set.vRuns.data() + set.vTileFirstRun[tile];
        m_end = set.vRuns.data() + set.vTileFirstRun[tile + 1];
        while (m_end != m_run && m_end[-1].last >= samples)
            --m_end;
        m_nPlanes = nPlanes;
        for (int q = 0; q < nPlanes; ++q)
            m_planes[q] = planes[q];
        m_lines = 0;
        for (const SourceRun* r = m_run; r != m_end; ++r)
            m_lines += (r->last - r->first) / kLineSamples + 1;
        m_at = m_run != m_end ? m_run->first : 0;
    }
    void Clear() { m_run = m_end = nullptr; m_lines = 0; }
    size_t Lines() const { return m_lines; }
    // Fetches up to `lines` more lines of every plane.
    void Fetch(size_t lines) {
        for (; lines != 0 && m_run != m_end; --lines) {
            for (int q = 0; q < m_nPlanes; ++q)
                PrefetchLine(m_planes[q] + m_at);
            if (m_run->last - m_at >= kLineSamples) {
                m_at += kLineSamples;
                continue;
            }
            // The run's last sample may lie on the line after.
            for (int q = 0; q < m_nPlanes; ++q)
                PrefetchLine(m_planes[q] + m_run->last);
            if (++m_run != m_end)
                m_at = m_run->first;
        }
    }

private:
    static constexpr uint32_t kLineSamples = 32;
    const SourceRun* m_run = nullptr;
    const SourceRun* m_end = nullptr;
    const uint16_t* m_planes[2] = {};
    int m_nPlanes = 0;
    size_t m_lines = 0;
    uint32_t m_at = 0;
};

// The samples of a plane of `size` samples from `offset` on.
size_t Remaining(size_t size, int64_t offset) {
    return static_cast<uint64_t>(offset) < size ? size - static_cast<size_t>(offset) : 0;
}

// Samples one tile of one set with `call` (outputs filled in by the caller), fetching `next`'s
// lines on the way. Positions without entries keep what the outputs hold. False when the set
// holds bad records or the tile reaches beyond the planes (the indices are then clamped to the
// planes).
bool SampleTile(const SampleSet& set, int tile, const uint16_t* const* planes, size_t planeSize, int64_t offset,
                SampleCall& call, const SampleKernel& kernel, SourcePrefetch& next) {
    call.groups = set.vGroups.data() + set.vTileFirstGroup[tile];
    call.nGroups = set.vTileFirstGroup[tile + 1] - set.vTileFirstGroup[tile];
    call.nRecords = set.vTileRecords[tile];
    if (call.nGroups == 0)
        return !set.bBadRecords;
    if (static_cast<uint64_t>(offset) >= planeSize)
        return false;
    call.index = set.vIndex.data();
    call.weightLow = set.vWeightLow.data();
    call.weightHigh = set.vWeightHigh.data();
    for (int q = 0; q < call.nPlanes; ++q)
        call.planes[q] = planes[q] + offset;
    const uint64_t last = planeSize - 1 - static_cast<uint64_t>(offset);
    const uint64_t maxIndex = set.vTileMaxIndex[tile];
    if (maxIndex < last) {
        // In pieces, with an even share of the next call's lines after each.
        constexpr size_t kPieceGroups = 32;
        const size_t pieces = (call.nGroups + kPieceGroups - 1) / kPieceGroups;
        const size_t linesPerPiece = (next.Lines() + pieces - 1) / pieces;
        SampleCall piece = call;
        for (size_t g = 0; g < call.nGroups; g += kPieceGroups) {
            piece.groups = call.groups + g;
            piece.nGroups = std::min(kPieceGroups, call.nGroups - g);
            piece.nRecords = call.nRecords - static_cast<uint32_t>(g * kSampleLanes);
            kernel.run(piece);
            next.Fetch(linesPerPiece);
        }
    } else if (maxIndex == last)
        SampleGroupsReference(call);  // the kernels may read past the last sample
    else {
        SampleGroupsClamped(call, last);
        return false;
    }
    return !set.bBadRecords;
}

// The weight-sum reports of one tile, as the records are met in raster order.
void ReportWeightSums(const SampleSet& set, int tile, const char* szFormat) {
    // The binary search relies on vWeightOff being sorted by tile.
    auto it = std::lower_bound(set.vWeightOff.begin(), set.vWeightOff.end(), static_cast<uint32_t>(tile),
                               [](const SampleSet::WeightOff& w, uint32_t t) { return w.tile < t; });
    for (; it != set.vWeightOff.end() && it->tile == static_cast<uint32_t>(tile); ++it)
        PostMessageText(szFormat, it->fraction);
}

// Phase 1 for one tile: luminance of each eye into the accumulator, chroma into the tile
// buffer (eye 1 written upside down), histogram of the luminance. False when a record reached
// outside its block or the planes.
// With pU444 and pV444 (the tile's buffers in the U and V slots) the chroma is taken at full
// resolution through the luma records and written into those buffers' luma areas, eye 1 upside
// down; the 4:2:0 chroma areas of pBuffer are then left alone.
// `prefetch` is given the lines of each call that follows, up to the luma of eye 0 of the next
// tile of the row.
bool RenderTileSamples(RenderState& state, const FaceSets& sets, int32_t N, int face, int row, int column,
                       const RenderInput& input, const SampleKernel& kernel, SourcePrefetch& prefetch,
                       uint8_t* pBuffer, uint8_t* pU444 = nullptr, uint8_t* pV444 = nullptr) {
    bool bBad = false;
    const int tile = row * N + column;
    const size_t tileIndex = (static_cast<size_t>(face) * N + row) * N + column;
    const bool b444 = pU444 != nullptr && pV444 != nullptr;
    const SampleSet& lumaSet = *sets.luma[face];
    const SampleSet& chromaSet = b444 ? lumaSet : *sets.chroma[face];
    const int chromaEdge = b444 ? 256 : 128;
    const int chromaCount = chromaEdge * chromaEdge;
    // Four interleaved partial histograms: runs of equal bins do not wait on each other.
    uint32_t part[4][256] = {};

    for (int e = 0; e < input.iEyes; ++e) {
        const SourcePlanes& planes = input.eye[e];
        const int64_t lumaOff = e == 1 ? input.eye1Offset.luma : 0;
        const int64_t chromaOff = e == 1 ? input.eye1Offset.chroma : 0;
        double* lum = state.vLuminance.data() + state.LuminanceOffset(face, row, column, e);

        // A pixel without entries is black.
        const uint32_t lumaRecords = lumaSet.vTileRecords[tile];
        if (lumaRecords != 65536)
            std::fill(lum, lum + 65536, 0.0);
        part[0][0] += 65536 - lumaRecords;
        SampleCall luma;
        luma.nPlanes = 1;
        luma.values = lum;
        luma.hist = part;
        const uint16_t* lumaPlane[1] = {planes.pY};
        const uint16_t* chromaPlanes[2] = {planes.pU, planes.pV};
        const int64_t chromaShift = b444 ? lumaOff : chromaOff;
        const uint16_t* chromaNext[2] = {planes.pU + chromaShift, planes.pV + chromaShift};
        const size_t chromaSize = std::min(planes.nU, planes.nV);
        prefetch.Set(chromaSet, tile, chromaNext, 2, Remaining(chromaSize, chromaShift));
        if (!SampleTile(lumaSet, tile, lumaPlane, planes.nY, lumaOff, luma, kernel, prefetch))
            bBad = true;
        ReportWeightSums(lumaSet, tile, "1 dAllWeight = %f");

        // Eye 1 upside down; a pixel without entries is mid-grey.
        SampleCall chroma;
        chroma.nPlanes = 2;
        chroma.bytes[0] = b444 ? pU444 + kTileLumaOffset[e] : pBuffer + kTileUOffset[e];
        chroma.bytes[1] = b444 ? pV444 + kTileLumaOffset[e] : pBuffer + kTileVOffset[e];
        chroma.flip = e == 1 ? static_cast<uint32_t>((chromaEdge - 1) * chromaEdge) : 0;
        if (chromaSet.vTileRecords[tile] != static_cast<uint32_t>(chromaCount)) {
            std::memset(chroma.bytes[0], 127, chromaCount);
            std::memset(chroma.bytes[1], 127, chromaCount);
        }
        if (e + 1 < input.iEyes) {
            const uint16_t* lumaNext[1] = {input.eye[1].pY + input.eye1Offset.luma};
            prefetch.Set(lumaSet, tile, lumaNext, 1, Remaining(input.eye[1].nY, input.eye1Offset.luma));
        } else if (column + 1 < N) {
            const uint16_t* lumaNext[1] = {input.eye[0].pY};
            prefetch.Set(lumaSet, tile + 1, lumaNext, 1, input.eye[0].nY);
        } else {
            prefetch.Clear();
        }
        if (!SampleTile(chromaSet, tile, chromaPlanes, chromaSize, chromaShift, chroma, kernel, prefetch))
            bBad = true;
        ReportWeightSums(chromaSet, tile, "2 dAllWeight = %f");
    }
    uint32_t* hist = state.vTileHistogram.data() + tileIndex * 256;
    for (int bin = 0; bin < 256; ++bin)
        hist[bin] = part[0][bin] + part[1][bin] + part[2][bin] + part[3][bin];
    state.vTileCount[tileIndex] = 65536u * static_cast<uint32_t>(input.iEyes);
    return !bBad;
}

// Phase 3 for one tile: corner levels into the buffer, then every luminance value mapped to 8
// bits between the bilinearly interpolated black level and white clip.
void ToneMapTile(RenderState& state, TileGeometry& g, int32_t N, int face, int row, int column, int iEyes,
                 uint8_t* pBuffer) {
    (void)N;
    int b[4], w[4];
    for (int k = 0; k < 4; ++k) {
        // Neighbouring tiles may share a point and run on different threads; that works because
        // this phase only reads the points.
        const TilePoint& p = PointAt(g, state, g.cornerIndex[k][face][row][column]);
        pBuffer[kTileBlackOffset + k] = p.low;
        pBuffer[kTileClipOffset + k] = p.high;
        b[k] = p.low;
        w[k] = p.high;
    }
    for (int e = 0; e < iEyes; ++e)
        ToneMapEye(state.Luminance(face, row, column, e), pBuffer + kTileLumaOffset[e], b, w, e == 1);
}

// Sizes the working memory for N and the eye count, and sets the two members LuminanceOffset
// computes with. It must run before anything asks for a luminance address.
bool ResizeState(RenderState& state, int32_t N, int iEyes) {
    const size_t tiles = 6 * static_cast<size_t>(N) * N;
    try {
        // The accumulator is large, 3145728 bytes per eye even at N = 1, so it is reallocated and
        // cleared only when the layout changes.
        if (state.N != N || state.iEyes != iEyes) {
            state.vLuminance.assign(tiles * iEyes * 65536, 0.0);
            state.N = N;
            state.iEyes = iEyes;
        }
        state.vTileHistogram.resize(tiles * 256);
        state.vTileCount.resize(tiles);
    } catch (const std::bad_alloc&) {
        state.vLuminance.clear();
        // No valid N is 0, so the next call cannot mistake the emptied accumulator for a fitting
        // one and allocates again.
        state.N = 0;
        return false;
    }
    return true;
}

}  // namespace

void ResetPointStatistics(TileGeometry& geometry) {
    for (TilePoint& p : geometry.vAllPointBuffer) {
        std::memset(p.histogram, 0, sizeof p.histogram);
        p.count = 0;
        p.low = p.high = 0;
        std::memset(p.extra, 0, sizeof p.extra);
    }
}

void ResetPointStatistics(TileGeometry& geometry, RenderState& state) {
    ResetPointStatistics(geometry);
    // The spare lies outside vAllPointBuffer, so the loop over the points does not reach it.
    state.spare = TilePoint{};
}

// Both levels are stored as distances from their end of the scale: `low` up from 0, `high` down
// from 255. A point with low 20 and high 30 thus spans 20 to 225, and a smaller value means a
// wider range at either end.
void ComputeLevels(TileGeometry& geometry, bool bSegmentStart, bool& bUniformLevels, int G) {
    int flat = 0;
    uint8_t minLow = 255, minHigh = 255;
    for (TilePoint& p : geometry.vAllPointBuffer) {
        // Tolerated outliers, one sample in 16384. A point fed by four single-eye tiles has 262144
        // samples, which gives t = 16.
        const uint64_t t = p.count / 16384;
        int bin = 0;
        // c counts the samples passed so far and a sums c over the bins, so a few outliers far
        // from the rest also end the scan. With t = 16, ten samples in bin 0 and none in the next
        // bins never push c past 16, but a reaches 100 at bin 9, above 96, and low becomes 9.
        for (uint64_t c = 0, a = 0; bin < 256; ++bin) {
            c += p.histogram[bin];
            a += c;
            if (c > t || a > 6 * t)
                break;
        }
        // A point without samples runs through to 256, which the cast turns into 0. The downward
        // scan ends at -1 and likewise gives 0, so such a point keeps the full range.
        p.low = static_cast<uint8_t>(bin);
        bin = 255;
        for (uint64_t c = 0, a = 0; bin >= 0; --bin) {
            c += p.histogram[bin];
            a += c;
            if (c > t || a > 6 * t)
                break;
        }
        p.high = static_cast<uint8_t>(255 - bin);
        if (static_cast<uint8_t>(255 - p.high - p.low) < 16)
            ++flat;
        std::memset(p.extra, 0, sizeof p.extra);
        minLow = std::min(minLow, p.low);
        minHigh = std::min(minHigh, p.high);
    }
    // Between segment starts the caller's flag is left as it is, so frames within a segment do not
    // switch between uniform and local levels.
    if (bSegmentStart)
        bUniformLevels = flat >= 144;

    // The smallest low and the smallest high together enclose the range of every point. The early
    // return means that G plays no part in this mode.
    if (bUniformLevels) {
        for (TilePoint& p : geometry.vAllPointBuffer) {
            p.low = minLow;
            p.high = minHigh;
        }
        return;
    }
    for (TilePoint& p : geometry.vAllPointBuffer) {
        const int r = static_cast<uint8_t>(255 - p.high - p.low);
        if (r >= G)
            continue;
        // Splits the missing span between both ends; what one end cannot give is asked of the
        // other. With G = 60, low 100 and high 135 span 20, so each drops by 20. With low 5 and
        // high 230, low can give only 5, so high gives 35, ending at 0 and 195, again a span of
        // 60.
        const int d = G - r, h = d / 2;
        int dl = std::min<int>(h, p.low);
        int dh = std::min<int>(h, p.high);
        if (dl < h)
            dh = std::min<int>(d - dl, p.high);
        if (dh < h)
            dl = std::min<int>(d - dh, p.low);
        // dl and dh are capped at low and high, so neither subtraction can go below 0.
        p.low = static_cast<uint8_t>(p.low - dl);
        p.high = static_cast<uint8_t>(p.high - dh);
    }
}

namespace {

bool RenderTilesInto(RenderState& state, const MappingTables& tables, TileGeometry& g, int32_t N,
                     const RenderInput& input, int slot, bool b444, bool bSegmentStart, bool& bUniformLevels,
                     int G) {
    const int lastSlot = b444 ? slot + 2 : slot;
    bool bSlotsPresent = slot >= 0 && lastSlot < kFrameSlots;
    for (int s = slot; bSlotsPresent && s <= lastSlot; ++s)
        bSlotsPresent = g.pTileBuffer[s][0][0][0] != nullptr;
    if (N < 1 || N > kMaxTilesPerEdge || g.N != N || !bSlotsPresent || input.iEyes < 1 || input.iEyes > 2) {
        PostMessageText("渲染参数无效！");
        return false;
    }
    if (!ResizeState(state, N, input.iEyes)) {
        PostMessageText("内存不足！");
        return false;
    }
    // The tables' own sampling form when made, else one made for this frame from the records.
    FaceSets sets;
    std::unique_ptr<std::array<SampleSet, 12>> made;
    bool bFit = PlanesPresent(input);
    if (bFit && tables.iSamplingN == N) {
        for (int f = 0; f < 6; ++f) {
            sets.luma[f] = &tables.faces[f].sampleLuma;
            sets.chroma[f] = &tables.faces[f].sampleChroma;
        }
    } else if (bFit && TablesFit(tables, N)) {
        try {
            made = std::make_unique<std::array<SampleSet, 12>>();
            for (int f = 0; f < 6; ++f) {
                MakeSampleSets(tables.faces[f], N, (*made)[f], (*made)[6 + f]);
                sets.luma[f] = &(*made)[f];
                sets.chroma[f] = &(*made)[6 + f];
            }
        } catch (const std::bad_alloc&) {
            PostMessageText("内存不足！");
            return false;
        }
    } else {
        bFit = false;
    }
    const size_t tileGroups = static_cast<size_t>(N) * N + 1;
    for (int f = 0; bFit && f < 6; ++f)
        for (const SampleSet* set : {sets.luma[f], sets.chroma[f]})
            bFit = bFit && set->vTileFirstGroup.size() == tileGroups && set->vTileRecords.size() + 1 == tileGroups &&
                   set->vTileMaxIndex.size() + 1 == tileGroups && set->vTileFirstRun.size() == tileGroups;
    if (!bFit) {
        PostMessageText("映射表与视频不符！");
        return false;
    }
    const SampleKernel& kernel = state.pSampleKernel != nullptr ? *state.pSampleKernel : ChosenSampleKernel();
    ResetPointStatistics(g, state);
    for (int s = slot; s <= lastSlot; ++s)
        EnsureSlotFilled(g, s);

    // Phase 1: samples, per (face, tile row).
    std::atomic<bool> bBad{false};
    ParallelFor(6 * N, state.iThreads, [&](int unit) {
        const StageTimer timer(Stage::Sampling);
        const int face = unit / N, row = unit % N;
        SourcePrefetch prefetch;
        {
            const uint16_t* lumaFirst[1] = {input.eye[0].pY};
            prefetch.Set(*sets.luma[face], row * N, lumaFirst, 1, input.eye[0].nY);
            prefetch.Fetch(prefetch.Lines());
        }
        for (int c = 0; c < N; ++c) {
            uint8_t* pU444 = b444 ? g.pTileBuffer[slot + 1][face][row][c] : nullptr;
            uint8_t* pV444 = b444 ? g.pTileBuffer[slot + 2][face][row][c] : nullptr;
            if (!RenderTileSamples(state, sets, N, face, row, c, input, kernel, prefetch,
                                   g.pTileBuffer[slot][face][row][c], pU444, pV444))
                bBad = true;
        }
    });
    if (bBad) {
        PostMessageText("映射表与视频不符！");
        return false;
    }

    // Phase 2: corner statistics and levels.
    const uint64_t levelsStart = ThreadCpuNs();  // counted with the tone mapping they serve
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const size_t tileIndex = (static_cast<size_t>(f) * N + r) * N + c;
                const uint32_t* hist = state.vTileHistogram.data() + tileIndex * 256;
                for (int k = 0; k < 4; ++k) {
                    TilePoint& p = PointAt(g, state, g.cornerIndex[k][f][r][c]);
                    p.count += state.vTileCount[tileIndex];
                    for (int bin = 0; bin < 256; ++bin)
                        p.histogram[bin] += hist[bin];
                }
            }
    ComputeLevels(g, bSegmentStart, bUniformLevels, G);
    AddStageTime(Stage::ToneMapping, ThreadCpuNs() - levelsStart);

    // Phase 3: tone mapping, per (face, tile row).
    ParallelFor(6 * N, state.iThreads, [&](int unit) {
        const StageTimer timer(Stage::ToneMapping);
        const int face = unit / N, row = unit % N;
        for (int c = 0; c < N; ++c)
            ToneMapTile(state, g, N, face, row, c, input.iEyes, g.pTileBuffer[slot][face][row][c]);
    });
    return true;
}

}  // namespace

bool RenderTiles(RenderState& state, const MappingTables& tables, TileGeometry& g, int32_t N,
                 const RenderInput& input, int slot, bool bSegmentStart, bool& bUniformLevels, int G) {
    return RenderTilesInto(state, tables, g, N, input, slot, false, bSegmentStart, bUniformLevels, G);
}

// Always starts at slot 0 and so takes up slots 0 to 2.
bool RenderTiles444(RenderState& state, const MappingTables& tables, TileGeometry& g, int32_t N,
                    const RenderInput& input, bool bSegmentStart, bool& bUniformLevels, int G) {
    return RenderTilesInto(state, tables, g, N, input, 0, true, bSegmentStart, bUniformLevels, G);
}

namespace {
// Borrows the reader's vectors without copying. The pointers hold only as long as those vectors
// are not resized, so they are taken anew for each picture.
SourcePlanes PlanesOf(const SourceReader& reader) {
    SourcePlanes p;
    p.pY = reader.vPlaneY.data();
    p.pU = reader.vPlaneU.data();
    p.pV = reader.vPlaneV.data();
    p.nY = reader.vPlaneY.size();
    p.nU = reader.vPlaneU.size();
    p.nV = reader.vPlaneV.size();
    return p;
}
}  // namespace

// pReaderR is the one pointer that may be null. The picture is read before the tables are made
// ready, so a later failure has still used up a source frame.
int RenderFrame(RenderJob& job, bool bSegmentStart, bool& bUniformLevels) {
    if (job.pJob == nullptr || job.pReader == nullptr || job.pTables == nullptr || job.pGeometry == nullptr ||
        job.pState == nullptr)
        return kRenderNoTables;
    if (!job.pReader->NextPicture())
        return kRenderSourceEnd;
    // Both sources advance in step, one picture each per frame; the shorter one ends the job.
    if (job.pReaderR != nullptr && !job.pReaderR->NextPicture())
        return kRenderSourceEnd;

    const int slot = FrameSlot(job.iFrame, job.iBatchFirstFrame);
    // Runs for every frame, with the reader already standing on the picture to be rendered.
    if (LoadOrBuildTables(*job.pJob, *job.pReader, job.N, *job.pTables) != BuildResult::Built)
        return kRenderNoTables;
    if (!PrepareSamplingTables(*job.pTables)) {
        PostMessageText("内存不足！");
        return kRenderNoTables;
    }

    RenderInput input;
    input.eye[0] = PlanesOf(*job.pReader);
    // A second source takes precedence over the stereo flag of the first. Its eye keeps the
    // default offsets, because it is addressed within its own planes.
    if (job.pReaderR != nullptr) {
        input.iEyes = 2;
        input.eye[1] = PlanesOf(*job.pReaderR);
    } else if (job.pReader->isStereo) {
        input.iEyes = 2;
        input.eye[1] = input.eye[0];
        input.eye1Offset = EyeOffsetsOf(DescribeSource(*job.pReader));
    }
    // The minimum span is loaded once per frame, so a change applies from the next frame on and
    // never within one. A failed rendering returns the same code as missing tables; RenderTiles
    // has then already posted the reason.
    if (!RenderTiles(*job.pState, *job.pTables, *job.pGeometry, job.N, input, slot, bSegmentStart,
                     bUniformLevels, g_iLevelSpanMin.load()))
        return kRenderNoTables;
    return kRenderDone;
}
