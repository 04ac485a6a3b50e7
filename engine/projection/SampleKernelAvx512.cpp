// The renderer's AVX-512 sampling kernel: sixteen records at once, their samples gathered in
// one step per entry. The weighted sums are the reference kernel's exact integers (the weight's
// low 32 bits and its high 8 bits multiplied apart and joined at the end), and the dequantising
// takes the same operations lane by lane, so every value is the reference's bit for bit.

// Fused multiply-add would round the dequantised values differently from the reference.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>

#include "projection/MappingTable.h"
#include "projection/SamplingTables.h"

#if defined(CONVERTOMV_SAMPLE_KERNELS_X86)
#include <immintrin.h>

// Samples a tile's groups with AVX-512 once SampleAvx512RunsHere has confirmed that the processor
// has the four extensions; the check stands outside the target region, so it can be called on a
// processor without them. SampleGroupsAvx512 picks the one-plane or two-plane form of
// SampleGroups, which adds up each group in separate even, odd and high-bits vectors, joins these
// into exact 64-bit sums and passes them to Dequantise8. The results then go to the call's values
// and histograms, or to its two byte planes. Nothing is kept between calls.
bool SampleAvx512RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

// DequantiseSum of eight sums, lanes in `wide` with the wide scale.
inline __m512d Dequantise8(__m512i sum, __mmask8 wide) {
    // Shift, scale and inverse are chosen lane by lane, so narrow and wide records can share a
    // group. The AND below extracts the remainder only because a scale is all ones in its low
    // bits.
    const __m512i shift = _mm512_mask_blend_epi64(wide, _mm512_set1_epi64(40), _mm512_set1_epi64(41));
    const __m512i scale = _mm512_mask_blend_epi64(wide, _mm512_set1_epi64(static_cast<int64_t>(kWeightScale)),
                                                  _mm512_set1_epi64(static_cast<int64_t>(kWideWeightScale)));
    const __m512d inv = _mm512_mask_blend_pd(wide, _mm512_set1_pd(1.0 / static_cast<double>(kWeightScale)),
                                             _mm512_set1_pd(1.0 / static_cast<double>(kWideWeightScale)));
    __m512i q = _mm512_srlv_epi64(sum, shift);
    __m512i r = _mm512_add_epi64(_mm512_and_si512(sum, scale), q);
    // A sum of 3 * (2^40 - 1) gives q = 2 and r = (2^40 - 3) + 2 = 2^40 - 1. That equals the
    // scale, so r becomes 0 and q becomes 3, and the result is exactly 3.0.
    const __mmask8 over = _mm512_cmpge_epu64_mask(r, scale);
    r = _mm512_mask_sub_epi64(r, over, r, scale);
    q = _mm512_mask_add_epi64(q, over, q, _mm512_set1_epi64(1));
    // q is below 2^24 and r below 2^41, so both convert exactly; only the multiply and the add can
    // round.
    return _mm512_add_pd(_mm512_cvtepu64_pd(q), _mm512_mul_pd(_mm512_cvtepu64_pd(r), inv));
}

// The exact sums of one group, per plane: the products of the low weight words in even and
// odd 64-bit lanes, those of the high weight bytes in 32-bit lanes.
template <int kPlanes>
struct GroupSums {
    __m512i even[kPlanes], odd[kPlanes], high[kPlanes];
};

template <int kPlanes>
inline __attribute__((always_inline)) void AddEntryRow(const SampleCall& call, size_t at, GroupSums<kPlanes>& sums) {
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    FetchEntriesAhead(call.index + at);
    FetchEntriesAhead(call.weightLow + at);
    if (at % 64 == 0)  // a line of high weight bytes holds four rows
        FetchEntriesAhead(call.weightHigh + at);
    const __m512i index = _mm512_loadu_si512(call.index + at);
    const __m512i weightLow = _mm512_loadu_si512(call.weightLow + at);
    const __m512i weightLowOdd = _mm512_srli_epi64(weightLow, 32);
    const __m512i weightHigh =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(call.weightHigh + at)));
#pragma GCC unroll 2
    for (int q = 0; q < kPlanes; ++q) {
        const __m512i s = _mm512_and_si512(_mm512_i32gather_epi32(index, call.planes[q], 2), low16);
        sums.even[q] = _mm512_add_epi64(sums.even[q], _mm512_mul_epu32(s, weightLow));
        sums.odd[q] = _mm512_add_epi64(sums.odd[q], _mm512_mul_epu32(_mm512_srli_epi64(s, 32), weightLowOdd));
        sums.high[q] = _mm512_add_epi32(sums.high[q], _mm512_mullo_epi32(s, weightHigh));
    }
}

// Adds the group's entry rows from row `from` on.
template <int kPlanes>
inline __attribute__((always_inline)) void AddEntryRows(const SampleCall& call, const SampleGroup& group,
                                                        uint32_t from, GroupSums<kPlanes>& sums) {
    size_t at = (size_t{group.iFirstRow} + from) * kSampleLanes;
    for (uint32_t k = from; k < group.iEntries; ++k, at += kSampleLanes)
        AddEntryRow(call, at, sums);
}

template <int kPlanes>
inline __attribute__((always_inline)) void ZeroSums(GroupSums<kPlanes>& sums) {
#pragma GCC unroll 2
    for (int q = 0; q < kPlanes; ++q)
        sums.even[q] = sums.odd[q] = sums.high[q] = _mm512_setzero_si512();
}

// Dequantises group g's sums and writes its values (and luma bins) out.
template <int kPlanes>
inline __attribute__((always_inline)) void FinishGroup(const SampleCall& call, size_t g, const GroupSums<kPlanes>& sums) {
    const SampleGroup& group = call.groups[g];
    // Lanes 0-7 and 8-15 of the group, in lane order, and their wide-scale masks.
    const __mmask8 wideLo = static_cast<__mmask8>(group.iWideLanes);
    const __mmask8 wideHi = static_cast<__mmask8>(group.iWideLanes >> 8);
    const __m512i highOddMask = _mm512_set1_epi64(static_cast<int64_t>(0xFFFFFFFF00000000ull));
    const __m512i lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    // Lanes that count (all but the repeats of a tile's last group).
    const size_t firstLane = g * kSampleLanes;
    const int lanes = call.nRecords - firstLane >= kSampleLanes ? kSampleLanes : static_cast<int>(call.nRecords - firstLane);
#pragma GCC unroll 2
    for (int q = 0; q < kPlanes; ++q) {
        // The high sums (below 2^32 each) take their place 32 bits up.
        const __m512i sumEven = _mm512_add_epi64(sums.even[q], _mm512_slli_epi64(sums.high[q], 32));
        const __m512i sumOdd = _mm512_add_epi64(sums.odd[q], _mm512_and_si512(sums.high[q], highOddMask));
        const __m512d valueLo = Dequantise8(_mm512_permutex2var_epi64(sumEven, lo, sumOdd), wideLo);
        const __m512d valueHi = Dequantise8(_mm512_permutex2var_epi64(sumEven, hi, sumOdd), wideHi);
        if (kPlanes == 1) {
            // Out through plain stores: this processor family's scatter costs several times
            // as much.
            alignas(64) double value[kSampleLanes];
            _mm512_store_pd(value, valueLo);
            _mm512_store_pd(value + 8, valueHi);
            // LumaBin: no value exceeds 255 * 65535, so the 32-bit truncation holds.
            const __m512d scale = _mm512_set1_pd(1.0 / 256);
            const __m256i top = _mm256_set1_epi32(255);
            alignas(64) uint32_t bin[kSampleLanes];
            _mm256_store_si256(reinterpret_cast<__m256i*>(bin),
                               _mm256_min_epu32(_mm512_cvttpd_epu32(_mm512_mul_pd(valueLo, scale)), top));
            _mm256_store_si256(reinterpret_cast<__m256i*>(bin + 8),
                               _mm256_min_epu32(_mm512_cvttpd_epu32(_mm512_mul_pd(valueHi, scale)), top));
            if (lanes == kSampleLanes) {
#pragma GCC unroll 16
                for (int L = 0; L < kSampleLanes; ++L) {
                    call.values[group.pos[L]] = value[L];
                    ++call.hist[L & 3][bin[L]];
                }
            } else {
                for (int L = 0; L < kSampleLanes; ++L)
                    call.values[group.pos[L]] = value[L];
                for (int L = 0; L < lanes; ++L)
                    ++call.hist[L & 3][bin[L]];
            }
        } else {
            const __m512d scale = _mm512_set1_pd(255);
            const __m512i top = _mm512_set1_epi64(255);
            alignas(16) uint8_t bytes[16];
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes),
                             _mm512_cvtepi64_epi8(_mm512_min_epu64(_mm512_cvttpd_epu64(_mm512_div_pd(valueLo, scale)), top)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 8),
                             _mm512_cvtepi64_epi8(_mm512_min_epu64(_mm512_cvttpd_epu64(_mm512_div_pd(valueHi, scale)), top)));
            uint8_t* out = call.bytes[q];
#pragma GCC unroll 16
            for (int L = 0; L < kSampleLanes; ++L)
                out[group.pos[L] ^ call.flip] = bytes[L];
        }
    }
}

template <int kPlanes>
void SampleGroups(const SampleCall& call) {
    size_t g = 0;
    // Neighbouring groups (mostly of one entry count) run side by side: twice the gathers in
    // flight for the same chain of dependent work.
    for (; g + 1 < call.nGroups; g += 2) {
        const SampleGroup& a = call.groups[g];
        const SampleGroup& b = call.groups[g + 1];
        GroupSums<kPlanes> sa, sb;
        ZeroSums(sa);
        ZeroSums(sb);
        const uint32_t both = std::min(a.iEntries, b.iEntries);
        size_t atA = size_t{a.iFirstRow} * kSampleLanes, atB = size_t{b.iFirstRow} * kSampleLanes;
        for (uint32_t k = 0; k < both; ++k, atA += kSampleLanes, atB += kSampleLanes) {
            AddEntryRow(call, atA, sa);
            AddEntryRow(call, atB, sb);
        }
        AddEntryRows(call, a, both, sa);
        AddEntryRows(call, b, both, sb);
        FinishGroup(call, g, sa);
        FinishGroup(call, g + 1, sb);
    }
    for (; g < call.nGroups; ++g) {
        GroupSums<kPlanes> sums;
        ZeroSums(sums);
        AddEntryRows(call, call.groups[g], 0, sums);
        FinishGroup(call, g, sums);
    }
}

}  // namespace

void SampleGroupsAvx512(const SampleCall& call) {
    if (call.nPlanes == 2)
        SampleGroups<2>(call);
    else
        SampleGroups<1>(call);
}

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // CONVERTOMV_SAMPLE_KERNELS_X86
