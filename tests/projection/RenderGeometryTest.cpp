// End-to-end geometry: tables built for each layout, applied by the renderer to a test picture
// whose every pixel encodes its own viewing direction, must put on each tile pixel the value of
// the direction that pixel looks at. Directions are computed here independently of the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "frame/EngineGlobals.h"
#include "jobs/OmvFile.h"
#include "projection/FaceRenderer.h"
#include "projection/MappingTable.h"
#include "projection/TileBuffers.h"
#include "source/SourceReader.h"

namespace {

constexpr double kPi = std::numbers::pi;

struct Dir {
    double x, y, z;
};

Dir Normalise(Dir d) {
    const double l = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / l, d.y / l, d.z / l};
}

// Equi-angular cube face position (s across, t down) to a unit direction.
Dir FaceDirection(int face, double s, double t) {
    auto warp = [](double a) { return (std::tan((2 * a - 1) * kPi / 4) + 1) / 2; };
    const double S = warp(s), T = warp(t);
    const auto& c = kFaceCorners[face];
    Dir d;
    double* out[3] = {&d.x, &d.y, &d.z};
    for (int k = 0; k < 3; ++k)
        *out[k] = (1 - S) * ((1 - T) * c[0][k] + T * c[1][k]) + S * ((1 - T) * c[2][k] + T * c[3][k]);
    return Normalise(d);
}

// Equirectangular (u, v) to a unit direction: u = atan2(-z, -x)/2pi + 1/2, v = 1/2 - asin(y)/pi.
Dir EquirectDirection(double u, double v) {
    const double lat = (0.5 - v) * kPi, lon = (u - 0.5) * 2 * kPi;
    return {-std::cos(lat) * std::cos(lon), std::sin(lat), -std::cos(lat) * std::sin(lon)};
}

// The 3 x 2 cell grid: position in the grid (0..1 each) to the face and its (s, t).
Dir CellDirection(double u, double v) {
    const int col = std::min(2, static_cast<int>(u * 3)), row = v < 0.5 ? 0 : 1;
    const double a = u * 3 - col, b = v * 2 - row;
    if (row == 0) return FaceDirection(col, a, b);
    if (col == 0) return FaceDirection(5, 1 - a, 1 - b);
    if (col == 1) return FaceDirection(3, b, 1 - a);
    return FaceDirection(4, a, b);
}

// Linear in the direction, so smooth on the sphere and different for every direction.
double PatternY(Dir d) { return 32768 + 14000 * d.x + 9000 * d.y + 5000 * d.z; }
double PatternU(Dir d) { return 32768 + 15000 * d.y - 12000 * d.z; }
constexpr double kEyeOneShift = -3000;  // eye 1 shows the same scene, darker

struct Layout {
    const char* name;
    bool isSphere, isStereo, is180;
    int W, H;
};

// Direction shown by pixel (x, y) of the per-eye plane w x h; source positions u*w, v*h fall
// on whole pixels at u = x/w.
Dir SourceDirection(const Layout& L, double x, double y, int w, int h) {
    const double u = x / w, v = y / h;
    if (L.isSphere) return L.is180 ? EquirectDirection(0.5 + u / 2, v) : EquirectDirection(u, v);
    if (L.isStereo) return CellDirection(1 - v, u);  // eye rotated: (u, v) = (v', 1 - u')
    return CellDirection(u, v);
}

struct Picture {
    std::vector<uint16_t> Y, U, V;
};

// Fills a full source picture (both eyes for stereo).
Picture MakePicture(const Layout& L) {
    Picture p;
    p.Y.resize(size_t(L.W) * L.H);
    p.U.resize(size_t(L.W / 2) * (L.H / 2));
    p.V.assign(p.U.size(), 32768);
    const bool sideBySide = L.isStereo && (L.is180 || !L.isSphere);
    const bool topBottom = L.isStereo && !sideBySide;
    for (int plane = 0; plane < 2; ++plane) {
        const int W = plane ? L.W / 2 : L.W, H = plane ? L.H / 2 : L.H;
        const int w = sideBySide ? W / 2 : W, h = topBottom ? H / 2 : H;
        auto& out = plane ? p.U : p.Y;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int eye = (sideBySide && x >= w) || (topBottom && y >= h);
                const Dir d = SourceDirection(L, x % w, y % h, w, h);
                const double v = (plane ? PatternU(d) : PatternY(d)) + (plane ? 0 : eye * kEyeOneShift);
                out[size_t(y) * W + x] = static_cast<uint16_t>(std::lround(v));
            }
    }
    return p;
}

struct TileId {
    int f, r, c;
};

// Checked pixels: every 8th row and column of a tile, luma and chroma.
constexpr int kStep = 8, kFirst = 3;

// Tables with records for the checked pixels of `tiles` only, built pixel by pixel with the
// direct (reference) form of the table builder; all other records stay empty.
void BuildSparseTables(const ProjectionSource& source, int N, int b, const std::vector<TileId>& tiles,
                       MappingTables& tables) {
    for (MappingTable& t : tables.faces) {
        t.Clear();
        t.vLuma.assign(size_t(256 * N) * (256 * N), PixelRecord{});
        t.vChroma.assign(size_t(128 * N) * (128 * N), PixelRecord{});
    }
    std::vector<uint32_t> marker(size_t(source.iEyeWidth) * source.iEyeHeight, 0);
    std::vector<WorkEntry> list;
    uint32_t tag = 0;
    const double F = IdealFaceEdge(N, b);
    for (const TileId& t : tiles)
        for (int chroma = 0; chroma < 2; ++chroma) {
            const int edge = chroma ? 128 : 256;
            for (int l = kFirst; l < edge; l += kStep)
                for (int k = kFirst; k < edge; k += kStep) {
                    double x = t.c * (256 - 2 * b) + k - b, y = t.r * (256 - 2 * b) + l - b;
                    if (chroma) {
                        x = (t.c * (256 - 2 * b) - b) / 2.0 + k;
                        y = (t.r * (256 - 2 * b) - b) / 2.0 + l;
                    }
                    PixelListReference(source, ++tag, marker.data(), chroma != 0, t.f, x, y, chroma ? F / 2 : F, list);
                    PrunePixelList(source, chroma != 0, list);
                    const uint32_t out = static_cast<uint32_t>((edge * t.r + l) * edge * N + edge * t.c + k);
                    ASSERT_TRUE(StorePixelList(tables.faces[t.f], chroma != 0, out, list));
                }
        }
    tables.N = N;
    tables.bLoaded = true;
}

class RenderGeometry : public ::testing::TestWithParam<Layout> {};

TEST_P(RenderGeometry, TilesShowTheirViewingDirections) {
    const Layout L = GetParam();
    const int N = 4;
    const ProjectionSource source = MakeProjectionSource(L.isSphere, L.isStereo, L.is180, L.W, L.H);
    const int b = TileBorderFor(N, L.isStereo);
    // The half sphere covers z <= 0: face 2, and the sides of faces 1, 3, 4, 5 towards it.
    std::vector<TileId> tiles = {{2, 1, 1}, {2, 0, 3}, {1, 2, 3}, {3, 3, 0}, {4, 0, 1}, {5, 3, 2}};
    if (!L.is180) tiles.insert(tiles.end(), {{0, 1, 2}, {1, 2, 0}, {3, 3, 2}, {4, 2, 1}, {5, 1, 2}});
    auto tables = std::make_unique<MappingTables>();
    BuildSparseTables(source, N, b, tiles, *tables);

    const Picture pic = MakePicture(L);
    RenderInput input;
    input.eye[0] = {pic.Y.data(), pic.U.data(), pic.V.data(), pic.Y.size(), pic.U.size(), pic.V.size()};
    if (L.isStereo) {
        input.iEyes = 2;
        input.eye[1] = input.eye[0];
        input.eye1Offset = EyeOffsetsOf(source);
    }
    auto g = std::make_unique<TileGeometry>();
    BuildTileGeometry(*g, N);
    ASSERT_TRUE(AllocateSlotBlocks(*g, N, 3));
    RenderState state;
    bool uniform = false;
    ASSERT_TRUE(RenderTiles(state, *tables, *g, N, input, 2, true, uniform, 108));

    const bool youtube = !L.isSphere;
    const double F = IdealFaceEdge(N, b);

    for (const TileId& t : tiles) {
        for (int eye = 0; eye < input.iEyes; ++eye) {
            const double* lum = state.Luminance(t.f, t.r, t.c, eye);
            double worst = 0, sum = 0;
            int n = 0;
            for (int l = kFirst; l < 256; l += kStep)
                for (int k = kFirst; k < 256; k += kStep) {
                    const double s = (t.c * (256 - 2 * b) + k - b + 0.5) / F;
                    const double tt = (t.r * (256 - 2 * b) + l - b + 0.5) / F;
                    if (youtube && (s < 0.02 || s > 0.98 || tt < 0.02 || tt > 0.98)) continue;  // clamped at cell edges
                    const Dir d = FaceDirection(t.f, s, tt);
                    if (L.is180 && d.z > -0.05) continue;  // outside (or at the rim of) the half sphere
                    const double err = std::fabs(lum[l * 256 + k] - (PatternY(d) + eye * kEyeOneShift));
                    worst = std::max(worst, err);
                    sum += err;
                    ++n;
                }
            ASSERT_GT(n, 200) << L.name;
            // One output pixel is about 25 units of the pattern here; a wrong tile, face, eye,
            // orientation or a one-row shift of the tile costs far more than these limits.
            EXPECT_LT(worst, 60) << L.name << " face " << t.f << " tile " << t.r << "," << t.c << " eye " << eye;
            EXPECT_LT(sum / n, 12) << L.name << " face " << t.f << " tile " << t.r << "," << t.c << " eye " << eye;
        }
        // Chroma, coarser (8 bits): U at the chroma pixel centre.
        const uint8_t* buf = g->pTileBuffer[2][t.f][t.r][t.c];
        for (int l = kFirst; l < 128; l += kStep)
            for (int k = kFirst; k < 128; k += kStep) {
                const double s = ((t.c * (256 - 2 * b) - b) / 2.0 + k + 0.5) / (F / 2);
                const double tt = ((t.r * (256 - 2 * b) - b) / 2.0 + l + 0.5) / (F / 2);
                const Dir d = FaceDirection(t.f, s, tt);
                if (L.is180 && d.z > -0.05) continue;
                EXPECT_NEAR(buf[kTileUOffset[0] + l * 128 + k], PatternU(d) / 255, 1.5) << L.name << " chroma";
                if (L.isStereo) {
                    EXPECT_NEAR(buf[kTileUOffset[1] + (127 - l) * 128 + k], PatternU(d) / 255, 1.5) << L.name;
                }
            }
    }
    if (L.is180) {
        // Face 0 looks away from the half sphere: nothing there.
        BuildSparseTables(source, N, b, {{0, 1, 1}}, *tables);
        ASSERT_TRUE(RenderTiles(state, *tables, *g, N, input, 2, true, uniform, 108));
        const uint8_t* buf = g->pTileBuffer[2][0][1][1];
        EXPECT_EQ(state.Luminance(0, 1, 1, 0)[kFirst * 256 + kFirst], 0.0);
        EXPECT_EQ(buf[kFirst * 256 + kFirst], 0);
        EXPECT_EQ(buf[kTileUOffset[0] + kFirst * 128 + kFirst], 127);
    }
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, RenderGeometry,
                         ::testing::Values(Layout{"Sphere360", true, false, false, 2048, 1024},
                                           Layout{"Sphere360Stereo", true, true, false, 2048, 2048},
                                           Layout{"Sphere180", true, false, true, 1024, 1024},
                                           Layout{"Sphere180Stereo", true, true, true, 2048, 1024},
                                           Layout{"Youtube2D", false, false, false, 1536, 1024},
                                           Layout{"Youtube3D", false, true, false, 2048, 1536}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderFrame, ReportsTheEndOfTheSource) {
    OmvFile job(false, false);
    SourceReader reader;  // nothing open: no next picture
    MappingTables tables;
    TileGeometry* g = new TileGeometry;
    RenderState state;
    RenderJob r{&job, &reader, nullptr, &tables, g, &state, 4, 0, 0};
    bool uniform = false;
    EXPECT_EQ(RenderFrame(r, true, uniform), kRenderSourceEnd);
    delete g;
}

}  // namespace
