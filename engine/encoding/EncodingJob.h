// What the encoding threads and the batch writer see of a job: its status, the readers whose
// settings pick the encoder options, the encoder settings and the batch pipeline.
#pragma once

#include <atomic>
#include <cstdint>

#include "encoding/BatchPipeline.h"
#include "frame/JobStatus.h"

class SourceReader;

struct EncodingJob : JobStatus {
    explicit EncodingJob(bool singleBatchBuffer) : bSingleBatchBuffer(singleBatchBuffer) {}

    // The readers of the running job; the right-eye reader is null for single-source jobs.
    std::atomic<SourceReader*> pCurReader{nullptr};
    std::atomic<SourceReader*> pCurReaderR{nullptr};

    // One tile store shared by rendering and encoding instead of two that trade places.
    const bool bSingleBatchBuffer;
    // The running job keeps one store: asked for above, or chosen by the job because two would
    // not fit its memory budget. Rendering and encoding then take turns; the bytes are the same.
    bool bSingleStoreJob = false;
    bool SingleStore() const { return bSingleBatchBuffer || bSingleStoreJob; }

    int32_t iSpeed = 1;
    int32_t iQuality = 1;
    int32_t iResolutionType = 0;  // face edge in pixels, a multiple of 256
    BatchPipeline pipeline;
};
