/*
 * Maps a 256 x 256 block of luminance to bytes row by row, through a kernel picked from one table.
 * ToneMapEye blends the four corner levels vertically, and the row kernel finishes the blend
 * horizontally. The default kernel is chosen once, during static initialisation; a caller may pass
 * another.
 */
#include "projection/ToneMapping.h"

#include <algorithm>

#include "projection/KernelChoice.h"

namespace tone_detail {

void ToneRowPortable(const double* in, uint8_t* out, const ToneRowLevels& levels) {
    const int bA = levels.blackLeft, bB = levels.blackRight, wA = levels.clipLeft, wB = levels.clipRight;
    for (int k = 0; k < 256; ++k) {
        const int j = 2 * k + 1;
        // Both weight pairs sum to 512, so a level gains 512 * 512 / 1024 = 256: black 16 at all
        // corners gives 4096.
        const int black16 = (bA * (512 - j) + bB * j) / 1024;
        const int clip16 = (wA * (512 - j) + wB * j) / 1024;
        // The clip is a distance down from 65535; the floor of 1 prevents division by zero when
        // the levels meet or cross.
        const int span = std::max(65535 - clip16 - black16, 1);
        const double y = (in[k] - black16) * 255 / span + 0.5;
        const int64_t t = static_cast<int64_t>(y);
        out[k] = static_cast<uint8_t>(std::clamp<int64_t>(t, 0, 255));
    }
}

}  // namespace tone_detail

namespace {

// From the portable reference to the most specific; the last one the processor runs is used.
const ToneMapKernel kToneMapKernels[] = {
    {"portable", &tone_detail::ToneRowPortable, &RunsEverywhere},
#if defined(CONVERTOMV_TONE_LANES)
    {"avx2", &tone_detail::ToneRowAvx2, &tone_detail::Avx2RunsHere},
    {"avx512", &tone_detail::ToneRowAvx512, &tone_detail::Avx512RunsHere},
#endif
};

const ToneMapKernel* const g_pActiveToneKernel = MostSpecificKernel(kToneMapKernels);

}  // namespace

std::vector<const ToneMapKernel*> RunnableToneMapKernels() { return RunnableKernels(kToneMapKernels); }

const ToneMapKernel& ActiveToneMapKernel() { return *g_pActiveToneKernel; }

// Null for a name not in this build; a match may still need instructions this processor lacks.
const ToneMapKernel* FindToneMapKernel(std::string_view name) {
    for (const ToneMapKernel& kernel : kToneMapKernels)
        if (name == kernel.szName)
            return &kernel;
    return nullptr;
}

void ToneMapEye(const double* luminance, uint8_t* out, const int black[4], const int clip[4], bool bUpsideDown,
                const ToneMapKernel* pKernel) {
    const ToneMapKernel& kernel = pKernel != nullptr ? *pKernel : *g_pActiveToneKernel;
    for (int l = 0; l < 256; ++l) {
        const int i = 2 * l + 1;
        // ((b0(512-j) + b1 j)(512-i) + (b2(512-j) + b3 j) i) regrouped by j.
        const ToneRowLevels levels{black[0] * (512 - i) + black[2] * i, black[1] * (512 - i) + black[3] * i,
                                   clip[0] * (512 - i) + clip[2] * i, clip[1] * (512 - i) + clip[3] * i};
        // Flipping moves only the output row: input row 0 keeps its top levels but lands in row
        // 255.
        kernel.pfnRow(luminance + l * 256, out + (bUpsideDown ? 255 - l : l) * 256, levels);
    }
}
