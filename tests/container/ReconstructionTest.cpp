#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "container/Reconstruction.h"
#include "container/TileContainerFixture.h"
#include "projection/FaceRenderer.h"
#include "projection/RenderTestTables.h"
#include "projection/TileBuffers.h"
#include "support/TestSupport.h"

namespace {

// The real renderer tone-maps tiles with varying corner levels; the inverse gives back every
// luminance it did not clip, within half a step of the 8-bit scale at that pixel.
TEST(Reconstruction, UntoneLumaInvertsTheRenderersToneMapping) {
    const int N = 2;
    const int W = 512, H = 256;
    std::vector<uint16_t> Y(size_t(W) * H), U(size_t(W / 2) * (H / 2), 32768), V(U.size(), 32768);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            Y[size_t(y) * W + x] = static_cast<uint16_t>(9000 + 60 * x + 90 * y + (x * y) % 900);
    MappingTables tables;
    rendertest::MakeTables(tables, N, [&](int f, bool chroma, int x, int y, std::vector<rendertest::Tap>& taps) {
        const int w = chroma ? W / 2 : W, h = chroma ? H / 2 : H;
        taps.push_back({static_cast<uint32_t>(((y / 2 + 13 * f) % h) * w + (x / 2 + 5 * f) % w), 1.0});
    });
    auto g = std::make_unique<TileGeometry>();
    BuildTileGeometry(*g, N);
    ASSERT_TRUE(AllocateSlotBlocks(*g, N, 2));
    RenderState state;
    RenderInput input;
    input.eye[0] = {Y.data(), U.data(), V.data(), Y.size(), U.size(), V.size()};
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(state, tables, *g, N, input, 0, true, uniform, 108));

    int unequalCorners = 0, checked = 0;
    for (int f = 0; f < 6; ++f)
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const uint8_t* tile = g->pTileBuffer[0][f][r][c];
                TileLevels levels;
                for (int k = 0; k < 4; ++k) {
                    levels.black[k] = tile[kTileBlackOffset + k];
                    levels.white[k] = tile[kTileClipOffset + k];
                }
                unequalCorners += levels.black[0] != levels.black[3] || levels.white[0] != levels.white[3];
                const double* L = state.Luminance(f, r, c, 0);
                for (int y = 0; y < 256; ++y)
                    for (int x = 0; x < 256; ++x) {
                        const int luma = tile[y * 256 + x];
                        if (luma == 0 || luma == 255) continue;  // clipped: only a bound is known
                        // Half a step of the scale at this pixel: the levels span at least 108 bins.
                        const double step = (UntoneLuma(luma + 1, levels, y, x) - UntoneLuma(luma, levels, y, x));
                        ASSERT_LE(std::abs(UntoneLuma(luma, levels, y, x) - L[y * 256 + x]), step / 2 + 1e-6)
                            << "face " << f << " tile " << r << "," << c << " pixel " << x << "," << y;
                        ++checked;
                    }
            }
    EXPECT_GT(unequalCorners, 0) << "the levels must vary across tiles for the interpolation to be tested";
    EXPECT_GT(checked, 6 * N * N * 30000);
}

// Directions and face positions, and directions and equirectangular positions, map back and forth.
TEST(Reconstruction, CubeAndSphereMappingsInvertEachOther) {
    for (int face = 0; face < 6; ++face)
        for (double s : {0.01, 0.25, 0.5, 0.8, 0.99})
            for (double t : {0.02, 0.4, 0.5, 0.97}) {
                const CubePosition at = DirectionToFacePosition(FacePositionToDirection(face, s, t));
                EXPECT_EQ(at.face, face) << s << "," << t;
                EXPECT_NEAR(at.s, s, 1e-9);
                EXPECT_NEAR(at.t, t, 1e-9);
            }
    for (double u : {0.05, 0.3, 0.5, 0.75, 0.99})
        for (double v : {0.03, 0.3, 0.5, 0.9}) {
            const SourceUV back = DirectionToEquirect(EquirectToDirection(u, v));
            EXPECT_NEAR(back.u, u, 1e-9);
            EXPECT_NEAR(back.v, v, 1e-9);
        }
    // A perspective view at (yaw, pitch) looks at the equirectangular position of that direction.
    const SourceUV centre = DirectionToEquirect(ViewDirection(-72, 18));
    EXPECT_NEAR(centre.u, 0.3, 1e-9);
    EXPECT_NEAR(centre.v, 0.4, 1e-9);
}

// The cube cells of an unpacked picture are those the engine reads for a cube-face source, so
// an unpacked cube picture converts back as it was.
TEST(Reconstruction, CubeCellsAreTheLayoutTheEngineReads) {
    const ProjectionSource cube = MakeProjectionSource(false, false, false, 1536, 1024);
    const double edge = 512;
    for (int face = 0; face < 6; ++face)
        for (double x : {10.0, 200.0, 400.0})
            for (double y : {30.0, 256.0, 480.0}) {
                const auto k = FootprintCorners(cube, face, x, y, edge);
                // The footprint's centre is the pixel's centre.
                const double a = (k[0].u + k[3].u) / 2, b = (k[0].v + k[3].v) / 2;
                ViewSpec view;
                view.kind = ViewKind::CubeCells;
                const CubePosition at = LocateView(view, a, b);
                EXPECT_EQ(at.face, face) << x << "," << y;
                EXPECT_NEAR(at.s, (x + 0.5) / edge, 1e-9);
                EXPECT_NEAR(at.t, (y + 0.5) / edge, 1e-9);
            }
}

// Faces whose samples are a smooth function of direction: the bicubic views across face edges
// and corners (through the margins filled from the neighbours) follow the function.
TEST(Reconstruction, ViewsFollowTheSphereAcrossFaceEdges) {
    auto value = [](const Vec3d& d) {
        const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        return 32768 + 12000 * d.x / n - 9000 * d.y / n + 7000 * d.z / n;
    };
    for (int border : {1, 2}) {
        CubeFaces faces;
        const int F = 2 * (256 - 2 * border);
        faces.Resize(F, border);
        for (int face = 0; face < 6; ++face)
            for (int p = 0; p < 3; ++p) {
                FacePlane& plane = faces.planes[face][p];
                for (int y = 0; y < plane.edge; ++y)
                    for (int x = 0; x < plane.edge; ++x)
                        plane.At(x, y) = static_cast<uint16_t>(std::lround(value(FacePositionToDirection(
                            face, (x + 0.5 + plane.phase) / plane.edge, (y + 0.5 + plane.phase) / plane.edge))));
            }
        faces.FillMargins();
        double worst[3] = {};
        for (int i = 0; i < 20000; ++i) {
            const double u = (i % 200 + 0.5) / 200, v = (i / 200 + 0.5) / 100;
            const Vec3d d = EquirectToDirection(u, v);
            double yuv[3];
            SampleCube(faces, DirectionToFacePosition(d), yuv);
            for (int p = 0; p < 3; ++p) worst[p] = std::max(worst[p], std::abs(yuv[p] - value(d)));
        }
        // A fraction of one 8-bit step (257): no seam, no turned face.
        EXPECT_LT(worst[0], 60) << "border " << border;
        EXPECT_LT(worst[1], 120) << "border " << border;
        EXPECT_LT(worst[2], 120) << "border " << border;
    }
}

// Tiles encoded losslessly from a known picture come back sample by sample in their faces: the
// border dropped, eye 1 turned upright, chroma placed for odd and even borders, levels 0 giving
// the plain scaling; a later first frame gives that frame.
TEST(Reconstruction, TilesAssembleIntoTheirFaces) {
    struct Case {
        tilefixture::Layout layout;
        uint32_t first;
    };
    const Case cases[] = {{{2, 1, false, 2}, 0}, {{1, 2, true, 3}, 1}, {{1, 3, false, 2}, 1}};
    testsupport::ScratchDir dir("reconstruction_tiles");
    for (const Case& c : cases) {
        const tilefixture::Layout& l = c.layout;
        SCOPED_TRACE("N " + std::to_string(l.N) + " border " + std::to_string(l.b) + (l.stereo ? " stereo" : " mono"));
        const std::string path = dir.File("tiles.omb");
        ASSERT_TRUE(tilefixture::WriteTileContainer(path, l)) << "no libx264 encoder";
        ContainerReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        ContainerPictures pictures(reader);
        const int F = l.N * (256 - 2 * l.b);
        ASSERT_EQ(pictures.FaceEdge(), F);
        ASSERT_EQ(pictures.Eyes(), l.stereo ? 2 : 1);
        ASSERT_TRUE(pictures.Start(c.first)) << pictures.Error();
        std::array<CubeFaces, 2> eyes;
        for (uint32_t f = c.first; f < static_cast<uint32_t>(l.frames); ++f) {
            ASSERT_TRUE(pictures.Next(eyes)) << pictures.Error();
            int wrong = 0;
            for (int e = 0; e < pictures.Eyes(); ++e)
                for (int face = 0; face < 6; ++face) {
                    const auto& planes = eyes[e].planes[face];
                    for (int y = 0; y < F; ++y)
                        for (int x = 0; x < F; ++x)
                            wrong += planes[0].At(x, y) != 257 * tilefixture::LumaAt(face, e, static_cast<int>(f), x, y);
                    for (int p = 1; p < 3; ++p)
                        for (int y = 0; y < F / 2; ++y)
                            for (int x = 0; x < F / 2; ++x)
                                wrong += planes[p].At(x, y) != 255 * tilefixture::ChromaAt(p, face, e, 2 * x, 2 * y) + 127;
                }
            EXPECT_EQ(wrong, 0) << "frame " << f;
        }
        EXPECT_FALSE(pictures.Next(eyes));
    }
}

}  // namespace
