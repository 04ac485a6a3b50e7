/*
 * Runs the encoding side of a video job: worker threads encode tiles from the encoding tile store,
 * and one writer thread passes the finished batches on to the part files. StartPipeline builds the
 * workers and starts the threads, HandOverRenderedBatch gives them each rendered batch,
 * StopPipeline joins them, and ReleaseWorkers then frees the encoders, in that order. While
 * encoding, workers gather exposure statistics into the packet store, and the writer analyses them
 * at the start of each batch through ExposurePartSteps. The threads and the objects they point to
 * live in one static PipelineThreads.
 */
#include "jobs/EncodingStage.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "encoding/BatchWriter.h"
#include "encoding/EncoderWorker.h"
#include "encoding/PacketStore.h"
#include "encoding/TileEncoding.h"
#include "frame/EngineClock.h"
#include "jobs/OmvFile.h"
#include "projection/ExposurePartFiles.h"
#include "projection/Projection.h"
#include "source/SourceReader.h"

namespace {

// The tile pictures of the batch being encoded: the encoding tile store's slots.
class EncodeStorePictures : public TilePictureSource {
public:
    explicit EncodeStorePictures(OmvFile& omv) : m_omv(omv) {}
    // Returns null without an encoding store or for a slot outside 0..kFrameSlots - 1. Face, row
    // and column are not checked here, so the caller must keep them in range.
    const uint8_t* TilePicture(int slot, int face, int row, int column) const override {
        const TileGeometry* geometry = m_omv.tileStores.Encode();
        if (geometry == nullptr || slot < 0 || slot >= kFrameSlots) return nullptr;
        return TileBuffer(*geometry, slot, face, row, column);
    }
    int TileBorder() const override { return g_iTileBorder.load(); }

private:
    OmvFile& m_omv;
};

// Exposure analysis and the part-file records around every batch the writer writes. The
// writer runs only for the converter's jobs, so the job it passes is always the OmvFile.
class ExposurePartSteps : public BatchPartSteps {
public:
    // Analyses the exposure of the whole batch before its tiles are flushed, then opens its
    // part-file entry. m_frames and m_entry carry over to EndBatch, so the two calls must come in
    // pairs on the same object.
    void BeginBatch(EncodingJob& job, const BatchRecord& record, BatchWorkBuffers& buffers) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        const int32_t N = omv.N;
        // The window memory and the levels belong to the job and outlast the batch; they are
        // renewed together when the memory is empty, so that neither starts from the other's old
        // state.
        if (omv.vWindowMemory.empty()) {
            omv.vWindowMemory = NewWindowMemory(N);
            omv.levels = BatchLevels{};
        }
        m_frames = BatchFrames(record);
        const SourceReader* reader = omv.pCurReader.load();
        // An HDR source takes precedence over the high-depth flag, so a source with both is
        // analysed as Hdr.
        ExposureMode mode = ExposureMode::Ordinary;
        if (reader != nullptr && reader->bHdrSource)
            mode = ExposureMode::Hdr;
        else if (g_bHighDepthSource.load())
            mode = ExposureMode::Deep;
        const TileGeometry* geometry = omv.tileStores.Encode();
        // Without a tile store or packet store the analysis is skipped, but the part entry below
        // is still begun.
        if (geometry != nullptr && record.pStore) {
            AnalyseBatch(*geometry, record.pStore->histograms, m_frames, N,
                         static_cast<int>(omv.pipeline.vWorkers.size()), std::span<uint8_t>(buffers.vExposureBytes),
                         omv.vWindowMemory.data(), omv.levels, mode, reader != nullptr && reader->is180);
        }
        m_entry = BeginBatchPart(omv.partFiles, record.iFirstFrame, record.iEndFrame, N);
    }

    // Moves one tile's packets into the part files by swapping buffers instead of copying them.
    // Both arrays are indexed by the same i, so layerStreams needs at least as many entries as
    // partFiles.streams.
    void FlushTile(EncodingJob& job, int iTileIndex, BatchWorkBuffers&) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        // The writer collected the tile's packets in the pipeline's layer streams.
        for (size_t i = 0; i < omv.partFiles.streams.size(); ++i)
            std::swap(omv.partFiles.streams[i], omv.pipeline.layerStreams[i]);
        FlushTileStreams(omv.partFiles, static_cast<uint32_t>(iTileIndex));
        // After the swap these hold what the part-file streams held before; clearing them keeps it
        // from being mixed into the next tile.
        for (auto& stream : omv.pipeline.layerStreams) stream.Clear();
    }

    void EndBatch(EncodingJob& job, const BatchRecord&, BatchWorkBuffers& buffers) override {
        OmvFile& omv = static_cast<OmvFile&>(job);
        const size_t N = static_cast<size_t>(omv.N);
        const size_t K = static_cast<size_t>(m_frames);
        // The sizes follow from the frames and the grid, capped by what each buffer really holds
        // so no span runs past its end. With K = 2 and N = 4 the index has 2 * 6 * 16 = 192
        // records; corner levels count points, not tiles, so they use 5 * 5 = 25 instead of 16.
        const size_t indexBytes = std::min(omv.pipeline.vTileFrameIndex.size(), K * 6 * N * N * kTileFrameRecordBytes);
        const size_t exposureBytes = std::min(buffers.vExposureBytes.size(), K * omv::kExposureBytesPerTileFrame * N * N);
        const size_t cornerBytes = std::min(buffers.vCornerLevels.size(), K * omv::kCornerBytesPerPointFrame * (N + 1) * (N + 1));
        EndBatchPart(omv.partFiles, m_entry, omv.N,
                     std::span<const uint8_t>(omv.pipeline.vTileFrameIndex.data(), indexBytes),
                     std::span<const uint8_t>(buffers.vExposureBytes.data(), exposureBytes),
                     std::span<const uint8_t>(buffers.vCornerLevels.data(), cornerBytes));
    }

private:
    static int BatchFrames(const BatchRecord& record) {
        // Subtracted in 64 bits so the difference cannot overflow, then clamped: frames 100 to 90
        // give -10, which becomes 0, and long ranges stop at kBatchFrames.
        const int64_t frames = int64_t{record.iEndFrame} - record.iFirstFrame;
        return static_cast<int>(std::clamp<int64_t>(frames, 0, kBatchFrames));
    }

    BatchDirectoryEntry m_entry;
    int m_frames = 0;
};

// Threads of the running job's pipeline (one job runs at a time).
struct PipelineThreads {
    // Held throughout StartPipeline and StopPipeline, so the two never overlap.
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::thread writer;
    // Worker threads hold a plain pointer to this, so it may be replaced only after they have been
    // joined.
    std::unique_ptr<EncodeStorePictures> pictures;
    ExposurePartSteps partSteps;
};

PipelineThreads& Threads() {
    static PipelineThreads threads;
    return threads;
}

// A worker's share of the current batch: its tiles encoded from the encoding tile store, with
// the exposure statistics gathered into its own histogram arrays of the store.
bool EncodeShare(OmvFile& omv, EncoderWorker& worker, PacketStore* store, const TilePictureSource& pictures,
                 GatherScratch& scratch) {
    // Called for a tile while its worker encodes it. Workers write to the arrays of their own
    // index, which lets them gather side by side without a lock; with no geometry or no array the
    // tile is left out of the statistics.
    const GatherTileFn gather = [&omv, &scratch](EncoderWorker& w, PacketStore& store, int face, int row, int column,
                                                  int L) {
        const TileGeometry* geometry = omv.tileStores.Encode();
        uint32_t* arrays = store.histograms.Worker(w.iWorkerIndex);
        if (geometry == nullptr || arrays == nullptr) return;
        GatherTileStatistics(*geometry, omv.N, g_iTileBorder.load(), face, row, column, L, arrays, scratch,
                             &omv.exposureCones);
    };
    if (store != nullptr) {
        // Workers sharing a batch each make this call on the same store, possibly at the same
        // time.
        store->histograms.Prepare(omv.N);
        // Every worker's array exists even when the others took all the tiles: the batch
        // analysis merges into worker 0's.
        store->histograms.Worker(worker.iWorkerIndex);
    }
    return EncodeBatchShareFrom(worker, store, &pictures, gather);
}

// The scratch memory is created once per thread and reused for each batch. The cast relies on
// StartPipeline having set pOwner to the OmvFile.
void WorkerThread(EncoderWorker& worker, const TilePictureSource& pictures) {
    OmvFile& omv = static_cast<OmvFile&>(*worker.pOwner);
    GatherScratch scratch;
    RunWorkerLoop(worker, [&](EncoderWorker& w, PacketStore* store) {
        return EncodeShare(omv, w, store, pictures, scratch);
    });
}

}  // namespace

// Opens the encoders of all workers before the first thread starts, so the worker list no longer
// changes while threads use it. The previous pipeline must have been stopped: assigning to a
// std::thread that is still joinable ends the program.
int StartPipeline(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR) {
    PipelineThreads& threads = Threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    BatchPipeline& pipe = omv.pipeline;
    int c = std::max(ProcessorCount(), 1);
    if (omv.bHalfThreads) c /= 2;
    // Clamped after halving: 16 processors give 8 workers with bHalfThreads, while 1 / 2 = 0 is
    // raised to 1.
    c = std::clamp(c, 1, kMaxWorkers);

    threads.pictures = std::make_unique<EncodeStorePictures>(omv);
    // No worker gathers yet: the cone map may be refitted.
    omv.exposureCones.Prepare(omv.N, g_iTileBorder.load());
    // Set before the writer starts, since the writer calls these steps around its batches.
    pipe.pPartSteps = &threads.partSteps;
    pipe.vWorkers.clear();
    for (int i = 0; i < c; ++i) {
        auto worker = std::make_unique<EncoderWorker>();
        worker->iWorkerIndex = i;
        worker->iWorkerCount = c;
        worker->bStopped = true;
        worker->pOwner = &omv;
        worker->iPresetClass = omv.iSpeed;
        worker->iQuality = omv.iQuality;
        OpenEncoders(*worker, omv, pReader, pReaderR, false, 0, 63);
        pipe.vWorkers.push_back(std::move(worker));
    }
    for (auto& worker : pipe.vWorkers) {
        // Marked running before the thread starts, so a stop request never misses it.
        worker->bStopped = false;
        // The worker is owned by vWorkers and stays at this address until the list is cleared,
        // which must wait until the thread is joined.
        EncoderWorker* w = worker.get();
        threads.workers.emplace_back([w, pictures = threads.pictures.get()] { WorkerThread(*w, *pictures); });
    }
    // Cleared before the thread exists, so that StopPipeline cannot take a value left from the
    // previous run for the end of this writer.
    pipe.bWriterStopped = false;
    threads.writer = std::thread([&omv] { BatchWriterThread(omv); });
    return c;
}

// The writer is told to stop only after the workers have been joined, so it is still running while
// they finish. The workers themselves stay allocated until ReleaseWorkers.
void StopPipeline(OmvFile& omv) {
    PipelineThreads& threads = Threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    BatchPipeline& pipe = omv.pipeline;
    pipe.bStopWorkers = true;
    for (;;) {
        // True at once for an empty worker list.
        const bool all = std::all_of(pipe.vWorkers.begin(), pipe.vWorkers.end(),
                                     [](const auto& w) { return w->bStopped.load(); });
        if (all) break;
        SleepMs(100);
    }
    // The flag tells that a worker's loop is over; the join waits for the thread itself, which may
    // still be returning.
    for (auto& thread : threads.workers)
        if (thread.joinable()) thread.join();
    threads.workers.clear();
    pipe.bStopWriter = true;
    while (!pipe.bWriterStopped.load()) SleepMs(100);
    if (threads.writer.joinable()) threads.writer.join();
}

// Call only after StopPipeline, because running threads hold plain pointers to the workers freed
// here.
void ReleaseWorkers(OmvFile& omv) {
    for (auto& worker : omv.pipeline.vWorkers) CloseEncoders(*worker);
    omv.pipeline.vWorkers.clear();
    omv.pipeline.pPartSteps = nullptr;
}

// The swap is passed as a callback, leaving HandOverBatch to choose its moment. It exchanges the
// slot blocks of the two stores, putting the rendered pictures where the workers read; with one
// shared store, or one missing, nothing is swapped.
void HandOverRenderedBatch(OmvFile& omv, uint32_t first, uint32_t end) {
    const int workers = static_cast<int>(omv.pipeline.vWorkers.size());
    HandOverBatch(omv, first, end, workers, [&omv] {
        TileGeometry* render = omv.tileStores.Render();
        TileGeometry* encode = omv.tileStores.Encode();
        if (render != nullptr && encode != nullptr && render != encode) SwapSlotBlocks(*render, *encode);
    });
}

bool EncodeShareOnJobThread(OmvFile& omv, EncoderWorker& worker) {
    const EncodeStorePictures pictures(omv);
    const auto scratch = std::make_unique<GatherScratch>();
    PacketStore* store = nullptr;
    {
        // The store is picked up and the tile counter rewound under one lock. The lock is released
        // before encoding, so pCurStore must keep this store alive until the call returns.
        EngineLockGuard control(omv.pipeline.lockBatchControl);
        store = omv.pipeline.pCurStore.get();
        omv.pipeline.iNextTile = 0;
    }
    return EncodeShare(omv, worker, store, pictures, *scratch);
}
