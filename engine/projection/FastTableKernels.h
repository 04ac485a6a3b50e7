// Internals shared by the table builder's kernels (FastTableKernel*.cpp) and their driver
// (FastTableBuilder.cpp): the eight-lane arithmetic, the padded weights, a pixel's open cells
// and the per-thread scratch. Every includer turns off floating-point contraction before
// including this, so that the inline helpers round alike in every kernel.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "projection/FastTableBuilder.h"
#include "projection/TableBuilderDetail.h"

// Kernels for particular instruction sets need GCC-style target attributes on x86-64; the
// sanitizer build and CONVERTOMV_PORTABLE_LANES keep to the portable kernel.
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

namespace lanes_detail {

using tables_detail::Lerp;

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

inline const PaddedWeights& Padded() {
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

}  // namespace lanes_detail

struct LaneScratch {
    lanes_detail::OpenCells cells;
    lanes_detail::ChangeLog changes;
};

namespace lanes_detail {

// How every kernel adds up the taps, so that they all give bit-identical lists. The samples are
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

// The kernels, given the pixel's footprint corners (FootprintCorners). Each returns false when the list reached the working limit; the caller then
// takes the direct form.
bool PixelListLanes(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face,
                    const std::array<SourceUV, 4>& k, std::vector<WorkEntry>& list);
#if defined(CONVERTOMV_AVX512_KERNEL)
bool PixelListAvx512(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face,
                     const std::array<SourceUV, 4>& k, std::vector<WorkEntry>& list);
// Whether this processor has the instructions PixelListAvx512 takes.
bool Avx512RunsHere();
// SortByWeight's order, by counting each entry's place.
void SortByWeightAvx512(std::vector<WorkEntry>& list);
#endif

}  // namespace lanes_detail
