// The engine's table builder. It produces the lists of the direct per-sample form, but
// evaluates a row of footprint samples eight at a time and adds up the taps that land on
// the same source pixel cell before touching the list, so that each output pixel costs a
// few hundred list operations instead of some 35,000. Summation is always done in eight
// lanes with a fixed reduction order, so every processor type and every thread count gives
// the same tables. Tiles are computed by a pool of threads and stored per face in tile
// order, which keeps block numbers and offsets independent of the scheduling.

// Fused multiply-add would round the sample positions differently from the direct form.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/EngineClock.h"
#include "projection/FastTableBuilder.h"
#include "projection/TableBuilderDetail.h"

using namespace tables_detail;

namespace {

#if defined(__GNUC__) && !defined(CONVERTOMV_PORTABLE_LANES)
// The lane helpers are always inlined into the per-processor clones of the kernel, so the
// vector argument passing that -Wpsabi warns about never happens between them.
#pragma GCC diagnostic ignored "-Wpsabi"
#define LANE_INLINE inline __attribute__((always_inline))
typedef double V8 __attribute__((vector_size(64)));
typedef int64_t M8 __attribute__((vector_size(64)));
typedef int32_t I8 __attribute__((vector_size(32)));

LANE_INLINE V8 Broadcast(double v) { return V8{v, v, v, v, v, v, v, v}; }
LANE_INLINE V8 Load(const double* p) {
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
LANE_INLINE I8 Truncate(V8 v) { return __builtin_convertvector(v, I8); }
LANE_INLINE V8 ToDouble(I8 v) { return __builtin_convertvector(v, V8); }
// Keeps the lanes whose value exceeds `limit`, zeroes the others.
LANE_INLINE V8 KeepAbove(V8 v, double limit) { return (V8)((M8)v & (M8)(v > Broadcast(limit))); }
// Keeps lanes first..end-1, zeroes the others.
LANE_INLINE V8 KeepLanes(V8 v, int first, int end) {
    const M8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    return (V8)((M8)v & ((lane >= first) & (lane < end)));
}
// floor() of values within the int32 range, from their truncation.
LANE_INLINE V8 FloorFrom(V8 v, I8 truncated) {
    const V8 t = ToDouble(truncated);
    return t - (V8)((M8)Broadcast(1.0) & (M8)(t > v));
}
#undef LANE_INLINE
#else
// Plain eight-lane form for compilers without vector extensions; same arithmetic per lane.
struct V8 {
    double e[8];
    double& operator[](int i) { return e[i]; }
    double operator[](int i) const { return e[i]; }
};
struct I8 {
    int32_t e[8];
    int32_t operator[](int i) const { return e[i]; }
};
#define LANEWISE(op)                                                     \
    inline V8 operator op(V8 a, V8 b) {                                  \
        for (int i = 0; i < 8; ++i) a.e[i] = a.e[i] op b.e[i];           \
        return a;                                                        \
    }                                                                    \
    inline V8 operator op(double a, V8 b) {                              \
        for (int i = 0; i < 8; ++i) b.e[i] = a op b.e[i];                \
        return b;                                                        \
    }                                                                    \
    inline V8 operator op(V8 a, double b) {                              \
        for (int i = 0; i < 8; ++i) a.e[i] = a.e[i] op b;                \
        return a;                                                        \
    }
LANEWISE(+)
LANEWISE(-)
LANEWISE(*)
#undef LANEWISE
inline V8& operator+=(V8& a, V8 b) { return a = a + b; }
inline V8 Broadcast(double v) { V8 r; for (double& x : r.e) x = v; return r; }
inline V8 Load(const double* p) { V8 r; std::memcpy(r.e, p, sizeof r.e); return r; }
inline I8 Truncate(V8 v) { I8 r; for (int i = 0; i < 8; ++i) r.e[i] = static_cast<int32_t>(v.e[i]); return r; }
inline V8 KeepAbove(V8 v, double limit) { for (double& x : v.e) x = x > limit ? x : 0.0; return v; }
inline V8 KeepLanes(V8 v, int first, int end) {
    for (int i = 0; i < 8; ++i) v.e[i] = i >= first && i < end ? v.e[i] : 0.0;
    return v;
}
inline V8 FloorFrom(V8 v, I8 truncated) {
    for (int i = 0; i < 8; ++i) {
        const double t = truncated.e[i];
        v.e[i] = t > v.e[i] ? t - 1 : t;
    }
    return v;
}
#endif

inline double LaneSum(const V8& v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

constexpr int kChunks = (kSamplesPerEdge + 7) / 8;  // 13
constexpr int kPadded = kChunks * 8;                // 104

// Sample positions and weights padded to whole chunks: the padding repeats the last position
// (so it stays in the last sample's cell) with weight 0 (so it adds nothing).
struct PaddedWeights {
    alignas(64) double p[kPadded];
    alignas(64) double W2[kSamplesPerEdge][kPadded];
    PaddedWeights() {
        const WeightTables& wt = GetWeightTables();
        for (int i = 0; i < kPadded; ++i)
            p[i] = wt.p[std::min(i, kSamplesPerEdge - 1)];
        for (int j = 0; j < kSamplesPerEdge; ++j)
            for (int i = 0; i < kPadded; ++i)
                W2[j][i] = i < kSamplesPerEdge ? wt.W2[j][i] : 0.0;
    }
};

const PaddedWeights& Padded() {
    static const PaddedWeights weights;
    return weights;
}

// Lanes of one chunk grouped by cell, in the direction the row is walked.
struct Runs {
    int n = 0;
    int first[8], end[8];
    Runs(const int32_t* ix, const int32_t* iy, bool bBack) {
        int a = 0;
        for (int L = 1; L <= 8; ++L) {
            if (L < 8 && ix[L] == ix[a] && iy[L] == iy[a])
                continue;
            first[n] = a;
            end[n++] = L;
            a = L;
        }
        if (bBack) {
            std::reverse(first, first + n);
            std::reverse(end, end + n);
        }
    }
};

struct FastPixel {
    const ProjectionSource& source;
    HashLookup& lookup;
    std::vector<WorkEntry>& list;
    int face;
    int32_t w, h;
    bool bFull = false;  // the list reached the working limit

    void Add(int32_t tx, int32_t ty, double weight) {
        if (!(weight > 0) || tx < 0 || tx >= w)
            return;
        const uint32_t index = static_cast<uint32_t>(ty) * static_cast<uint32_t>(w) + static_cast<uint32_t>(tx);
        const int pos = lookup.Find(index, static_cast<uint32_t>(list.size()));
        if (pos >= 0) {
            list[pos].weight += weight;
            return;
        }
        list.push_back({index, weight});
        if (list.size() >= kMaxWorkingEntries)
            bFull = true;
    }

    // The four taps of source cell (ix, iy) with their gathered weights.
    void AddCell(int32_t ix, int32_t iy, const V8* sums) {
        int32_t x0 = ix, y0 = iy;
        ClampSourcePixel(source, face, x0, y0, w, h);
        int32_t x1 = x0 + 1, y1 = y0 + 1;
        ClampSourcePixel(source, face, x1, y1, w, h);
        Add(x0, y0, LaneSum(sums[0]));
        Add(x1, y0, LaneSum(sums[1]));
        Add(x0, y1, LaneSum(sums[2]));
        Add(x1, y1, LaneSum(sums[3]));
    }
};

// Source cells a pixel's samples have reached, with the taps gathered per cell and lane.
// Most footprints touch a handful of cells; when more are open, all are handed to the list
// and gathering starts afresh.
struct OpenCells {
    static constexpr int kMax = 32;
    V8 sums[kMax][4];
    int32_t ix[kMax], iy[kMax];
    int n = 0, current = -1;

    // Cell slots by the low bits of the cell's column and row; a slot may be taken over by
    // another cell, so a miss still searches the open cells.
    int8_t window[16][16];

    void Reset() {
        n = 0;
        current = -1;
        std::memset(window, -1, sizeof window);
    }
    int Find(FastPixel& px, int32_t x, int32_t y) {
        if (current >= 0 && ix[current] == x && iy[current] == y)
            return current;
        int8_t& slot = window[y & 15][x & 15];
        if (slot >= 0 && ix[slot] == x && iy[slot] == y)
            return current = slot;
        for (int c = n - 1; c >= 0; --c)
            if (ix[c] == x && iy[c] == y) {
                slot = static_cast<int8_t>(c);
                return current = c;
            }
        if (n == kMax)
            FlushAll(px);
        const V8 zero = Broadcast(0.0);
        ix[n] = x;
        iy[n] = y;
        sums[n][0] = sums[n][1] = sums[n][2] = sums[n][3] = zero;
        window[y & 15][x & 15] = static_cast<int8_t>(n);
        return current = n++;
    }
    void FlushAll(FastPixel& px) {
        for (int c = 0; c < n; ++c)
            px.AddCell(ix[c], iy[c], sums[c]);
        Reset();
    }
};

}  // namespace

struct LaneScratch {
    OpenCells cells;
};

namespace {

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(CONVERTOMV_PORTABLE_LANES)
#define CONVERTOMV_CLONES __attribute__((target_clones("avx2", "default")))
#define CONVERTOMV_AVX512_KERNEL 1
#else
#define CONVERTOMV_CLONES
#endif

// Returns false when the list reached the working limit; the caller then takes the direct form.
CONVERTOMV_CLONES
bool PixelListLanes(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                    double y, double edge, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
    const auto k = FootprintCorners(source, face, x, y, edge);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const bool b180 = source.layout == SourceLayout::Sphere180;
    const double w = plane.w, h = plane.h;
    FastPixel px{source, lookup, list, face, plane.w, plane.h};
    OpenCells& cells = lookup.Scratch().cells;
    cells.Reset();

    for (int j = 0; j < kSamplesPerEdge; ++j) {
        const double pj = pw.p[j];
        const double Lu = Lerp(k[0].u, k[1].u, pj), Lv = Lerp(k[0].v, k[1].v, pj);
        const double Ru = Lerp(k[2].u, k[3].u, pj), Rv = Lerp(k[2].v, k[3].v, pj);
        const double du = Ru - Lu, dv = Rv - Lv;
        const double* W2 = pw.W2[j];
        // Rows are walked back and forth, so that a row starts in the cell where the last
        // one ended.
        const bool bBack = j & 1;
        for (int cc = 0; cc < kChunks; ++cc) {
            const int c = bBack ? kChunks - 1 - cc : cc;
            const V8 P = Load(pw.p + 8 * c);
            const V8 U = Lu + du * P;
            const V8 V = Lv + dv * P;
            const V8 FX = b180 ? (2.0 * U - 1.0) * w : U * w;
            const V8 FY = V * h;
            const I8 IX = Truncate(FX), IY = Truncate(FY);
            const V8 AX = FX - FloorFrom(FX, IX), AY = FY - FloorFrom(FY, IY);
            const V8 BX = 1.0 - AX, BY = 1.0 - AY;
            const V8 SW = Load(W2 + 8 * c);
            const V8 t00 = KeepAbove((BX * BY) * SW, 0.001);
            const V8 t10 = KeepAbove((AX * BY) * SW, 0.001);
            const V8 t01 = KeepAbove((BX * AY) * SW, 0.001);
            const V8 t11 = KeepAbove((AX * AY) * SW, 0.001);
            if (IX[0] == IX[7] && IY[0] == IY[7]) {
                // Cells change monotonically along a row: the whole chunk is in one cell.
                V8* sums = cells.sums[cells.Find(px, IX[0], IY[0])];
                sums[0] += t00;
                sums[1] += t10;
                sums[2] += t01;
                sums[3] += t11;
            } else {
                int32_t ix[8], iy[8];
                for (int L = 0; L < 8; ++L) {
                    ix[L] = IX[L];
                    iy[L] = IY[L];
                }
                Runs runs(ix, iy, bBack);
                for (int r = 0; r < runs.n; ++r) {
                    const int first = runs.first[r], end = runs.end[r];
                    V8* sums = cells.sums[cells.Find(px, ix[first], iy[first])];
                    sums[0] += KeepLanes(t00, first, end);
                    sums[1] += KeepLanes(t10, first, end);
                    sums[2] += KeepLanes(t01, first, end);
                    sums[3] += KeepLanes(t11, first, end);
                }
            }
            if (px.bFull)
                return false;
        }
    }
    cells.FlushAll(px);
    return !px.bFull;
}


#if defined(CONVERTOMV_AVX512_KERNEL)
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's AVX-512 conversion intrinsics trip this warning on their own undefined operand.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same kernel written for AVX-512: floor in one instruction, cells compared as whole
// vectors, and the current cell's sums kept in registers. Lane for lane it performs the
// operations of PixelListLanes, so both give identical lists.
bool PixelListAvx512(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                     double y, double edge, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
    const auto k = FootprintCorners(source, face, x, y, edge);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const bool b180 = source.layout == SourceLayout::Sphere180;
    FastPixel px{source, lookup, list, face, plane.w, plane.h};
    OpenCells& cells = lookup.Scratch().cells;
    cells.Reset();

    const __m512d w = _mm512_set1_pd(plane.w), h = _mm512_set1_pd(plane.h);
    const __m512d one = _mm512_set1_pd(1.0), limit = _mm512_set1_pd(0.001);
    // Sums of the current cell and of the one before it live in registers; a footprint's
    // rows mostly alternate between two cells.
    __m512d s00 = _mm512_setzero_pd(), s10 = s00, s01 = s00, s11 = s00;
    __m512d o00 = s00, o10 = s00, o01 = s00, o11 = s00;
    int cur = -1, other = -1;
    __m256i curX = _mm256_set1_epi32(INT32_MIN), curY = curX;

    auto keep = [](__m512d v, __m512d lim) {
        return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, lim, _CMP_GT_OQ), v);
    };
    auto storeSums = [&](int cell, __m512d a, __m512d b, __m512d c, __m512d d) {
        if (cell >= 0) {
            _mm512_store_pd(reinterpret_cast<double*>(&cells.sums[cell][0]), a);
            _mm512_store_pd(reinterpret_cast<double*>(&cells.sums[cell][1]), b);
            _mm512_store_pd(reinterpret_cast<double*>(&cells.sums[cell][2]), c);
            _mm512_store_pd(reinterpret_cast<double*>(&cells.sums[cell][3]), d);
        }
    };
    auto select = [&](int32_t ix, int32_t iy) {
        curX = _mm256_set1_epi32(ix);
        curY = _mm256_set1_epi32(iy);
        if (other >= 0 && cells.ix[other] == ix && cells.iy[other] == iy) {
            std::swap(cur, other);
            std::swap(s00, o00);
            std::swap(s10, o10);
            std::swap(s01, o01);
            std::swap(s11, o11);
            return;
        }
        storeSums(other, o00, o10, o01, o11);
        if (cells.n == OpenCells::kMax) {
            // Find may hand every open cell to the list: their sums must all be in memory.
            storeSums(cur, s00, s10, s01, s11);
            cur = -1;
        }
        other = cur;
        o00 = s00;
        o10 = s10;
        o01 = s01;
        o11 = s11;
        const int before = cells.n;
        cur = cells.Find(px, ix, iy);
        if (cells.n < before)
            other = -1;  // flushed
        s00 = _mm512_load_pd(reinterpret_cast<const double*>(&cells.sums[cur][0]));
        s10 = _mm512_load_pd(reinterpret_cast<const double*>(&cells.sums[cur][1]));
        s01 = _mm512_load_pd(reinterpret_cast<const double*>(&cells.sums[cur][2]));
        s11 = _mm512_load_pd(reinterpret_cast<const double*>(&cells.sums[cur][3]));
    };

    for (int j = 0; j < kSamplesPerEdge; ++j) {
        const double pj = pw.p[j];
        const double Lu = Lerp(k[0].u, k[1].u, pj), Lv = Lerp(k[0].v, k[1].v, pj);
        const double Ru = Lerp(k[2].u, k[3].u, pj), Rv = Lerp(k[2].v, k[3].v, pj);
        const __m512d vLu = _mm512_set1_pd(Lu), vdu = _mm512_set1_pd(Ru - Lu);
        const __m512d vLv = _mm512_set1_pd(Lv), vdv = _mm512_set1_pd(Rv - Lv);
        const double* W2 = pw.W2[j];
        // Rows are walked back and forth, so that a row starts in the cell where the last
        // one ended.
        const bool bBack = j & 1;
        for (int cc = 0; cc < kChunks; ++cc) {
            const int c = bBack ? kChunks - 1 - cc : cc;
            const __m512d P = _mm512_load_pd(pw.p + 8 * c);
            const __m512d U = _mm512_add_pd(vLu, _mm512_mul_pd(vdu, P));
            const __m512d V = _mm512_add_pd(vLv, _mm512_mul_pd(vdv, P));
            const __m512d FX = b180 ? _mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), U), one), w)
                                    : _mm512_mul_pd(U, w);
            const __m512d FY = _mm512_mul_pd(V, h);
            const __m256i IX = _mm512_cvttpd_epi32(FX), IY = _mm512_cvttpd_epi32(FY);
            const __m512d AX = _mm512_sub_pd(FX, _mm512_roundscale_pd(FX, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
            const __m512d AY = _mm512_sub_pd(FY, _mm512_roundscale_pd(FY, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
            const __m512d BX = _mm512_sub_pd(one, AX), BY = _mm512_sub_pd(one, AY);
            const __m512d SW = _mm512_load_pd(W2 + 8 * c);
            const __m512d t00 = keep(_mm512_mul_pd(_mm512_mul_pd(BX, BY), SW), limit);
            const __m512d t10 = keep(_mm512_mul_pd(_mm512_mul_pd(AX, BY), SW), limit);
            const __m512d t01 = keep(_mm512_mul_pd(_mm512_mul_pd(BX, AY), SW), limit);
            const __m512d t11 = keep(_mm512_mul_pd(_mm512_mul_pd(AX, AY), SW), limit);
            const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(IX, curX), _mm256_cmpeq_epi32(IY, curY));
            if (_mm256_movemask_epi8(same) == -1) {
                s00 = _mm512_add_pd(s00, t00);
                s10 = _mm512_add_pd(s10, t10);
                s01 = _mm512_add_pd(s01, t01);
                s11 = _mm512_add_pd(s11, t11);
            } else {
                alignas(32) int32_t ix[8], iy[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(ix), IX);
                _mm256_store_si256(reinterpret_cast<__m256i*>(iy), IY);
                // Lanes of one cell form one run; runs are taken in walking order.
                unsigned rest = 0xFF;
                while (rest) {
                    const int lead = bBack ? 31 - __builtin_clz(rest) : __builtin_ctz(rest);
                    const __m256i sameCell = _mm256_and_si256(_mm256_cmpeq_epi32(IX, _mm256_set1_epi32(ix[lead])),
                                                              _mm256_cmpeq_epi32(IY, _mm256_set1_epi32(iy[lead])));
                    const __mmask8 m = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(sameCell)) & rest);
                    rest &= ~static_cast<unsigned>(m);
                    if (cur < 0 || cells.ix[cur] != ix[lead] || cells.iy[cur] != iy[lead])
                        select(ix[lead], iy[lead]);
                    s00 = _mm512_add_pd(s00, _mm512_maskz_mov_pd(m, t00));
                    s10 = _mm512_add_pd(s10, _mm512_maskz_mov_pd(m, t10));
                    s01 = _mm512_add_pd(s01, _mm512_maskz_mov_pd(m, t01));
                    s11 = _mm512_add_pd(s11, _mm512_maskz_mov_pd(m, t11));
                }
                if (px.bFull)
                    return false;
            }
        }
    }
    storeSums(cur, s00, s10, s01, s11);
    storeSums(other, o00, o10, o01, o11);
    cells.FlushAll(px);
    return !px.bFull;
}
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

}  // namespace

namespace {

using LaneKernelFn = bool (*)(const ProjectionSource&, HashLookup&, bool, int, double, double, double,
                              std::vector<WorkEntry>&);
std::atomic<bool> g_bPortableLanes{false};

LaneKernelFn LaneKernelFor() {
#if defined(CONVERTOMV_AVX512_KERNEL)
    static const bool bAvx512 = __builtin_cpu_supports("avx512f");
    if (bAvx512 && !g_bPortableLanes.load(std::memory_order_relaxed))
        return &PixelListAvx512;
#endif
    return &PixelListLanes;
}

}  // namespace

void UsePortableLaneKernel(bool bPortable) { g_bPortableLanes = bPortable; }

void LaneScratchDeleter::operator()(LaneScratch* p) const { delete p; }

LaneScratch& HashLookup::Scratch() {
    if (!m_scratch)
        m_scratch.reset(new LaneScratch());
    return *m_scratch;
}

void HashLookup::NewPixel() {
    if (++m_stamp == 0) {
        std::memset(m_stamps, 0, sizeof m_stamps);
        m_stamp = 1;
    }
}

bool PixelListFast(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                   double y, double edge, std::vector<WorkEntry>& list) {
    lookup.NewPixel();
    if (LaneKernelFor()(source, lookup, bChroma, face, x, y, edge, list))
        return true;
    // Past the working limit the order of the taps decides which pixels stay in: redo it
    // sample by sample.
    lookup.NewPixel();
    PixelListDirect(source, lookup, bChroma, face, x, y, edge, list);
    return false;
}

// ---------------------------------------------------------------------------------------

namespace {

// The pruned lists of one tile, luma pixels then chroma pixels, in storing order.
struct TileLists {
    std::vector<WorkEntry> entries;
    std::vector<uint8_t> counts;
};

void ComputeTile(const ProjectionSource& source, int32_t N, int32_t b, int face, int r, int c,
                 HashLookup& lookup, std::vector<WorkEntry>& list, TileLists& out) {
    const double F = IdealFaceEdge(N, b);
    const int32_t step = 256 - 2 * b;
    out.entries.clear();
    out.counts.resize(65536 + 16384);
    size_t n = 0;
    auto keep = [&](bool bChroma) {
        PrunePixelList(source, bChroma, list);
        out.counts[n++] = static_cast<uint8_t>(list.size());
        out.entries.insert(out.entries.end(), list.begin(), list.end());
    };
    for (int l = 0; l < 256; ++l)
        for (int k = 0; k < 256; ++k) {
            PixelListFast(source, lookup, false, face, c * step + k - b, r * step + l - b, F, list);
            keep(false);
        }
    const double x0 = (c * step - b) / 2.0, y0 = (r * step - b) / 2.0;
    for (int l = 0; l < 128; ++l)
        for (int k = 0; k < 128; ++k) {
            PixelListFast(source, lookup, true, face, x0 + k, y0 + l, F / 2, list);
            keep(true);
        }
}

bool StoreTile(MappingTable& table, int32_t N, int r, int c, const TileLists& lists) {
    const WorkEntry* e = lists.entries.data();
    size_t n = 0;
    for (int l = 0; l < 256; ++l)
        for (int k = 0; k < 256; ++k) {
            const uint32_t count = lists.counts[n++];
            const uint32_t out = static_cast<uint32_t>((256 * r + l) * 256 * N + 256 * c + k);
            if (!StoreEntries(table, false, out, e, count))
                return false;
            e += count;
        }
    for (int l = 0; l < 128; ++l)
        for (int k = 0; k < 128; ++k) {
            const uint32_t count = lists.counts[n++];
            const uint32_t out = static_cast<uint32_t>((128 * r + l) * 128 * N + 128 * c + k);
            if (!StoreEntries(table, true, out, e, count))
                return false;
            e += count;
        }
    return true;
}

}  // namespace

BuildResult BuildAllTables(const ProjectionSource& source, int32_t N, int32_t b, MappingTables& tables,
                           const BuildControl& control) {
    ClearTables(tables);
    for (MappingTable& t : tables.faces) {
        t.vLuma.assign(static_cast<size_t>(N) * N * 65536, PixelRecord{});
        t.vChroma.assign(static_cast<size_t>(N) * N * 16384, PixelRecord{});
    }
    const int tilesPerFace = N * N;
    const int items = 6 * tilesPerFace;
    if (control.pTotal)
        *control.pTotal = tilesPerFace;
    if (control.pDone)
        *control.pDone = 0;

    // Per face: tiles computed ahead of their turn wait here until every earlier tile of the
    // face is stored.
    struct FaceQueue {
        std::mutex lock;
        int iNextTile = 0;
        std::vector<std::unique_ptr<TileLists>> pending;
    };
    std::array<FaceQueue, 6> queues;
    for (FaceQueue& q : queues)
        q.pending.resize(tilesPerFace);
    std::atomic<int> nextItem{0};
    std::atomic<int> stored{0};
    std::atomic<bool> bStop{false};
    std::atomic<bool> bTooLarge{false};

    auto worker = [&] {
        auto lookup = std::make_unique<HashLookup>();
        std::vector<WorkEntry> list;
        list.reserve(kMaxWorkingEntries + 1);
        for (;;) {
            if (bStop || (control.pCancel && *control.pCancel)) {
                bStop = true;
                return;
            }
            const int item = nextItem.fetch_add(1);
            if (item >= items)
                return;
            // Tile-major order keeps all six faces advancing together.
            const int tile = item / 6, face = item % 6;
            auto lists = std::make_unique<TileLists>();
            ComputeTile(source, N, b, face, tile / N, tile % N, *lookup, list, *lists);

            FaceQueue& q = queues[face];
            std::lock_guard<std::mutex> guard(q.lock);
            q.pending[tile] = std::move(lists);
            while (q.iNextTile < tilesPerFace && q.pending[q.iNextTile]) {
                const int t = q.iNextTile;
                if (!bStop && !StoreTile(tables.faces[face], N, t / N, t % N, *q.pending[t])) {
                    bTooLarge = true;
                    bStop = true;
                }
                q.pending[t].reset();
                ++q.iNextTile;
                const int done = ++stored;
                if (control.pDone)
                    *control.pDone = done / 6;
            }
        }
    };

    const int threads = std::max(1, control.iThreads > 0 ? control.iThreads : ProcessorCount());
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();

    if (bTooLarge) {
        ClearTables(tables);
        return BuildResult::TooLarge;
    }
    if (bStop || stored.load() != items) {
        ClearTables(tables);
        return BuildResult::Cancelled;
    }
    tables.N = N;
    tables.iTileBorder = b;
    tables.source = source;
    return BuildResult::Built;
}
