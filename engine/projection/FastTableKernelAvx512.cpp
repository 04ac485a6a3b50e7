// The table builder's AVX-512 kernel: the portable kernel's walks (FastTableKernelPortable.cpp)
// with the lanes' running sums and cells kept in registers. Compiled only by GCC and Clang on
// x86-64 (see CONVERTOMV_AVX512_KERNEL); it runs only on processors that have the
// instructions, and gives the portable kernel's lists bit for bit.

// Fused multiply-add would round the sample positions differently from the direct form.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ConvertOmvFormat.h"
#include "projection/FastTableKernels.h"

#if defined(CONVERTOMV_AVX512_KERNEL)
#include <immintrin.h>

using namespace tables_detail;

namespace lanes_detail {

bool Avx512RunsHere() {
    // The choice is made while the library starts up, possibly before the compiler's own
    // processor detection has run.
    __builtin_cpu_init();
    // The 256-bit masked comparisons and permutes are AVX-512VL, which not every AVX-512
    // processor has; the sort counts bits with POPCNT.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("popcnt");
}

// Clang takes no GCC target pragma: it gives every function that follows the attribute.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,popcnt")
#endif
// GCC 12's AVX-512 conversion intrinsics trip this warning on their own undefined operand.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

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
        const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), limit = _mm512_set1_pd(omv::kTapWeightThreshold);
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
        // change cell in nearly every block, blocks are not worth testing. Whole blocks are
        // unrolled, so that the values computed ahead move on by renaming rather than copies;
        // the steps past the last whole block are always watched.
        constexpr int kBlock = 8;
        int n0 = 0;
        for (; n0 + kBlock <= steps; n0 += kBlock) {
            if (bTestBlocks && sameCellsAt(n0 + kBlock - 1)) {
#pragma GCC unroll 8
                for (int n = 0; n < kBlock; ++n)
                    step(n0 + n, std::false_type{});
            } else {
#pragma GCC unroll 8
                for (int n = 0; n < kBlock; ++n)
                    step(n0 + n, std::true_type{});
            }
        }
        for (; n0 < steps; ++n0)
            step(n0, std::true_type{});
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

}  // namespace

// An entry's place in SortByWeight's order is the number of entries that go before it (a
// larger weight, or the same weight and a smaller index), counted eight at a time without a
// branch. Indices are unique within a list, so no two entries get the same place. Longer
// lists, rare and costlier to count, take SortByWeight itself.
void SortByWeightAvx512(std::vector<WorkEntry>& list) {
    constexpr size_t kMaxCounted = 64;
    const size_t n = list.size();
    if (n > kMaxCounted) {
        SortByWeight(list);
        return;
    }
    // The list is copied out first, so that the entries can go straight to their places.
    alignas(64) double weight[kMaxCounted];
    alignas(64) int64_t index[kMaxCounted];
    const size_t whole = n / 8, padded = (n + 7) & ~size_t{7};
    for (size_t i = 0; i < n; ++i) {
        weight[i] = list[i].weight;
        index[i] = list[i].index;
    }
    for (size_t i = n; i < padded; ++i) {
        weight[i] = 0;
        index[i] = 0;
    }
    // Lanes past the end of the list are left out of the count.
    const __mmask8 lastLanes = static_cast<__mmask8>((1u << (n % 8)) - 1);
    for (size_t i = 0; i < n; ++i) {
        const __m512d w = _mm512_set1_pd(weight[i]);
        const __m512i ix = _mm512_set1_epi64(index[i]);
        auto before = [&](size_t v, __mmask8 lanes) LANES_INLINE {
            const __m512d wv = _mm512_load_pd(weight + 8 * v);
            const __mmask8 larger = _mm512_mask_cmp_pd_mask(lanes, wv, w, _CMP_GT_OQ);
            const __mmask8 tied = _mm512_mask_cmp_pd_mask(lanes, wv, w, _CMP_EQ_OQ) &
                                  _mm512_cmplt_epi64_mask(_mm512_load_si512(index + 8 * v), ix);
            return __builtin_popcount(static_cast<unsigned>(larger | tied));
        };
        size_t place = 0;
        for (size_t v = 0; v < whole; ++v)
            place += before(v, 0xFF);
        if (lastLanes)
            place += before(whole, lastLanes);
        list[place] = {static_cast<uint32_t>(index[i]), weight[i]};
    }
}

bool PixelListAvx512(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face,
                     const std::array<SourceUV, 4>& k, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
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
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace lanes_detail
#endif
