/*
 * Moves a job's batch records between the ready queue and the pool: setup empties the stores
 * already there and allocates missing ones, teardown frees everything. Both paths take the control
 * lock before the queue lock.
 */
#include "encoding/BatchPipeline.h"

#include "encoding/EncoderWorker.h"
#include "encoding/PacketStore.h"

// Defined here, where PacketStore is complete: unique_ptr needs the full type to delete its store.
BatchRecord::BatchRecord() = default;
BatchRecord::~BatchRecord() = default;

BatchPipeline::BatchPipeline() = default;
BatchPipeline::~BatchPipeline() = default;

void BatchPipeline::ResetForJob() {
    EngineLockGuard control(lockBatchControl);
    iBatchFirst = iBatchEnd = uWorkMask = uDoneMask = 0;
    iNextTile = 0;
    if (pCurStore)
        pCurStore->Clear();
    else
        pCurStore = std::make_unique<PacketStore>();
    EngineLockGuard queue(lockQueue);
    while (!vReadyBatches.empty()) {
        vFreeBatches.push_back(std::move(vReadyBatches.front()));
        vReadyBatches.pop_front();
    }
    // Runs after the move above, so records left over in the ready queue are emptied too.
    for (auto& record : vFreeBatches) {
        if (record->pStore)
            record->pStore->Clear();
        else
            record->pStore = std::make_unique<PacketStore>();
    }
}

void BatchPipeline::ReleaseBatches() {
    EngineLockGuard control(lockBatchControl);
    pCurStore.reset();
    EngineLockGuard queue(lockQueue);
    vReadyBatches.clear();
    vFreeBatches.clear();
}
