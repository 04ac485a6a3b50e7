/*
 * A batch passes through three steps sharing one BatchPartFiles: the begin call zeroes the offset
 * tables and notes where the records will start, each tile flush fills one slot per stream, and
 * the end call writes the tables between the index records and the exposure bytes. The committed
 * counters move only in the end call, so a batch abandoned earlier leaves them at the previous
 * batch.
 */
#include "projection/ExposurePartFiles.h"

#include <algorithm>

#include "ConvertOmvFormat.h"

BatchDirectoryEntry BeginBatchPart(BatchPartFiles& files, uint32_t first, uint32_t end, int32_t N) {
    for (auto& s : files.streams)
        s.Clear();
    for (auto& table : files.offsets)
        table.assign(6 * static_cast<size_t>(N) * N, 0);
    return {first, end, static_cast<uint32_t>(files.nDataCbPosition)};
}

void FlushTileStreams(BatchPartFiles& files, uint32_t tileIndex) {
    for (int j = 0; j < 4; ++j) {
        bsMemWrite& s = files.streams[j];
        if (files.pDataBk != nullptr && files.pDataBk->IsOpen()) {
            // Taken before the write, so it is the stream's start; an empty stream still gets one,
            // equal to the next stream's. Lengths 100, 0 and 40 from position 1000 give 1000, 1100
            // and 1100.
            if (tileIndex < files.offsets[j].size())
                files.offsets[j][tileIndex] = static_cast<uint64_t>(files.pDataBk->GetPosition());
            if (s.GetLength() > 0)
                files.pDataBk->Serialize(const_cast<uint8_t*>(s.Data()), static_cast<uint64_t>(s.GetLength()));
        } else if (tileIndex < files.offsets[j].size()) {
            files.offsets[j][tileIndex] = 0;
        }
        s.Clear();
    }
}

namespace {
// Writes exactly `size` bytes: `data` cut or padded with zeros.
void WriteSized(bsFileWrite* f, std::span<const uint8_t> data, uint64_t size) {
    if (f == nullptr || !f->IsOpen())
        return;
    const uint64_t n = std::min<uint64_t>(data.size(), size);
    if (n > 0)
        f->Serialize(const_cast<uint8_t*>(data.data()), n);
    static const uint8_t zeros[4096] = {};
    for (uint64_t left = size - n; left > 0;) {
        const uint64_t step = std::min<uint64_t>(left, sizeof zeros);
        f->Serialize(const_cast<uint8_t*>(zeros), step);
        left -= step;
    }
}
}  // namespace

void EndBatchPart(BatchPartFiles& files, const BatchDirectoryEntry& entry, int32_t N,
                  std::span<const uint8_t> indexRecords, std::span<const uint8_t> exposure,
                  std::span<const uint8_t> cornerLevels) {
    // Widened to signed first, so an end below first clamps to 0 frames instead of wrapping to a
    // huge count.
    const int64_t frames = std::clamp<int64_t>(static_cast<int64_t>(entry.end) - static_cast<int64_t>(entry.first), 0, omv::kBatchFrames);
    const uint64_t NN = static_cast<uint64_t>(N) * N;
    const uint64_t tiles = 6 * NN;
    const uint64_t indexBytes = frames * tiles * omv::kTileFrameRecordBytes;
    const uint64_t exposureBytes = frames * omv::kExposureBytesPerTileFrame * NN;
    const uint64_t levelBytes = frames * omv::kCornerBytesPerPointFrame * static_cast<uint64_t>(N + 1) * (N + 1);

    bsFileWrite* cb = files.pDataCb;
    WriteSized(cb, indexRecords, indexBytes);
    for (auto& table : files.offsets) {
        // Guarantees that the span below, tiles * 8 bytes long, stays inside the table.
        table.resize(tiles, 0);
        WriteSized(cb, {reinterpret_cast<const uint8_t*>(table.data()), tiles * 8}, tiles * 8);
    }
    WriteSized(cb, exposure, exposureBytes);
    WriteSized(cb, cornerLevels, levelBytes);
    // Counted from the layout, not the file. With N = 1 and 2 frames: 240 + 192 + 60 + 96 = 588
    // bytes.
    files.nDataCbPosition += indexBytes + 4 * tiles * 8 + exposureBytes + levelBytes;

    if (files.pDataHi != nullptr && files.pDataHi->IsOpen()) {
        BatchDirectoryEntry e = entry;
        files.pDataHi->Transfer(e.first);
        files.pDataHi->Transfer(e.end);
        files.pDataHi->Transfer(e.datacbPosition);
    }
    files.iFramesCommitted = entry.end;
    // A negative position counts as 0, since the cast would make it enormous.
    if (files.pDataBk != nullptr && files.pDataBk->IsOpen())
        files.nDataBkCommitted = static_cast<uint64_t>(std::max<int64_t>(files.pDataBk->GetPosition(), 0));
}
