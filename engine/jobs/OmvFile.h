// The engine's single converter object: the running job's settings, its stage flags, the
// cancel request and the progress counters that the progress thread reports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <memory>
#include <vector>

#include "encoding/EncodingJob.h"
#include "frame/ByteStreams.h"
#include "frame/EngineLock.h"
#include "frame/OutputFiles.h"
#include "projection/ExposurePartFiles.h"
#include "projection/ExposureStats.h"
#include "projection/FaceRenderer.h"
#include "projection/TileBuffers.h"

// The job status (stage flags, cancel, progress counters) and what the encoding threads read
// (readers, encoder settings, batch pipeline) come from the bases, so the lower layers take
// only those parts.
class OmvFile : public EncodingJob {
public:
    OmvFile(bool singleBatchBuffer, bool halfThreads) : EncodingJob(singleBatchBuffer), bHalfThreads(halfThreads) {}

    const bool bHalfThreads;

    // The output container's name, NUL-terminated.
    std::array<char, 1024> szOutputFile{};
    // Held from the export's checks to the end of the job, so that no other job (here or in
    // another process) writes the same output meanwhile.
    OutputLock outputLock;
    // Whether the output existed when the job was accepted: a cancelled job never replaces it.
    bool bTargetExisted = false;

    // --- Video job: the part files, the tile stores the renderer and the encoders share, the
    // renderer's working state and the exposure state carried from batch to batch.
    int32_t N = 0;            // tiles per face edge of the running job
    int32_t iBatchStart = 0;  // first frame of the batch being decoded
    std::unique_ptr<bsFileWrite> pDataCb;
    std::unique_ptr<bsFileWrite> pDataBk;
    std::unique_ptr<bsFileWrite> pDataHi;
    BatchPartFiles partFiles;
    TileStores tileStores;
    RenderState renderState;
    // The tiles each tile's blocks feed in the exposure statistics, fitted to the job when its
    // pipeline starts.
    ExposureCones exposureCones;
    bool bUniformLevels = false;
    std::vector<int32_t> vWindowMemory;  // empty until the first batch is written
    BatchLevels levels;
};

// The engine's converter object, from InitConvertOMV to UnInitConvertOMV.
extern std::atomic<OmvFile*> g_pOmvFile;
