/*
 * Writes batches through BeginBatchPart, FlushTileStreams and EndBatchPart, then reads the three
 * part files back and checks their bytes. Tile bytes go from four memory streams to ".databk" at
 * each flush, while the records in ".datacb" and the entry in ".datahi" follow when the batch
 * ends. The committed counters move only at that end, so a batch cut short leaves them unchanged.
 * A last part repeats the calls with no files attached.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "projection/ExposurePartFiles.h"
#include "support/TestSupport.h"

namespace {

TEST(BatchPartFiles, RecordsAndDirectory) {
    testsupport::ScratchDir dir("batchparts");
    const int N = 1;
    auto bk = std::make_unique<bsFileWrite>(dir.File("o.databk").c_str());
    auto cb = std::make_unique<bsFileWrite>(dir.File("o.datacb").c_str());
    auto hi = std::make_unique<bsFileWrite>(dir.File("o.datahi").c_str());
    BatchPartFiles files;
    // The struct gets plain pointers here; the unique_ptrs keep ownership and must outlive its
    // last use.
    files.pDataBk = bk.get();
    files.pDataCb = cb.get();
    files.pDataHi = hi.get();

    const BatchDirectoryEntry e0 = BeginBatchPart(files, 0, 2, N);
    for (uint32_t tile = 0; tile < 6; ++tile) {
        for (int j = 0; j < 4; ++j) {
            uint8_t bytes[3] = {uint8_t(tile), uint8_t(j), 0xAB};
            // Stream 2 stays empty, so a tile takes 9 bytes and streams 2 and 3 both start at
            // offset 6 within it.
            files.streams[j].Serialize(bytes, j == 2 ? 0 : 3);
        }
        FlushTileStreams(files, tile);
    }
    // Each block has its own fill byte, so the checks below can tell where one ends and the next
    // begins.
    const std::vector<uint8_t> index(2 * 6 * 20, 0x11), exposure(2 * 30, 0x22), levels(2 * 12 * 4, 0x33);
    EndBatchPart(files, e0, N, index, exposure, levels);
    const BatchDirectoryEntry e1 = BeginBatchPart(files, 2, 40, N);  // 38 frames: records for 31
    EndBatchPart(files, e1, N, {}, {}, {});
    EXPECT_EQ(files.iFramesCommitted, 40u);
    // The second batch flushed no tiles, so the total is still the 54 bytes of the first.
    EXPECT_EQ(files.nDataBkCommitted, 6u * 3 * 3);
    // A batch cut short after its first tile: its tile bytes are in ".databk", but nothing of
    // it is committed.
    BeginBatchPart(files, 40, 45, N);
    uint8_t partial[3] = {1, 2, 3};
    files.streams[0].Serialize(partial, 3);
    FlushTileStreams(files, 0);
    EXPECT_EQ(files.iFramesCommitted, 40u);
    EXPECT_EQ(files.nDataBkCommitted, 6u * 3 * 3);
    // The files are closed before reading so that buffered bytes are on disk.
    bk->Close();
    cb->Close();
    hi->Close();

    auto read = [&](const char* name) {
        std::ifstream in(dir.File(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const auto dbk = read("o.databk"), dcb = read("o.datacb"), dhi = read("o.datahi");
    EXPECT_EQ(dbk.size(), 6u * 3 * 3 + 3);
    // The order is index, four offset tables of 6 eight-byte entries, exposure, levels: 240 + 192
    // + 60 + 96 = 588 bytes.
    const uint64_t batch0 = 2 * 6 * 20 + 4 * 6 * 8 + 2 * 30 + 2 * 12 * 4;
    const uint64_t batch1 = 31 * 6 * 20 + 4 * 6 * 8 + 31 * 30 + 31 * 12 * 4;
    ASSERT_EQ(dcb.size(), batch0 + batch1);
    // Offset table 0 of batch 0: tile t's stream 0 starts at 9t; table 3 at 9t + 6.
    uint64_t off[4][6];
    std::memcpy(off, dcb.data() + 2 * 6 * 20, sizeof off);
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(off[0][t], 9u * t);
        EXPECT_EQ(off[3][t], 9u * t + 6);
        EXPECT_EQ(dbk[off[3][t]], t);
        EXPECT_EQ(dbk[off[3][t] + 1], 3);
    }
    EXPECT_EQ(dcb[2 * 6 * 20 + 4 * 6 * 8], 0x22);
    EXPECT_EQ(dcb[batch0 - 1], 0x33);
    EXPECT_EQ(dcb[batch0 + 5], 0);  // missing records are written as zeros
    ASSERT_EQ(dhi.size(), 24u);
    // An entry is three 32-bit values: first frame, end frame (exclusive, so 40 and not the count
    // 38) and position in ".datacb". The unfinished batch has no entry.
    uint32_t dir0[6];
    std::memcpy(dir0, dhi.data(), 24);
    EXPECT_EQ(dir0[0], 0u);
    EXPECT_EQ(dir0[1], 2u);
    EXPECT_EQ(dir0[2], 0u);
    EXPECT_EQ(dir0[3], 2u);
    EXPECT_EQ(dir0[4], 40u);
    EXPECT_EQ(dir0[5], batch0);

    // Without files the positions still advance and the streams are emptied.
    BatchPartFiles none;
    const auto n0 = BeginBatchPart(none, 0, 2, N);
    none.streams[1].Serialize(const_cast<uint8_t*>(index.data()), 5);
    FlushTileStreams(none, 3);
    EXPECT_EQ(none.streams[1].GetLength(), 0);
    EXPECT_EQ(none.offsets[1][3], 0u);
    EndBatchPart(none, n0, N, index, exposure, levels);
    // The position is 588, the same as with real files, so it is counted and not read from a file.
    EXPECT_EQ(BeginBatchPart(none, 2, 3, N).datacbPosition, batch0);
}

}  // namespace
