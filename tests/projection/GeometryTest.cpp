// Layouts, sphere geometry and the tile geometry store.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "projection/MappingTable.h"
#include "projection/Projection.h"
#include "projection/TileGeometry.h"

namespace {

SourceUV CentreOf(int face) { return DirectionToEquirect(FacePositionToDirection(face, 0.5, 0.5)); }

}  // namespace

TEST(Projection, FaceCentresLookWhereTheCubeSays) {
    EXPECT_NEAR(CentreOf(1).u, 0.5, 1e-12);
    EXPECT_NEAR(CentreOf(1).v, 0.5, 1e-12);
    EXPECT_NEAR(CentreOf(0).u, 0.25, 1e-12);
    EXPECT_NEAR(CentreOf(2).u, 0.75, 1e-12);
    EXPECT_NEAR(std::min(CentreOf(3).u, 1 - CentreOf(3).u), 0.0, 1e-12);  // on the seam
    EXPECT_NEAR(CentreOf(4).v, 0.0, 1e-12);
    EXPECT_NEAR(CentreOf(5).v, 1.0, 1e-12);
    for (int face : {0, 1, 2, 3})
        EXPECT_NEAR(CentreOf(face).v, 0.5, 1e-12);
}

TEST(Projection, WarpIsEquiAngular) {
    EXPECT_NEAR(EquiAngularWarp(0), 0, 1e-15);
    EXPECT_NEAR(EquiAngularWarp(0.5), 0.5, 1e-15);
    EXPECT_NEAR(EquiAngularWarp(1), 1, 1e-15);
    // Equal steps of a are equal steps of angle across face 1 (longitude around its centre).
    const double a0 = CentreOf(1).u;
    const double step = DirectionToEquirect(FacePositionToDirection(1, 0.6, 0.5)).u - a0;
    const double step2 = DirectionToEquirect(FacePositionToDirection(1, 0.7, 0.5)).u - a0;
    EXPECT_NEAR(step2, 2 * step, 1e-12);
    EXPECT_NEAR(step, 0.1 / 4, 1e-12);  // a tenth of a face is a tenth of 90 degrees
    // Beyond the face the warp continues into the neighbour's territory.
    EXPECT_NEAR(DirectionToEquirect(FacePositionToDirection(1, 1.2, 0.5)).u - a0, 0.7 / 4, 1e-12);
    EXPECT_NEAR(EquiAngularWarpF(0.25f), static_cast<float>(EquiAngularWarp(0.25)), 1e-6f);
}

TEST(Projection, LayoutNamesUsePerEyeSizes) {
    struct Case {
        bool sphere, stereo, half;
        int w, h;
        const char* name;
    };
    const Case cases[] = {
        {true, false, false, 5760, 2880, "Sphere360_5760_2880"},
        {true, true, false, 5760, 5760, "Sphere360_5760_2880"},
        {true, false, true, 4096, 4096, "Sphere180_4096_4096"},
        {true, true, true, 4097, 2048, "Sphere180_2048_2048"},
        {false, false, false, 3072, 2048, "Youtube2D_3072_2048"},
        {false, true, false, 4096, 3072, "Youtube3D_2048_3072"},
    };
    for (const Case& c : cases) {
        const ProjectionSource s = MakeProjectionSource(c.sphere, c.stereo, c.half, c.w, c.h);
        EXPECT_EQ(LayoutName(s), c.name);
    }
}

TEST(Projection, EyeOffsets) {
    const EyeOffsets tb = EyeOffsetsOf(MakeProjectionSource(true, true, false, 400, 400));
    EXPECT_EQ(tb.luma, 400 * 400 / 2);
    EXPECT_EQ(tb.chroma, 400 * 400 / 8);
    const EyeOffsets sbs = EyeOffsetsOf(MakeProjectionSource(true, true, true, 400, 200));
    EXPECT_EQ(sbs.luma, 200);
    EXPECT_EQ(sbs.chroma, 100);
    const EyeOffsets yt = EyeOffsetsOf(MakeProjectionSource(false, true, false, 400, 200));
    EXPECT_EQ(yt.luma, 200);
    const EyeOffsets mono = EyeOffsetsOf(MakeProjectionSource(true, false, false, 400, 200));
    EXPECT_EQ(mono.luma, 0);
    EXPECT_EQ(mono.chroma, 0);
}

TEST(Projection, TileBorderRule) {
    const int mono[][2] = {{4, 1}, {6, 1}, {7, 2}, {8, 2}, {9, 3}, {10, 3}, {11, 4}, {24, 4}};
    for (auto [n, b] : mono)
        EXPECT_EQ(TileBorderFor(n, false), b) << n;
    const int stereo[][2] = {{4, 2}, {6, 2}, {7, 3}, {8, 3}, {9, 4}, {24, 4}};
    for (auto [n, b] : stereo)
        EXPECT_EQ(TileBorderFor(n, true), b) << n;
    EXPECT_EQ(IdealFaceEdge(4, TileBorderFor(4, false)), 1016);
    EXPECT_EQ(IdealFaceEdge(24, TileBorderFor(24, true)), 5952);
}

TEST(Projection, SeamFootprintStaysOnOneSide) {
    const ProjectionSource s = MakeProjectionSource(true, false, false, 400, 200);
    const double F = 1016;
    // The centre column of face 3 lies on the seam; footprints there straddle it.
    for (double x : {F / 2 - 1, F / 2 - 0.5, F / 2}) {
        for (double y : {10.0, F / 2, F - 20}) {
            const auto k = FootprintCorners(s, 3, x, y, F);
            for (int n = 1; n < 4; ++n)
                for (int m = 0; m < n; ++m)
                    EXPECT_LT(std::fabs(k[n].u - k[m].u), 0.5) << x << "," << y;
        }
    }
    // Faces 4 and 5 are corrected too; face 1 never straddles.
    const auto top = FootprintCorners(s, 4, F / 2 - 0.5, F - 5, F);
    for (int n = 0; n < 4; ++n)
        EXPECT_LT(std::fabs(top[n].u - top[0].u), 0.5);
}

TEST(Projection, SourcePixelClamp) {
    const int w = 100, h = 50;
    struct Case {
        bool sphere, stereo, half;
        int face, x, y, ex, ey;
    };
    const Case cases[] = {
        {true, false, false, 0, 100, 60, 0, 49},   // Sphere360: right of the last column wraps to 0
        {true, false, false, 0, -3, -2, 0, 0},
        {true, false, true, 0, 120, -1, 120, 0},   // Sphere180: columns untouched
        {false, false, false, 0, 120, 30, 99, 24},  // Youtube2D top row stays in the top row
        {false, false, false, 3, -5, 10, 0, 25},   // bottom row stays in the bottom row
        {false, true, false, 1, 70, 70, 49, 49},   // Youtube3D left column
        {false, true, false, 4, 10, 5, 50, 5},     // right column
    };
    for (const Case& c : cases) {
        const ProjectionSource s = MakeProjectionSource(c.sphere, c.stereo, c.half, c.stereo && !c.sphere ? 2 * w : w, h);
        int x = c.x, y = c.y;
        ClampSourcePixel(s, c.face, x, y, w, h);
        EXPECT_EQ(x, c.ex) << c.face << " " << c.x;
        EXPECT_EQ(y, c.ey) << c.face << " " << c.y;
    }
}

TEST(Projection, YoutubeCellGrid) {
    const ProjectionSource yt2 = MakeProjectionSource(false, false, false, 300, 200);
    const ProjectionSource yt3 = MakeProjectionSource(false, true, false, 400, 300);
    // Face centres: top row 0,1,2 upright; bottom row 5 (turned), 3, 4.
    const double expected[6][2] = {{1 / 6.0, 0.25}, {0.5, 0.25}, {5 / 6.0, 0.25},
                                   {0.5, 0.75},     {5 / 6.0, 0.75}, {1 / 6.0, 0.75}};
    for (int f = 0; f < 6; ++f) {
        const auto k = FootprintCorners(yt2, f, 49.5, 49.5, 100);
        const double u = (k[0].u + k[3].u) / 2, v = (k[0].v + k[3].v) / 2;
        EXPECT_NEAR(u, expected[f][0], 1e-12) << f;
        EXPECT_NEAR(v, expected[f][1], 1e-12) << f;
        // Youtube3D: rotated into two columns of three within the eye.
        const auto r = FootprintCorners(yt3, f, 49.5, 49.5, 100);
        EXPECT_NEAR((r[0].u + r[3].u) / 2, v, 1e-12);
        EXPECT_NEAR((r[0].v + r[3].v) / 2, 1 - u, 1e-12);
    }
    // Beyond the face edge the position is clamped to the cell.
    const auto k = FootprintCorners(yt2, 3, -10, 120, 100);
    EXPECT_NEAR(k[0].u, 1 / 3.0, 1e-12);  // t clamped to 1: (2 - 1) / 3
    EXPECT_NEAR(k[0].v, 0.5, 1e-12);
}

// --- Tile geometry -----------------------------------------------------------------------

TEST(TileGeometryTest, SharedCornersAreOnePointEach) {
    auto g = std::make_unique<TileGeometry>();
    for (int N : {4, 6}) {
        BuildTileGeometry(*g, N);
        // A cube cut into N x N squares per face has 6N^2 + 2 vertices.
        EXPECT_EQ(static_cast<int>(g->vAllPointBuffer.size()), 6 * N * N + 2);
        // Face 0 corner A, face 3 corner C and face 4 corner B are all (16, 16, 16).
        const int a = g->cornerIndex[kTopLeft][0][0][0];
        EXPECT_EQ(g->cornerIndex[kTopRight][3][0][N - 1], a);
        EXPECT_EQ(g->cornerIndex[kBottomLeft][4][N - 1][0], a);
        EXPECT_EQ(a, 0);  // numbered in order of discovery
        EXPECT_FLOAT_EQ(g->vAllPointBuffer[a].pos[0], 16);
        // Neighbouring tiles share corners; the grid holds the same indices.
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < N; ++r)
                for (int c = 0; c < N; ++c) {
                    EXPECT_EQ(g->cornerIndex[kTopLeft][f][r][c], g->cornerGrid[f][r][c]);
                    EXPECT_EQ(g->cornerIndex[kBottomRight][f][r][c], g->cornerGrid[f][r + 1][c + 1]);
                    if (c + 1 < N) {
                        EXPECT_EQ(g->cornerIndex[kTopRight][f][r][c], g->cornerIndex[kTopLeft][f][r][c + 1]);
                    }
                }
    }
}

TEST(TileGeometryTest, CentresAndNeighbours) {
    auto g = std::make_unique<TileGeometry>();
    EXPECT_EQ(g->neighbours[0][0][0][0].face, 255);  // "no tile" before any build
    const int N = 4;
    BuildTileGeometry(*g, N);
    const Vec3f u = g->unitCentre[1][1][1];
    EXPECT_NEAR(u.x * u.x + u.y * u.y + u.z * u.z, 1.0f, 1e-5f);
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const TileRef* n = g->neighbours[f][r][c];
                for (int k = 0; k < kNeighbourCount; ++k) {
                    EXPECT_FALSE(n[k].face == f && n[k].row == r && n[k].column == c);
                    EXPECT_LT(n[k].face, 6);
                    if (k > 0) {
                        EXPECT_GE(n[k - 1].similarity, n[k].similarity);
                    }
                }
            }
    // An inner tile's four edge neighbours come first (in some order).
    std::set<std::pair<int, int>> first4;
    for (int k = 0; k < 4; ++k) {
        const TileRef& t = g->neighbours[1][1][1][k];
        EXPECT_EQ(t.face, 1);
        first4.insert({t.row, t.column});
    }
    EXPECT_EQ(first4, (std::set<std::pair<int, int>>{{0, 1}, {2, 1}, {1, 0}, {1, 2}}));
    // A tile at the right edge of face 1 has the left edge tile of face 2 among its nearest.
    bool across = false;
    for (int k = 0; k < 4; ++k) {
        const TileRef& t = g->neighbours[1][1][N - 1][k];
        across |= t.face == 2 && t.row == 1 && t.column == 0;
    }
    EXPECT_TRUE(across);
    // Rebuilding for another N starts the points afresh.
    BuildTileGeometry(*g, 5);
    EXPECT_EQ(static_cast<int>(g->vAllPointBuffer.size()), 6 * 25 + 2);
}

TEST(TileGeometryTest, FindOrAddPointTolerance) {
    auto g = std::make_unique<TileGeometry>();
    EXPECT_EQ(FindOrAddPoint(*g, {1, 2, 3}), 0);
    EXPECT_EQ(FindOrAddPoint(*g, {1.0009f, 2, 2.9992f}), 0);
    EXPECT_EQ(FindOrAddPoint(*g, {1.0015f, 2, 3}), 1);
    EXPECT_EQ(g->vAllPointBuffer[1].count, 0u);
}
