// The encoding pipeline of a video job: the batch the workers are encoding (guarded by the
// batch control lock), the finished batches waiting for the writer and the pooled batch
// records (guarded by the queue lock), the stop signals, and the writer's layer streams and
// tile-frame index. Lock order: batch control lock, then queue lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ConvertOmvFormat.h"
#include "frame/ByteStreams.h"
#include "frame/EngineLock.h"

class PacketStore;
struct EncoderWorker;

// A finished batch on its way to the writer, or a pooled one.
struct BatchRecord {
    BatchRecord();
    ~BatchRecord();
    BatchRecord(const BatchRecord&) = delete;
    BatchRecord& operator=(const BatchRecord&) = delete;

    uint32_t iFirstFrame = 0;
    uint32_t iEndFrame = 0;
    std::unique_ptr<PacketStore> pStore;
};

// Size of one tile-frame index record: four layer markers, then four uint32 packet sizes.
constexpr int kTileFrameRecordBytes = omv::kTileFrameRecordBytes;

class BatchPartSteps;

struct BatchPipeline {
    BatchPipeline();
    ~BatchPipeline();
    BatchPipeline(const BatchPipeline&) = delete;
    BatchPipeline& operator=(const BatchPipeline&) = delete;

    // --- under lockBatchControl ---
    EngineLock lockBatchControl;
    std::unique_ptr<PacketStore> pCurStore;  // the store the workers are filling
    uint32_t iBatchFirst = 0;
    uint32_t iBatchEnd = 0;
    uint32_t uWorkMask = 0;
    uint32_t uDoneMask = 0;
    // The next tile of the current batch that a worker may take. Workers take tiles one at a
    // time instead of owning fixed shares, so none idles while another still has a queue:
    // every tile is an independent stream, and which worker encodes it changes no byte.
    // Set to 0 with the masks, before the workers see the batch.
    std::atomic<int> iNextTile{0};

    // --- under lockQueue ---
    EngineLock lockQueue;
    std::deque<std::unique_ptr<BatchRecord>> vReadyBatches;  // first in, first out
    std::deque<std::unique_ptr<BatchRecord>> vFreeBatches;   // pool

    std::vector<std::unique_ptr<EncoderWorker>> vWorkers;

    std::atomic<bool> bStopWorkers{false};
    std::atomic<bool> bStopWriter{false};
    std::atomic<bool> bWriterStopped{true};
    std::atomic<bool> bWriterBusy{false};

    // Packet bytes of layers 0..3 of the tile being written, until the tile is flushed.
    std::array<bsMemWrite, 4> layerStreams;
    // 20 bytes per tile and batch frame, 6 k^2 x 31 records.
    std::vector<uint8_t> vTileFrameIndex;

    // Exposure analysis and part-file records around each written batch; none: the writer
    // only empties the layer streams after each tile.
    BatchPartSteps* pPartSteps = nullptr;

    // Empties the current store and moves every ready record to the pool (job setup).
    void ResetForJob();
    // Frees every record and the current store (job end).
    void ReleaseBatches();
};
