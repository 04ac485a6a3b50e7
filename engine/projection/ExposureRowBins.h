// The luminance and colour-weighted bins of the exposure statistics for a run of tile pixels.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Kernels for particular instruction sets need GCC-style target attributes on x86-64; the
// sanitizer build keeps to the portable kernel.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
#define CONVERTOMV_ROW_BINS_LANES 1
#endif

// The chroma's products in the colour bin, per luma column.
struct RowChroma {
    alignas(64) float crR[256], cbG[256], crG[256], cbB[256];
};

struct RowBinsKernel {
    const char* szName;
    // Chroma already spread to the luma columns; the products of columns [from, 256).
    void (*pfnChroma)(const uint8_t* u, const uint8_t* v, int from, RowChroma& out);
    // Luma row `luma`, its chroma's products, row term i = 2 ty + 1 and the tile's corner
    // levels; bins of columns [tx0, tx1).
    void (*pfnRow)(const uint8_t* luma, const RowChroma& chroma, int32_t i, const int32_t* black,
                   const int32_t* clip, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut);
    // Whether this processor has the instructions the kernel needs.
    bool (*pfnRunsHere)();
};

// The kernels of this build that this processor runs, from the portable reference to the most
// specific (the last one is used, chosen once as the library starts), and one by name.
std::vector<const RowBinsKernel*> RunnableRowBinsKernels();
const RowBinsKernel* FindRowBinsKernel(std::string_view name);

// Bins of tile row ty, columns [tx0, tx1) (at most 255), written to lumOut[tx] and colOut[tx].
// The same values as the per-pixel forms in ExposureStats.cpp, computed many pixels at a time,
// with the given kernel (default: the one in use).
void ExposureRowBins(const uint8_t* tile, int ty, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut,
                     const RowBinsKernel* pKernel = nullptr);
// Rows ty and ty + 1 at once (ty even and at most 252), which share their chroma row: row r's
// bins go to lumOut[r] and colOut[r]. Nothing for an odd ty.
void ExposureRowPairBins(const uint8_t* tile, int ty, int tx0, int tx1, uint8_t* const lumOut[2],
                         uint8_t* const colOut[2], const RowBinsKernel* pKernel = nullptr);
