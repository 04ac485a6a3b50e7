// The engine's table builder. It produces the lists of the direct per-sample form, but
// evaluates the footprint samples of eight rows at a time and adds up the taps that land on
// the same source pixel cell before touching the list, so that each output pixel costs a
// few hundred list operations instead of some 35,000. Summation is always done in eight
// lanes in a fixed order (see PixelListLanes), so every processor type and every thread count
// gives the same tables. Tiles are computed by a pool of threads and stored per face in tile
// order, which keeps block numbers and offsets independent of the scheduling.

// Fused multiply-add would round the sample positions differently from the direct form.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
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
// Comparisons are made on halves: whole eight-lane comparisons are taken lane by lane by
// compilers targeting narrower vectors.
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
LANE_INLINE V8 Join(V4 lo, V4 hi) {
    V8 v;
    std::memcpy(&v, &lo, sizeof lo);
    std::memcpy(reinterpret_cast<char*>(&v) + sizeof lo, &hi, sizeof hi);
    return v;
}
LANE_INLINE V4 Half(V8 v, int h) {
    V4 r;
    std::memcpy(&r, reinterpret_cast<const char*>(&v) + h * sizeof r, sizeof r);
    return r;
}
// Keeps the lanes whose value exceeds `limit`, zeroes the others.
LANE_INLINE V8 KeepAbove(V8 v, double limit) {
    const V4 l = {limit, limit, limit, limit}, a = Half(v, 0), b = Half(v, 1);
    return Join((V4)((M4)a & (M4)(a > l)), (V4)((M4)b & (M4)(b > l)));
}
// floor() of values within the int32 range, from their truncation.
LANE_INLINE V8 FloorFrom(V8 v, I8 truncated) {
    const V8 t = ToDouble(truncated);
    const V4 one = {1.0, 1.0, 1.0, 1.0}, t0 = Half(t, 0), t1 = Half(t, 1), v0 = Half(v, 0), v1 = Half(v, 1);
    return Join(t0 - (V4)((M4)one & (M4)(t0 > v0)), t1 - (V4)((M4)one & (M4)(t1 > v1)));
}
// Lanes whose cell (x, y) differs from (cx, cy), as bits.
LANE_INLINE unsigned ChangedLanes(I8 x, I8 cx, I8 y, I8 cy) {
    const I8 diff = (x != cx) | (y != cy);
    uint64_t q[4];
    std::memcpy(q, &diff, sizeof q);
    if ((q[0] | q[1] | q[2] | q[3]) == 0)
        return 0;
    unsigned lanes = 0;
    for (int L = 0; L < 8; ++L)
        lanes |= diff[L] ? 1u << L : 0;
    return lanes;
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
inline V8 FloorFrom(V8 v, I8 truncated) {
    for (int i = 0; i < 8; ++i) {
        const double t = truncated.e[i];
        v.e[i] = t > v.e[i] ? t - 1 : t;
    }
    return v;
}
inline unsigned ChangedLanes(I8 x, I8 cx, I8 y, I8 cy) {
    unsigned lanes = 0;
    for (int L = 0; L < 8; ++L)
        lanes |= x.e[L] != cx.e[L] || y.e[L] != cy.e[L] ? 1u << L : 0;
    return lanes;
}
#endif

inline double LaneSum(const V8& v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

constexpr int kChunks = (kSamplesPerEdge + 7) / 8;  // 13
constexpr int kPadded = kChunks * 8;                // 104

// Positions the AVX-512 walks look ahead to past their last step (never used for taps).
constexpr int kLookAhead = 3 * 8;

// Sample positions and weights padded to whole chunks: the padding repeats the last position
// (so it stays in the last sample's cell) with weight 0 (so it adds nothing).
struct PaddedWeights {
    alignas(64) double p[kPadded + kLookAhead];
    alignas(64) double W2[kSamplesPerEdge][kPadded];
    PaddedWeights() {
        const WeightTables& wt = GetWeightTables();
        for (int i = 0; i < kPadded + kLookAhead; ++i)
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

struct FastPixel {
    const ProjectionSource& source;
    HashLookup& lookup;
    std::vector<WorkEntry>& list;
    int face;
    int32_t w, h;
    bool bFull = false;  // the list reached the working limit

    void Add(int32_t tx, int32_t ty, double weight) {
        // Past the limit the pixel is redone sample by sample; gathering on would also fill
        // the lookup, which holds only a few working lists' worth of indices.
        if (bFull || !(weight > 0) || tx < 0 || tx >= w)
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
    int n = 0;

    // Home slot of a cell by the low bits of its column and row: the first open cell with
    // that home holds the slot, so an empty home means the cell is not open; later cells
    // with an occupied home are found by searching.
    int8_t home[16][16];

    void Reset() {
        n = 0;
        std::memset(home, -1, sizeof home);
    }
    int Find(FastPixel& px, int32_t x, int32_t y) {
        int8_t& slot = home[y & 15][x & 15];
        if (slot >= 0) {
            if (ix[slot] == x && iy[slot] == y)
                return slot;
            for (int c = slot + 1; c < n; ++c)
                if (ix[c] == x && iy[c] == y)
                    return c;
        }
        if (n == kMax)
            FlushAll(px);  // empties every slot, `slot` included
        const V8 zero = Broadcast(0.0);
        ix[n] = x;
        iy[n] = y;
        sums[n][0] = sums[n][1] = sums[n][2] = sums[n][3] = zero;
        if (slot < 0)
            slot = static_cast<int8_t>(n);
        return n++;
    }
    void FlushAll(FastPixel& px) {
        for (int c = 0; c < n; ++c)
            px.AddCell(ix[c], iy[c], sums[c]);
        Reset();
    }
};

// The footprint's sample rows: start and step of u and v along each row.
struct FootprintRows {
    alignas(64) double Lu[kSamplesPerEdge], du[kSamplesPerEdge], Lv[kSamplesPerEdge], dv[kSamplesPerEdge];
    FootprintRows(const std::array<SourceUV, 4>& k, const PaddedWeights& pw) {
        for (int j = 0; j < kSamplesPerEdge; ++j) {
            const double pj = pw.p[j];
            const double lu = Lerp(k[0].u, k[1].u, pj), lv = Lerp(k[0].v, k[1].v, pj);
            const double ru = Lerp(k[2].u, k[3].u, pj), rv = Lerp(k[2].v, k[3].v, pj);
            Lu[j] = lu;
            du[j] = ru - lu;
            Lv[j] = lv;
            dv[j] = rv - lv;
        }
    }
};

// 97 = 12 * 8 + 1: rows 0..95 are walked in twelve groups of eight, the last row on its own.
constexpr int kGroups = kSamplesPerEdge / 8;
constexpr int kLastRow = kSamplesPerEdge - 1;

// The steps of one AVX-512 walk at which lanes changed cell (at most one per step, plus the
// walk's end): which lanes, and all lanes' cells and running sums just before the step.
struct ChangeLog {
    static constexpr int kMax = kSamplesPerEdge + 1;
    V8 sums[kMax][4];
    // Truncated cells as int32, or floors as double bit patterns.
    alignas(64) int64_t cx[kMax][8];
    alignas(64) int64_t cy[kMax][8];
    uint8_t lanes[kMax];
};

}  // namespace

struct LaneScratch {
    OpenCells cells;
    ChangeLog changes;
};

namespace {

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(CONVERTOMV_PORTABLE_LANES)
#define CONVERTOMV_CLONES __attribute__((target_clones("avx2", "default")))
#define CONVERTOMV_AVX512_KERNEL 1
#else
#define CONVERTOMV_CLONES
#endif
// The walks' helpers must share the kernel's registers: a helper called out of line would
// keep the lanes' sums in memory.
#if defined(__GNUC__)
#define LANES_INLINE __attribute__((always_inline))
#else
#define LANES_INLINE
#endif

// How both kernels add up the taps, so that they give bit-identical lists. The samples are
// taken in walks of eight lanes, each lane following its own sequence of samples along one
// row, left to right: lane L of group g follows row 8g + L over all 97 columns (the weights
// are symmetric, W2[j][i] = W2[i][j], so a group's weights at column i are row i of the
// table); then lane L follows the last row at columns L, L + 8, ... (past column 96 it repeats
// column 96 with weight 0). Along a row the cell changes monotonically and, across the rows of
// a group, mostly at the same column, so few steps hold a lane that changes cell. Each lane
// keeps a running sum of its kept taps over the walk; when lanes change cell, and at the end
// of the walk, what each gathered in the cell it leaves (its running sum now less its running
// sum on entering the cell) is added to that cell's lane sums, cell by cell in the order of
// each cell's lowest lane. Each cell's four taps reach the list as LaneSum of its lane sums.

// Returns false when the list reached the working limit; the caller then takes the direct form.
CONVERTOMV_CLONES
bool PixelListLanes(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                    double y, double edge, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
    const auto k = FootprintCorners(source, face, x, y, edge);
    const FootprintRows rows(k, pw);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const bool b180 = source.layout == SourceLayout::Sphere180;
    FastPixel px{source, lookup, list, face, plane.w, plane.h};
    OpenCells& cells = lookup.Scratch().cells;
    cells.Reset();

    // Whole-vector constants: a scalar operand would be spread across the lanes at every use.
    const V8 zero = Broadcast(0.0), one = Broadcast(1.0), two = Broadcast(2.0);
    const V8 w = Broadcast(plane.w), h = Broadcast(plane.h);
    // `at(n, P, SW)` gives the lanes' sample positions along their rows and weights at step n.
    auto walk = [&](V8 Lu, V8 du, V8 Lv, V8 dv, int steps, auto at) LANES_INLINE {
        V8 sums[4] = {zero, zero, zero, zero};     // running sums
        V8 entered[4] = {zero, zero, zero, zero};  // running sums on entering the current cells
        I8 cellX, cellY;                           // the lanes' current cells
        int32_t curX[8], curY[8];                  // the same, for closing
        // Hands what the lanes in `lanes` gathered in their cells to those cells.
        auto close = [&](unsigned lanes) LANES_INLINE {
            while (lanes) {
                const int lead = std::countr_zero(lanes);
                V8* cell = cells.sums[cells.Find(px, curX[lead], curY[lead])];
                for (int L = lead; L < 8; ++L) {
                    if (!(lanes >> L & 1) || curX[L] != curX[lead] || curY[L] != curY[lead])
                        continue;
                    for (int t = 0; t < 4; ++t) {
                        cell[t][L] += sums[t][L] - entered[t][L];
                        entered[t][L] = sums[t][L];
                    }
                    lanes &= ~(1u << L);
                }
            }
        };
        for (int n = 0; n < steps; ++n) {
            V8 P, SW;
            at(n, P, SW);
            const V8 U = Lu + du * P;
            const V8 V = Lv + dv * P;
            const V8 FX = b180 ? (two * U - one) * w : U * w;
            const V8 FY = V * h;
            const I8 IX = Truncate(FX), IY = Truncate(FY);
            const V8 AX = FX - FloorFrom(FX, IX), AY = FY - FloorFrom(FY, IY);
            const V8 BX = one - AX, BY = one - AY;
            if (n == 0) {
                cellX = IX;
                cellY = IY;
            }
            if (const unsigned changed = ChangedLanes(IX, cellX, IY, cellY)) {
                std::memcpy(curX, &cellX, sizeof curX);
                std::memcpy(curY, &cellY, sizeof curY);
                close(changed);
                cellX = IX;
                cellY = IY;
            }
            sums[0] += KeepAbove((BX * BY) * SW, 0.001);
            sums[1] += KeepAbove((AX * BY) * SW, 0.001);
            sums[2] += KeepAbove((BX * AY) * SW, 0.001);
            sums[3] += KeepAbove((AX * AY) * SW, 0.001);
        }
        std::memcpy(curX, &cellX, sizeof curX);
        std::memcpy(curY, &cellY, sizeof curY);
        close(0xFF);
    };
    for (int g = 0; g < kGroups; ++g) {
        walk(Load(rows.Lu + 8 * g), Load(rows.du + 8 * g), Load(rows.Lv + 8 * g), Load(rows.dv + 8 * g),
             kSamplesPerEdge, [&](int i, V8& P, V8& SW) {
                 P = Broadcast(pw.p[i]);
                 SW = Load(pw.W2[i] + 8 * g);
             });
        if (px.bFull)
            return false;
    }
    walk(Broadcast(rows.Lu[kLastRow]), Broadcast(rows.du[kLastRow]), Broadcast(rows.Lv[kLastRow]),
         Broadcast(rows.dv[kLastRow]), kChunks, [&](int c, V8& P, V8& SW) {
             P = Load(pw.p + 8 * c);
             SW = Load(pw.W2[kLastRow] + 8 * c);
         });
    cells.FlushAll(px);
    return !px.bFull;
}


#if defined(CONVERTOMV_AVX512_KERNEL)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
// GCC 12's AVX-512 conversion intrinsics trip this warning on their own undefined operand.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same walks written for AVX-512: the lanes' running sums and cells stay in registers, and
// blocks of steps in which no lane changes cell cost no more than their taps.
struct Avx512Walks {
    OpenCells& cells;
    FastPixel& px;
    ChangeLog& changes;
    __m512d w, h;

    // One walk (see PixelListLanes); returns at how many steps lanes changed cell. Lane changes
    // are logged rather than branched on (a mispredicted branch would throw away the steps
    // already under way), and the log is replayed after the walk, which adds the same sums to
    // the same cells in the same order.
    // bFloorCells: every sample position is positive, so a cell is the floor the fractions
    // need anyway and the truncation is skipped.
    // positionAt(n): the lanes' positions along their rows at step n (also past the last
    // step, up to three steps); weightAt(n): their weights.
    template <bool bHalf, bool bFloorCells, typename PositionAt, typename WeightAt>
    LANES_INLINE int Walk(__m512d Lu, __m512d du, __m512d Lv, __m512d dv, int steps, PositionAt positionAt,
                          WeightAt weightAt, bool bTestBlocks) {
        const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), limit = _mm512_set1_pd(0.001);
        auto position = [&](int n, __m512d& FX, __m512d& FY) LANES_INLINE {
            const __m512d P = positionAt(n);
            const __m512d U = _mm512_add_pd(Lu, _mm512_mul_pd(du, P));
            const __m512d V = _mm512_add_pd(Lv, _mm512_mul_pd(dv, P));
            FX = bHalf ? _mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(two, U), one), w) : _mm512_mul_pd(U, w);
            FY = _mm512_mul_pd(V, h);
        };
        auto floorOf = [](__m512d v) LANES_INLINE {
            return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        };
        struct Fractions {
            __m512d FLX, FLY, AX, AY, BX, BY;
            __m256i IX, IY;
        };
        auto fractionsOf = [&](__m512d FX, __m512d FY) LANES_INLINE {
            Fractions f;
            f.FLX = floorOf(FX);
            f.FLY = floorOf(FY);
            f.AX = _mm512_sub_pd(FX, f.FLX);
            f.AY = _mm512_sub_pd(FY, f.FLY);
            f.BX = _mm512_sub_pd(one, f.AX);
            f.BY = _mm512_sub_pd(one, f.AY);
            if constexpr (!bFloorCells) {
                f.IX = _mm512_cvttpd_epi32(FX);
                f.IY = _mm512_cvttpd_epi32(FY);
            }
            return f;
        };
        // A step is a long chain of dependent operations: positions are computed two steps
        // ahead and fractions one step ahead, so that the chains of neighbouring steps overlap.
        __m512d FX1, FY1, FX2, FY2;
        Fractions ahead;
        {
            __m512d FX, FY;
            position(0, FX, FY);
            ahead = fractionsOf(FX, FY);
            position(1, FX1, FY1);
            position(2, FX2, FY2);
        }
        // The lanes' cells: floors as bit patterns, or truncations.
        __m512i curFX, curFY;
        __m256i curX, curY;
        if constexpr (bFloorCells) {
            curFX = _mm512_castpd_si512(ahead.FLX);
            curFY = _mm512_castpd_si512(ahead.FLY);
        } else {
            curX = ahead.IX;
            curY = ahead.IY;
        }
        auto cellX = [&]() LANES_INLINE {
            if constexpr (bFloorCells)
                return _mm512_cvttpd_epi32(_mm512_castsi512_pd(curFX));
            else
                return curX;
        };
        auto cellY = [&]() LANES_INLINE {
            if constexpr (bFloorCells)
                return _mm512_cvttpd_epi32(_mm512_castsi512_pd(curFY));
            else
                return curY;
        };
        __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        int events = 0;
        // One step; `detect` says whether lanes may change cell at it.
        auto step = [&](int n, auto detect) LANES_INLINE {
            const Fractions f = ahead;
            ahead = fractionsOf(FX1, FY1);
            FX1 = FX2;
            FY1 = FY2;
            position(n + 3, FX2, FY2);
            const __m512d SW = weightAt(n);
            if constexpr (decltype(detect)::value) {
                __mmask8 changed;
                __m512i nextFX, nextFY;
                __m256i nextX, nextY;
                if constexpr (bFloorCells) {
                    nextFX = _mm512_castpd_si512(f.FLX);
                    nextFY = _mm512_castpd_si512(f.FLY);
                    changed = _mm512_cmpneq_epi64_mask(nextFX, curFX) | _mm512_cmpneq_epi64_mask(nextFY, curFY);
                } else {
                    nextX = f.IX;
                    nextY = f.IY;
                    changed = _mm256_cmpneq_epi32_mask(nextX, curX) | _mm256_cmpneq_epi32_mask(nextY, curY);
                }
                auto moveOn = [&]() LANES_INLINE {
                    if constexpr (bFloorCells) {
                        curFX = nextFX;
                        curFY = nextFY;
                    } else {
                        curX = nextX;
                        curY = nextY;
                    }
                };
                double* logged = reinterpret_cast<double*>(&changes.sums[events][0]);
                _mm512_store_pd(logged, s0);
                _mm512_store_pd(logged + 8, s1);
                _mm512_store_pd(logged + 16, s2);
                _mm512_store_pd(logged + 24, s3);
                if constexpr (bFloorCells) {
                    _mm512_store_si512(changes.cx[events], curFX);
                    _mm512_store_si512(changes.cy[events], curFY);
                } else {
                    _mm256_store_si256(reinterpret_cast<__m256i*>(changes.cx[events]), curX);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(changes.cy[events]), curY);
                }
                changes.lanes[events] = changed;
                events += changed != 0;
                moveOn();
            }
            const __m512d t0 = _mm512_mul_pd(_mm512_mul_pd(f.BX, f.BY), SW);
            const __m512d t1 = _mm512_mul_pd(_mm512_mul_pd(f.AX, f.BY), SW);
            const __m512d t2 = _mm512_mul_pd(_mm512_mul_pd(f.BX, f.AY), SW);
            const __m512d t3 = _mm512_mul_pd(_mm512_mul_pd(f.AX, f.AY), SW);
            s0 = _mm512_mask_add_pd(s0, _mm512_cmp_pd_mask(t0, limit, _CMP_GT_OQ), s0, t0);
            s1 = _mm512_mask_add_pd(s1, _mm512_cmp_pd_mask(t1, limit, _CMP_GT_OQ), s1, t1);
            s2 = _mm512_mask_add_pd(s2, _mm512_cmp_pd_mask(t2, limit, _CMP_GT_OQ), s2, t2);
            s3 = _mm512_mask_add_pd(s3, _mm512_cmp_pd_mask(t3, limit, _CMP_GT_OQ), s3, t3);
        };
        // Whether every lane is still in its cell at step n.
        auto sameCellsAt = [&](int n) LANES_INLINE {
            __m512d FX, FY;
            position(n, FX, FY);
            if constexpr (bFloorCells)
                return (_mm512_cmpneq_epi64_mask(_mm512_castpd_si512(floorOf(FX)), curFX) |
                        _mm512_cmpneq_epi64_mask(_mm512_castpd_si512(floorOf(FY)), curFY)) == 0;
            else
                return (_mm256_cmpneq_epi32_mask(_mm512_cvttpd_epi32(FX), curX) |
                        _mm256_cmpneq_epi32_mask(_mm512_cvttpd_epi32(FY), curY)) == 0;
        };
        // Cells change monotonically along each lane's samples, so a lane in the same cell at
        // both ends of a block stayed in it throughout: such blocks skip the test. Where lanes
        // change cell in nearly every block, blocks are not worth testing.
        constexpr int kBlock = 8;
        for (int n0 = 0; n0 < steps; n0 += kBlock) {
            const int n1 = std::min(n0 + kBlock, steps);
            if (bTestBlocks && sameCellsAt(n1 - 1)) {
                for (int n = n0; n < n1; ++n)
                    step(n, std::false_type{});
            } else {
                for (int n = n0; n < n1; ++n)
                    step(n, std::true_type{});
            }
        }
        // The open runs end the log.
        double* logged = reinterpret_cast<double*>(&changes.sums[events][0]);
        _mm512_store_pd(logged, s0);
        _mm512_store_pd(logged + 8, s1);
        _mm512_store_pd(logged + 16, s2);
        _mm512_store_pd(logged + 24, s3);
        _mm256_store_si256(reinterpret_cast<__m256i*>(changes.cx[events]), cellX());
        _mm256_store_si256(reinterpret_cast<__m256i*>(changes.cy[events]), cellY());
        changes.lanes[events] = 0xFF;
        Replay<bFloorCells>(events + 1);
        return events;
    }

    // Replays `count` logged changes (the lanes' cells and running sums just before they
    // change), cells converted as logged (the last entry, the end of the walk, holds truncated
    // cells). Changes of one cell in a row are gathered in registers first: a lane leaves a
    // cell at most once per walk, so this adds the same sums as one by one.
    template <bool bFloorCells>
    LANES_INLINE void Replay(int count) {
        __m512d r0 = _mm512_setzero_pd(), r1 = r0, r2 = r0, r3 = r0;
        __m512d e0 = r0, e1 = r0, e2 = r0, e3 = r0;  // running sums on entering the cells
        int32_t batchX = 0, batchY = 0;
        bool bBatch = false;
        auto flush = [&]() LANES_INLINE {
            double* cell = reinterpret_cast<double*>(cells.sums[cells.Find(px, batchX, batchY)]);
            _mm512_store_pd(cell, _mm512_add_pd(_mm512_load_pd(cell), r0));
            _mm512_store_pd(cell + 8, _mm512_add_pd(_mm512_load_pd(cell + 8), r1));
            _mm512_store_pd(cell + 16, _mm512_add_pd(_mm512_load_pd(cell + 16), r2));
            _mm512_store_pd(cell + 24, _mm512_add_pd(_mm512_load_pd(cell + 24), r3));
        };
        for (int e = 0; e < count; ++e) {
            __m256i x, y;
            if (bFloorCells && e + 1 < count) {
                x = _mm512_cvttpd_epi32(_mm512_castsi512_pd(_mm512_load_si512(changes.cx[e])));
                y = _mm512_cvttpd_epi32(_mm512_castsi512_pd(_mm512_load_si512(changes.cy[e])));
            } else {
                x = _mm256_load_si256(reinterpret_cast<const __m256i*>(changes.cx[e]));
                y = _mm256_load_si256(reinterpret_cast<const __m256i*>(changes.cy[e]));
            }
            const double* logged = reinterpret_cast<const double*>(&changes.sums[e][0]);
            const __m512d l0 = _mm512_load_pd(logged), l1 = _mm512_load_pd(logged + 8);
            const __m512d l2 = _mm512_load_pd(logged + 16), l3 = _mm512_load_pd(logged + 24);
            const __m512d a0 = _mm512_sub_pd(l0, e0), a1 = _mm512_sub_pd(l1, e1);
            const __m512d a2 = _mm512_sub_pd(l2, e2), a3 = _mm512_sub_pd(l3, e3);
            const __mmask8 leaving = changes.lanes[e];
            e0 = _mm512_mask_mov_pd(e0, leaving, l0);
            e1 = _mm512_mask_mov_pd(e1, leaving, l1);
            e2 = _mm512_mask_mov_pd(e2, leaving, l2);
            e3 = _mm512_mask_mov_pd(e3, leaving, l3);
            unsigned rest = leaving;  // never empty
            do {
                const __m256i lead = _mm256_set1_epi32(__builtin_ctz(rest));
                const __m256i leadX = _mm256_permutexvar_epi32(lead, x), leadY = _mm256_permutexvar_epi32(lead, y);
                const __mmask8 m = static_cast<__mmask8>(_mm256_cmpeq_epi32_mask(x, leadX) &
                                                         _mm256_cmpeq_epi32_mask(y, leadY) & rest);
                rest &= ~static_cast<unsigned>(m);
                const int32_t cellX = _mm256_cvtsi256_si32(leadX), cellY = _mm256_cvtsi256_si32(leadY);
                if (!bBatch || cellX != batchX || cellY != batchY) {
                    if (bBatch)
                        flush();
                    bBatch = true;
                    batchX = cellX;
                    batchY = cellY;
                    r0 = r1 = r2 = r3 = _mm512_setzero_pd();
                }
                r0 = _mm512_mask_add_pd(r0, m, r0, a0);
                r1 = _mm512_mask_add_pd(r1, m, r1, a1);
                r2 = _mm512_mask_add_pd(r2, m, r2, a2);
                r3 = _mm512_mask_add_pd(r3, m, r3, a3);
            } while (rest);
        }
        if (bBatch)
            flush();
    }

    // Steps (of 97) at which lanes changed cell, above which a walk's blocks are not tested.
    static constexpr int kBusyWalk = 6;

    template <bool bHalf, bool bFloorCells>
    bool Pixel(const PaddedWeights& pw, const FootprintRows& rows) {
        bool bTestBlocks = true;
        for (int g = 0; g < kGroups; ++g) {
            const __m512d Lu = _mm512_load_pd(rows.Lu + 8 * g), du = _mm512_load_pd(rows.du + 8 * g);
            const __m512d Lv = _mm512_load_pd(rows.Lv + 8 * g), dv = _mm512_load_pd(rows.dv + 8 * g);
            const int events = Walk<bHalf, bFloorCells>(
                Lu, du, Lv, dv, kSamplesPerEdge, [&](int i) LANES_INLINE { return _mm512_set1_pd(pw.p[i]); },
                [&](int i) LANES_INLINE { return _mm512_load_pd(pw.W2[i] + 8 * g); }, bTestBlocks);
            // Neighbouring groups change cell about as often.
            bTestBlocks = events <= kBusyWalk;
            if (px.bFull)
                return false;
        }
        Walk<bHalf, false>(
            _mm512_set1_pd(rows.Lu[kLastRow]), _mm512_set1_pd(rows.du[kLastRow]), _mm512_set1_pd(rows.Lv[kLastRow]),
            _mm512_set1_pd(rows.dv[kLastRow]), kChunks,
            [&](int c) LANES_INLINE { return _mm512_load_pd(pw.p + 8 * c); },
            [&](int c) LANES_INLINE { return _mm512_load_pd(pw.W2[kLastRow] + 8 * c); }, true);
        cells.FlushAll(px);
        return !px.bFull;
    }
};

bool PixelListAvx512(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                     double y, double edge, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
    const auto k = FootprintCorners(source, face, x, y, edge);
    const FootprintRows rows(k, pw);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const bool bHalf = source.layout == SourceLayout::Sphere180;
    FastPixel px{source, lookup, list, face, plane.w, plane.h};
    LaneScratch& scratch = lookup.Scratch();
    scratch.cells.Reset();
    Avx512Walks walks{scratch.cells, px, scratch.changes, _mm512_set1_pd(plane.w), _mm512_set1_pd(plane.h)};
    // Floors serve as cells when every sample lies at least a pixel inside the positive range
    // (the samples are interpolated between the corners).
    double lowX = 1e300, lowY = 1e300, highX = -1e300, highY = -1e300;
    for (const SourceUV& c : k) {
        const double fx = (bHalf ? 2 * c.u - 1 : c.u) * plane.w, fy = c.v * plane.h;
        lowX = std::min(lowX, fx);
        highX = std::max(highX, fx);
        lowY = std::min(lowY, fy);
        highY = std::max(highY, fy);
    }
    const bool bFloorCells = lowX >= 1 && lowY >= 1 && highX < 1e9 && highY < 1e9;
    if (bHalf)
        return bFloorCells ? walks.Pixel<true, true>(pw, rows) : walks.Pixel<true, false>(pw, rows);
    return bFloorCells ? walks.Pixel<false, true>(pw, rows) : walks.Pixel<false, false>(pw, rows);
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
