// The part files of a container under construction: per batch, the tile streams appended to
// ".databk", the batch's records to ".datacb" and its directory entry to ".datahi".
//
// Per batch the batch writer calls BeginBatchPart, then for every tile (in tile-index order)
// its packet collection into the four memory streams followed by FlushTileStreams, and
// finally EndBatchPart (after AnalyseBatch has given the batch's exposure bytes).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/ByteStreams.h"

struct BatchDirectoryEntry {
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t datacbPosition = 0;  // where the batch's records start in ".datacb"
};

// The part files and the per-batch memory of the batch writer. Any file may be missing (null):
// its writes are skipped, but positions advance as if it were there.
struct BatchPartFiles {
    bsFileWrite* pDataBk = nullptr;  // tile stream data
    bsFileWrite* pDataCb = nullptr;  // per-batch records
    bsFileWrite* pDataHi = nullptr;  // batch directory
    uint64_t nDataCbPosition = 0;    // bytes appended to ".datacb" so far
    // What the files hold in whole batches: a batch cut short by a cancel may have appended
    // tile streams to ".databk" but no records, and its frames are not in the container.
    uint32_t iFramesCommitted = 0;   // end frame of the last batch whose records are written
    uint64_t nDataBkCommitted = 0;   // ".databk" bytes of those batches
    std::array<bsMemWrite, 4> streams;               // one tile's packets, four streams
    std::array<std::vector<uint64_t>, 4> offsets;    // ".databk" position per stream and tile
};

// Starts a batch of frames [first, end): the directory entry, and empty memory streams.
BatchDirectoryEntry BeginBatchPart(BatchPartFiles& files, uint32_t first, uint32_t end, int32_t N);
// Appends the four streams of tile `tileIndex` (face*N*N + row*N + column) to ".databk",
// recording where each starts, and empties them.
void FlushTileStreams(BatchPartFiles& files, uint32_t tileIndex);
// Appends the batch's records to ".datacb" (index records K'*6*N*N*20 bytes, the four offset
// tables, exposure bytes K'*30*N*N, corner levels K'*12*(N+1)^2, with K' = min(end - first,
// 31)) and its directory entry to ".datahi". Inputs shorter than their size are padded with
// zeros, longer ones cut, so the record layout always holds. Commits the batch: its end frame
// and the ".databk" length become iFramesCommitted and nDataBkCommitted.
void EndBatchPart(BatchPartFiles& files, const BatchDirectoryEntry& entry, int32_t N,
                  std::span<const uint8_t> indexRecords, std::span<const uint8_t> exposure,
                  std::span<const uint8_t> cornerLevels);
