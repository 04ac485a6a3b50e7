// The tone mapping's AVX-512 kernel: sixteen pixels at a time, the interpolation in 32-bit
// lanes and the mapping in double lanes, each operation the portable kernel's (ToneMapping.cpp).
// Clamping the double to 0..255 before truncating gives the bytes that truncating and then
// clamping give.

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

bool Avx512RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's own intrinsics start from deliberately undefined registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

void ToneRowAvx512(const double* in, uint8_t* out, const ToneRowLevels& levels) {
    const __m512i bA = _mm512_set1_epi32(levels.blackLeft), bB = _mm512_set1_epi32(levels.blackRight);
    const __m512i wA = _mm512_set1_epi32(levels.clipLeft), wB = _mm512_set1_epi32(levels.clipRight);
    const __m512i full = _mm512_set1_epi32(512), white = _mm512_set1_epi32(65535), one = _mm512_set1_epi32(1);
    const __m512d scale = _mm512_set1_pd(255.0), half = _mm512_set1_pd(0.5);
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(255.0);
    __m512i j = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i jStep = _mm512_set1_epi32(32);
    for (int k = 0; k < 256; k += 16, j = _mm512_add_epi32(j, jStep)) {
        const __m512i left = _mm512_sub_epi32(full, j);
        // The sums are never negative, so the shift divides as the portable kernel does.
        const __m512i black =
            _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(bA, left), _mm512_mullo_epi32(bB, j)), 10);
        const __m512i clip =
            _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(wA, left), _mm512_mullo_epi32(wB, j)), 10);
        const __m512i span = _mm512_max_epi32(_mm512_sub_epi32(_mm512_sub_epi32(white, clip), black), one);
        __m256i words[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i black8 = h == 0 ? _mm512_castsi512_si256(black) : _mm512_extracti64x4_epi64(black, 1);
            const __m256i span8 = h == 0 ? _mm512_castsi512_si256(span) : _mm512_extracti64x4_epi64(span, 1);
            const __m512d x = _mm512_loadu_pd(in + k + 8 * h);
            __m512d y = _mm512_mul_pd(_mm512_sub_pd(x, _mm512_cvtepi32_pd(black8)), scale);
            y = _mm512_add_pd(_mm512_div_pd(y, _mm512_cvtepi32_pd(span8)), half);
            y = _mm512_min_pd(_mm512_max_pd(y, zero), top);
            words[h] = _mm512_cvttpd_epi32(y);
        }
        const __m512i all = _mm512_inserti64x4(_mm512_castsi256_si512(words[0]), words[1], 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm512_cvtepi32_epi8(all));
    }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

}  // namespace tone_detail

#endif
