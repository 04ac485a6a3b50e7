// How the workers share a batch and encode one tile of it: tile ownership, the segment cuts
// found from the analysis packet sizes, the analysis and main passes of a tile, the worker
// loop and the hand-over of batches between the job thread and the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "encoding/EncoderWorker.h"

struct EncodingJob;
class PacketStore;

// Frames [first, end) of a batch that one fresh encoder turns into a stream.
struct SegmentRange {
    int32_t first = 0;
    int32_t end = 0;
    bool operator==(const SegmentRange&) const = default;
};

// The scene-cut rule on the analysis packet sizes of one tile's batch frames.
std::vector<SegmentRange> SplitSegmentSizes(std::span<const int32_t> sizes);
// The same on the analysis region of the store; a null store gives one segment [0, L).
void SplitSegments(std::vector<SegmentRange>& segments, const PacketStore* pStore, int face, int row, int column,
                   int L);

// Analysis pass of one tile: a fresh "crf" 48 encoder over the batch's L frames into the
// analysis region, then the tile's segment list.
void AnalyseTile(EncoderWorker& worker, const TileSlotPictures& pictures, PacketStore& store, int face, int row,
                 int column, int L, std::vector<SegmentRange>& segments);
// Main pass of one tile: each segment in list order through a fresh main encoder into layer 0,
// its first packet marked as a segment start. An empty list is the single segment [0, L).
void EncodeTileSegments(EncoderWorker& worker, const TileSlotPictures& pictures, PacketStore& store, int face,
                        int row, int column, int L, std::vector<SegmentRange> segments, int iBrightness);

// Tile brightness for the "crf" rule: the mean of the four black levels and four white clips
// over the batch frames whose picture exists.
int TileBrightness(const TileSlotPictures& pictures, int L);
// Writes the tile's corner levels of every batch frame into the store's corner arrays (its
// top-left point, and the right and bottom points of the grid's last column and row).
void StoreCornerLevels(PacketStore& store, const TileSlotPictures& pictures, int face, int row, int column, int k,
                       int L);

// Where the workers find the tile pictures of the batch being encoded.
class TilePictureSource {
public:
    virtual ~TilePictureSource() = default;
    // The picture of tile (face, row, column) in slot 0..31; null when the slot is missing.
    virtual const uint8_t* TilePicture(int slot, int face, int row, int column) const = 0;
    // Overlap of neighbouring tiles in pixels (1..4).
    virtual int TileBorder() const = 0;
};

// Exposure statistics of one tile's 8 x 8 blocks over the batch's L frames.
using GatherTileFn = std::function<void(EncoderWorker& worker, PacketStore& store, int face, int row, int column, int L)>;

// Takes tiles of the current batch one at a time (the pipeline's next-tile counter) until none
// is left, and for each runs the analysis pass (skipped for 4:4:4 pictures) that cuts its
// frames into segments, then the main pass with brightness, exposure statistics and corner
// levels. False when the store, the job's reader or the pictures are missing. Stops between
// tiles on cancel.
bool EncodeBatchShareFrom(EncoderWorker& worker, PacketStore* pStore, const TilePictureSource* pPictures,
                          const GatherTileFn& gatherTile);

// What a worker does with its share of a batch (EncodeBatchShare in the job).
using EncodeShareFn = std::function<bool(EncoderWorker&, PacketStore*)>;

// The worker loop: waits for its bit in the work mask, encodes its share, marks it done, and
// when it finishes last moves the batch's store to the ready queue. Returns on cancel or stop.
void RunWorkerLoop(EncoderWorker& worker, const EncodeShareFn& encodeShare);
// Marks worker w's share of the current batch done; the last worker queues the batch. True
// when this call queued it.
bool MarkShareDone(EncodingJob& job, int iWorkerIndex);
// Job side: hands frames [first, end) to `workerCount` workers. With one shared tile store it
// waits until the workers are done; otherwise it waits for the previous batch, calls
// exchangeTileStores (trading the rendering and encoding tile stores) and returns at once.
// Either wait also ends on cancel, when the workers will not finish.
void HandOverBatch(EncodingJob& job, uint32_t first, uint32_t end, int workerCount,
                   const std::function<void()>& exchangeTileStores);
