// Built with vectorisation on, without floating-point trap semantics and without contraction
// (see CMakeLists.txt): none changes a single value, but the first two are needed for the
// compiler to take the row eight or sixteen pixels at a time, and the AVX-512 kernel would
// otherwise fuse multiplications and additions that the others round one by one. The portable
// and AVX2 kernels are one body compiled twice; the AVX-512 kernel writes the body's steps out
// in the same order.
#include "projection/ExposureRowBins.h"

#include <algorithm>
#include <cstring>

#include "projection/KernelChoice.h"
#include "projection/TileBuffers.h"

#if defined(CONVERTOMV_ROW_BINS_LANES)
#include <immintrin.h>
#endif

namespace {

#if defined(CONVERTOMV_ROW_BINS_LANES)
#define ROW_BINS_BODY inline __attribute__((always_inline))
#else
#define ROW_BINS_BODY inline
#endif

inline float Unit(float c) {
    const float a = c < 0.0f ? 0.0f : c;
    return a > 1.0f ? 1.0f : a;
}

// The chroma's share of the colour, per luma column: the same products the pixel-by-pixel
// form takes, worked out once for the two rows that share the chroma row.
ROW_BINS_BODY
void ChromaTermsBody(const uint8_t* __restrict u, const uint8_t* __restrict v, int from, RowChroma& out) {
    for (int tx = from; tx < 256; ++tx) {
        const float Cb = static_cast<float>(int32_t{u[tx]} - 128) / 255.0f;
        const float Cr = static_cast<float>(int32_t{v[tx]} - 128) / 255.0f;
        out.crR[tx] = 1.402f * Cr;
        out.cbG[tx] = 0.344f * Cb;
        out.crG[tx] = 0.714f * Cr;
        out.cbB[tx] = 1.772f * Cb;
    }
}

ROW_BINS_BODY
void RowBinsBody(const uint8_t* __restrict luma, const RowChroma& __restrict chroma, int32_t i, const int32_t* bl,
                 const int32_t* wh, int tx0, int tx1, uint8_t* __restrict lumOut, uint8_t* __restrict colOut) {
    // The corner levels interpolated bilinearly are, along a row, linear in the column term j:
    // A + B j is the same integer as the bilinear form, and every product stays below 2^31.
    const int32_t blackA = bl[0] * 512 * (512 - i) + bl[2] * 512 * i;
    const int32_t blackB = (bl[1] - bl[0]) * (512 - i) + (bl[3] - bl[2]) * i;
    const int32_t clipA = wh[0] * 512 * (512 - i) + wh[2] * 512 * i;
    const int32_t clipB = (wh[1] - wh[0]) * (512 - i) + (wh[3] - wh[2]) * i;
    for (int tx = tx0; tx < tx1; ++tx) {
        const int32_t j = 2 * tx + 1;
        const int32_t black16 = (blackA + blackB * j) >> 10;
        const int32_t clip16 = (clipA + clipB * j) >> 10;
        // The level times the stretch, divided by 65535 towards zero: |x| stays below 2^24,
        // where (a + (a >> 16) + 1) >> 16 is a / 65535 for every a, without a division's
        // multiply-high, which takes lanes apart.
        const int32_t x = (65535 - clip16 - black16) * int32_t{luma[tx]};
        const int32_t sign = x >> 31;
        const int32_t a = (x ^ sign) - sign;
        const int32_t q = (((a + (a >> 16) + 1) >> 16) ^ sign) - sign;
        const int32_t L8 = (q + (black16 >> 8)) & 0xFF;

        const float Y = static_cast<float>(L8) / 255.0f;
        const int32_t r = std::min(static_cast<int32_t>(Unit(Y + chroma.crR[tx]) * 255), 255);
        const int32_t g = std::min(static_cast<int32_t>(Unit(Y - chroma.cbG[tx] - chroma.crG[tx]) * 255), 255);
        const int32_t bb = std::min(static_cast<int32_t>(Unit(Y + chroma.cbB[tx]) * 255), 255);
        const int32_t lo = std::min(std::min(r, g), bb), hi = std::max(std::max(r, g), bb);
        const int32_t mid = r + g + bb - lo - hi;
        const int32_t t = std::max(L8, std::min(hi, 2 * mid));
        const int32_t m = std::min(std::max(lo, hi / 2), L8);
        const int32_t dark = m >= 120 ? L8 : m;
        colOut[tx] = static_cast<uint8_t>(t >= 137 ? std::min(t, 255) : dark);
        lumOut[tx] = static_cast<uint8_t>(L8);
    }
}

void ChromaTermsPortable(const uint8_t* u, const uint8_t* v, int from, RowChroma& out) {
    ChromaTermsBody(u, v, from, out);
}

void RowBinsPortable(const uint8_t* luma, const RowChroma& chroma, int32_t i, const int32_t* bl, const int32_t* wh,
                     int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut) {
    RowBinsBody(luma, chroma, i, bl, wh, tx0, tx1, lumOut, colOut);
}

#if defined(CONVERTOMV_ROW_BINS_LANES)
#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

__attribute__((target("avx2"))) void ChromaTermsAvx2(const uint8_t* u, const uint8_t* v, int from, RowChroma& out) {
    ChromaTermsBody(u, v, from, out);
}

__attribute__((target("avx2"))) void RowBinsAvx2(const uint8_t* luma, const RowChroma& chroma, int32_t i,
                                                 const int32_t* bl, const int32_t* wh, int tx0, int tx1,
                                                 uint8_t* lumOut, uint8_t* colOut) {
    RowBinsBody(luma, chroma, i, bl, wh, tx0, tx1, lumOut, colOut);
}

AVX512_TARGET void ChromaTermsAvx512(const uint8_t* u, const uint8_t* v, int from, RowChroma& out) {
    ChromaTermsBody(u, v, from, out);
}

// GCC 12's AVX-512 intrinsics trip these warnings on their own undefined operands; the helper
// below is always inlined, so no vector is ever passed by value between functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A colour component's level: the component clamped to [0, 1], times 255, truncated.
AVX512_TARGET inline __attribute__((always_inline)) __m512i ComponentLevel(__m512 c) {
    const __m512 clamped = _mm512_min_ps(_mm512_max_ps(c, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
    return _mm512_min_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(clamped, _mm512_set1_ps(255.0f))), _mm512_set1_epi32(255));
}

// The body's steps written out sixteen pixels at a time: compiled from the body, the row is
// taken 64 pixels at a time (its bytes fill a register) and the values spill.
AVX512_TARGET void RowBinsAvx512(const uint8_t* luma, const RowChroma& chroma, int32_t i, const int32_t* bl,
                                 const int32_t* wh, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut) {
    const __m512i blackA = _mm512_set1_epi32(bl[0] * 512 * (512 - i) + bl[2] * 512 * i);
    const __m512i blackB = _mm512_set1_epi32((bl[1] - bl[0]) * (512 - i) + (bl[3] - bl[2]) * i);
    const __m512i clipA = _mm512_set1_epi32(wh[0] * 512 * (512 - i) + wh[2] * 512 * i);
    const __m512i clipB = _mm512_set1_epi32((wh[1] - wh[0]) * (512 - i) + (wh[3] - wh[2]) * i);
    const __m512i lanesJ = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i full = _mm512_set1_epi32(65535), one = _mm512_set1_epi32(1), byte = _mm512_set1_epi32(0xFF);
    const __m512i top = _mm512_set1_epi32(255), bright = _mm512_set1_epi32(136), dim = _mm512_set1_epi32(119);
    const __m512 scale = _mm512_set1_ps(255.0f);
    int tx = tx0;
    for (; tx + 16 <= tx1; tx += 16) {
        const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(2 * tx), lanesJ);
        const __m512i black16 = _mm512_srai_epi32(_mm512_add_epi32(blackA, _mm512_mullo_epi32(blackB, j)), 10);
        const __m512i clip16 = _mm512_srai_epi32(_mm512_add_epi32(clipA, _mm512_mullo_epi32(clipB, j)), 10);
        const __m512i pixel = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + tx)));
        const __m512i x = _mm512_mullo_epi32(_mm512_sub_epi32(_mm512_sub_epi32(full, clip16), black16), pixel);
        const __m512i sign = _mm512_srai_epi32(x, 31);
        const __m512i a = _mm512_sub_epi32(_mm512_xor_si512(x, sign), sign);
        const __m512i qa = _mm512_srai_epi32(_mm512_add_epi32(_mm512_add_epi32(a, _mm512_srai_epi32(a, 16)), one), 16);
        const __m512i q = _mm512_sub_epi32(_mm512_xor_si512(qa, sign), sign);
        const __m512i L8 = _mm512_and_si512(_mm512_add_epi32(q, _mm512_srai_epi32(black16, 8)), byte);

        const __m512 Y = _mm512_div_ps(_mm512_cvtepi32_ps(L8), scale);
        const __m512i r = ComponentLevel(_mm512_add_ps(Y, _mm512_load_ps(chroma.crR + tx)));
        const __m512i g =
            ComponentLevel(_mm512_sub_ps(_mm512_sub_ps(Y, _mm512_load_ps(chroma.cbG + tx)), _mm512_load_ps(chroma.crG + tx)));
        const __m512i bb = ComponentLevel(_mm512_add_ps(Y, _mm512_load_ps(chroma.cbB + tx)));
        const __m512i lo = _mm512_min_epi32(_mm512_min_epi32(r, g), bb);
        const __m512i hi = _mm512_max_epi32(_mm512_max_epi32(r, g), bb);
        const __m512i mid = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_add_epi32(_mm512_add_epi32(r, g), bb), lo), hi);
        const __m512i t = _mm512_max_epi32(L8, _mm512_min_epi32(hi, _mm512_add_epi32(mid, mid)));
        const __m512i m = _mm512_min_epi32(_mm512_max_epi32(lo, _mm512_srai_epi32(hi, 1)), L8);
        const __m512i dark = _mm512_mask_mov_epi32(m, _mm512_cmpgt_epi32_mask(m, dim), L8);
        const __m512i colour = _mm512_mask_mov_epi32(dark, _mm512_cmpgt_epi32_mask(t, bright), _mm512_min_epi32(t, top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colOut + tx), _mm512_cvtepi32_epi8(colour));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumOut + tx), _mm512_cvtepi32_epi8(L8));
    }
    RowBinsBody(luma, chroma, i, bl, wh, tx, tx1, lumOut, colOut);
}
#pragma GCC diagnostic pop

bool Avx2RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool Avx512RunsHere() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}
#endif

// From the portable reference to the most specific; the last one the processor runs is used.
const RowBinsKernel kRowBinsKernels[] = {
    {"portable", &ChromaTermsPortable, &RowBinsPortable, &RunsEverywhere},
#if defined(CONVERTOMV_ROW_BINS_LANES)
    {"avx2", &ChromaTermsAvx2, &RowBinsAvx2, &Avx2RunsHere},
    {"avx512", &ChromaTermsAvx512, &RowBinsAvx512, &Avx512RunsHere},
#endif
};

const RowBinsKernel* const g_pActiveRowBins = MostSpecificKernel(kRowBinsKernels);

}  // namespace

std::vector<const RowBinsKernel*> RunnableRowBinsKernels() { return RunnableKernels(kRowBinsKernels); }

const RowBinsKernel* FindRowBinsKernel(std::string_view name) {
    for (const RowBinsKernel& kernel : kRowBinsKernels)
        if (name == kernel.szName)
            return &kernel;
    return nullptr;
}

namespace {

// Rows ty and, when bPair, ty + 1 (which share a chroma row), columns [tx0, tx1).
void RowsOfOneChromaRow(const uint8_t* tile, int ty, bool bPair, int tx0, int tx1, uint8_t* const* lumOut,
                        uint8_t* const* colOut, const RowBinsKernel* pKernel) {
    tx0 = std::max(tx0, 0);
    tx1 = std::min(tx1, 255);
    if (ty < 0 || ty + (bPair ? 1 : 0) > 254 || tx0 >= tx1)
        return;
    int32_t bl[4], wh[4];
    for (int k = 0; k < 4; ++k) {
        bl[k] = tile[kTileBlackOffset + k];
        wh[k] = tile[kTileClipOffset + k];
    }
    // The kernels run from a multiple of sixteen columns to the row's end, so that their lanes
    // never take the one-by-one remainder, which cost more than the rest of the row; the extra
    // columns (column 255 among them) are worked out and dropped.
    const int from = tx0 & ~15;
    // Chroma of eye 0 spread to the luma columns it covers.
    alignas(64) uint8_t u[256], v[256], lum[256], col[256];
    alignas(64) RowChroma chroma;
    const uint8_t* pU = tile + kTileUOffset[0] + (ty / 2) * 128;
    const uint8_t* pV = tile + kTileVOffset[0] + (ty / 2) * 128;
    for (int k = from / 2; k < 128; ++k) {
        u[2 * k] = u[2 * k + 1] = pU[k];
        v[2 * k] = v[2 * k + 1] = pV[k];
    }
    const RowBinsKernel& kernel = pKernel != nullptr ? *pKernel : *g_pActiveRowBins;
    kernel.pfnChroma(u, v, from, chroma);
    for (int r = 0; r < (bPair ? 2 : 1); ++r) {
        kernel.pfnRow(tile + (ty + r) * 256, chroma, 2 * (ty + r) + 1, bl, wh, from, 256, lum, col);
        std::memcpy(lumOut[r] + tx0, lum + tx0, static_cast<size_t>(tx1 - tx0));
        std::memcpy(colOut[r] + tx0, col + tx0, static_cast<size_t>(tx1 - tx0));
    }
}

}  // namespace

void ExposureRowBins(const uint8_t* tile, int ty, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut,
                     const RowBinsKernel* pKernel) {
    RowsOfOneChromaRow(tile, ty, false, tx0, tx1, &lumOut, &colOut, pKernel);
}

void ExposureRowPairBins(const uint8_t* tile, int ty, int tx0, int tx1, uint8_t* const lumOut[2],
                         uint8_t* const colOut[2], const RowBinsKernel* pKernel) {
    if (ty % 2 == 0)
        RowsOfOneChromaRow(tile, ty, true, tx0, tx1, lumOut, colOut, pKernel);
}
