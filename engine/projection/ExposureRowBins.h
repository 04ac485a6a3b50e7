// The luminance and colour-weighted bins of the exposure statistics for a run of tile pixels.
#pragma once

#include <cstdint>

// Bins of tile row ty, columns [tx0, tx1) (at most 255), written to lumOut[tx] and colOut[tx].
// The same values as the per-pixel forms in ExposureStats.cpp, computed many pixels at a time.
void ExposureRowBins(const uint8_t* tile, int ty, int tx0, int tx1, uint8_t* lumOut, uint8_t* colOut);
