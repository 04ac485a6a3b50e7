// The batch writer: takes finished batches from the ready queue in order, writes each tile's
// packets into the layer streams with a tile-frame index record per frame, and frames every
// batch with the exposure analysis and the part-file records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct EncodingJob;
struct BatchRecord;

// Per-batch working buffers of the writer, sized for k tiles per face edge.
struct BatchWorkBuffers {
    explicit BatchWorkBuffers(int k);

    int k = 0;
    std::vector<uint8_t> vExposureBytes;         // kExposureBytesPerTileBatch k^2
    std::vector<int32_t> vWindowScratch;         // kExposureBytesPerTileBatch k^2
    std::vector<uint8_t> vCornerLevels;          // kCornerBytesPerPointBatch (k + 1)^2
    std::array<std::vector<uint64_t>, 4> vOffsetTables;  // 6 k^2 each

    // Byte of grid point (face, r, c) of batch frame f in vCornerLevels: per frame the black
    // levels of faces 0..5 (rows and columns 0..k), then the white clips likewise.
    std::size_t CornerBlackIndex(int f, int face, int r, int c) const;
    std::size_t CornerWhiteIndex(int f, int face, int r, int c) const;
};

// The exposure-statistics and part-file steps around each batch. The writer calls, per batch,
// BeginBatch, then FlushTile after each tile's packets are in the layer streams (it must
// empty them), then EndBatch.
class BatchPartSteps {
public:
    virtual ~BatchPartSteps() = default;
    virtual void BeginBatch(EncodingJob& job, const BatchRecord& record, BatchWorkBuffers& buffers) = 0;
    virtual void FlushTile(EncodingJob& job, int iTileIndex, BatchWorkBuffers& buffers) = 0;
    virtual void EndBatch(EncodingJob& job, const BatchRecord& record, BatchWorkBuffers& buffers) = 0;
};

// Writes one batch record; false when the reader, the tile-frame index or a buffer is missing.
bool WriteBatch(EncodingJob& job, BatchRecord& record, BatchWorkBuffers& buffers);
// The writer thread's body; returns on cancel or bStopWriter.
void BatchWriterThread(EncodingJob& job);
