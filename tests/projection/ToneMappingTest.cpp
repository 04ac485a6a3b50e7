// Every tone-mapping kernel this processor runs gives the portable kernel's bytes, on tiles
// whose values sit exactly on and beside the rounding boundaries of their pixels, outside the
// levels on both sides, and under corner levels from none to all-clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "projection/ToneMapping.h"

namespace {

std::vector<const ToneMapKernel*> RunnableKernelsNoted() {
    const std::vector<const ToneMapKernel*> kernels = RunnableToneMapKernels();
    std::string names;
    for (const ToneMapKernel* kernel : kernels) names += (names.empty() ? "" : ", ") + std::string(kernel->szName);
    ::testing::Test::RecordProperty("kernels", names);
    std::cout << "[ kernels  ] " << names << std::endl;
    return kernels;
}

// The black level and span of pixel (l, k) as the portable kernel derives them.
void PixelLevels(const int black[4], const int clip[4], int l, int k, int& black16, int& span) {
    const int i = 2 * l + 1, j = 2 * k + 1;
    const int bA = black[0] * (512 - i) + black[2] * i, bB = black[1] * (512 - i) + black[3] * i;
    const int wA = clip[0] * (512 - i) + clip[2] * i, wB = clip[1] * (512 - i) + clip[3] * i;
    black16 = (bA * (512 - j) + bB * j) / 1024;
    const int clip16 = (wA * (512 - j) + wB * j) / 1024;
    span = std::max(65535 - clip16 - black16, 1);
}

TEST(ToneMapKernels, SameBytesAsThePortableKernel) {
    const std::vector<const ToneMapKernel*> kernels = RunnableKernelsNoted();
    const ToneMapKernel* portable = FindToneMapKernel("portable");
    ASSERT_NE(portable, nullptr);
    ASSERT_EQ(kernels.front(), portable);
    EXPECT_EQ(&ActiveToneMapKernel(), kernels.back());

    struct Levels {
        int black[4], clip[4];
    };
    const Levels cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{16, 40, 3, 255}, {20, 0, 90, 7}},
        {{255, 255, 255, 255}, {255, 255, 255, 255}},  // the span falls to its floor of 1
        {{128, 0, 255, 60}, {127, 255, 0, 200}},
    };
    std::mt19937 rng(26);
    std::vector<double> luminance(65536);
    std::vector<uint8_t> expected(65536), got(65536);
    for (const Levels& c : cases) {
        for (int l = 0; l < 256; ++l)
            for (int k = 0; k < 256; ++k) {
                int black16 = 0, span = 1;
                PixelLevels(c.black, c.clip, l, k, black16, span);
                // Where y = (v - black16) * 255 / span + 0.5 crosses a whole number m, and the
                // neighbouring doubles; elsewhere any value from far below black to far above
                // white.
                const int m = static_cast<int>(rng() % 258) - 1;
                double v = black16 + (m - 0.5) * span / 255.0;
                switch (rng() % 5) {
                    case 0: break;
                    case 1: v = std::nextafter(v, 1e9); break;
                    case 2: v = std::nextafter(v, -1e9); break;
                    case 3: v = std::uniform_real_distribution<double>(-70000.0, 140000.0)(rng); break;
                    default: v = static_cast<double>(rng() % 65536); break;
                }
                luminance[l * 256 + k] = v;
            }
        for (const bool upsideDown : {false, true}) {
            ToneMapEye(luminance.data(), expected.data(), c.black, c.clip, upsideDown, portable);
            for (const ToneMapKernel* kernel : kernels) {
                SCOPED_TRACE(testing::Message() << kernel->szName << " black " << c.black[0] << " clip " << c.clip[0]
                                                << (upsideDown ? " upside down" : ""));
                std::fill(got.begin(), got.end(), 0xA5);
                ToneMapEye(luminance.data(), got.data(), c.black, c.clip, upsideDown, kernel);
                size_t differing = 0, first = 0;
                for (size_t p = 0; p < got.size(); ++p)
                    if (got[p] != expected[p] && differing++ == 0) first = p;
                EXPECT_EQ(differing, 0u) << "first at pixel " << first << ": " << int{got[first]} << " instead of "
                                         << int{expected[first]};
            }
        }
    }
    // The boundary values did reach both clamps and the whole range between.
    int low = 0, high = 0;
    for (const uint8_t byte : expected) low += byte == 0, high += byte == 255;
    EXPECT_GT(low, 0);
    EXPECT_GT(high, 0);
}

}  // namespace
