// Built with vectorisation on, without floating-point trap semantics and without contraction
// (see CMakeLists.txt): none changes a single value, but the first two are needed for the
// compiler to take the row eight or sixteen pixels at a time, and the AVX-512 kernel would
// otherwise fuse multiplications and additions that the others round one by one. The kernels
// are one body compiled for three instruction sets.
#include "projection/ExposureRowBins.h"

#include <algorithm>
#include <cstring>

#include "projection/TileBuffers.h"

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

bool RunsEverywhere() { return true; }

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

AVX512_TARGET void RowBinsAvx512(const uint8_t* luma, const RowChroma& chroma, int32_t i, const int32_t* bl,
                                 const int32_t* wh, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut) {
    RowBinsBody(luma, chroma, i, bl, wh, tx0, tx1, lumOut, colOut);
}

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

const RowBinsKernel* ChooseRowBinsKernel() {
    const RowBinsKernel* pChosen = &kRowBinsKernels[0];
    for (const RowBinsKernel& kernel : kRowBinsKernels)
        if (kernel.pfnRunsHere())
            pChosen = &kernel;
    return pChosen;
}

const RowBinsKernel* const g_pActiveRowBins = ChooseRowBinsKernel();

}  // namespace

std::vector<const RowBinsKernel*> RunnableRowBinsKernels() {
    std::vector<const RowBinsKernel*> kernels;
    for (const RowBinsKernel& kernel : kRowBinsKernels)
        if (kernel.pfnRunsHere())
            kernels.push_back(&kernel);
    return kernels;
}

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
