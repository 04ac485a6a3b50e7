/*
 * Checks how frames are cut into segments, how tiles are shared among workers and how levels are
 * read from tiles. Synthetic pictures go in, and results come back through a PacketStore or a list
 * of ranges. Splitting is tried on plain size lists first and at the end on sizes from a real
 * analysis encode. The OmvFile gets its reader before OpenEncoders runs, and HandOverBatch comes
 * before a worker takes its share.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "EncodingFixtures.h"
#include "encoding/PacketStore.h"
#include "encoding/TileEncoding.h"
#include "jobs/OmvFile.h"

using namespace encodingtest;

namespace {

using Segments = std::vector<SegmentRange>;

// Sizes hold one number per frame, and the ranges are half-open and cover the batch in order. A
// cut falls just before the frame that stands out: {0, 3}, {3, 6} makes frame 3 open the second
// piece.
TEST(SplitSegmentsTest, CutsWhereThePictureChangesMost) {
    struct Case {
        const char* what;
        std::vector<int32_t> sizes;
        Segments expected;
    };
    // The two r cases pin the limit: after a first frame of 1000, a frame of 640 still cuts and
    // one of 639 does not. In the 12-frame case the later of the equal peaks goes first, at 8, and
    // the left piece is then cut at 3, hence the sorting. A cut at 3 of 4 frames would leave a
    // piece of one frame.
    const Case cases[] = {
        {"3 frames are never cut", {5000, 5000, 5000}, {{0, 3}}},
        {"4 frames cut at 2", {5000, 300, 4900, 300}, {{0, 2}, {2, 4}}},
        {"4 frames are not cut at 3", {5000, 300, 300, 4900}, {{0, 4}}},
        {"the worked case", {5000, 300, 300, 4900, 300, 300}, {{0, 3}, {3, 6}}},
        {"r = 360 still cuts", {1000, 0, 640, 0}, {{0, 2}, {2, 4}}},
        {"r = 361 does not", {1000, 0, 639, 0}, {{0, 4}}},
        {"ties go to the later frame", {1000, 0, 1000, 1000, 0, 0}, {{0, 3}, {3, 6}}},
        {"pieces are cut again and sorted", {1000, 0, 0, 1000, 0, 0, 0, 0, 1000, 0, 0, 0}, {{0, 3}, {3, 8}, {8, 12}}},
        {"a single frame", {5000}, {{0, 1}}},
        {"empty batch", {}, {{0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitSegmentSizes(c.sizes), c.expected) << c.what;

    std::vector<int32_t> calm(31, 300);
    calm[0] = 5000;
    EXPECT_EQ(SplitSegmentSizes(calm), (Segments{{0, 31}})) << "every r above 360";

    Segments none;
    SplitSegments(none, nullptr, 0, 0, 0, 6);
    EXPECT_EQ(none, (Segments{{0, 6}})) << "no store, no cut";
}

// Workers take tiles from a shared counter: a worker that starts first (or runs faster) takes
// what the others have not, every tile is encoded exactly once, and the counter starts again
// with the next batch.
TEST(TileClaimTest, WorkersTakeEachTileOnceWhoeverComesFirst) {
    av_log_set_level(AV_LOG_ERROR);
    SourceReader reader;
    MakeVideoReader(reader, 40000000);
    OmvFile omv(false, false);
    omv.iResolutionType = 256;  // k = 1: six tiles
    omv.iSpeed = 32;
    omv.pCurReader = &reader;
    const int L = 3;
    SyntheticTiles tiles(1, L);
    std::array<EncoderWorker, 2> workers;
    for (int w = 0; w < 2; ++w) {
        workers[w].pOwner = &omv;
        workers[w].iWorkerIndex = w;
        workers[w].iWorkerCount = 2;
        ASSERT_TRUE(OpenEncoders(workers[w], omv, &reader, nullptr, false, 0, 63));
    }
    std::map<int, std::vector<int>> taken;  // worker -> tiles
    // Records only which face each worker took. That is enough to name a tile, because k = 1
    // leaves one row and one column.
    const GatherTileFn gather = [&](EncoderWorker& w, PacketStore&, int face, int, int, int) {
        taken[w.iWorkerIndex].push_back(face);
    };
    PacketStore store;
    HandOverBatch(omv, 0, L, 2, nullptr);
    // Both shares run one after the other on this thread, so worker 1 finds all six tiles free and
    // worker 0 finds none. Having nothing to take still counts as success.
    ASSERT_TRUE(EncodeBatchShareFrom(workers[1], &store, &tiles, gather));
    ASSERT_TRUE(EncodeBatchShareFrom(workers[0], &store, &tiles, gather));
    EXPECT_EQ(taken[1], (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(taken[0].empty());
    for (int face = 0; face < 6; ++face)
        for (int f = 0; f < L; ++f) EXPECT_GT(store.SlotSize(0, f, face, 0, 0), 0) << face << " " << f;

    // The next batch starts from the first tile again.
    omv.pipeline.uWorkMask = omv.pipeline.uDoneMask = 0;
    taken.clear();
    // Frames 3 to 5 follow. Worker 0 goes first this time and gets all six tiles, which it could
    // not if the counter had stayed at the end.
    HandOverBatch(omv, L, 2 * L, 2, nullptr);
    ASSERT_TRUE(EncodeBatchShareFrom(workers[0], &store, &tiles, gather));
    EXPECT_EQ(taken[0].size(), 6u);
    for (auto& w : workers) CloseEncoders(w);
}

TEST(TileLevelsTest, BrightnessAndCornerLevelsComeFromTheLevelBytes) {
    const int k = 2;
    SyntheticTiles tiles(k, 3);
    PacketStore store;
    for (int slot = 0; slot < 3; ++slot)
        for (int row = 0; row < k; ++row)
            for (int column = 0; column < k; ++column) {
                uint8_t* p = tiles.Mutable(slot, 5, row, column);
                for (int i = 0; i < 4; ++i) {
                    p[TilePictureLayout::kBlackOffset + i] = static_cast<uint8_t>(10 * slot + 4 * row + 2 * column + i);
                    p[TilePictureLayout::kWhiteOffset + i] = static_cast<uint8_t>(100 + i);
                }
            }
    TileSlotPictures pictures = tiles.Pictures(5, 1, 1);
    // Frame sums: black 4 corners (6+0..3 + 10 f) and white 4 x 101.5, over frames 0..2.
    const int sum = (6 + 7 + 8 + 9) * 3 + 4 * 10 * (0 + 1 + 2) + (100 + 101 + 102 + 103) * 3;
    // Three frames of eight levels give 24 values. Their sum is 90 + 120 + 1218 = 1428, and 1428 /
    // 24 = 59.5 is cut to 59.
    EXPECT_EQ(TileBrightness(pictures, 3), sum / 24);
    pictures[1] = nullptr;  // missing frames do not count
    const int sum2 = (6 + 7 + 8 + 9) * 2 + 4 * 10 * 2 + (100 + 101 + 102 + 103) * 2;
    EXPECT_EQ(TileBrightness(pictures, 3), sum2 / 16);
    // With every picture missing there is nothing to average, and the result is 0.
    EXPECT_EQ(TileBrightness(TileSlotPictures{}, 3), 0);

    for (int row = 0; row < k; ++row)
        for (int column = 0; column < k; ++column)
            StoreCornerLevels(store, tiles.Pictures(5, row, column), 5, row, column, k, 3);
    for (int f = 0; f < 3; ++f)
        for (int r = 0; r <= k; ++r)
            for (int c = 0; c <= k; ++c) {
                // Grid point (r, c) is the top-left corner of tile (r, c), or the right or bottom
                // corner of the last tile of its row or column.
                const int row = std::min(r, k - 1), column = std::min(c, k - 1);
                const int corner = (r > row ? 2 : 0) + (c > column ? 1 : 0);
                // A face holds 33 x 33 = 1089 grid points and a frame has six faces, 6534 points.
                // For f = 1, r = 2, c = 1 the index is 6534 + 5445 + 66 + 1 = 12046, and the black
                // level is 10 + 4 + 2 + 2 = 18.
                const std::size_t at = f * 6534 + 5 * 1089 + r * 33 + c;
                EXPECT_EQ(store.BlackLevels()[at], 10 * f + 4 * row + 2 * column + corner) << f << r << c;
                EXPECT_EQ(store.WhiteClips()[at], 100 + corner);
            }
}

TEST(AnalyseTileTest, HardSceneChangeStartsANewSegment) {
    av_log_set_level(AV_LOG_ERROR);
    SourceReader reader;
    MakeVideoReader(reader, 40000000);
    OmvFile omv(false, false);
    omv.iResolutionType = 256;
    omv.pCurReader = &reader;
    EncoderWorker worker;
    worker.pOwner = &omv;
    ASSERT_TRUE(OpenEncoders(worker, omv, &reader, nullptr, false, 0, 63));

    const int L = 10;
    SyntheticTiles tiles(1, L);
    for (int f = 0; f < L; ++f)
        if (f < 6)
            DrawTilePicture(tiles.Mutable(f, 0, 0, 0), Scene::kGradient, f, 1, false);
        else  // a still picture of a different scene
            DrawTilePicture(tiles.Mutable(f, 0, 0, 0), Scene::kNoise, 0, 9, false);
    PacketStore store;
    Segments segments;
    // Frame 6 is the only change of scene, since the noise picture is repeated unchanged after it.
    AnalyseTile(worker, tiles.Pictures(0, 0, 0), store, 0, 0, 0, L, segments);
    for (int f = 0; f < L; ++f) EXPECT_GT(store.SlotSize(kAnalysisRegion, f, 0, 0, 0), 0) << f;
    EXPECT_EQ(segments, (Segments{{0, 6}, {6, 10}}));
}

}  // namespace
