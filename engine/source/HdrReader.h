// Radiance RGBE pictures: the header parser and run-length decoder of the common public
// reference reader, an exposure analysis of the picture's central band, the exposure side
// file beside the picture, and the tone map to 16-bit RGB. Errors are the reference reader's
// English texts, posted as diagnostics (never printed, never a user message).
#pragma once

#include <cstdint>
#include <string>

#include "frame/FileIo.h"

// Tone-mapping parameters; they keep their values from one HDR picture to the next.
extern double dHdrScale;  // exposure scale, 1.0 at start
extern double dHdrGamma;  // compression of values above the scale, 0.36 at start
extern double dHdrNorm;   // normalisation of the compressed range, 1.5 at start

// Largest picture accepted, in pixels: a header claiming more is refused before any buffer
// is sized from it.
constexpr int64_t kMaxHdrPixels = int64_t{1} << 28;

struct HdrHeaderInfo {
    int valid = 0;               // bit set: 1 program type, 2 gamma, 4 exposure
    char programtype[16] = {};   // text after "#?"
    float gamma = 1.0f;
    float exposure = 1.0f;
};
constexpr int kHdrValidProgramType = 1;
constexpr int kHdrValidGamma = 2;
constexpr int kHdrValidExposure = 4;

// Reads the header; 0 on success, -1 on failure. Besides the header checks of the format it
// refuses a size that is not positive, above kMaxHdrPixels, or larger than what the rest of
// the file could possibly encode.
int ReadHdrHeader(FileHandle& file, int* width, int* height, HdrHeaderInfo* info);
// Read the pixel data after the header, as luminance floats or as tone-mapped 16-bit R, G, B.
// `data` must hold width * height (luminance) or width * height * 3 (RGB) values; pixels not
// read because of an error are left as they were. 0 on success, -1 on failure.
int ReadHdrLuminance(FileHandle& file, float* data, int width, int height);
int ReadHdrRgb16(FileHandle& file, uint16_t* data, int width, int height);

// The value of one RGBE pixel (256 times that of the reference conversion).
void RgbeToFloat(const uint8_t rgbe[4], float* r, float* g, float* b);

// Derives the three tone-mapping parameters from a luminance picture. False (parameters
// unchanged) when no level is found.
bool AnalyseHdrLevels(const float* luminance, int width, int height);
// Reads the picture at `path` as luminance and analyses it; false when the file cannot be
// opened or read.
bool AnalyseHdrExposure(const std::string& path);
// The exposure side file ("<picture path>.txt"): a valid number in it replaces dHdrScale;
// otherwise the current scale is written into it.
void ApplyHdrSideFile(const std::string& picturePath);

// Tone-maps one pixel with the current parameters into three 16-bit samples.
void ToneMapHdrPixel(float r, float g, float b, uint16_t out[3]);
