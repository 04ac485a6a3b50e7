#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "RenderTestTables.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "projection/FaceRenderer.h"
#include "projection/TileBuffers.h"
#include "support/TestSupport.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

using rendertest::Tap;

namespace {

// A synthetic source of W x H luma (W/2 x H/2 chroma) filled by formulas.
struct Planes {
    int W = 0, H = 0;
    std::vector<uint16_t> Y, U, V;
    Planes(int w, int h) : W(w), H(h), Y(size_t(w) * h), U(size_t(w / 2) * (h / 2)), V(U.size()) {}
    SourcePlanes View() const {
        return {Y.data(), U.data(), V.data(), Y.size(), U.size(), V.size()};
    }
};

// One tap per output pixel, spread over the source so every face and tile sees many values.
uint32_t LumaIndex(int f, int x, int y, int W, int H) {
    return static_cast<uint32_t>(((y * 3 + f * 17) % H) * W + (x * 5 + f * 29) % W);
}
rendertest::TapFunction OneTap(int W, int H) {
    return [W, H](int f, bool chroma, int x, int y, std::vector<Tap>& taps) {
        taps.push_back({chroma ? LumaIndex(f, x, y, W / 2, H / 2) : LumaIndex(f, x, y, W, H), 1.0});
    };
}

struct Fixture {
    int N;
    std::unique_ptr<TileGeometry> g = std::make_unique<TileGeometry>();
    RenderState state;
    Fixture(int n, int slots = 31) : N(n) {
        BuildTileGeometry(*g, N);
        EXPECT_TRUE(AllocateSlotBlocks(*g, N, slots));
    }
    uint8_t* Tile(int slot, int f, int r, int c) { return g->pTileBuffer[slot][f][r][c]; }
};

// Keeps the message queue running into the recorder for the test's lifetime.
class MessageCapture {
public:
    MessageCapture() {
        testsupport::CallbackRecorder::Instance().Clear();
        g_pfnMessage = &testsupport::CallbackRecorder::OnMessage;
        g_bStopThreads = false;
        m_thread = std::thread(MessageThread);
    }
    ~MessageCapture() {
        g_bStopThreads = true;
        m_thread.join();
        g_pfnMessage = nullptr;
        g_bStopThreads = false;
    }
    bool WaitForText(const std::string& text) {
        return testsupport::CallbackRecorder::Instance().WaitFor(
            [&](testsupport::CallbackRecorder& r) {
                for (const auto& m : r.Messages())
                    if (m.find(text) != std::string::npos) return true;
                return false;
            },
            5.0);
    }

private:
    std::thread m_thread;
};

// ---- Levels --------------------------------------------------------------------------

struct LevelCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> bins;  // (bin, samples)
    uint8_t low, high;
};

TEST(ComputeLevels, WalksFromBothEnds) {
    // count 65,536 gives the threshold t = 4: stop at c > 4 or at a running sum of c above 24.
    const LevelCase cases[] = {
        {"count", {{0, 3}, {1, 2}, {128, 65531}}, 1, 127},
        {"running sum", {{0, 4}, {6, 1}, {200, 65527}, {255, 4}}, 6, 6},
        {"single bin", {{100, 65536}}, 100, 155},
    };
    for (const auto& c : cases) {
        TileGeometry g;
        g.vAllPointBuffer.resize(1);
        TilePoint& p = g.vAllPointBuffer[0];
        for (auto [bin, n] : c.bins) p.histogram[bin] = n;
        p.count = 65536;
        p.extra[1] = 7;
        bool uniform = false;
        ComputeLevels(g, false, uniform, 0);
        EXPECT_EQ(p.low, c.low) << c.name;
        EXPECT_EQ(p.high, c.high) << c.name;
        EXPECT_EQ(p.extra[1], 0u);
    }
}

TEST(ComputeLevels, WidensNarrowRangesToTheMinimumSpan) {
    struct Case { uint8_t low, high, wantLow, wantHigh; };
    // G = 108: (10, 200) takes all 10 from below and the rest from above; (100, 120) splits an
    // odd widening, so the range ends one short; (0, 255 - 50) can only widen upwards.
    const Case cases[] = {{10, 200, 0, 147}, {100, 120, 64, 84}, {0, 205, 0, 147}, {50, 50, 50, 50}};
    for (const auto& c : cases) {
        TileGeometry g;
        g.vAllPointBuffer.resize(1);
        TilePoint& p = g.vAllPointBuffer[0];
        // A histogram whose walks give exactly (low, high).
        p.histogram[c.low] = 1000;
        p.histogram[255 - c.high] += 1000;
        p.count = 16384;  // t = 1
        bool uniform = false;
        ComputeLevels(g, false, uniform, 108);
        EXPECT_EQ(p.low, c.wantLow) << int(c.low) << "," << int(c.high);
        EXPECT_EQ(p.high, c.wantHigh) << int(c.low) << "," << int(c.high);
    }

    // Random histograms: every range ends at least G - 1 wide (an odd widening loses one bin).
    std::mt19937 rng(5);
    TileGeometry g;
    BuildTileGeometry(g, 4);
    for (TilePoint& p : g.vAllPointBuffer) {
        const int centre = rng() % 256, spread = 1 + rng() % 40;
        for (int k = 0; k < 4000; ++k)
            p.histogram[std::clamp(centre + int(rng() % (2 * spread)) - spread, 0, 255)]++;
        p.count = 4000;
    }
    bool uniform = false;
    ComputeLevels(g, false, uniform, 108);
    for (const TilePoint& p : g.vAllPointBuffer)
        EXPECT_GE(255 - p.low - p.high, 107);
}

TEST(ComputeLevels, UniformLevelsAreDecidedAtSegmentStarts) {
    TileGeometry g;
    BuildTileGeometry(g, 5);  // 152 points
    auto fill = [&](int flatPoints) {
        ResetPointStatistics(g);
        for (size_t k = 0; k < g.vAllPointBuffer.size(); ++k) {
            TilePoint& p = g.vAllPointBuffer[k];
            p.count = 65536;
            if (static_cast<int>(k) < flatPoints) {
                p.histogram[100 + k % 3] = 65536;  // all in one bin: range 0
            } else {
                p.histogram[20 + k % 5] = 32768;  // wide range
                p.histogram[230] = 32768;
            }
        }
    };
    bool uniform = false;
    fill(143);
    ComputeLevels(g, true, uniform, 108);
    EXPECT_FALSE(uniform);

    fill(144);
    ComputeLevels(g, true, uniform, 108);
    ASSERT_TRUE(uniform);
    for (const TilePoint& p : g.vAllPointBuffer) {
        EXPECT_EQ(p.low, 20);   // smallest low (of the wide points)
        EXPECT_EQ(p.high, 25);  // smallest high: 255 - 230
    }

    // Without a segment start the flag stays, whatever the frame looks like.
    fill(0);
    ComputeLevels(g, false, uniform, 108);
    EXPECT_TRUE(uniform);
    fill(152);
    uniform = false;
    ComputeLevels(g, false, uniform, 108);
    EXPECT_FALSE(uniform);
    EXPECT_EQ(g.vAllPointBuffer[0].low, 100 - 54);  // widened, not uniform
}

// ---- Rendering -----------------------------------------------------------------------

TEST(RenderTiles, FullRangeSourceMapsLuminanceWithoutLevels) {
    const int N = 1;
    Planes src(512, 256);
    for (size_t i = 0; i < src.Y.size(); ++i) src.Y[i] = static_cast<uint16_t>((i * 7919) % 65536);
    for (size_t i = 0; i < src.U.size(); ++i) {
        src.U[i] = static_cast<uint16_t>((i * 104729) % 65536);
        src.V[i] = static_cast<uint16_t>(65535 - src.U[i]);
    }
    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(src.W, src.H));
    Fixture fx(N);
    RenderInput input;
    input.eye[0] = src.View();
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(fx.state, tables, *fx.g, N, input, 3, true, uniform, 108));
    EXPECT_FALSE(uniform);

    for (int f = 0; f < 6; ++f) {
        const uint8_t* t = fx.Tile(3, f, 0, 0);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(t[kTileBlackOffset + k], 0);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const double L = src.Y[LumaIndex(f, x, y, src.W, src.H)];
                ASSERT_EQ(fx.state.Luminance(f, 0, 0, 0)[y * 256 + x], L);
                ASSERT_EQ(t[y * 256 + x], static_cast<int>(L * 255 / 65535 + 0.5)) << f << " " << x << " " << y;
            }
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const uint32_t i = LumaIndex(f, x, y, src.W / 2, src.H / 2);
                ASSERT_EQ(t[kTileUOffset[0] + y * 128 + x], std::min(src.U[i] / 255, 255));
                ASSERT_EQ(t[kTileVOffset[0] + y * 128 + x], std::min(src.V[i] / 255, 255));
            }
        // Mono: the eye-1 areas keep their initial values.
        EXPECT_EQ(t[kTileLumaOffset[1] + 500], 0);
        EXPECT_EQ(t[kTileUOffset[1] + 500], 128);
        EXPECT_EQ(t[kTileVOffset[1] + 16383], 128);
    }
}

TEST(RenderTiles, EmptyRecordsGiveBlackLumaAndNeutralChroma) {
    const int N = 1;
    Planes src(512, 256);
    std::fill(src.Y.begin(), src.Y.end(), 40000);
    std::fill(src.U.begin(), src.U.end(), 60000);
    std::fill(src.V.begin(), src.V.end(), 60000);
    MappingTables tables;
    auto taps = OneTap(src.W, src.H);
    rendertest::MakeTables(tables, N, [&](int f, bool chroma, int x, int y, std::vector<Tap>& out) {
        if (x >= (chroma ? 64 : 128)) taps(f, chroma, x, y, out);  // left half empty
    });
    Fixture fx(N);
    RenderInput input;
    input.eye[0] = src.View();
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108));
    const uint8_t* t = fx.Tile(0, 2, 0, 0);
    EXPECT_EQ(t[10 * 256 + 5], 0);
    EXPECT_EQ(t[200 * 256 + 127], 0);
    EXPECT_GT(t[200 * 256 + 128], 0);
    EXPECT_EQ(t[kTileUOffset[0] + 5 * 128 + 63], 127);
    EXPECT_EQ(t[kTileVOffset[0] + 100 * 128 + 0], 127);
    EXPECT_EQ(t[kTileUOffset[0] + 5 * 128 + 64], 60000 / 255);
}

// A narrow, smooth source gives every corner its own levels; each output byte must follow the
// bilinear tone curve between the corner levels stored in the buffer.
TEST(RenderTiles, ToneMappingFollowsTheCornerLevels) {
    const int N = 2;
    Planes src(512, 256);
    for (int y = 0; y < src.H; ++y)
        for (int x = 0; x < src.W; ++x)
            src.Y[size_t(y) * src.W + x] = static_cast<uint16_t>(12000 + 30 * x + 50 * y + (x * y) % 700);
    std::fill(src.U.begin(), src.U.end(), 32768);
    std::fill(src.V.begin(), src.V.end(), 32768);
    MappingTables tables;
    // Two taps per pixel, unequal weights, one of them far away (3-byte indices).
    rendertest::MakeTables(tables, N, [&](int f, bool chroma, int x, int y, std::vector<Tap>& taps) {
        const int W = chroma ? src.W / 2 : src.W, H = chroma ? src.H / 2 : src.H;
        const uint32_t a = static_cast<uint32_t>(((y / 2 + 11 * f) % H) * W + (x / 2 + 7 * f) % W);
        taps.push_back({a, 3.0});
        taps.push_back({static_cast<uint32_t>((a + (x % 2 ? 70000u : 1u)) % (W * H)), 1.0});
    });
    Fixture fx(N);
    RenderInput input;
    input.eye[0] = src.View();
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(fx.state, tables, *fx.g, N, input, 1, true, uniform, 108));

    int distinctLevels = 0;
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const uint8_t* t = fx.Tile(1, f, r, c);
                const uint8_t* b = t + kTileBlackOffset;
                const uint8_t* w = t + kTileClipOffset;
                distinctLevels += b[0] != b[3];
                for (int k = 0; k < 4; ++k) {
                    const TilePoint& p = fx.g->vAllPointBuffer[fx.g->cornerIndex[k][f][r][c]];
                    ASSERT_EQ(b[k], p.low);
                    ASSERT_EQ(w[k], p.high);
                    EXPECT_GE(255 - p.low - p.high, 107);
                }
                const double* L = fx.state.Luminance(f, r, c, 0);
                for (int y = 0; y < 256; y += 3)
                    for (int x = 0; x < 256; x += 5) {
                        const int i = 2 * y + 1, j = 2 * x + 1;
                        const int black = ((b[0] * (512 - j) + b[1] * j) * (512 - i) + (b[2] * (512 - j) + b[3] * j) * i) / 1024;
                        const int clip = ((w[0] * (512 - j) + w[1] * j) * (512 - i) + (w[2] * (512 - j) + w[3] * j) * i) / 1024;
                        const double v = (L[y * 256 + x] - black) * 255 / (65535 - clip - black) + 0.5;
                        const int want = std::clamp(static_cast<int>(v), 0, 255);
                        ASSERT_EQ(t[y * 256 + x], want) << f << r << c << " " << x << "," << y;
                    }
            }
    EXPECT_GT(distinctLevels, 0);
}

TEST(RenderTiles, ResultDoesNotDependOnTheThreadCount) {
    const int N = 2;
    Planes src(512, 512);
    std::mt19937 rng(9);
    for (auto& v : src.Y) v = static_cast<uint16_t>(20000 + rng() % 9000);
    for (auto& v : src.U) v = static_cast<uint16_t>(rng());
    for (auto& v : src.V) v = static_cast<uint16_t>(rng());
    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(512, 256));
    RenderInput input;
    input.iEyes = 2;
    input.eye[0] = input.eye[1] = src.View();
    input.eye1Offset = {512 * 200 + 7, 256 * 100 + 3};
    Fixture one(N), many(N);
    one.state.iThreads = 1;
    many.state.iThreads = 5;
    bool u1 = false, u2 = false;
    ASSERT_TRUE(RenderTiles(one.state, tables, *one.g, N, input, 30, true, u1, 108));
    ASSERT_TRUE(RenderTiles(many.state, tables, *many.g, N, input, 30, true, u2, 108));
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c)
                ASSERT_EQ(0, std::memcmp(one.Tile(30, f, r, c), many.Tile(30, f, r, c), kTileBufferBytes));
}

// Stores whose slots are prepared only when the renderer first takes them give the same tile
// buffers as stores prepared up front, through a swap of the two stores; a slot is prepared once,
// so a rendered picture is never wiped, and slots never taken stay untouched.
TEST(RenderTiles, SlotsPreparedWhenFirstTakenRenderAsSlotsPreparedUpFront) {
    const int N = 2;
    Planes src(512, 512);
    std::mt19937 rng(4);
    for (auto& v : src.Y) v = static_cast<uint16_t>(rng());
    for (auto& v : src.U) v = static_cast<uint16_t>(rng());
    for (auto& v : src.V) v = static_cast<uint16_t>(rng());
    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(512, 256));
    RenderInput input;
    input.eye[0] = src.View();
    for (const int eyes : {1, 2}) {
        SCOPED_TRACE("eyes " + std::to_string(eyes));
        input.iEyes = eyes;
        input.eye[1] = src.View();
        TileStores upFront, later;
        ASSERT_TRUE(AllocateTileBuffers(upFront, N, false, kFrameSlots, eyes));
        ASSERT_TRUE(AllocateTileBuffers(later, N, false, kFrameSlots, eyes, true));
        RenderState a, b;
        auto expectSame = [&](int slot) {
            for (int f = 0; f < 6; ++f)
                for (int r = 0; r < N; ++r)
                    for (int c = 0; c < N; ++c)
                        ASSERT_EQ(0, std::memcmp(upFront.Render()->pTileBuffer[slot][f][r][c],
                                                 later.Render()->pTileBuffer[slot][f][r][c], kTileBufferBytes))
                            << "slot " << slot << " tile " << f << r << c;
        };
        for (int round = 0; round < 2; ++round) {
            bool u1 = false, u2 = false;
            ASSERT_TRUE(RenderTiles(a, tables, *upFront.Render(), N, input, 3, true, u1, 108));
            ASSERT_TRUE(RenderTiles(b, tables, *later.Render(), N, input, 3, true, u2, 108));
            expectSame(3);
            EXPECT_TRUE(later.Render()->bSlotFilled[3]);
            EXPECT_FALSE(later.Render()->bSlotFilled[4]);
            // The rendered slot is not prepared again.
            std::vector<uint8_t> picture(later.Render()->pTileBuffer[3][1][1][0],
                                         later.Render()->pTileBuffer[3][1][1][0] + kTileBufferBytes);
            EnsureSlotFilled(*later.Render(), 3);
            EXPECT_EQ(0, std::memcmp(picture.data(), later.Render()->pTileBuffer[3][1][1][0], kTileBufferBytes));
            // The encoding side takes the pictures; the renderer goes on in the other store.
            SwapSlotBlocks(*upFront.Render(), *upFront.Encode());
            SwapSlotBlocks(*later.Render(), *later.Encode());
            EXPECT_TRUE(later.Encode()->bSlotFilled[3]);
            EXPECT_EQ(later.Render()->bSlotFilled[3], round == 1);
        }
    }
}

// Eye 1 comes from its own planes (two sources) or from the eye offsets (one stereo picture),
// and is stored upside down.
TEST(RenderTiles, EyeOneIsRenderedFromItsPlanesAndFlipped) {
    const int N = 1;
    Planes left(512, 256), right(512, 256);
    for (size_t i = 0; i < left.Y.size(); ++i) {
        left.Y[i] = static_cast<uint16_t>((i * 7919) % 65536);
        right.Y[i] = static_cast<uint16_t>((i * 104729 + 5) % 65536);
    }
    for (size_t i = 0; i < left.U.size(); ++i) {
        left.U[i] = left.V[i] = static_cast<uint16_t>(i % 65536);
        right.U[i] = static_cast<uint16_t>((i * 31) % 65536);
        right.V[i] = static_cast<uint16_t>((i * 17) % 65536);
    }
    // Top-bottom stereo picture: eye 0 in the upper half, eye 1 in the lower half.
    Planes stacked(512, 512);
    std::copy(left.Y.begin(), left.Y.end(), stacked.Y.begin());
    std::copy(right.Y.begin(), right.Y.end(), stacked.Y.begin() + left.Y.size());
    std::copy(left.U.begin(), left.U.end(), stacked.U.begin());
    std::copy(right.U.begin(), right.U.end(), stacked.U.begin() + left.U.size());
    std::copy(left.V.begin(), left.V.end(), stacked.V.begin());
    std::copy(right.V.begin(), right.V.end(), stacked.V.begin() + left.V.size());

    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(512, 256));
    RenderInput twoFiles;
    twoFiles.iEyes = 2;
    twoFiles.eye[0] = left.View();
    twoFiles.eye[1] = right.View();
    RenderInput oneFile;
    oneFile.iEyes = 2;
    oneFile.eye[0] = oneFile.eye[1] = stacked.View();
    oneFile.eye1Offset = {int64_t(512) * 512 / 2, int64_t(512) * 512 / 8};

    for (const RenderInput* input : {&twoFiles, &oneFile}) {
        Fixture fx(N);
        bool uniform = false;
        ASSERT_TRUE(RenderTiles(fx.state, tables, *fx.g, N, *input, 0, true, uniform, 108));
        for (int f = 0; f < 6; ++f) {
            const uint8_t* t = fx.Tile(0, f, 0, 0);
            for (int y = 0; y < 256; y += 7)
                for (int x = 0; x < 256; x += 3) {
                    const double L0 = left.Y[LumaIndex(f, x, y, 512, 256)];
                    const double L1 = right.Y[LumaIndex(f, x, y, 512, 256)];
                    ASSERT_EQ(t[y * 256 + x], static_cast<int>(L0 * 255 / 65535 + 0.5));
                    ASSERT_EQ(t[kTileLumaOffset[1] + (255 - y) * 256 + x], static_cast<int>(L1 * 255 / 65535 + 0.5));
                }
            for (int y = 0; y < 128; y += 5)
                for (int x = 0; x < 128; x += 3) {
                    const uint32_t i = LumaIndex(f, x, y, 256, 128);
                    ASSERT_EQ(t[kTileUOffset[1] + (127 - y) * 128 + x], std::min(right.U[i] / 255, 255));
                    ASSERT_EQ(t[kTileVOffset[1] + (127 - y) * 128 + x], std::min(right.V[i] / 255, 255));
                    ASSERT_EQ(t[kTileUOffset[0] + y * 128 + x], std::min(left.U[i] / 255, 255));
                }
        }
    }
}

TEST(RenderTiles, RefusesTablesThatReachBeyondThePlanes) {
    const int N = 1;
    Planes src(512, 256);
    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(src.W, src.H));
    Fixture fx(N);
    RenderInput input;
    input.eye[0] = src.View();
    input.eye[0].nY = 1000;  // a smaller picture than the tables were made for
    bool uniform = false;
    EXPECT_FALSE(RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108));

    input.eye[0] = src.View();
    tables.faces[4].vLuma[77].word0 = (tables.faces[4].vLuma[77].word0 & ~0xFF00u) | (9u << 8);  // no block 9
    EXPECT_FALSE(RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108));
    tables.faces[4].vLuma.pop_back();
    EXPECT_FALSE(RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108));
}

TEST(RenderTiles, ReportsWeightSumsAwayFromOne) {
    MessageCapture capture;
    const int N = 1;
    Planes src(512, 256);
    MappingTables tables;
    rendertest::MakeTables(tables, N, OneTap(src.W, src.H));
    // Scale one luma and one chroma weight down to 0.9.
    for (auto* rec : {&tables.faces[0].vLuma[5], &tables.faces[1].vChroma[9]}) {
        uint8_t* p = tables.faces[rec == &tables.faces[0].vLuma[5] ? 0 : 1].vBlocks[rec->Block()].data() + rec->Offset();
        SampleEntry e = ReadSampleEntry(p, rec->b3ByteIndex());
        e.iThisWeight = static_cast<uint64_t>(e.iThisWeight * 0.9);
        WriteSampleEntry(p, e, rec->b3ByteIndex());
    }
    Fixture fx(N);
    RenderInput input;
    input.eye[0] = src.View();
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108));
    EXPECT_TRUE(capture.WaitForText("1 dAllWeight = 0.900000"));
    EXPECT_TRUE(capture.WaitForText("2 dAllWeight = 0.900000"));
}

// ---- Sampling kernels ------------------------------------------------------------------

// The sampling kernels this processor runs, the portable reference first; named in the test's
// record and output so that every run shows what it compared.
std::vector<const SampleKernel*> SampleKernelsNoted() {
    const std::vector<const SampleKernel*> kernels = RunnableSampleKernels();
    std::string names;
    for (const SampleKernel* k : kernels) names += (names.empty() ? "" : ", ") + std::string(k->szName);
    ::testing::Test::RecordProperty("kernels", names);
    std::cout << "[ kernels  ] " << names << std::endl;
    return kernels;
}

// One source picture with 16-bit planes: chroma at half resolution, or full for 4:4:4.
struct Picture {
    std::vector<uint16_t> Y, U, V;
    Picture(int W, int H, bool b444, uint32_t seed) {
        const size_t c = b444 ? size_t(W) * H : size_t(W / 2) * (H / 2);
        Y.resize(size_t(W) * H);
        U.resize(c);
        V.resize(c);
        std::mt19937 rng(seed);
        // Extremes included: the largest sums come from full-scale samples.
        for (auto* plane : {&Y, &U, &V})
            for (auto& v : *plane) v = static_cast<uint16_t>(rng() % 7 == 0 ? (rng() % 2 ? 65535 : 0) : rng());
    }
    SourcePlanes View() const { return {Y.data(), U.data(), V.data(), Y.size(), U.size(), V.size()}; }
};

// Everything a frame leaves behind: the luminance accumulator and the tile buffers of its slots.
struct Rendered {
    std::vector<double> luminance;
    std::vector<uint32_t> histograms;  // per tile, of both eyes' luminance
    std::vector<std::vector<uint8_t>> tiles;
    bool ok = false;
};

Rendered RenderWith(const SampleKernel* kernel, const MappingTables& tables, int N, const RenderInput& input,
                    bool b444) {
    Fixture fx(N, 3);
    fx.state.pSampleKernel = kernel;
    fx.state.iThreads = 2;
    Rendered out;
    bool uniform = false;
    out.ok = b444 ? RenderTiles444(fx.state, tables, *fx.g, N, input, true, uniform, 108)
                  : RenderTiles(fx.state, tables, *fx.g, N, input, 0, true, uniform, 108);
    out.luminance = fx.state.vLuminance;
    out.histograms = fx.state.vTileHistogram;
    for (int slot = 0; slot < (b444 ? 3 : 1); ++slot)
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < N; ++r)
                for (int c = 0; c < N; ++c) {
                    const uint8_t* t = fx.Tile(slot, f, r, c);
                    out.tiles.emplace_back(t, t + kTileBufferBytes);
                }
    return out;
}

// The portable kernel's values against the stored entries read directly: luminance of every
// pixel, and the chroma bytes (eye 1 upside down).
void ExpectStoredValues(const Rendered& got, const MappingTables& tables, int N, const RenderInput& input,
                        bool b444) {
    const int iEyes = input.iEyes;
    size_t wrong = 0;
    std::vector<uint32_t> histogram;
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c)
                for (int e = 0; e < iEyes; ++e) {
                    const SourcePlanes& p = input.eye[e];
                    const int64_t lumaOff = e == 1 ? input.eye1Offset.luma : 0;
                    const int64_t chromaOff = e == 1 ? input.eye1Offset.chroma : 0;
                    const MappingTable& t = tables.faces[f];
                    const double* lum = got.luminance.data() + ((((size_t(f) * N + r) * N + c) * iEyes) + e) * 65536;
                    const size_t tile = (size_t(f) * N + r) * N + c;
                    const int ce = b444 ? 256 : 128;
                    const size_t edge = size_t(256) * N, cedge = size_t(ce) * N;
                    if (e == 0) histogram.assign(256, 0);
                    for (int l = 0; l < 256; ++l)
                        for (int k = 0; k < 256; ++k) {
                            const PixelRecord& rec = t.vLuma[(256 * r + l) * edge + 256 * c + k];
                            const double want = rec.Count() ? rendertest::StoredValue(t, rec, p.pY + lumaOff) : 0.0;
                            wrong += lum[l * 256 + k] != want;
                            ++histogram[std::min(static_cast<uint32_t>(want / 256), 255u)];
                        }
                    // Every pixel counted once: none missing, none of the lanes that repeat a record.
                    if (e == iEyes - 1)
                        wrong += !std::equal(histogram.begin(), histogram.end(), got.histograms.begin() + tile * 256);
                    for (int l = 0; l < ce; ++l)
                        for (int k = 0; k < ce; ++k) {
                            const auto& recs = b444 ? t.vLuma : t.vChroma;
                            const PixelRecord& rec = recs[(ce * r + l) * cedge + ce * c + k];
                            const int64_t off = b444 ? lumaOff : chromaOff;
                            auto byteOf = [&](const uint16_t* plane) {
                                if (rec.Count() == 0) return 127;
                                const double v = rendertest::StoredValue(t, rec, plane + off) / 255;
                                return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(v), 255));
                            };
                            const int row = e == 1 ? ce - 1 - l : l;
                            const uint8_t* u = b444 ? got.tiles[6 * N * N + tile].data() + kTileLumaOffset[e] + row * 256
                                                    : got.tiles[tile].data() + kTileUOffset[e] + row * 128;
                            const uint8_t* v = b444 ? got.tiles[12 * N * N + tile].data() + kTileLumaOffset[e] + row * 256
                                                    : got.tiles[tile].data() + kTileVOffset[e] + row * 128;
                            wrong += u[k] != byteOf(p.pU) || v[k] != byteOf(p.pV);
                        }
                }
    EXPECT_EQ(wrong, 0u);
}

// Renders with every kernel this processor runs, in both chroma forms, and compares each with
// the portable reference byte for byte (luminance values bit for bit); the reference itself is
// compared with the stored entries.
// Returns the reference's 4:2:0 frame.
Rendered ExpectKernelsAgree(const MappingTables& tables, int N, int W, int H, EyeOffsets eye1, const char* what) {
    const auto kernels = RunnableSampleKernels();
    Rendered frame420;
    for (const bool b444 : {false, true}) {
        SCOPED_TRACE(std::string(what) + (b444 ? " 4:4:4" : " 4:2:0"));
        const Picture pic(W, H, b444, 5);
        RenderInput input;
        input.eye[0] = pic.View();
        if (eye1.luma > 0) {
            input.iEyes = 2;
            input.eye[1] = input.eye[0];
            input.eye1Offset = eye1;
        }
        const Rendered reference = RenderWith(kernels[0], tables, N, input, b444);
        EXPECT_TRUE(reference.ok);
        ExpectStoredValues(reference, tables, N, input, b444);
        for (const SampleKernel* k : kernels) {
            SCOPED_TRACE(k->szName);
            const Rendered got = RenderWith(k, tables, N, input, b444);
            EXPECT_TRUE(got.ok);
            EXPECT_TRUE(got.luminance == reference.luminance && got.histograms == reference.histograms &&
                        got.tiles == reference.tiles);
        }
        if (!b444) frame420 = reference;
    }
    return frame420;
}

// Every source sample a tile's entries read lies in one of the tile's runs, and the runs ascend
// without touching, so that fetching them ahead brings in all of the tile's reads.
void ExpectRunsCoverTheEntries(const SampleSet& set, int N) {
    ASSERT_EQ(set.vTileFirstRun.size(), size_t(N) * N + 1);
    size_t outside = 0;
    for (int tile = 0; tile < N * N; ++tile) {
        const SourceRun* first = set.vRuns.data() + set.vTileFirstRun[tile];
        const SourceRun* end = set.vRuns.data() + set.vTileFirstRun[tile + 1];
        for (const SourceRun* r = first; r != end; ++r) {
            EXPECT_LE(r->first, r->last);
            if (r != first) {
                EXPECT_LT(r[-1].last + 1, r->first);
            }
        }
        for (uint32_t g = set.vTileFirstGroup[tile]; g < set.vTileFirstGroup[tile + 1]; ++g) {
            const SampleGroup& group = set.vGroups[g];
            for (size_t k = 0; k < size_t(group.iEntries) * kSampleLanes; ++k) {
                const uint32_t index = set.vIndex[size_t(group.iFirstRow) * kSampleLanes + k];
                const SourceRun* r = std::upper_bound(first, end, index,
                                                      [](uint32_t i, const SourceRun& run) { return i < run.first; });
                outside += r == first || r[-1].last < index;
            }
        }
    }
    EXPECT_EQ(outside, 0u);
}

struct KernelLayout {
    const char* name;
    bool isSphere, isStereo, is180;
    int32_t width, height;
};

// Real tables of every layout (N = 1, small sources: one pixel's footprint spans several
// source pixels, so the lists are long and of many lengths), mono and stereo.
TEST(SamplingKernels, EveryKernelGivesTheReferenceOnEveryLayout) {
    SampleKernelsNoted();
    const KernelLayout layouts[] = {
        {"Sphere360 mono", true, false, false, 240, 120},     {"Sphere360 top-bottom", true, true, false, 240, 240},
        {"Sphere180 mono", true, false, true, 120, 120},      {"Sphere180 side-by-side", true, true, true, 240, 120},
        {"Youtube2D", false, false, false, 192, 128},         {"Youtube3D", false, true, false, 256, 192},
    };
    for (const KernelLayout& L : layouts) {
        SCOPED_TRACE(L.name);
        const ProjectionSource src = MakeProjectionSource(L.isSphere, L.isStereo, L.is180, L.width, L.height);
        MappingTables tables;
        BuildControl control;
        control.iThreads = 2;
        ASSERT_EQ(BuildAllTables(src, 1, 1, tables, control), BuildResult::Built);
        const EyeOffsets eye1 = EyeOffsetsOf(src);
        const Rendered before = ExpectKernelsAgree(tables, 1, L.width, L.height, eye1, L.name);

        // The tables' own sampling form (their records released) renders the same frame.
        const Picture pic(L.width, L.height, false, 5);
        RenderInput input;
        input.eye[0] = pic.View();
        if (eye1.luma > 0) {
            input.iEyes = 2;
            input.eye[1] = input.eye[0];
            input.eye1Offset = eye1;
        }
        ASSERT_TRUE(PrepareSamplingTables(tables));
        EXPECT_TRUE(tables.faces[0].vLuma.empty() && tables.faces[5].vBlocks.empty());
        for (const MappingTable& face : tables.faces) {
            ExpectRunsCoverTheEntries(face.sampleLuma, 1);
            ExpectRunsCoverTheEntries(face.sampleChroma, 1);
        }
        const Rendered after = RenderWith(nullptr, tables, 1, input, false);
        ASSERT_TRUE(after.ok);
        EXPECT_TRUE(after.luminance == before.luminance && after.tiles == before.tiles);
    }
}

// Hand-made lists at the limits: the widest records (255 entries, full weights on full-scale
// samples, sums just below 2^64), records whose entries end exactly at their block's end,
// entry counts that leave groups part-filled, empty records, and taps on the planes' last
// sample (where the kernels hand over to the reference).
TEST(SamplingKernels, EveryKernelGivesTheReferenceAtTheLimits) {
    SampleKernelsNoted();
    const int N = 1, W = 512, H = 256;
    const uint32_t last = W * H - 1;
    MappingTables tables;
    rendertest::MakeTables(tables, N, [&](int f, bool chroma, int x, int y, std::vector<Tap>& taps) {
        const uint32_t size = chroma ? (W / 2) * (H / 2) : W * H;
        const uint32_t at = (uint32_t(y) * 977 + uint32_t(x) * 13 + uint32_t(f) * 4099) % size;
        const int n = (x * 7 + y * 3 + f) % 157 == 0 ? 255 : (x + 2 * y + f) % 23 == 0 ? 0 : 1 + (x ^ y) % 19;
        for (int k = 0; k < n; ++k)
            taps.push_back({(at + uint32_t(k) * (k % 3 == 0 ? 70001u : 3u)) % size, 1.0 + (k % 5)});
        if (!chroma && x == 255 && y % 64 == 0 && n < 255) taps.push_back({last, 2.0});
    });
    int widest = 0;
    for (int f = 0; f < 6; ++f) {
        MappingTable& t = tables.faces[f];
        // Full weights on a few of the widest records; 7-byte entries at a block's end.
        std::vector<PixelRecord*> atEnd;
        for (auto* records : {&t.vLuma, &t.vChroma})
            for (size_t i = 0; i < records->size(); ++i) {
                PixelRecord& r = (*records)[i];
                if (r.Count() == 255 && widest++ % 4 == 0) {
                    uint8_t* p = t.vBlocks[r.Block()].data() + r.Offset();
                    for (uint32_t k = 0; k < r.Count(); ++k, p += r.EntryBytes()) {
                        SampleEntry e = ReadSampleEntry(p, r.b3ByteIndex());
                        e.iThisWeight = kWeightScale;
                        WriteSampleEntry(p, e, r.b3ByteIndex());
                    }
                }
                if (r.Count() != 0 && !r.b3ByteIndex() && i % 997 == 5) atEnd.push_back(&r);
            }
        ASSERT_FALSE(atEnd.empty());
        rendertest::MoveToBlockEnd(t, atEnd);
    }
    ASSERT_GT(widest, 0);
    ExpectKernelsAgree(tables, N, W, H, {}, "mono");
    // Stereo from one picture of two eyes, one above the other.
    ExpectKernelsAgree(tables, N, W, 2 * H, {int64_t(W) * H, int64_t(W / 2) * (H / 2)}, "stereo");
}

TEST(TileBuffers, AllocateGivesInitialValuesAndSeparateStores) {
    TileStores stores;
    ASSERT_TRUE(AllocateTileBuffers(stores, 2, false));
    ASSERT_NE(stores.Render(), stores.Encode());
    EXPECT_EQ(stores.Render()->N, 2);
    EXPECT_EQ(stores.Render()->vAllPointBuffer.size(), 6u * 4 + 2);
    for (int slot : {0, 31}) {
        const uint8_t* t = stores.Encode()->pTileBuffer[slot][5][1][1];
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t[0], 0);
        EXPECT_EQ(t[kTileLumaOffset[1] + 65535], 0);
        EXPECT_EQ(t[kTileUOffset[0]], 128);
        EXPECT_EQ(t[kTileVOffset[1] + 16383], 128);
        EXPECT_EQ(t[kTileClipOffset + 3], 0);
    }
    // Buffers of one slot are consecutive in one block.
    EXPECT_EQ(stores.Render()->pTileBuffer[4][0][0][1] - stores.Render()->pTileBuffer[4][0][0][0],
              static_cast<ptrdiff_t>(kTileBufferBytes));
    uint8_t* rendered = stores.Render()->pTileBuffer[7][2][0][1];
    SwapSlotBlocks(*stores.Render(), *stores.Encode());
    EXPECT_EQ(stores.Encode()->pTileBuffer[7][2][0][1], rendered);

    ASSERT_TRUE(AllocateTileBuffers(stores, 1, true));
    EXPECT_EQ(stores.Render(), stores.Encode());
    FreeTileBuffers(stores);
    EXPECT_EQ(stores.Render(), nullptr);
    EXPECT_FALSE(AllocateTileBuffers(stores, 33, true));

    EXPECT_EQ(FrameSlot(100, 93), 7);
    EXPECT_EQ(FrameSlot(90, 93), 0);
    EXPECT_EQ(FrameSlot(200, 93), 30);
}

// A one-eye store holds the eye-0 areas with their initial values and leaves the eye-1 areas
// out of memory: a page that lies wholly inside an eye-1 area must never become resident.
// Exits 0 when that holds, else 1 with the first difference on stderr.
[[noreturn]] void CheckOneEyeStoreResidency() {
#if defined(__linux__)
    const long page = sysconf(_SC_PAGESIZE);
    // Of the pages lying wholly inside [from, from + bytes): how many are resident, and how many
    // there are.
    auto residentInside = [page](const uint8_t* from, size_t bytes) {
        const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
        const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) / page * page;
        std::vector<unsigned char> in(end > first ? (end - first) / page : 0);
        if (!in.empty() && mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0) in.clear();
        size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        return std::pair<size_t, size_t>(n, in.size());
    };
    auto fail = [](const char* what, int slot, int f, int r, int c) {
        std::fprintf(stderr, "%s: slot %d, tile %d %d %d\n", what, slot, f, r, c);
        std::_Exit(1);
    };
    const int N = 3, slots = 2;
    auto g = std::make_unique<TileGeometry>();
    BuildTileGeometry(*g, N);
    if (!AllocateSlotBlocks(*g, N, slots, 1)) fail("no store", 0, 0, 0, 0);
    for (int slot = 0; slot < slots; ++slot)
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < N; ++r)
                for (int c = 0; c < N; ++c) {
                    const uint8_t* t = g->pTileBuffer[slot][f][r][c];
                    for (int e = 0; e < 2; ++e) {
                        const auto luma = residentInside(t + kTileLumaOffset[e], kTileLumaBytes);
                        const auto u = residentInside(t + kTileUOffset[e], kTileChromaBytes);
                        const auto v = residentInside(t + kTileVOffset[e], kTileChromaBytes);
                        if (luma.second == 0 || u.second == 0 || v.second == 0) fail("mincore", slot, f, r, c);
                        if (e == 1 && luma.first + u.first + v.first != 0) fail("eye-1 pages present", slot, f, r, c);
                        if (e == 0 && (luma.first != luma.second || u.first != u.second || v.first != v.second))
                            fail("eye-0 pages missing", slot, f, r, c);
                    }
                    if (t[kTileLumaOffset[0] + 777] != 0 || t[kTileUOffset[0] + 100] != 128 ||
                        t[kTileVOffset[0] + kTileChromaBytes - 1] != 128 || t[kTileClipOffset + 3] != 0)
                        fail("initial values", slot, f, r, c);
                }
#endif
    std::_Exit(0);
}

TEST(TileStores, OneEyeStoresBringInOnlyTheAreasTheyWrite) {
#if !defined(__linux__)
    GTEST_SKIP() << "page residency is read with mincore";
#endif
    // In a fresh process: memory that other tests freed would come back with its pages present.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckOneEyeStoreResidency(), testing::ExitedWithCode(0), "");
}

// A tile whose reads are scattered over more pieces of the source than a tile keeps runs for:
// the runs stop at their limit, in order, and the frame is the reference's all the same.
TEST(SamplingKernels, ScatteredReadsKeepTheRunsBoundedAndTheFrameExact) {
    const int N = 1, W = 4096, H = 1024;
    MappingTables tables;
    rendertest::MakeTables(tables, N, [&](int, bool chroma, int x, int y, std::vector<Tap>& taps) {
        const uint32_t size = chroma ? (W / 2) * (H / 2) : W * H;
        // Every pixel reads two samples of its own, with an unread piece between its neighbours'.
        const uint32_t at = (uint32_t(y) * 256 + uint32_t(x)) * 64 % size;
        taps.push_back({at, 1.0});
        taps.push_back({at + 1, 3.0});
    });
    ExpectKernelsAgree(tables, N, W, H, {}, "scattered");
    SampleSet luma, chroma;
    MakeSampleSets(tables.faces[0], N, luma, chroma);
    ASSERT_EQ(luma.vTileFirstRun.size(), 2u);
    EXPECT_EQ(luma.vTileFirstRun[1], 16384u);
    for (size_t k = 1; k < luma.vRuns.size(); ++k) EXPECT_LT(luma.vRuns[k - 1].last, luma.vRuns[k].first);
    EXPECT_EQ(luma.vRuns[0].first, 0u);
}

}  // namespace
