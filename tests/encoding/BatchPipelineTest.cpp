/*
 * Runs the batch pipeline from drawn tiles to decoded video: HandOverBatch gives a batch to the
 * worker threads, they encode it into a PacketStore, and a writer thread passes the result to
 * RecordingSteps, whose bytes are cut up by their index and decoded. Smaller tests call
 * MarkShareDone, HandOverBatch, WriteBatch and PacketStore::Clear directly and look at the state
 * they share in omv.pipeline: the work and done masks, the current store, the ready queue and the
 * pool of free records. Tests that hand over or finish a batch call ResetForJob first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "EncodingFixtures.h"
#include "encoding/BatchPipeline.h"
#include "encoding/BatchWriter.h"
#include "encoding/PacketStore.h"
#include "encoding/TileEncoding.h"
#include "frame/EngineClock.h"
#include "support/TestSupport.h"
#include "jobs/OmvFile.h"

using namespace encodingtest;

namespace {

// Puts the value together from the lowest byte up, so the record needs no alignment and the host's
// byte order does not matter: 01 02 00 00 gives 513.
uint32_t ReadUint32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Keeps, per batch, what the writer produced: each tile's layer-0 bytes, the index records
// and the corner levels, and checks that layers 1 to 3 stay empty.
class RecordingSteps : public BatchPartSteps {
public:
    // The end frame is exclusive, so first 7 and end 12 mean 5 frames. otherLayerBytes adds up
    // layers 1 to 3 over all tiles of the batch and is expected to stay 0.
    struct Batch {
        uint32_t first = 0, end = 0;
        std::map<int, std::vector<uint8_t>> tileBytes;
        std::vector<uint8_t> index;
        std::vector<uint8_t> corners;
        int otherLayerBytes = 0;
    };

    // Adds the entry that FlushTile and EndBatch then fill through batches.back(), so it has to
    // come first for each batch.
    void BeginBatch(EncodingJob&, const BatchRecord& record, BatchWorkBuffers&) override {
        batches.push_back({record.iFirstFrame, record.iEndFrame});
    }
    void FlushTile(EncodingJob& omv, int iTileIndex, BatchWorkBuffers&) override {
        auto& streams = omv.pipeline.layerStreams;
        // The bytes are copied out before the streams are cleared below. The clearing is what lets
        // the next tile's entry hold that tile's bytes alone.
        batches.back().tileBytes[iTileIndex] = streams[0].Buffer();
        for (int layer = 1; layer < 4; ++layer) batches.back().otherLayerBytes += static_cast<int>(streams[layer].GetLength());
        for (auto& stream : streams) stream.Clear();
    }
    void EndBatch(EncodingJob& omv, const BatchRecord& record, BatchWorkBuffers& buffers) override {
        // Tiles per face edge: a resolution of 512 gives k 2, hence 6 * 2 * 2 = 24 tiles per
        // frame.
        const int k = omv.iResolutionType / 256;
        const std::size_t frames = record.iEndFrame - record.iFirstFrame;
        // Only the part of the index that this batch uses is kept, at 20 bytes per tile and frame:
        // 7 frames at k 2 take 7 * 24 * 20 = 3360 bytes.
        batches.back().index.assign(omv.pipeline.vTileFrameIndex.begin(),
                                    omv.pipeline.vTileFrameIndex.begin() + frames * 6 * k * k * 20);
        batches.back().corners = buffers.vCornerLevels;
    }

    std::vector<Batch> batches;
};

// The encoding side's view of two tile stores that trade places at each hand-over.
class TradedTiles : public TilePictureSource {
public:
    // Follows the pointer on every call, so workers read the other store as soon as the two are
    // swapped. The pointer has no lock of its own, which is why the swap may only happen while no
    // worker is encoding.
    const uint8_t* TilePicture(int slot, int face, int row, int column) const override {
        return encoding->TilePicture(slot, face, row, column);
    }
    int TileBorder() const override { return encoding->TileBorder(); }
    // Neither store is owned; both have to outlive the worker threads.
    SyntheticTiles* encoding = nullptr;
    SyntheticTiles* rendering = nullptr;
};

// k is the number of tiles per face edge, so a frame has 6 * k * k tiles.
struct PipelineCase {
    bool stereo;
    int k;
};

class BatchPipelineRun : public ::testing::TestWithParam<PipelineCase> {};

// Draws batch frames [first, end) into a tile store: every tile its own picture, and a cut to
// a still picture of another scene at frame 4 in half of the tiles.
void RenderBatch(SyntheticTiles& tiles, int first, int end, bool stereo) {
    const int k = tiles.K();
    for (int frame = first; frame < end; ++frame)
        for (int face = 0; face < 6; ++face)
            for (int row = 0; row < k; ++row)
                for (int column = 0; column < k; ++column) {
                    // The same number under which the writer reports the tile: face 2, row 1,
                    // column 0 at k 2 gives (2 * 2 + 1) * 2 + 0 = 10.
                    const int tile = (face * k + row) * k + column;
                    // Slots count from the start of the batch: frame 9 of the batch 7 to 12 goes
                    // to slot 2.
                    uint8_t* p = tiles.Mutable(frame - first, face, row, column);
                    // Odd tiles switch to noise drawn with a constant frame number, so they stand
                    // still from frame 4 on. The cut therefore lies inside the first batch, while
                    // the second, starting at frame 7, has noise in its odd tiles throughout.
                    if (tile % 2 == 1 && frame >= 4)
                        DrawTilePicture(p, Scene::kNoise, 0, tile, stereo);
                    else
                        DrawTilePicture(p, tile % 3 == 0 ? Scene::kRings : Scene::kGradient, frame, tile, stereo);
                }
}

TEST_P(BatchPipelineRun, TwoBatchesDecodePerTileAndMatchTheirIndex) {
    av_log_set_level(AV_LOG_ERROR);
    const bool stereo = GetParam().stereo;
    const int k = GetParam().k;
    const int workers = 2;
    const std::pair<int, int> batches[] = {{0, 7}, {7, 12}};
    const int totalFrames = 12;

    SourceReader reader;
    MakeVideoReader(reader, 40000000, stereo);
    OmvFile omv(false, false);
    omv.iResolutionType = 256 * k;
    omv.iSpeed = 32;
    omv.iQuality = 0;
    omv.pCurReader = &reader;
    BatchPipeline& pipe = omv.pipeline;
    // 20 bytes for each tile and frame, with room for 31 frames; the batches here use 7 and 5 of
    // them.
    pipe.vTileFrameIndex.assign(20 * 6 * k * k * 31, 0);
    RecordingSteps steps;
    // Set before the writer thread starts, so that the first batch already goes to the recorder.
    pipe.pPartSteps = &steps;
    pipe.ResetForJob();

    // Seven slots, because the longer batch has 7 frames; a slot past the end would read as a
    // missing picture.
    SyntheticTiles storeA(k, 7), storeB(k, 7);
    TradedTiles view;
    view.encoding = &storeA;
    view.rendering = &storeB;
    // Atomic because both workers call gather at the same time.
    std::atomic<int> gathered{0};
    GatherTileFn gather = [&](EncoderWorker&, PacketStore&, int, int, int, int L) {
        EXPECT_GT(L, 0);
        ++gathered;
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        auto worker = std::make_unique<EncoderWorker>();
        worker->pOwner = &omv;
        worker->iWorkerIndex = w;
        worker->iWorkerCount = workers;
        // All encoders are opened before the first thread starts, so a failure here can leave the
        // test without a running thread behind it.
        ASSERT_TRUE(OpenEncoders(*worker, omv, &reader, nullptr, false, 0, 63));
        pipe.vWorkers.push_back(std::move(worker));
    }
    // Threads start once vWorkers is complete. Each one captures its worker's address by value,
    // because the loop variable is gone by the time the thread uses it; the vector keeps the
    // ownership.
    for (auto& worker : pipe.vWorkers)
        threads.emplace_back([&, pWorker = worker.get()] {
            RunWorkerLoop(*pWorker, [&](EncoderWorker& wk, PacketStore* pStore) {
                return EncodeBatchShareFrom(wk, pStore, &view, gather);
            });
        });
    std::thread writer([&] { BatchWriterThread(omv); });

    // The job: render each batch into the rendering store, then hand it over.
    for (auto [first, end] : batches) {
        RenderBatch(*view.rendering, first, end, stereo);
        // The callback swaps the two pointers, so the next pass draws into the store that the
        // workers are not reading. view.rendering is looked up anew in each pass for that reason.
        HandOverBatch(omv, first, end, workers, [&] { std::swap(view.encoding, view.rendering); });
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            // Both locks are held together, so the queue and the masks are read as one state and
            // not at two different moments.
            EngineLockGuard queue(pipe.lockQueue);
            EngineLockGuard control(pipe.lockBatchControl);
            // The count alone would end the wait too early: BeginBatch already raises it to 2,
            // before the second batch's tiles, index and corner levels are recorded.
            return steps.batches.size() == 2 && !pipe.bWriterBusy && pipe.vReadyBatches.empty() &&
                   pipe.uWorkMask == 0 && pipe.uDoneMask == 0;
        },
        120));
    // The stop flags are raised after the pipeline has run empty, so no batch is cut off. Once all
    // threads are joined, the checks below can read steps.batches and the pipeline without a lock.
    pipe.bStopWorkers = true;
    pipe.bStopWriter = true;
    for (auto& t : threads) t.join();
    writer.join();
    for (auto& worker : pipe.vWorkers) EXPECT_TRUE(worker->bStopped);
    EXPECT_TRUE(pipe.bWriterStopped);
    // Written records are pooled; the second batch may have reused the first one's record.
    EXPECT_GE(pipe.vFreeBatches.size(), 1u);
    EXPECT_TRUE(pipe.vReadyBatches.empty());

    const int tiles = 6 * k * k;
    // One gather call per tile and batch, whatever the number of frames: 48 at k 2.
    EXPECT_EQ(gathered.load(), 2 * tiles);
    ASSERT_EQ(steps.batches.size(), 2u);
    std::map<int, std::vector<std::vector<uint8_t>>> tilePackets;  // over both batches
    int cutTiles = 0;
    for (std::size_t b = 0; b < 2; ++b) {
        const auto& batch = steps.batches[b];
        EXPECT_EQ(batch.first, static_cast<uint32_t>(batches[b].first));
        EXPECT_EQ(batch.end, static_cast<uint32_t>(batches[b].second));
        EXPECT_EQ(batch.otherLayerBytes, 0);
        const int L = static_cast<int>(batch.end - batch.first);
        for (int tile = 0; tile < tiles; ++tile) {
            // The index records cut the tile's bytes into its packets, segment by segment.
            const std::vector<uint8_t>& bytes = batch.tileBytes.at(tile);
            std::size_t offset = 0;
            std::vector<std::vector<std::vector<uint8_t>>> segments;
            for (int f = 0; f < L; ++f) {
                // Records are ordered by frame, then tile. Bytes 0 to 3 hold the markers of layers
                // 0 to 3, followed by four 32-bit sizes from byte 4 on. Frame 1, tile 2 at k 2
                // starts at 20 * (24 + 2) = 520.
                const uint8_t* record = batch.index.data() + 20 * (f * tiles + tile);
                const uint32_t size = ReadUint32(record + 4);
                ASSERT_GT(size, 0u);
                // Checked before the bytes are cut out, so a wrong size ends the test and does not
                // read past the tile's data.
                ASSERT_LE(offset + size, bytes.size());
                for (int layer = 1; layer < 4; ++layer) {
                    EXPECT_EQ(record[layer], 0);
                    EXPECT_EQ(ReadUint32(record + 4 + 4 * layer), 0u);
                }
                ASSERT_TRUE(record[0] == 128 || record[0] == 0);
                // A batch has to open with a new segment. Without that, segments.back() below
                // would be called on an empty vector.
                if (f == 0) {
                    ASSERT_EQ(record[0], 128);
                }
                if (record[0] == 128) segments.emplace_back();
                segments.back().emplace_back(bytes.begin() + offset, bytes.begin() + offset + size);
                // Collected across both batches as well, for decoding the tile as one stream at
                // the end.
                tilePackets[tile].push_back(segments.back().back());
                offset += size;
            }
            EXPECT_EQ(offset, bytes.size()) << "index sizes add up to the bytes written";
            if (segments.size() > 1) ++cutTiles;
            for (const auto& segment : segments) {
                // Each segment gets a fresh decoder, so it can only yield one picture per packet
                // if it needs nothing from the segments before it.
                const auto decoded = DecodeH264(segment);
                ASSERT_EQ(decoded.size(), segment.size()) << "segment decodes on its own";
                EXPECT_TRUE(decoded[0].keyFrame);
            }
        }
        // Corner levels reach the writer's buffer: per frame the black levels of faces 0..5,
        // then the white clips. Tile t's black levels are 10 + t % 7 + corner.
        const std::size_t points = static_cast<std::size_t>(k + 1) * (k + 1);
        for (int f = 0; f < L; ++f) {
            const uint8_t* black = batch.corners.data() + f * 12 * points;
            EXPECT_EQ(black[0], 10);  // tile 0, top-left
            const int last = tiles - 1;  // face 5, last tile: its bottom-right corner
            // At k 2 the last tile is 23, and 10 + 23 % 7 + 3 gives 15, expected at byte 53.
            EXPECT_EQ(black[6 * points - 1], 10 + last % 7 + 3);
            EXPECT_GE(black[6 * points], 20);  // first white clip
        }
    }
    EXPECT_GT(cutTiles, 0) << "the scene cut at frame 4 starts new segments";

    for (int tile = 0; tile < tiles; ++tile) {
        // All 12 frames go through a single decoder, which shows that the second batch's packets
        // can follow the first one's in the same stream.
        const auto decoded = DecodeH264(tilePackets[tile]);
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(totalFrames)) << tile;
        for (const auto& picture : decoded) {
            EXPECT_EQ(picture.width, 256);
            EXPECT_EQ(picture.height, stereo ? 512 : 256);
        }
    }
}

// Mono at k 2 has 24 tiles of 256 x 256 per frame; stereo at k 1 has 6 tiles of 256 x 512, one eye
// above the other.
INSTANTIATE_TEST_SUITE_P(Layouts, BatchPipelineRun,
                         ::testing::Values(PipelineCase{false, 2}, PipelineCase{true, 1}),
                         [](const auto& info) { return info.param.stereo ? "Stereo" : "Mono"; });

TEST(BatchHandInTest, LastWorkerQueuesTheStoreAndTakesAPooledOne) {
    OmvFile omv(false, false);
    BatchPipeline& pipe = omv.pipeline;
    pipe.ResetForJob();
    // Remembered as a plain address, because the store itself moves into the ready record and is
    // recognised there by identity.
    PacketStore* filled = pipe.pCurStore.get();
    pipe.iBatchFirst = 31;
    pipe.iBatchEnd = 40;
    pipe.uWorkMask = 3;
    // Worker w reports with bit w. With a work mask of 3, worker 1 sets the done mask to 2 and is
    // not the last; worker 0 then completes it, which queues the batch, clears both masks and
    // returns true.
    EXPECT_FALSE(MarkShareDone(omv, 1));
    EXPECT_EQ(pipe.uDoneMask, 2u);
    EXPECT_TRUE(MarkShareDone(omv, 0));
    EXPECT_EQ(pipe.uWorkMask, 0u);
    EXPECT_EQ(pipe.uDoneMask, 0u);
    ASSERT_EQ(pipe.vReadyBatches.size(), 1u);
    EXPECT_EQ(pipe.vReadyBatches.front()->pStore.get(), filled);
    EXPECT_EQ(pipe.vReadyBatches.front()->iFirstFrame, 31u);
    EXPECT_EQ(pipe.vReadyBatches.front()->iEndFrame, 40u);
    // The free pool is empty at this point, so the pipeline had to get itself another store to go
    // on with.
    ASSERT_NE(pipe.pCurStore, nullptr);
    EXPECT_NE(pipe.pCurStore.get(), filled);

    // A written record goes back to the pool; the next batch takes its store from there.
    pipe.vFreeBatches.push_back(std::move(pipe.vReadyBatches.front()));
    pipe.vReadyBatches.pop_front();
    PacketStore* current = pipe.pCurStore.get();
    pipe.uWorkMask = 1;
    // The two stores change roles: the current one leaves with the queued record, and the one
    // filled first comes back out of the pool as the current store.
    EXPECT_TRUE(MarkShareDone(omv, 0));
    EXPECT_TRUE(pipe.vFreeBatches.empty());
    EXPECT_EQ(pipe.pCurStore.get(), filled);
    EXPECT_EQ(pipe.vReadyBatches.front()->pStore.get(), current);

    // ResetForJob moves ready records back to the pool.
    pipe.ResetForJob();
    EXPECT_TRUE(pipe.vReadyBatches.empty());
    EXPECT_EQ(pipe.vFreeBatches.size(), 1u);
}

// One store, whether the engine was asked for it or the job chose it for its memory: the
// hand-over must wait until the workers are done before the store is rendered into again.
TEST(BatchHandOverTest, SingleStoreWaitsForTheWorkersAndCancelEndsTheWait) {
    for (const bool chosenByJob : {false, true}) {
        SCOPED_TRACE(chosenByJob ? "chosen by the job" : "engine option");
        // The first pass asks for the single store through the constructor, the second through
        // bSingleStoreJob; both have to behave alike.
        OmvFile omv(!chosenByJob, false);
        omv.bSingleStoreJob = chosenByJob;
        BatchPipeline& pipe = omv.pipeline;
        pipe.ResetForJob();
        // A worker that finishes after a while.
        std::thread worker([&] {
            // Waiting for the mask keeps the share from being reported before the batch is handed
            // over. The pause after it gives a hand-over that does not wait time to return with
            // the mask still set, which the check below would notice.
            testsupport::WaitUntil([&] { EngineLockGuard g(pipe.lockBatchControl); return pipe.uWorkMask != 0; }, 60);
            SleepMs(100);
            MarkShareDone(omv, 0);
        });
        // With one store there is nothing to swap, hence no callback.
        HandOverBatch(omv, 0, 5, 1, nullptr);
        EXPECT_EQ(pipe.uWorkMask, 0u);
        EXPECT_EQ(pipe.vReadyBatches.size(), 1u);
        worker.join();

        // No worker takes the batch: a cancel must still end the wait.
        std::thread canceller([&] {
            SleepMs(200);
            omv.bCancel = true;
        });
        // Two workers are expected but none is running, so only the cancel can end this call. Bits
        // 0 and 1 stay set, which leaves the mask at 3.
        HandOverBatch(omv, 5, 9, 2, nullptr);
        canceller.join();
        EXPECT_EQ(pipe.uWorkMask, 3u);
    }
}

TEST(BatchHandOverTest, TwoStoresTradePlacesOnlyWhenTheWorkersAreIdle) {
    OmvFile omv(false, false);
    BatchPipeline& pipe = omv.pipeline;
    pipe.ResetForJob();
    int exchanges = 0;
    // No earlier batch is in work, so the swap happens at once and the call returns although
    // nobody encodes the new batch.
    HandOverBatch(omv, 0, 4, 2, [&] { ++exchanges; });
    EXPECT_EQ(exchanges, 1);
    EXPECT_EQ(pipe.uWorkMask, 3u);
    EXPECT_EQ(pipe.iBatchFirst, 0u);
    EXPECT_EQ(pipe.iBatchEnd, 4u);

    // The previous batch is still being encoded and nobody finishes it: cancel ends the wait
    // without trading the stores under the workers.
    std::thread canceller([&] {
        SleepMs(200);
        omv.bCancel = true;
    });
    HandOverBatch(omv, 4, 8, 2, [&] { ++exchanges; });
    canceller.join();
    EXPECT_EQ(exchanges, 1);
    // The first frame is still 0 and not 4: a cancelled hand-over leaves the batch in work as it
    // was.
    EXPECT_EQ(pipe.iBatchFirst, 0u);
}

TEST(WriteBatchTest, RefusesWithoutReaderOrIndex) {
    OmvFile omv(false, false);
    omv.iResolutionType = 512;
    // Sized for 2 tiles per face edge, to match 512 / 256. The test then supplies one missing
    // piece after another until WriteBatch accepts.
    BatchWorkBuffers buffers(2);
    BatchRecord record;
    record.pStore = std::make_unique<PacketStore>();
    record.iEndFrame = 3;
    EXPECT_FALSE(WriteBatch(omv, record, buffers));  // no reader
    SourceReader reader;
    omv.pCurReader = &reader;
    EXPECT_FALSE(WriteBatch(omv, record, buffers));  // no tile-frame index
    omv.pipeline.vTileFrameIndex.assign(20 * 6 * 4 * 31, 0);
    // The store holds no packets at all, which is no reason to refuse: three frames of empty tiles
    // can be written.
    EXPECT_TRUE(WriteBatch(omv, record, buffers));
    // Buffers for 3 tiles per edge do not fit a job with 2, even though reader and index are now
    // in place.
    BatchWorkBuffers wrongSize(3);
    EXPECT_FALSE(WriteBatch(omv, record, wrongSize));
}

}  // namespace

namespace {

TEST(PacketStoreTest, ClearEmptiesOutputLayersLevelsAndHistograms) {
    PacketStore store;
    for (int region = 0; region < kStoreRegions; ++region) {
        // High indices in every dimension, so a Clear that covered only the front of the store
        // would leave this packet behind.
        AVPacket* packet = store.SlotPacket(region, 30, 5, 23, 23);
        ASSERT_NE(packet, nullptr);
        ASSERT_EQ(av_new_packet(packet, 10), 0);
        store.Slot(region, 30, 5, 23, 23).iMarker = 128;
    }
    store.BlackLevels()[PacketStore::CornerIndex(30, 5, 24, 24)] = 7;
    store.WhiteClips()[PacketStore::CornerIndex(0, 0, 0, 0)] = 9;
    store.histograms.Prepare(2);
    ASSERT_NE(store.histograms.Worker(23), nullptr);

    store.Clear();
    // Only the output layers are expected to be empty. The analysis region keeps its packet of 10
    // bytes, as checked after the loop.
    for (int region = 0; region < kOutputLayers; ++region) {
        EXPECT_EQ(store.SlotSize(region, 30, 5, 23, 23), 0);
        EXPECT_EQ(store.Slot(region, 30, 5, 23, 23).iMarker, 0);
    }
    EXPECT_EQ(store.SlotSize(kAnalysisRegion, 30, 5, 23, 23), 10) << "analysis sizes are rewritten per tile";
    EXPECT_EQ(store.BlackLevels()[PacketStore::CornerIndex(30, 5, 24, 24)], 0);
    EXPECT_EQ(store.WhiteClips()[0], 0);
    // Existing looks a worker's histograms up, and null shows that those handed out for worker 23
    // before are gone.
    EXPECT_EQ(store.histograms.Existing(23), nullptr);
}

}  // namespace
