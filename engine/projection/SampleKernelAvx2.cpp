// The renderer's AVX2 sampling kernel: a group's sixteen records taken as two sets of eight,
// their samples gathered in one step per entry. The same exact integer sums and dequantising
// operations as the reference kernel, so every value is the reference's bit for bit.

// Fused multiply-add would round the dequantised values differently from the reference.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include "projection/MappingTable.h"
#include "projection/SamplingTables.h"

#if defined(CONVERTOMV_SAMPLE_KERNELS_X86)
#include <immintrin.h>

bool SampleAvx2RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

// A 64-bit lane value below 2^52 as a double, exactly (no 64-bit conversion in AVX2).
inline __m256d ToDouble(__m256i v) {
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll);  // 2^52
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, magic)), _mm256_castsi256_pd(magic));
}

// DequantiseSum of four sums; `wide` holds all ones in the lanes with the wide scale.
inline __m256d Dequantise4(__m256i sum, __m256i wide) {
    const __m256i shift = _mm256_blendv_epi8(_mm256_set1_epi64x(40), _mm256_set1_epi64x(41), wide);
    const __m256i scale = _mm256_blendv_epi8(_mm256_set1_epi64x(static_cast<int64_t>(kWeightScale)),
                                             _mm256_set1_epi64x(static_cast<int64_t>(kWideWeightScale)), wide);
    const __m256d inv = _mm256_blendv_pd(_mm256_set1_pd(1.0 / static_cast<double>(kWeightScale)),
                                         _mm256_set1_pd(1.0 / static_cast<double>(kWideWeightScale)),
                                         _mm256_castsi256_pd(wide));
    __m256i q = _mm256_srlv_epi64(sum, shift);
    __m256i r = _mm256_add_epi64(_mm256_and_si256(sum, scale), q);
    // r >= scale; both are far below 2^63, so the signed comparison holds.
    const __m256i over = _mm256_cmpgt_epi64(r, _mm256_sub_epi64(scale, _mm256_set1_epi64x(1)));
    r = _mm256_sub_epi64(r, _mm256_and_si256(over, scale));
    q = _mm256_sub_epi64(q, over);  // over is -1 where set
    return _mm256_add_pd(ToDouble(q), _mm256_mul_pd(ToDouble(r), inv));
}

// All ones in the 64-bit lanes whose bit is set in `bits` (four bits).
inline __m256i LaneMask(unsigned bits) {
    const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
    return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), bit), bit);
}

template <int kPlanes>
void SampleGroups(const SampleCall& call) {
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i highOddMask = _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull));
    alignas(32) double values[kPlanes][kSampleLanes];
    for (size_t g = 0; g < call.nGroups; ++g) {
        const SampleGroup& group = call.groups[g];
        for (int half = 0; half < 2; ++half) {
            __m256i even[kPlanes], odd[kPlanes], high[kPlanes];
            for (int q = 0; q < kPlanes; ++q)
                even[q] = odd[q] = high[q] = _mm256_setzero_si256();
            size_t at = size_t{group.iFirstRow} * kSampleLanes + 8 * half;
            for (uint32_t k = 0; k < group.iEntries; ++k, at += kSampleLanes) {
                FetchEntriesAhead(call.index + at);
                FetchEntriesAhead(call.weightLow + at);
                if (at % 64 == 0)  // a line of high weight bytes holds four rows
                    FetchEntriesAhead(call.weightHigh + at);
                const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(call.index + at));
                const __m256i weightLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(call.weightLow + at));
                const __m256i weightLowOdd = _mm256_srli_epi64(weightLow, 32);
                const __m256i weightHigh =
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(call.weightHigh + at)));
                for (int q = 0; q < kPlanes; ++q) {
                    const __m256i s = _mm256_and_si256(
                        _mm256_i32gather_epi32(reinterpret_cast<const int*>(call.planes[q]), index, 2), low16);
                    even[q] = _mm256_add_epi64(even[q], _mm256_mul_epu32(s, weightLow));
                    odd[q] = _mm256_add_epi64(odd[q], _mm256_mul_epu32(_mm256_srli_epi64(s, 32), weightLowOdd));
                    high[q] = _mm256_add_epi32(high[q], _mm256_mullo_epi32(s, weightHigh));
                }
            }
            const unsigned wide = group.iWideLanes >> (8 * half);
            // Lanes 0, 2, 4, 6 and 1, 3, 5, 7 of this half.
            const __m256i wideEven = LaneMask((wide & 1) | ((wide >> 1) & 2) | ((wide >> 2) & 4) | ((wide >> 3) & 8));
            const __m256i wideOdd =
                LaneMask(((wide >> 1) & 1) | ((wide >> 2) & 2) | ((wide >> 3) & 4) | ((wide >> 4) & 8));
            for (int q = 0; q < kPlanes; ++q) {
                const __m256i sumEven = _mm256_add_epi64(even[q], _mm256_slli_epi64(high[q], 32));
                const __m256i sumOdd = _mm256_add_epi64(odd[q], _mm256_and_si256(high[q], highOddMask));
                alignas(32) double e[4], o[4];
                _mm256_store_pd(e, Dequantise4(sumEven, wideEven));
                _mm256_store_pd(o, Dequantise4(sumOdd, wideOdd));
                for (int j = 0; j < 4; ++j) {
                    values[q][8 * half + 2 * j] = e[j];
                    values[q][8 * half + 2 * j + 1] = o[j];
                }
            }
        }
        const size_t firstLane = g * kSampleLanes;
        const int lanes = call.nRecords - firstLane >= kSampleLanes ? kSampleLanes : static_cast<int>(call.nRecords - firstLane);
        if (kPlanes == 1) {
            // LumaBin and ChromaByte in lanes: no value exceeds 255 * 65535 (255 entries of weights
            // up to the scale on 16-bit samples), so the signed 32-bit truncation holds.
            alignas(32) int32_t bins[kSampleLanes];
            const __m256d scale = _mm256_set1_pd(1.0 / 256);
            const __m128i top = _mm_set1_epi32(255);
            for (int j = 0; j < kSampleLanes; j += 4)
                _mm_store_si128(reinterpret_cast<__m128i*>(bins + j),
                                _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_load_pd(values[0] + j), scale)), top));
            for (int L = 0; L < kSampleLanes; ++L)
                call.values[group.pos[L]] = values[0][L];
            for (int L = 0; L < lanes; ++L)
                ++call.hist[L & 3][bins[L]];
        } else {
            const __m256d scale = _mm256_set1_pd(255);
            const __m128i top = _mm_set1_epi32(255);
            for (int q = 0; q < kPlanes; ++q) {
                alignas(32) int32_t bytes[kSampleLanes];
                for (int j = 0; j < kSampleLanes; j += 4)
                    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + j),
                                    _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_div_pd(_mm256_load_pd(values[q] + j), scale)), top));
                uint8_t* out = call.bytes[q];
                for (int L = 0; L < kSampleLanes; ++L)
                    out[group.pos[L] ^ call.flip] = static_cast<uint8_t>(bytes[L]);
            }
        }
    }
}

}  // namespace

void SampleGroupsAvx2(const SampleCall& call) {
    if (call.nPlanes == 2)
        SampleGroups<2>(call);
    else
        SampleGroups<1>(call);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // CONVERTOMV_SAMPLE_KERNELS_X86
