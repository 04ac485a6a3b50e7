// Tone mapping of a tile's rendered luminance (float64, 16-bit units) into its 8-bit luma: each
// pixel mapped between the black level and the white clip interpolated bilinearly from the
// tile's four corner levels. The kernels for particular instruction sets (ToneMapping*.cpp)
// give the portable kernel's bytes exactly: the same integer interpolation, then the same
// double operations in the same order, each correctly rounded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Kernels for particular instruction sets need GCC-style target attributes on x86-64; the
// sanitizer build keeps to the portable kernel.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
#define CONVERTOMV_TONE_LANES 1
#endif

// The corner levels of one pixel row, already interpolated along the rows: for pixel k of the
// row (j = 2k + 1) black16 = (blackLeft (512 - j) + blackRight j) / 1024, and the same for the
// clip.
struct ToneRowLevels {
    int32_t blackLeft, blackRight;
    int32_t clipLeft, clipRight;
};

struct ToneMapKernel {
    const char* szName;
    // Maps the 256 values of `in` to the 256 bytes of `out`.
    void (*pfnRow)(const double* in, uint8_t* out, const ToneRowLevels& levels);
    // Whether this processor has the instructions the kernel needs.
    bool (*pfnRunsHere)();
};

// The kernels of this build that this processor runs, from the portable reference to the most
// specific, and the one in use (the last of them, chosen once as the library starts).
std::vector<const ToneMapKernel*> RunnableToneMapKernels();
const ToneMapKernel& ActiveToneMapKernel();
const ToneMapKernel* FindToneMapKernel(std::string_view name);

// One eye of one tile: the 256 x 256 values of `luminance` into `out` (rows of 256 bytes, upside
// down when bUpsideDown), between the corner levels black[4] and clip[4] (top left, top right,
// bottom left, bottom right), with the given kernel (default: the active one).
void ToneMapEye(const double* luminance, uint8_t* out, const int black[4], const int clip[4], bool bUpsideDown,
                const ToneMapKernel* pKernel = nullptr);

namespace tone_detail {
void ToneRowPortable(const double* in, uint8_t* out, const ToneRowLevels& levels);
#if defined(CONVERTOMV_TONE_LANES)
void ToneRowAvx2(const double* in, uint8_t* out, const ToneRowLevels& levels);
void ToneRowAvx512(const double* in, uint8_t* out, const ToneRowLevels& levels);
bool Avx2RunsHere();
bool Avx512RunsHere();
#endif
}  // namespace tone_detail
