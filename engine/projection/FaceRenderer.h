// Per-frame rendering of the cube faces: the resampling tables applied to the 16-bit source
// planes, luminance histograms gathered at the shared tile corners, local black and white
// levels derived from them, and the tone mapping into the 8-bit tile buffers of a frame slot.
//
// A frame is rendered in three phases: (1) every tile's luminance (float64, kept in the
// luminance accumulator), its chroma and its histogram, spread over all processors by
// (face, tile row); (2) the corner statistics and levels, on the calling thread; (3) the tone
// mapping into the tile buffers, again spread by (face, tile row). Each output byte depends only
// on its own inputs, so the result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "projection/MappingTable.h"
#include "projection/TileGeometry.h"

struct JobStatus;
class SourceReader;

// One eye's source planes: luma W x H, chroma W/2 x H/2 (W x H for 4:4:4), 16-bit.
struct SourcePlanes {
    const uint16_t* pY = nullptr;
    const uint16_t* pU = nullptr;
    const uint16_t* pV = nullptr;
    size_t nY = 0, nU = 0, nV = 0;
};

// What one frame is rendered from. For a stereo picture both eyes use the same planes and
// eye 1 adds the eye offsets to every source index; with two sources eye 1 has its own planes
// and no offsets.
struct RenderInput {
    SourcePlanes eye[2];
    int iEyes = 1;           // 2 for a stereo source or two sources
    EyeOffsets eye1Offset;   // added to every index of eye 1
};

// Per-job renderer state: the luminance accumulator and the working memory of one frame.
class RenderState {
public:
    // Luminance accumulator: per tile (face-major, then row, column) one 256 x 256 array of
    // float64 per eye (eye 0 then eye 1), in 16-bit units. Sized on first use.
    std::vector<double> vLuminance;
    // Per-tile histogram of the frame and its sample count (phase 1 -> phase 2).
    std::vector<uint32_t> vTileHistogram;
    std::vector<uint32_t> vTileCount;
    // Receives the statistics of invalid corner indices.
    TilePoint spare;
    // Threads of the parallel phases; 0 means every processor.
    int iThreads = 0;
    // Sampling kernel; null means the fastest this processor runs (tests choose others).
    const SampleKernel* pSampleKernel = nullptr;

    int32_t N = 0;
    int iEyes = 0;

    const double* Luminance(int face, int row, int column, int eye) const {
        return vLuminance.data() + LuminanceOffset(face, row, column, eye);
    }
    size_t LuminanceOffset(int face, int row, int column, int eye) const {
        return ((((static_cast<size_t>(face) * N + row) * N + column) * iEyes) + eye) * 65536;
    }

};

// Zeroes every point's histogram, count, low, high and further counters (and the spare's).
void ResetPointStatistics(TileGeometry& geometry);
void ResetPointStatistics(TileGeometry& geometry, RenderState& state);

// Derives each point's black level `low` and white clip `high` from its histogram. On a segment
// start the uniform-levels flag is decided anew (true when at least 144 points are flat); when
// it is set every point gets the smallest low and the smallest high, otherwise ranges narrower
// than iLevelSpanMin (G) are widened.
void ComputeLevels(TileGeometry& geometry, bool bSegmentStart, bool& bUniformLevels, int iLevelSpanMin);

// Phases 1 to 3 for one frame into `slot` of `geometry` (whose point statistics are reset
// here). False, with a message, when the tables do not fit N or address samples beyond the
// given planes; the slot's buffers are then incomplete and must not be encoded.
bool RenderTiles(RenderState& state, const MappingTables& tables, TileGeometry& geometry, int32_t N,
                 const RenderInput& input, int slot, bool bSegmentStart, bool& bUniformLevels,
                 int iLevelSpanMin);

// The same for one 4:4:4 picture: the tone-mapped luma goes into slot 0, and U and V, taken at
// full resolution through the luma records from 4:4:4 planes, into the luma areas of slots 1
// and 2 (eye 1 upside down in all three), where the 4:4:4 encoder reads them.
bool RenderTiles444(RenderState& state, const MappingTables& tables, TileGeometry& geometry, int32_t N,
                    const RenderInput& input, bool bSegmentStart, bool& bUniformLevels, int iLevelSpanMin);

// What Render frame needs from the video job.
struct RenderJob {
    JobStatus* pJob = nullptr;         // cancel flag and table-building progress
    SourceReader* pReader = nullptr;   // first source (both eyes of a stereo picture)
    SourceReader* pReaderR = nullptr;  // second source of a two-file stereo job, else null
    MappingTables* pTables = nullptr;
    TileGeometry* pGeometry = nullptr; // the rendering tile store
    RenderState* pState = nullptr;
    int32_t N = 0;
    int64_t iFrame = 0;                // number of the frame being rendered
    int64_t iBatchFirstFrame = 0;      // first frame of its batch
};

enum RenderFrameResult : int {
    kRenderNoTables = 0,   // the tables could not be made (cancelled, too large or damaged)
    kRenderSourceEnd = 1,  // no next frame: end of the source or a read failure
    kRenderDone = 2,
};

// Reads the next frame (from both sources of a two-file job), makes the tables ready and
// renders the frame into its slot.
int RenderFrame(RenderJob& job, bool bSegmentStart, bool& bUniformLevels);
