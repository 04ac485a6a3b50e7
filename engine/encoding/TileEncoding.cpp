/*
 * Turns the tile pictures of a batch into packets, with several workers sharing the tiles through
 * one atomic counter. HandOverBatch publishes a frame range and a work mask, RunWorkerLoop sees
 * its bit and runs the share callback, and MarkShareDone sets the done bit; the last worker queues
 * the filled store and clears both masks. Within a share, a tile is analysed, split where a fresh
 * start costs little, and encoded segment by segment. The masks, the range and the current store
 * change under lockBatchControl, and both masks at zero mean the workers are idle.
 */
#include "encoding/TileEncoding.h"

#include <algorithm>

#include "encoding/BatchPipeline.h"
#include "encoding/EncodingJob.h"
#include "encoding/PacketStore.h"
#include "frame/EngineClock.h"
#include "source/SourceReader.h"

std::vector<SegmentRange> SplitSegmentSizes(std::span<const int32_t> sizes) {
    const int L = static_cast<int>(sizes.size());
    std::vector<SegmentRange> list{{0, L}};
    if (L < 4) return list;

    // Fw[i] = s_1 + ... + s_i and Bw[i] = s_(L-i) + ... + s_(L-1), over the whole batch.
    std::vector<int64_t> Fw(L, 0), Bw(L, 0);
    for (int i = 1; i < L; ++i) {
        Fw[i] = Fw[i - 1] + sizes[i];
        Bw[i] = Bw[i - 1] + sizes[L - i];
    }
    const int64_t I = sizes[0];

    // A cut range is replaced by its halves at the end of the list, and the erase moves the next
    // range to the same index, so index advances only when nothing was cut. Halves have at least
    // two frames and ranges under four are not cut, so the loop ends.
    for (std::size_t index = 0; index < list.size();) {
        const int a = list[index].first;
        const int e = list[index].end;
        int cut = -1;
        if (e - a >= 4) {
            int64_t best = 360;
            const int n = e - a;
            for (int f = a + 2; f <= e - 2; ++f) {
                const int q = f - a - 2;
                const int64_t d = std::max<int64_t>(I - sizes[f], 0);
                const int64_t A = Fw[q] + I;
                const int64_t B = Bw[n - 1 - q] + I;
                // The floor of 1 avoids a division by zero when the sizes are all 0. Then r is 0
                // throughout and the later frame wins each time, so eight such frames end as four
                // segments of two.
                const int64_t r = d * 1000 / std::max<int64_t>(std::min(A, B), 1);
                if (r <= best) {  // ties go to the later frame
                    best = r;
                    cut = f;
                }
            }
        }
        if (cut > a && cut < e) {
            list.push_back({a, cut});
            list.push_back({cut, e});
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            ++index;
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const SegmentRange& x, const SegmentRange& y) { return x.first < y.first; });
    return list;
}

void SplitSegments(std::vector<SegmentRange>& segments, const PacketStore* pStore, int face, int row, int column,
                   int L) {
    // Keeps f inside the slots of one region; a larger value would index past them.
    L = std::clamp(L, 0, kBatchFrames);
    if (pStore == nullptr) {
        segments.assign(1, SegmentRange{0, L});
        return;
    }
    std::vector<int32_t> sizes(L);
    for (int f = 0; f < L; ++f) sizes[f] = pStore->SlotSize(kAnalysisRegion, f, face, row, column);
    segments = SplitSegmentSizes(sizes);
}

namespace {

void ReaderPair(const EncoderWorker& worker, SourceReader*& pReader, SourceReader*& pReaderR) {
    pReader = worker.pOwner != nullptr ? worker.pOwner->pCurReader.load() : nullptr;
    pReaderR = worker.pOwner != nullptr ? worker.pOwner->pCurReaderR.load() : nullptr;
}

}  // namespace

void AnalyseTile(EncoderWorker& worker, const TileSlotPictures& pictures, PacketStore& store, int face, int row,
                 int column, int L, std::vector<SegmentRange>& segments) {
    L = std::clamp(L, 0, kBatchFrames);
    SourceReader *pReader = nullptr, *pReaderR = nullptr;
    ReaderPair(worker, pReader, pReaderR);
    // A fresh encoder per tile, so each tile's sizes describe its own pictures only.
    CloseEncoder(worker.pAnalysisCodec);
    if (worker.pOwner != nullptr)
        OpenEncoders(worker, *worker.pOwner, pReader, pReaderR, true, 0, kOpenAnalysisEncoder);
    if (worker.pAnalysisCodec) {
        EncodeTileFrames(worker, worker.pAnalysisCodec.get(), pictures, store, kAnalysisRegion, face, row, column, 0,
                         L, false);
    } else {
        // PacketStore::Clear skips the analysis region, so without this the split would use sizes
        // left by an earlier batch.
        for (int f = 0; f < L; ++f) store.EmptySlot(kAnalysisRegion, f, face, row, column);
    }
    SplitSegments(segments, &store, face, row, column, L);
}

// Writes the main packets to region 0. The segment list is taken by value, so the whole-batch
// fallback for an empty list does not reach the caller. A segment whose encoder fails to open is
// skipped and the next one is still tried.
void EncodeTileSegments(EncoderWorker& worker, const TileSlotPictures& pictures, PacketStore& store, int face,
                        int row, int column, int L, std::vector<SegmentRange> segments, int iBrightness) {
    L = std::clamp(L, 0, kBatchFrames);
    SourceReader *pReader = nullptr, *pReaderR = nullptr;
    ReaderPair(worker, pReader, pReaderR);
    if (worker.pOwner != nullptr) {
        worker.iPresetClass = worker.pOwner->iSpeed;
        worker.iQuality = worker.pOwner->iQuality;
    }
    if (segments.empty()) segments.push_back({0, L});
    for (const SegmentRange& segment : segments) {
        // Every segment is an independent stream: it starts with an IDR picture and carries
        // its own parameter sets, so a player can start decoding at any segment.
        CloseEncoder(worker.pMainCodec);
        if (worker.pOwner != nullptr)
            OpenEncoders(worker, *worker.pOwner, pReader, pReaderR, true, iBrightness, kOpenMainEncoder);
        if (worker.pMainCodec) {
            EncodeTileFrames(worker, worker.pMainCodec.get(), pictures, store, 0, face, row, column, segment.first,
                             segment.end, true);
        }
    }
    CloseEncoder(worker.pMainCodec);
}

// Averages the eight level bytes of the pictures present. Two pictures with black levels of 10 and
// white levels of 200 sum to 1680, and 1680 / 16 gives 105. With no picture the result is 0.
int TileBrightness(const TileSlotPictures& pictures, int L) {
    L = std::clamp(L, 0, kBatchFrames);
    int64_t sum = 0;
    int64_t frames = 0;
    for (int f = 0; f < L; ++f) {
        const uint8_t* p = pictures[f];
        if (p == nullptr) continue;
        for (int i = 0; i < 4; ++i)
            sum += p[TilePictureLayout::kBlackOffset + i] + p[TilePictureLayout::kWhiteOffset + i];
        ++frames;
    }
    return frames > 0 ? static_cast<int>(sum / (8 * frames)) : 0;
}

// Maps tile corners onto a grid of k + 1 points per edge. A tile writes its top-left point, and
// only the last column and row add the far edge, so workers on different tiles never write the
// same byte. For k = 4, the 16 tiles write 16 + 4 + 4 + 1 = 25 points per face. A missing picture
// leaves its points as they were.
void StoreCornerLevels(PacketStore& store, const TileSlotPictures& pictures, int face, int row, int column, int k,
                       int L) {
    L = std::clamp(L, 0, kBatchFrames);
    const bool bLastColumn = column == k - 1;
    const bool bLastRow = row == k - 1;
    uint8_t* black = store.BlackLevels();
    uint8_t* white = store.WhiteClips();
    for (int f = 0; f < L; ++f) {
        const uint8_t* p = pictures[f];
        if (p == nullptr) continue;
        const uint8_t* b = p + TilePictureLayout::kBlackOffset;
        const uint8_t* w = p + TilePictureLayout::kWhiteOffset;
        auto put = [&](int r, int c, int corner) {
            const std::size_t index = PacketStore::CornerIndex(f, face, r, c);
            black[index] = b[corner];
            white[index] = w[corner];
        };
        put(row, column, 0);
        if (bLastColumn) put(row, column + 1, 1);
        if (bLastRow) put(row + 1, column, 2);
        if (bLastColumn && bLastRow) put(row + 1, column + 1, 3);
    }
}

// Encodes tiles until the shared counter runs out. False means a precondition failed before any
// tile was taken; a cancelled share still returns true.
bool EncodeBatchShareFrom(EncoderWorker& worker, PacketStore* pStore, const TilePictureSource* pPictures,
                          const GatherTileFn& gatherTile) {
    EncodingJob* pJob = worker.pOwner;
    if (pStore == nullptr || pJob == nullptr || pJob->pCurReader.load() == nullptr || pPictures == nullptr)
        return false;
    const SourceReader* pReader = pJob->pCurReader.load();
    // A face edge of 2048 gives k = 8. With k = 0 there are no tiles, so the divisions by k below
    // are not reached.
    const int k = std::clamp(pJob->iResolutionType / 256, 0, kStoreTileRows);
    int L = 0;
    {
        // The lock makes first and end a matching pair, and the clamp turns an end below first
        // into an empty batch.
        EngineLockGuard control(pJob->pipeline.lockBatchControl);
        L = static_cast<int>(std::clamp<int64_t>(
            int64_t{pJob->pipeline.iBatchEnd} - pJob->pipeline.iBatchFirst, 0, kBatchFrames));
    }
    auto collect = [&](int face, int row, int column) {
        TileSlotPictures pictures{};
        for (int slot = 0; slot < kTileSlots; ++slot) pictures[slot] = pPictures->TilePicture(slot, face, row, column);
        return pictures;
    };

    // Each tile taken is analysed, cut into segments and encoded at once, while its pictures
    // are still in the cache.
    const int tiles = 6 * k * k;
    std::atomic<int>& next = pJob->pipeline.iNextTile;
    std::vector<SegmentRange> segments;
    for (int tile = next.fetch_add(1); tile < tiles; tile = next.fetch_add(1)) {
        if (pJob->bCancel) return true;
        // With k = 4, tile 37 is face 2, row 1, column 1, since 2 * 16 + 1 * 4 + 1 = 37.
        const int face = tile / (k * k), row = (tile / k) % k, column = tile % k;
        const TileSlotPictures pictures = collect(face, row, column);
        segments.clear();
        // 4:4:4 output skips the analysis, so the list stays empty and EncodeTileSegments makes a
        // single segment of the batch.
        if (!pReader->bOutput444) AnalyseTile(worker, pictures, *pStore, face, row, column, L, segments);
        const int brightness = TileBrightness(pictures, L);
        if (gatherTile) gatherTile(worker, *pStore, face, row, column, L);
        StoreCornerLevels(*pStore, pictures, face, row, column, k, L);
        EncodeTileSegments(worker, pictures, *pStore, face, row, column, L, segments, brightness);
    }
    return true;
}

// Returns true only to the worker whose bit completes the mask. The control lock is held to the
// end and the queue lock is taken inside it; other code that needs both must keep that order to
// avoid a deadlock.
bool MarkShareDone(EncodingJob& job, int iWorkerIndex) {
    if (iWorkerIndex < 0 || iWorkerIndex >= kMaxWorkers) return false;
    BatchPipeline& pipe = job.pipeline;
    EngineLockGuard control(pipe.lockBatchControl);
    pipe.uDoneMask |= 1u << iWorkerIndex;
    if (pipe.uWorkMask == 0 || pipe.uDoneMask != pipe.uWorkMask) return false;

    // Last worker of the batch: trade the filled store for an empty one from the pool.
    std::unique_ptr<BatchRecord> record;
    {
        EngineLockGuard queue(pipe.lockQueue);
        if (!pipe.vFreeBatches.empty()) {
            record = std::move(pipe.vFreeBatches.front());
            pipe.vFreeBatches.pop_front();
        }
    }
    if (!record) {
        record = std::make_unique<BatchRecord>();
        record->pStore = std::make_unique<PacketStore>();
    }
    record->iFirstFrame = pipe.iBatchFirst;
    record->iEndFrame = pipe.iBatchEnd;
    // The filled store leaves with the record and the record's store becomes current. A pooled
    // record may come without a store, so a new one is made below to keep pCurStore usable.
    std::swap(record->pStore, pipe.pCurStore);
    if (!pipe.pCurStore) pipe.pCurStore = std::make_unique<PacketStore>();
    {
        EngineLockGuard queue(pipe.lockQueue);
        pipe.vReadyBatches.push_back(std::move(record));
    }
    // Both masks at zero are what HandOverBatch waits for, so they are cleared once the store is
    // traded and the record queued.
    pipe.uWorkMask = 0;
    pipe.uDoneMask = 0;
    return true;
}

// Polls for a batch carrying this worker's bit. The share is marked done whatever encodeShare
// returns, since a missing done bit would keep the batch from completing.
void RunWorkerLoop(EncoderWorker& worker, const EncodeShareFn& encodeShare) {
    EncodingJob* pJob = worker.pOwner;
    if (pJob == nullptr || worker.iWorkerIndex < 0 || worker.iWorkerIndex >= kMaxWorkers) return;
    BatchPipeline& pipe = pJob->pipeline;
    const uint32_t bit = 1u << worker.iWorkerIndex;
    worker.bStopped = false;
    while (!pJob->bCancel && !pipe.bStopWorkers) {
        PacketStore* pStore = nullptr;
        bool bMine = false;
        {
            // The raw store pointer stays valid after the lock is released, because the store is
            // traded only when all working bits are done, including this worker's.
            EngineLockGuard control(pipe.lockBatchControl);
            bMine = (pipe.uWorkMask & bit) != 0 && (pipe.uDoneMask & bit) == 0;
            pStore = pipe.pCurStore.get();
        }
        if (!bMine) {
            SleepMs(20);
            continue;
        }
        encodeShare(worker, pStore);
        MarkShareDone(*pJob, worker.iWorkerIndex);
    }
    worker.bStopped = true;
}

namespace {

bool WorkersIdle(BatchPipeline& pipe) {
    EngineLockGuard control(pipe.lockBatchControl);
    return pipe.uWorkMask == 0 && pipe.uDoneMask == 0;
}

}  // namespace

// With a single store the call publishes the batch and waits for the workers, so the caller may
// render into the store again on return. Otherwise it waits for the previous batch, exchanges the
// stores, publishes and returns while the workers encode.
void HandOverBatch(EncodingJob& job, uint32_t first, uint32_t end, int workerCount,
                   const std::function<void()>& exchangeTileStores) {
    BatchPipeline& pipe = job.pipeline;
    const int c = std::clamp(workerCount, 1, kMaxWorkers);
    // Three workers give mask 7, one bit for each worker index from 0.
    const uint32_t mask = (c >= 32) ? ~0u : ((1u << c) - 1);
    if (job.SingleStore()) {
        {
            EngineLockGuard control(pipe.lockBatchControl);
            pipe.uDoneMask = 0;
            pipe.iNextTile = 0;
            pipe.uWorkMask = mask;
            pipe.iBatchFirst = first;
            pipe.iBatchEnd = end;
        }
        while (!WorkersIdle(pipe) && !job.bCancel) SleepMs(20);
        return;
    }
    // The break leaves the lock held, so the idle check, the exchange and the publishing form one
    // step that no worker can enter halfway.
    for (;;) {
        pipe.lockBatchControl.Enter();
        if ((pipe.uWorkMask == 0 && pipe.uDoneMask == 0) || job.bCancel) break;
        pipe.lockBatchControl.Leave();
        SleepMs(20);
    }
    if (job.bCancel && (pipe.uWorkMask != 0 || pipe.uDoneMask != 0)) {
        // The workers leave on cancel without finishing; the tile stores must not change hands
        // under a worker that may still be reading them.
        pipe.lockBatchControl.Leave();
        return;
    }
    if (exchangeTileStores) exchangeTileStores();
    pipe.uDoneMask = 0;
    pipe.iNextTile = 0;
    pipe.uWorkMask = mask;
    pipe.iBatchFirst = first;
    pipe.iBatchEnd = end;
    pipe.lockBatchControl.Leave();
}
