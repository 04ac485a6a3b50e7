#include "projection/FaceRenderer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "frame/JobStatus.h"
#include "frame/Messages.h"
#include "frame/StageTimes.h"
#include "projection/ParallelFor.h"
#include "projection/TileBuffers.h"
#include "projection/ToneMapping.h"
#include "source/SourceReader.h"

namespace {

inline uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(_MSC_VER)
    return _byteswap_uint64(v);
#else
    return __builtin_bswap64(v);
#endif
}

// Sum of weight x sample over one record's entries, exact in 64 bits: weights have at most 40
// bits, samples 16, and a record at most 255 entries. `src` already points at the record's base
// index; relative indices beyond `limit` are clamped to it (the caller then refuses the frame).
template <bool b3ByteIndex, int kPlanes>
inline bool AccumulateFast(const uint8_t* p, uint32_t n, const uint16_t* const* src, uint64_t limit,
                           uint64_t* acc, uint64_t& weightSum) {
    uint64_t worst = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t v = LoadBigEndian64(p);
        const uint64_t w = v >> 24;
        const uint64_t rel = b3ByteIndex ? (v & 0xFFFFFF) : ((v >> 8) & 0xFFFF);
        worst = std::max(worst, rel);
        const uint64_t at = std::min(rel, limit);
        weightSum += w;
        for (int q = 0; q < kPlanes; ++q)
            acc[q] += w * src[q][at];
        p += b3ByteIndex ? 8 : 7;
    }
    return worst <= limit;
}

template <int kPlanes>
inline bool AccumulateSafe(const uint8_t* p, uint32_t n, bool b3, const uint16_t* const* src, uint64_t limit,
                           uint64_t* acc, uint64_t& weightSum) {
    const uint32_t step = b3 ? 8 : 7;
    bool ok = true;
    for (uint32_t k = 0; k < n; ++k, p += step) {
        const SampleEntry e = ReadSampleEntry(p, b3);
        ok = ok && e.relIndex <= limit;
        const uint64_t at = std::min<uint64_t>(e.relIndex, limit);
        weightSum += e.iThisWeight;
        for (int q = 0; q < kPlanes; ++q)
            acc[q] += e.iThisWeight * src[q][at];
    }
    return ok;
}

// Accumulates one record over kPlanes planes of `planeSize` samples each, at base + eye offset.
// False when the record addresses entries or samples that do not exist; acc[] then holds
// zeros or clamped sums.
template <int kPlanes>
inline bool AccumulateRecord(const MappingTable& table, const PixelRecord& rec, const uint16_t* const* planes,
                             size_t planeSize, int64_t eyeOffset, uint64_t* acc, uint64_t& weightSum) {
    const uint32_t n = rec.Count();
    for (int q = 0; q < kPlanes; ++q)
        acc[q] = 0;
    weightSum = 0;
    const uint64_t first = uint64_t{rec.Base()} + static_cast<uint64_t>(eyeOffset);
    if (rec.Block() >= table.vBlocks.size() || first >= planeSize ||
        uint64_t{rec.Offset()} + uint64_t{n} * rec.EntryBytes() > kEntryBlockBytes)
        return false;
    const uint8_t* p = table.vBlocks[rec.Block()].data();
    if (p == nullptr)
        return false;
    p += rec.Offset();
    const uint16_t* src[kPlanes];
    for (int q = 0; q < kPlanes; ++q)
        src[q] = planes[q] + first;
    const uint64_t limit = planeSize - 1 - first;
    if (rec.b3ByteIndex())
        return AccumulateFast<true, kPlanes>(p, n, src, limit, acc, weightSum);
    if (rec.Offset() + 7ull * n + 1 <= kEntryBlockBytes)
        return AccumulateFast<false, kPlanes>(p, n, src, limit, acc, weightSum);
    // The last entry ends at the very end of the block: no 8-byte load past it.
    return AccumulateSafe<kPlanes>(p, n, false, src, limit, acc, weightSum);
}

// The weighted sum as a value in sample units: sum / scale with scale = 2^bits - 1, split into
// the exact integer part and the remainder so that whole results (one tap of full weight, for
// example) stay exact. sum / (2^bits - 1) = q0 + (r0 + q0) / (2^bits - 1) with q0 = sum >> bits,
// and the second part needs at most one correction.
template <int kBits>
inline double DequantiseBits(uint64_t sum) {
    constexpr uint64_t scale = (uint64_t{1} << kBits) - 1;
    constexpr double inv = 1.0 / static_cast<double>(scale);
    uint64_t q = sum >> kBits;
    uint64_t r = (sum & scale) + q;
    if (r >= scale) {
        r -= scale;
        ++q;
    }
    return static_cast<double>(q) + static_cast<double>(r) * inv;
}
inline double Dequantise(uint64_t sum, bool bWide) {
    return bWide ? DequantiseBits<41>(sum) : DequantiseBits<40>(sum);
}

// Weight sums outside 0.9999..1.0001 of the record's scale, as integer limits.
struct WeightLimits {
    uint64_t lo, hi;
};
constexpr WeightLimits kLimits[2] = {
    {static_cast<uint64_t>(0.9999 * static_cast<double>(kWeightScale)) + 1,
     static_cast<uint64_t>(1.0001 * static_cast<double>(kWeightScale))},
    {static_cast<uint64_t>(0.9999 * static_cast<double>(kWideWeightScale)) + 1,
     static_cast<uint64_t>(1.0001 * static_cast<double>(kWideWeightScale))},
};
// The weight sum as a fraction of the record's scale when it is outside the range (for the
// message), else a negative value.
inline double WeightSumOff(uint64_t weightSum, const PixelRecord& r) {
    const WeightLimits& l = kLimits[r.WideScale() ? 1 : 0];
    if (weightSum >= l.lo && weightSum <= l.hi)
        return -1.0;
    return static_cast<double>(weightSum) / static_cast<double>(r.Scale());
}

bool TablesFit(const MappingTables& tables, int32_t N) {
    const size_t lumaCount = static_cast<size_t>(256 * N) * (256 * N);
    const size_t chromaCount = static_cast<size_t>(128 * N) * (128 * N);
    for (const MappingTable& t : tables.faces)
        if (t.vLuma.size() != lumaCount || t.vChroma.size() != chromaCount)
            return false;
    return true;
}

bool PlanesPresent(const RenderInput& input) {
    for (int e = 0; e < input.iEyes; ++e) {
        const SourcePlanes& p = input.eye[e];
        if (p.pY == nullptr || p.pU == nullptr || p.pV == nullptr || p.nY == 0 || p.nU == 0 || p.nV == 0)
            return false;
    }
    return input.eye1Offset.luma >= 0 && input.eye1Offset.chroma >= 0;
}

TilePoint& PointAt(TileGeometry& g, RenderState& state, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= g.vAllPointBuffer.size()) {
        PostMessageText("Error _idx=%d vAllPointBuffer.size()=%d", index, static_cast<int>(g.vAllPointBuffer.size()));
        return state.spare;
    }
    return g.vAllPointBuffer[index];
}

// Phase 1 for one tile: luminance of each eye into the accumulator, chroma into the tile
// buffer (eye 1 written upside down), histogram of the luminance. False when a record reached
// outside its block or the planes.
// With pU444 and pV444 (the tile's buffers in the U and V slots) the chroma is taken at full
// resolution through the luma records and written into those buffers' luma areas, eye 1 upside
// down; the 4:2:0 chroma areas of pBuffer are then left alone.
bool RenderTileSamples(RenderState& state, const MappingTable& table, int32_t N, int face, int row, int column,
                       const RenderInput& input, uint8_t* pBuffer, uint8_t* pU444 = nullptr,
                       uint8_t* pV444 = nullptr) {
    bool bBad = false;
    const size_t faceLumaEdge = static_cast<size_t>(256) * N;
    const size_t faceChromaEdge = static_cast<size_t>(128) * N;
    const size_t tileIndex = (static_cast<size_t>(face) * N + row) * N + column;
    // Four interleaved partial histograms: runs of equal bins do not wait on each other.
    uint32_t part[4][256] = {};

    for (int e = 0; e < input.iEyes; ++e) {
        const SourcePlanes& planes = input.eye[e];
        const int64_t lumaOff = e == 1 ? input.eye1Offset.luma : 0;
        const int64_t chromaOff = e == 1 ? input.eye1Offset.chroma : 0;
        double* lum = state.vLuminance.data() + state.LuminanceOffset(face, row, column, e);

        const uint16_t* lumaPlane[1] = {planes.pY};
        for (int l = 0; l < 256; ++l) {
            const PixelRecord* rec = table.vLuma.data() + (256 * row + l) * faceLumaEdge + 256 * column;
            double* out = lum + l * 256;
            for (int k = 0; k < 256; ++k) {
                const PixelRecord& r = rec[k];
                if (r.Count() == 0) {
                    out[k] = 0.0;
                    ++part[k & 3][0];
                    continue;
                }
                uint64_t acc[1], wsum;
                if (!AccumulateRecord<1>(table, r, lumaPlane, planes.nY, lumaOff, acc, wsum))
                    bBad = true;
                if (const double dAllWeight = WeightSumOff(wsum, r); dAllWeight >= 0)
                    PostMessageText("1 dAllWeight = %f", dAllWeight);
                const double value = Dequantise(acc[0], r.WideScale());
                out[k] = value;
                ++part[k & 3][std::min<uint32_t>(static_cast<uint32_t>(value * (1.0 / 256)), 255)];
            }
        }

        const uint16_t* chromaPlanes[2] = {planes.pU, planes.pV};
        const size_t chromaSize = std::min(planes.nU, planes.nV);
        // One row of U and V from its records; a pixel without entries is mid-grey.
        auto chromaRow = [&](const PixelRecord* rec, int count, int64_t offset, uint8_t* outU, uint8_t* outV) {
            for (int k = 0; k < count; ++k) {
                const PixelRecord& r = rec[k];
                if (r.Count() == 0) {
                    outU[k] = outV[k] = 127;
                    continue;
                }
                uint64_t acc[2], wsum;
                if (!AccumulateRecord<2>(table, r, chromaPlanes, chromaSize, offset, acc, wsum)) bBad = true;
                if (const double dAllWeight = WeightSumOff(wsum, r); dAllWeight >= 0)
                    PostMessageText("2 dAllWeight = %f", dAllWeight);
                const double u = Dequantise(acc[0], r.WideScale()) / 255;
                const double v = Dequantise(acc[1], r.WideScale()) / 255;
                outU[k] = static_cast<uint8_t>(std::min<uint64_t>(static_cast<uint64_t>(u), 255));
                outV[k] = static_cast<uint8_t>(std::min<uint64_t>(static_cast<uint64_t>(v), 255));
            }
        };
        if (pU444 != nullptr && pV444 != nullptr) {
            for (int l = 0; l < 256; ++l) {
                const PixelRecord* rec = table.vLuma.data() + (256 * row + l) * faceLumaEdge + 256 * column;
                const int outRow = e == 1 ? 255 - l : l;
                chromaRow(rec, 256, lumaOff, pU444 + kTileLumaOffset[e] + outRow * 256,
                          pV444 + kTileLumaOffset[e] + outRow * 256);
            }
            continue;
        }
        uint8_t* pU = pBuffer + kTileUOffset[e];
        uint8_t* pV = pBuffer + kTileVOffset[e];
        for (int l = 0; l < 128; ++l) {
            const PixelRecord* rec = table.vChroma.data() + (128 * row + l) * faceChromaEdge + 128 * column;
            const int outRow = e == 1 ? 127 - l : l;
            chromaRow(rec, 128, chromaOff, pU + outRow * 128, pV + outRow * 128);
        }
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
        const TilePoint& p = PointAt(g, state, g.cornerIndex[k][face][row][column]);
        pBuffer[kTileBlackOffset + k] = p.low;
        pBuffer[kTileClipOffset + k] = p.high;
        b[k] = p.low;
        w[k] = p.high;
    }
    for (int e = 0; e < iEyes; ++e)
        ToneMapEye(state.Luminance(face, row, column, e), pBuffer + kTileLumaOffset[e], b, w, e == 1);
}

bool ResizeState(RenderState& state, int32_t N, int iEyes) {
    const size_t tiles = 6 * static_cast<size_t>(N) * N;
    try {
        if (state.N != N || state.iEyes != iEyes) {
            state.vLuminance.assign(tiles * iEyes * 65536, 0.0);
            state.N = N;
            state.iEyes = iEyes;
        }
        state.vTileHistogram.resize(tiles * 256);
        state.vTileCount.resize(tiles);
    } catch (const std::bad_alloc&) {
        state.vLuminance.clear();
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
    state.spare = TilePoint{};
}

void ComputeLevels(TileGeometry& geometry, bool bSegmentStart, bool& bUniformLevels, int G) {
    int flat = 0;
    uint8_t minLow = 255, minHigh = 255;
    for (TilePoint& p : geometry.vAllPointBuffer) {
        const uint64_t t = p.count / 16384;
        int bin = 0;
        for (uint64_t c = 0, a = 0; bin < 256; ++bin) {
            c += p.histogram[bin];
            a += c;
            if (c > t || a > 6 * t)
                break;
        }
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
    if (bSegmentStart)
        bUniformLevels = flat >= 144;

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
        const int d = G - r, h = d / 2;
        int dl = std::min<int>(h, p.low);
        int dh = std::min<int>(h, p.high);
        if (dl < h)
            dh = std::min<int>(d - dl, p.high);
        if (dh < h)
            dl = std::min<int>(d - dh, p.low);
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
    if (!TablesFit(tables, N) || !PlanesPresent(input)) {
        PostMessageText("映射表与视频不符！");
        return false;
    }
    ResetPointStatistics(g, state);

    // Phase 1: samples, per (face, tile row).
    std::atomic<bool> bBad{false};
    ParallelFor(6 * N, state.iThreads, [&](int unit) {
        const StageTimer timer(Stage::Sampling);
        const int face = unit / N, row = unit % N;
        for (int c = 0; c < N; ++c) {
            uint8_t* pU444 = b444 ? g.pTileBuffer[slot + 1][face][row][c] : nullptr;
            uint8_t* pV444 = b444 ? g.pTileBuffer[slot + 2][face][row][c] : nullptr;
            if (!RenderTileSamples(state, tables.faces[face], N, face, row, c, input, g.pTileBuffer[slot][face][row][c],
                                   pU444, pV444))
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

bool RenderTiles444(RenderState& state, const MappingTables& tables, TileGeometry& g, int32_t N,
                    const RenderInput& input, bool bSegmentStart, bool& bUniformLevels, int G) {
    return RenderTilesInto(state, tables, g, N, input, 0, true, bSegmentStart, bUniformLevels, G);
}

namespace {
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

int RenderFrame(RenderJob& job, bool bSegmentStart, bool& bUniformLevels) {
    if (job.pJob == nullptr || job.pReader == nullptr || job.pTables == nullptr || job.pGeometry == nullptr ||
        job.pState == nullptr)
        return kRenderNoTables;
    if (!job.pReader->NextPicture())
        return kRenderSourceEnd;
    if (job.pReaderR != nullptr && !job.pReaderR->NextPicture())
        return kRenderSourceEnd;

    const int slot = FrameSlot(job.iFrame, job.iBatchFirstFrame);
    if (LoadOrBuildTables(*job.pJob, *job.pReader, job.N, *job.pTables) != BuildResult::Built)
        return kRenderNoTables;

    RenderInput input;
    input.eye[0] = PlanesOf(*job.pReader);
    if (job.pReaderR != nullptr) {
        input.iEyes = 2;
        input.eye[1] = PlanesOf(*job.pReaderR);
    } else if (job.pReader->isStereo) {
        input.iEyes = 2;
        input.eye[1] = input.eye[0];
        input.eye1Offset = EyeOffsetsOf(DescribeSource(*job.pReader));
    }
    if (!RenderTiles(*job.pState, *job.pTables, *job.pGeometry, job.N, input, slot, bSegmentStart,
                     bUniformLevels, g_iLevelSpanMin.load()))
        return kRenderNoTables;
    return kRenderDone;
}
