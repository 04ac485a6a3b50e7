/*
 * Drains finished batches on a thread of its own and turns each into layer streams plus a
 * tile-frame index. The thread pops a record under the queue lock, writes it without that lock and
 * returns it to the pool. Writing goes tile by tile, and by frame and layer within a tile, so a
 * layer stream holds one tile's packets in frame order until the flush. The working buffers are
 * allocated once per thread and reused for every batch.
 */
#include "encoding/BatchWriter.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
}

#include "ConvertOmvFormat.h"
#include "encoding/BatchPipeline.h"
#include "encoding/EncoderWorker.h"
#include "encoding/EncodingJob.h"
#include "encoding/PacketStore.h"
#include "frame/EngineClock.h"

// A negative tile count becomes 0. Corner levels need k + 1 points per edge because tiles share
// their borders: k = 2 gives 9 points but 4 tiles per face.
BatchWorkBuffers::BatchWorkBuffers(int tiles) : k(std::max(tiles, 0)) {
    const std::size_t k2 = static_cast<std::size_t>(k) * k;
    const std::size_t points = static_cast<std::size_t>(k + 1) * (k + 1);
    vExposureBytes.assign(omv::kExposureBytesPerTileBatch * k2, 0);
    vWindowScratch.assign(omv::kExposureBytesPerTileBatch * k2, 0);
    vCornerLevels.assign(omv::kCornerBytesPerPointBatch * points, 0);
    for (auto& table : vOffsetTables) table.assign(6 * k2, 0);
}

// With k = 2 an edge has 3 points, so frame 0, face 1, row 2, column 0 lands at (1 * 3 + 2) * 3 +
// 0 = 15.
std::size_t BatchWorkBuffers::CornerBlackIndex(int f, int face, int r, int c) const {
    const std::size_t edge = static_cast<std::size_t>(k) + 1;
    return static_cast<std::size_t>(f) * omv::kCornerBytesPerPointFrame * edge * edge + (static_cast<std::size_t>(face) * edge + r) * edge + c;
}

// White clips follow the black levels of all six faces: for k = 2 that is 54 bytes further on.
std::size_t BatchWorkBuffers::CornerWhiteIndex(int f, int face, int r, int c) const {
    const std::size_t edge = static_cast<std::size_t>(k) + 1;
    return CornerBlackIndex(f, face, r, c) + 6 * edge * edge;
}

namespace {

// Stores the low byte first whatever the host's byte order.
void PutUint32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Returns true for a cancelled batch as well; false means that a precondition failed before
// anything was written.
bool WriteBatch(EncodingJob& job, BatchRecord& record, BatchWorkBuffers& buffers) {
    BatchPipeline& pipe = job.pipeline;
    const int k = job.iResolutionType / 256;
    // The corner indexes are computed from buffers.k while the loops run to the job's k, so the
    // two must agree.
    if (job.pCurReader.load() == nullptr || k < 1 || k > omv::kMaxTiles || buffers.k != k) return false;
    const std::size_t frameRecords = 6 * static_cast<std::size_t>(k) * k;
    if (pipe.vTileFrameIndex.size() < kTileFrameRecordBytes * frameRecords * kBatchFrames) return false;
    if (buffers.vCornerLevels.size() < omv::kCornerBytesPerPointBatch * static_cast<std::size_t>(k + 1) * (k + 1)) return false;
    PacketStore* pStore = record.pStore.get();
    if (pStore == nullptr) return false;

    // The difference is taken in 64 bits, so an end before the first frame gives 0 frames instead
    // of wrapping to a huge count.
    const int frames = static_cast<int>(
        std::min<int64_t>(std::max<int64_t>(int64_t{record.iEndFrame} - record.iFirstFrame, 0), kBatchFrames));
    BatchPartSteps* pSteps = pipe.pPartSteps;
    if (pSteps != nullptr) pSteps->BeginBatch(job, record, buffers);

    for (int face = 0; face < 6; ++face) {
        for (int row = 0; row < k; ++row) {
            for (int column = 0; column < k; ++column) {
                // A cancelled batch gets no closing records: half of its tiles would point at
                // the previous batch's offsets and index entries.
                if (job.bCancel) return true;
                for (int f = 0; f < frames; ++f) {
                    // Visits the tile's four corners. Neighbouring tiles write shared points
                    // again, from the same store entry.
                    for (int r = row; r <= row + 1; ++r) {
                        for (int c = column; c <= column + 1; ++c) {
                            const std::size_t from = PacketStore::CornerIndex(f, face, r, c);
                            buffers.vCornerLevels[buffers.CornerBlackIndex(f, face, r, c)] = pStore->BlackLevels()[from];
                            buffers.vCornerLevels[buffers.CornerWhiteIndex(f, face, r, c)] = pStore->WhiteClips()[from];
                        }
                    }
                    // Records are ordered by frame, face, row, column: with k = 2, frame 1, face
                    // 1, row 0, column 1 is record 24 + 5 = 29.
                    uint8_t* pRecord = pipe.vTileFrameIndex.data() +
                                       kTileFrameRecordBytes * (f * frameRecords + (face * k + row) * k + column);
                    for (int layer = 0; layer < kOutputLayers; ++layer) {
                        PacketSlot& slot = pStore->Slot(layer, f, face, row, column);
                        const AVPacket* pPacket = slot.pPacket;
                        // A missing packet still gets a record, with size 0, so that no entry of
                        // the previous batch stays behind.
                        const int size = (pPacket != nullptr && pPacket->data != nullptr) ? pPacket->size : 0;
                        if (size > 0) pipe.layerStreams[layer].Serialize(pPacket->data, static_cast<uint64_t>(size));
                        pRecord[layer] = slot.iMarker;
                        PutUint32(pRecord + 4 + 4 * layer, static_cast<uint32_t>(size));
                        pStore->EmptySlot(layer, f, face, row, column);
                    }
                }
                const int iTileIndex = (face * k + row) * k + column;
                if (pSteps != nullptr) {
                    pSteps->FlushTile(job, iTileIndex, buffers);
                } else {
                    // Without this the next tile's packets would be appended to this tile's.
                    for (auto& stream : pipe.layerStreams) stream.Clear();
                }
            }
        }
    }
    if (pSteps != nullptr) pSteps->EndBatch(job, record, buffers);
    return true;
}

void BatchWriterThread(EncodingJob& job) {
    BatchPipeline& pipe = job.pipeline;
    BatchWorkBuffers buffers(job.iResolutionType / 256);
    pipe.bWriterStopped = false;
    if (!job.bCancel) {
        while (!job.bCancel && !pipe.bStopWriter) {
            std::unique_ptr<BatchRecord> record;
            {
                EngineLockGuard queue(pipe.lockQueue);
                if (!pipe.vReadyBatches.empty()) {
                    record = std::move(pipe.vReadyBatches.front());
                    pipe.vReadyBatches.pop_front();
                }
                // Set under the same lock as the pop, so whoever holds the queue lock cannot find
                // the queue empty and the flag clear while a batch has just been taken.
                pipe.bWriterBusy = record != nullptr;
            }
            if (!record) {
                SleepMs(20);
                continue;
            }
            WriteBatch(job, *record, buffers);
            // Locked only for the push; encoding threads are not held up while the batch is
            // written.
            EngineLockGuard queue(pipe.lockQueue);
            pipe.vFreeBatches.push_back(std::move(record));
        }
    }
    pipe.bWriterStopped = true;
}
