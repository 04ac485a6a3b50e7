// The tone mapping's AVX2 kernel: eight pixels at a time, the interpolation in 32-bit lanes and
// the mapping in double lanes, each operation the portable kernel's (ToneMapping.cpp). Clamping
// the double to 0..255 before truncating gives the bytes that truncating and then clamping give.

// Contraction would fuse operations that the portable kernel rounds one by one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include "projection/ToneMapping.h"

#if defined(CONVERTOMV_TONE_LANES)
#include <immintrin.h>

namespace tone_detail {

bool Avx2RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

void ToneRowAvx2(const double* in, uint8_t* out, const ToneRowLevels& levels) {
    const __m256i bA = _mm256_set1_epi32(levels.blackLeft), bB = _mm256_set1_epi32(levels.blackRight);
    const __m256i wA = _mm256_set1_epi32(levels.clipLeft), wB = _mm256_set1_epi32(levels.clipRight);
    const __m256i full = _mm256_set1_epi32(512), white = _mm256_set1_epi32(65535), one = _mm256_set1_epi32(1);
    const __m256d scale = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
    __m256i j = _mm256_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i jStep = _mm256_set1_epi32(16);
    for (int k = 0; k < 256; k += 8, j = _mm256_add_epi32(j, jStep)) {
        const __m256i left = _mm256_sub_epi32(full, j);
        // The sums are never negative, so the shift divides as the portable kernel does.
        const __m256i black =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(bA, left), _mm256_mullo_epi32(bB, j)), 10);
        const __m256i clip =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(wA, left), _mm256_mullo_epi32(wB, j)), 10);
        const __m256i span = _mm256_max_epi32(_mm256_sub_epi32(_mm256_sub_epi32(white, clip), black), one);
        __m128i bytes[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i black4 = h == 0 ? _mm256_castsi256_si128(black) : _mm256_extracti128_si256(black, 1);
            const __m128i span4 = h == 0 ? _mm256_castsi256_si128(span) : _mm256_extracti128_si256(span, 1);
            const __m256d x = _mm256_loadu_pd(in + k + 4 * h);
            __m256d y = _mm256_mul_pd(_mm256_sub_pd(x, _mm256_cvtepi32_pd(black4)), scale);
            y = _mm256_add_pd(_mm256_div_pd(y, _mm256_cvtepi32_pd(span4)), half);
            y = _mm256_min_pd(_mm256_max_pd(y, zero), top);
            bytes[h] = _mm256_cvttpd_epi32(y);
        }
        const __m128i words = _mm_packus_epi32(bytes[0], bytes[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
    }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace tone_detail

#endif
