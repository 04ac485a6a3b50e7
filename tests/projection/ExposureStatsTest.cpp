#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "projection/ExposureRowBins.h"
#include "projection/ExposureStats.h"
#include "projection/TileBuffers.h"
#include "support/TestSupport.h"

namespace {

struct Batch {
    int N;
    std::unique_ptr<TileGeometry> g = std::make_unique<TileGeometry>();
    ExposureHistograms hist;
    std::vector<uint8_t> exposure;
    explicit Batch(int n) : N(n), hist(n), exposure(size_t(kBatchFrames) * 30 * n * n) { BuildTileGeometry(*g, N); }

    // Frame k: every tile's samples in one bin (A once, B twice), `binOf(tile)` chooses it.
    template <typename BinOf>
    void Fill(int k, BinOf binOf, int worker = 0, uint32_t samples = 1000) {
        uint32_t* A = hist.Worker(worker);
        uint32_t* B = A + hist.ArrayEntries();
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < N; ++r)
                for (int c = 0; c < N; ++c) {
                    const int bin = binOf(f, r, c);
                    A[hist.Index(k, bin, f, r, c)] += samples;
                    B[hist.Index(k, bin, f, r, c)] += 2 * samples;
                }
    }
    uint8_t Byte(int k, int plane, int f, int r, int c) const {
        return exposure[(size_t(k) * 30 + plane * 6 + f) * N * N + r * N + c];
    }
};

TEST(AnalyseBatch, AllSamplesInTheMiddleBin) {
    Batch b(4);
    for (int k = 0; k < 3; ++k) b.Fill(k, [](int, int, int) { return 128; }, k % 2);  // two workers
    BatchLevels levels;
    auto memory = NewWindowMemory(4);
    AnalyseBatch(*b.g, b.hist, 3, 4, 2, b.exposure, memory.data(), levels, ExposureMode::Ordinary, false);
    EXPECT_EQ(levels.low, 16);
    EXPECT_EQ(levels.high, 16);
    EXPECT_EQ(levels.mean, 128);
    for (int k = 0; k < 3; ++k)
        for (int f = 0; f < 6; ++f)
            for (int t = 0; t < 16; ++t) {
                ASSERT_EQ(b.Byte(k, 0, f, t / 4, t % 4), 159);
                ASSERT_EQ(b.Byte(k, 1, f, t / 4, t % 4), 159);
                ASSERT_EQ(b.Byte(k, 2, f, t / 4, t % 4), 239);
                ASSERT_EQ(b.Byte(k, 3, f, t / 4, t % 4), 239);
                // Mean 128 inside the window 80..175: (128 - 79.5) / 96 * 256 -> 129 - 127.
                ASSERT_EQ(static_cast<int8_t>(b.Byte(k, 4, f, t / 4, t % 4)), 2);
            }
    EXPECT_EQ(memory[0], 79 * 4096);
    EXPECT_EQ(memory[3 * 6 * 16 + 5], 119 * 4096);
    // The histograms are empty again, for every worker.
    EXPECT_EQ(b.hist.Existing(0)[b.hist.Index(0, 128, 0, 0, 0)], 0u);
    EXPECT_EQ(b.hist.Existing(1)[b.hist.Index(1, 128, 2, 1, 1)], 0u);

    // A mean that moves by 10 keeps the levels; one that moves by 12 takes new ones.
    b.Fill(0, [](int, int, int) { return 138; });
    levels.low = 3;
    AnalyseBatch(*b.g, b.hist, 1, 4, 1, b.exposure, memory.data(), levels, ExposureMode::Ordinary, false);
    EXPECT_EQ(levels.mean, 128);
    EXPECT_EQ(levels.low, 3);
    b.Fill(0, [](int, int, int) { return 140; });
    AnalyseBatch(*b.g, b.hist, 1, 4, 1, b.exposure, memory.data(), levels, ExposureMode::Ordinary, false);
    EXPECT_EQ(levels.mean, 140);
    EXPECT_EQ(levels.low, 16);
}

TEST(AnalyseBatch, WindowsFollowTheMemoryByLimitedSteps) {
    // All samples in bin 20 give windows (1, 79, 19, 119) bins; bin 128 gives (79, 79, 119, 119).
    Batch b(4);
    b.Fill(0, [](int, int, int) { return 128; });
    b.Fill(1, [](int, int, int) { return 20; });
    b.Fill(2, [](int, int, int) { return 20; });
    BatchLevels levels;
    auto memory = NewWindowMemory(4);
    AnalyseBatch(*b.g, b.hist, 3, 4, 1, b.exposure, memory.data(), levels, ExposureMode::Ordinary, false);
    // Down by at most 2 bins (W0) and 3 bins (W2) per frame.
    EXPECT_EQ(b.Byte(1, 0, 3, 2, 1), 2 * 77 + 1);
    EXPECT_EQ(b.Byte(2, 0, 3, 2, 1), 2 * 75 + 1);
    EXPECT_EQ(b.Byte(1, 2, 0, 0, 0), 2 * 116 + 1);
    EXPECT_EQ(b.Byte(2, 2, 0, 0, 0), 2 * 113 + 1);
    EXPECT_EQ(b.Byte(2, 1, 0, 0, 0), 159);

    // The memory carries into the next batch: up by at most 4 bins (W0) and 6 bins (W2).
    b.Fill(0, [](int, int, int) { return 128; });
    AnalyseBatch(*b.g, b.hist, 1, 4, 1, b.exposure, memory.data(), levels, ExposureMode::Ordinary, false);
    EXPECT_EQ(b.Byte(0, 0, 5, 3, 3), 2 * 79 + 1);  // 75 + 4 would be 79 anyway
    EXPECT_EQ(b.Byte(0, 2, 5, 3, 3), 2 * 119 + 1);

    // Without memory, the same frame gives the raw windows.
    Batch fresh(4);
    fresh.Fill(0, [](int, int, int) { return 20; });
    BatchLevels l2;
    AnalyseBatch(*fresh.g, fresh.hist, 1, 4, 1, fresh.exposure, nullptr, l2, ExposureMode::Ordinary, false);
    EXPECT_EQ(fresh.Byte(0, 0, 1, 1, 1), 2 * 1 + 1);
    EXPECT_EQ(fresh.Byte(0, 2, 1, 1, 1), 2 * 19 + 1);
}

TEST(AnalyseBatch, ModeLimits) {
    struct Case {
        ExposureMode mode;
        bool half;
        int wantW0;  // bins, all samples in bin 128
    };
    // Ordinary: low 16 + 64 = 80 -> 79; deep: 16 + 72 -> 87; HDR: fixed 102 -> 101;
    // half sphere: at most 32 -> 31.
    const Case cases[] = {{ExposureMode::Ordinary, false, 79},
                          {ExposureMode::Deep, false, 87},
                          {ExposureMode::Hdr, false, 101},
                          {ExposureMode::Ordinary, true, 31},
                          {ExposureMode::Hdr, true, 31}};
    for (const auto& c : cases) {
        Batch b(4);
        b.Fill(0, [](int, int, int) { return 128; });
        BatchLevels levels;
        AnalyseBatch(*b.g, b.hist, 1, 4, 1, b.exposure, nullptr, levels, c.mode, c.half);
        EXPECT_EQ(b.Byte(0, 0, 2, 1, 2), 2 * c.wantW0 + 1) << int(c.mode) << c.half;
        if (c.half) {
            EXPECT_LE(b.Byte(0, 1, 2, 1, 2), 2 * 31 + 1);
        }
    }
}

TEST(AnalyseBatch, AnchoredTilesKeepTheirWindowsThroughSmoothing) {
    // All samples of a tile in bin x (19 <= x < 98) give W0 = x - 19 bins.
    const int N = 4;
    Batch b(N);
    std::mt19937 rng(3);
    std::vector<int> bin(6 * N * N);
    for (auto& x : bin) x = 30 + rng() % 60;
    b.Fill(0, [&](int f, int r, int c) { return bin[(f * N + r) * N + c]; });
    std::vector<float> values(bin.size());
    for (size_t t = 0; t < bin.size(); ++t) values[t] = float((bin[t] - 19) * 4096);
    const auto anchors = SelectAnchors(*b.g, N, values);
    BatchLevels levels;
    AnalyseBatch(*b.g, b.hist, 1, N, 1, b.exposure, nullptr, levels, ExposureMode::Ordinary, false);

    int anchored = 0, moved = 0;
    const int lo = *std::min_element(bin.begin(), bin.end()) - 19, hi = *std::max_element(bin.begin(), bin.end()) - 19;
    for (size_t t = 0; t < bin.size(); ++t) {
        const int byte = b.exposure[t];  // frame 0, plane 0
        if (anchors[t]) {
            ++anchored;
            EXPECT_EQ(byte, 2 * (bin[t] - 19) + 1) << t;
        } else {
            moved += byte != 2 * (bin[t] - 19) + 1;
            EXPECT_GE(byte, 2 * lo + 1);
            EXPECT_LE(byte, 2 * hi + 1);
        }
    }
    EXPECT_GE(anchored, 8);
    EXPECT_GT(moved, 0);
}

TEST(SelectAnchors, MarksPolesAndTwoPerSideColumn) {
    const int N = 6, h = 3;
    TileGeometry g;
    BuildTileGeometry(g, N);
    std::mt19937 rng(11);
    std::vector<float> values(6 * N * N);
    for (auto& v : values) v = float(rng() % 1000);
    const auto marks = SelectAnchors(g, N, values);
    auto at = [&](int f, int r, int c) { return marks[(f * N + r) * N + c]; };
    for (int r : {h - 1, h})
        for (int c : {h - 1, h}) {
            EXPECT_NE(at(4, r, c), 0);
            EXPECT_NE(at(5, r, c), 0);
        }
    // Side faces carry anchors only in the two columns s and s + h of one offset s, at least
    // one per column and face unless its anchors fell on the column's end tiles.
    std::vector<int> columns;
    for (int c = 0; c < N; ++c) {
        bool used = false;
        for (int f = 0; f < 4; ++f)
            for (int r = 0; r < N; ++r) used |= at(f, r, c) != 0;
        if (used) columns.push_back(c);
    }
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[1] - columns[0], h);
    // Equal values: every list has equal costs, and the marks still stay in two columns.
    std::fill(values.begin(), values.end(), 5.0f);
    const auto flat = SelectAnchors(g, N, values);
    EXPECT_NE(flat[(4 * N + h) * N + h], 0);
}

TEST(GatherBlockStatistics, FloodsTheConeWithTheBlockPixels) {
    const int N = 4, b = 1, K = 2;
    auto pg = std::make_unique<TileGeometry>();
    TileGeometry& g = *pg;
    BuildTileGeometry(g, N);
    ASSERT_TRUE(AllocateSlotBlocks(g, N, K));
    for (int k = 0; k < K; ++k) {
        uint8_t* tile = g.pTileBuffer[k][1][1][1];
        std::memset(tile, k == 0 ? 100 : 200, 65536);
        std::memset(tile + kTileBlackOffset, 16, 4);  // black level 16 at all corners
    }
    ExposureHistograms hist(N);
    GatherScratch scratch;
    const Vec3f D = BlockDirection(N, b, 1, 1, 1, 0, 248);
    GatherBlockStatistics(g, D, N, b, 1, 1, 1, 0, 248, K, hist.Worker(3), scratch);

    // Columns 248..252 lie inside the tile (x + 2b <= 254): 5 x 8 pixels per frame.
    // L8 = (65535 - 4096) * luma / 65535 + 16: 109 for luma 100, 203 for luma 200.
    const uint32_t* A = hist.Existing(3);
    const uint32_t* B = A + hist.ArrayEntries();
    EXPECT_EQ(A[hist.Index(0, 109, 1, 1, 1)], 40u);
    EXPECT_EQ(A[hist.Index(1, 203, 1, 1, 1)], 40u);
    uint64_t bTotal = 0;
    for (int bin = 0; bin < 256; ++bin) bTotal += B[hist.Index(0, bin, 1, 1, 1)];
    EXPECT_EQ(bTotal, 80u);

    int reached = 0;
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const uint32_t n = A[hist.Index(0, 109, f, r, c)];
                const Vec3f& u = g.unitCentre[f][r][c];
                const float dot = u.x * D.x + u.y * D.y + u.z * D.z;
                if (n) {
                    ++reached;
                    EXPECT_EQ(n, 40u);
                    EXPECT_GE(dot, 0.95f);
                }
            }
    EXPECT_GE(reached, 2);  // the block sits at the tile's edge: the neighbour across it too
    EXPECT_EQ(hist.Existing(0), nullptr);

    // The whole tile: every pixel with x + 2b and y + 2b at most 254 counts once per frame in
    // its own tile (253 x 253 for b = 1).
    ExposureHistograms whole(N);
    GatherTileStatistics(g, N, b, 1, 1, 1, K, whole.Worker(0), scratch);
    uint64_t own = 0;
    for (int bin = 0; bin < 256; ++bin) own += whole.Existing(0)[whole.Index(1, bin, 1, 1, 1)];
    EXPECT_EQ(own, 253u * 253u);
}

// The per-tile gathering groups blocks by their cone; its counts must equal those of the
// blocks taken one by one, for tiles at face centres, edges and corners, with a missing slot,
// over the tile borders of mono and stereo jobs: with the cones found for the call, and with
// a job's shared cone map, both when the map finds the tile's cones and when it reuses them,
// and with every way of adding a cone's counts that this processor runs. Noise fills every bin
// of a cone; banded pictures leave most bins empty, as real frames do.
TEST(GatherTileStatistics, SameCountsAsBlockByBlock) {
    std::string names;
    for (const ConeCountsKernel* kernel : RunnableConeCountsKernels())
        names += (names.empty() ? "" : ", ") + std::string(kernel->szName);
    ::testing::Test::RecordProperty("kernels", names);
    std::cout << "[ kernels  ] " << names << std::endl;
    struct Case { int N, b, face, row, column; bool bBanded; };
    for (const Case& c : {Case{4, 1, 1, 1, 2, false}, Case{6, 1, 4, 0, 5, false}, Case{6, 2, 0, 2, 3, false},
                          Case{3, 4, 5, 2, 0, false}, Case{8, 2, 2, 7, 0, false}, Case{8, 3, 4, 3, 4, false},
                          Case{8, 4, 5, 0, 7, false}, Case{6, 1, 1, 2, 2, true}, Case{6, 2, 4, 5, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "N=" << c.N << " b=" << c.b << " tile " << c.face << "," << c.row << ","
                                        << c.column << (c.bBanded ? " banded" : " noise"));
        const int K = 3;
        auto pg = std::make_unique<TileGeometry>();
        TileGeometry& g = *pg;
        BuildTileGeometry(g, c.N);
        ASSERT_TRUE(AllocateSlotBlocks(g, c.N, K));
        std::mt19937 rng(c.N * 7 + c.b);
        for (int k = 0; k < K; ++k) {
            uint8_t* tile = g.pTileBuffer[k][c.face][c.row][c.column];
            for (size_t i = 0; i < kTileBlackOffset; ++i)
                tile[i] = static_cast<uint8_t>(c.bBanded ? ((i >> 10) * 37 + k * 16) & 0xF0 : rng());
            for (int i = 0; i < 4; ++i) {
                tile[kTileBlackOffset + i] = static_cast<uint8_t>(rng() % 40);
                tile[kTileClipOffset + i] = static_cast<uint8_t>(rng() % 40);
            }
        }
        g.pTileBuffer[1][c.face][c.row][c.column] = nullptr;  // a slot the renderer never filled

        ExposureHistograms byBlock(c.N), byTile(c.N);
        GatherScratch scratch;
        for (int y0 = 0; y0 < 256 - 2 * c.b; y0 += 8)
            for (int x0 = 0; x0 < 256 - 2 * c.b; x0 += 8)
                GatherBlockStatistics(g, BlockDirection(c.N, c.b, c.face, c.row, c.column, y0, x0), c.N, c.b, c.face,
                                      c.row, c.column, y0, x0, K, byBlock.Worker(0), scratch);
        const size_t n = 2 * byBlock.ArrayEntries();
        size_t differing = 0, reachedTiles = 0;
        // Every way of adding a cone's counts that runs here.
        for (const ConeCountsKernel* kernel : RunnableConeCountsKernels()) {
            SCOPED_TRACE(kernel->szName);
            ExposureHistograms byKernel(c.N);
            GatherTileStatistics(g, c.N, c.b, c.face, c.row, c.column, K, byKernel.Worker(0), scratch, nullptr, kernel);
            differing = 0;
            for (size_t i = 0; i < n; ++i) differing += byBlock.Existing(0)[i] != byKernel.Existing(0)[i];
            EXPECT_EQ(differing, 0u);
        }
        GatherTileStatistics(g, c.N, c.b, c.face, c.row, c.column, K, byTile.Worker(0), scratch);
        for (size_t i = 0; i < n; ++i) differing += byBlock.Existing(0)[i] != byTile.Existing(0)[i];
        EXPECT_EQ(differing, 0u);
        {
            ExposureCones map;
            map.Prepare(c.N, c.b);
            GatherScratch other;
            for (int use = 0; use < 2; ++use) {
                SCOPED_TRACE(use == 0 ? "cone map, first use" : "cone map, reused");
                ExposureHistograms byMap(c.N);
                GatherTileStatistics(g, c.N, c.b, c.face, c.row, c.column, K, byMap.Worker(0),
                                     use == 0 ? scratch : other, &map);
                differing = 0;
                for (size_t i = 0; i < n; ++i) differing += byBlock.Existing(0)[i] != byMap.Existing(0)[i];
                EXPECT_EQ(differing, 0u);
            }
        }
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < c.N; ++r)
                for (int col = 0; col < c.N; ++col) {
                    uint64_t sum = 0;
                    for (int bin = 0; bin < 256; ++bin) sum += byTile.Existing(0)[byTile.Index(0, bin, f, r, col)];
                    reachedTiles += sum > 0;
                }
        EXPECT_GE(reachedTiles, 2u);
    }
}

// The bins pixel by pixel as first written: corner levels interpolated bilinearly in 64 bits,
// a plain division, the colour's components sorted.
int ReferenceLuminanceBin(const uint8_t* tile, int ty, int tx) {
    const uint8_t* b = tile + kTileBlackOffset;
    const uint8_t* w = tile + kTileClipOffset;
    const int64_t i = 2 * ty + 1, j = 2 * tx + 1;
    const int64_t black16 = ((b[0] * (512 - j) + b[1] * j) * (512 - i) + (b[2] * (512 - j) + b[3] * j) * i) >> 10;
    const int64_t clip16 = ((w[0] * (512 - j) + w[1] * j) * (512 - i) + (w[2] * (512 - j) + w[3] * j) * i) >> 10;
    return static_cast<int>((((65535 - clip16 - black16) * tile[ty * 256 + tx]) / 65535 + (black16 >> 8)) & 0xFF);
}

int ReferenceColourBin(int L8, int U, int V) {
    const float Y = L8 / 255.0f, Cb = (U - 128) / 255.0f, Cr = (V - 128) / 255.0f;
    auto level = [](float c) { return std::min(static_cast<int>(std::clamp(c, 0.0f, 1.0f) * 255), 255); };
    int c[3] = {level(Y + 1.402f * Cr), level(Y - 0.344f * Cb - 0.714f * Cr), level(Y + 1.772f * Cb)};
    std::sort(c, c + 3);
    const int t = std::max(L8, std::min(c[2], 2 * c[1]));
    if (t >= 137) return std::min(t, 255);
    const int m = std::min(std::max(c[0], c[2] / 2), L8);
    return m >= 120 ? L8 : m;
}

// Every exposure-bin kernel this processor runs gives the bins pixel by pixel, on random
// tiles under corner levels from none to all-clipping (where the stretch turns negative), for
// whole rows and for row pieces with ends not on a lane boundary, row by row and in the pairs
// of rows that share a chroma row.
TEST(RowBinsKernels, SameBinsAsPixelByPixel) {
    const std::vector<const RowBinsKernel*> kernels = RunnableRowBinsKernels();
    std::string names;
    for (const RowBinsKernel* kernel : kernels) names += (names.empty() ? "" : ", ") + std::string(kernel->szName);
    ::testing::Test::RecordProperty("kernels", names);
    std::cout << "[ kernels  ] " << names << std::endl;
    const RowBinsKernel* portable = FindRowBinsKernel("portable");
    ASSERT_NE(portable, nullptr);
    ASSERT_EQ(kernels.front(), portable);

    std::vector<uint8_t> tile(kTileBufferBytes);
    std::mt19937 rng(26);
    // 37: small random levels; 200: random levels, black and clip together mostly past 255.
    for (const int corner : {0, 37, 200, 255}) {
        for (uint8_t& byte : tile) byte = static_cast<uint8_t>(rng());
        for (int i = 0; i < 4; ++i) {
            const auto level = [&] {
                return static_cast<uint8_t>(corner == 37 ? rng() % 64 : corner == 200 ? 100 + rng() % 156 : corner);
            };
            tile[kTileBlackOffset + i] = level();
            tile[kTileClipOffset + i] = level();
        }
        for (const RowBinsKernel* kernel : kernels) {
            SCOPED_TRACE(testing::Message() << kernel->szName << " corner levels " << corner);
            size_t differing = 0;
            for (int ty = 0; ty < 255; ++ty)
                for (const auto& [tx0, tx1] : {std::pair{0, 255}, std::pair{3, 254}, std::pair{2, 19}}) {
                    uint8_t lum[256] = {}, col[256] = {}, lumRef[256] = {}, colRef[256] = {};
                    for (int tx = tx0; tx < tx1; ++tx) {
                        lumRef[tx] = static_cast<uint8_t>(ReferenceLuminanceBin(tile.data(), ty, tx));
                        const int ci = (ty / 2) * 128 + tx / 2;
                        colRef[tx] = static_cast<uint8_t>(ReferenceColourBin(
                            lumRef[tx], tile[kTileUOffset[0] + ci], tile[kTileVOffset[0] + ci]));
                    }
                    ExposureRowBins(tile.data(), ty, tx0, tx1, lum, col, kernel);
                    differing += std::memcmp(lum, lumRef, 256) != 0 || std::memcmp(col, colRef, 256) != 0;
                    // The same row as the second of a pair that shares its chroma row.
                    if (ty % 2 == 1) {
                        uint8_t lumPair[2][256] = {}, colPair[2][256] = {};
                        uint8_t* const lums[2] = {lumPair[0], lumPair[1]};
                        uint8_t* const cols[2] = {colPair[0], colPair[1]};
                        ExposureRowPairBins(tile.data(), ty - 1, tx0, tx1, lums, cols, kernel);
                        differing += std::memcmp(lumPair[1], lumRef, 256) != 0 || std::memcmp(colPair[1], colRef, 256) != 0;
                    }
                }
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A cone map answers only for the N and border it was prepared for.
TEST(ExposureCones, AnswersOnlyForItsGeometry) {
    auto pg = std::make_unique<TileGeometry>();
    BuildTileGeometry(*pg, 4);
    GatherScratch scratch;
    ExposureCones map;
    EXPECT_EQ(map.Tile(*pg, 4, 1, 0, 0, 0, scratch), nullptr);  // never prepared
    map.Prepare(4, 1);
    const ExposureCones::TileCones* cones = map.Tile(*pg, 4, 1, 0, 0, 0, scratch);
    ASSERT_NE(cones, nullptr);
    EXPECT_EQ(cones->blockCone.size(), 32u * 32u);  // (256 - 2) / 8 rounded up, squared
    EXPECT_EQ(map.Tile(*pg, 4, 1, 0, 0, 0, scratch), cones);
    EXPECT_EQ(map.Tile(*pg, 4, 2, 0, 0, 0, scratch), nullptr);
    EXPECT_EQ(map.Tile(*pg, 5, 1, 0, 0, 0, scratch), nullptr);
    EXPECT_EQ(map.Tile(*pg, 4, 1, 6, 0, 0, scratch), nullptr);
    EXPECT_EQ(map.Tile(*pg, 4, 1, 0, 4, 0, scratch), nullptr);
}

}  // namespace
