// Speed of rendering one frame (resampling, corner histograms, levels, tone mapping) for a
// 5760 x 2880 mono 360-degree source at N = 6, on all processors and on one.
//
// The tables are made to measure: every output pixel gets the real resampling list of the
// nearest pixel of a sparse grid (built with the direct form of the table builder), moved to
// its own footprint centre. Entry counts and the spread of source reads thus match real tables
// while the set-up takes seconds instead of a full table build.
//
// With RENDER_BENCH_TABLES=<folder> the real tables are used instead: loaded from the mapping
// cache file in that folder, or built (on all processors) and cached there first.
//
// RENDER_BENCH_KERNEL=portable|avx2|avx512 picks the sampling kernel (default: the renderer's
// choice for this processor).
//
// Peak memory is the process high-water mark (VmHWM); the tables' own size is reported too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "projection/FaceRenderer.h"
#include "projection/MappingTable.h"
#include "projection/ParallelFor.h"
#include "projection/TileBuffers.h"

namespace {

constexpr int kWidth = 5760, kHeight = 2880, kN = 6;
constexpr int kGrid = 32;  // luma grid step of the real lists (16 for chroma)

struct World {
    ProjectionSource source;
    int32_t b = 0;
    MappingTables tables;
    std::vector<uint16_t> Y, U, V;
    std::unique_ptr<TileGeometry> g = std::make_unique<TileGeometry>();
    RenderState state;
    double entriesPerPixel = 0;
    double tableBytes = 0;
    double samplingBytes = 0;
};

double PeakMemoryMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Ideal-face position of face-picture pixel (X, Y) (luma or chroma).
void IdealPosition(int32_t b, bool bChroma, int X, int Yp, double& x, double& y) {
    const int tile = bChroma ? 128 : 256;
    const int c = X / tile, k = X % tile, r = Yp / tile, l = Yp % tile;
    if (bChroma) {
        x = (c * (256 - 2 * b) - b) / 2.0 + k;
        y = (r * (256 - 2 * b) - b) / 2.0 + l;
    } else {
        x = c * (256 - 2 * b) + k - b;
        y = r * (256 - 2 * b) + l - b;
    }
}

// Source pixel at the centre of the footprint of an output pixel, as an index into the plane.
int64_t CentreIndex(const World& w, bool bChroma, int face, double x, double y, double edge) {
    const auto k = FootprintCorners(w.source, face, x, y, edge);
    double u = (k[0].u + k[1].u + k[2].u + k[3].u) / 4, v = (k[0].v + k[1].v + k[2].v + k[3].v) / 4;
    u -= std::floor(u);
    const int pw = bChroma ? kWidth / 2 : kWidth, ph = bChroma ? kHeight / 2 : kHeight;
    const int64_t px = std::min<int64_t>(static_cast<int64_t>(u * pw), pw - 1);
    const int64_t py = std::clamp<int64_t>(static_cast<int64_t>(v * ph), 0, ph - 1);
    return py * pw + px;
}

// The real tables, from the cache file in `folder` or built and cached there.
uint64_t RealTables(World& w, const char* folder) {
    const std::string path = MappingCachePath(folder, kN, w.b, LayoutName(w.source));
    if (!LoadMappingCache(path, kN, w.tables, &w.source)) {
        const auto t0 = std::chrono::steady_clock::now();
        if (BuildAllTables(w.source, kN, w.b, w.tables, BuildControl{}) != BuildResult::Built)
            return 0;
        std::fprintf(stderr, "tables built in %.1f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        SaveMappingCache(path, w.tables);
    }
    uint64_t entries = 0;
    for (const auto& t : w.tables.faces) {
        for (const auto& r : t.vLuma) entries += r.Count();
        for (const auto& r : t.vChroma) entries += r.Count();
    }
    return entries;
}

// Real lists on a sparse grid, moved to every pixel's own footprint centre.
uint64_t SyntheticTables(World* w) {
    const double F = IdealFaceEdge(kN, w->b);
    std::atomic<uint64_t> entries{0};
    ParallelFor(6, 0, [&](int face) {
        MappingTable& t = w->tables.faces[face];
        t.vLuma.assign(size_t(256 * kN) * (256 * kN), PixelRecord{});
        t.vChroma.assign(size_t(128 * kN) * (128 * kN), PixelRecord{});
        std::vector<uint32_t> marker(size_t(kWidth) * kHeight, 0);
        uint32_t tag = 0;
        std::vector<WorkEntry> list, moved;
        for (int chroma = 0; chroma < 2; ++chroma) {
            const int edge = (chroma ? 128 : 256) * kN, step = chroma ? kGrid / 2 : kGrid;
            const int cells = edge / step;
            const int64_t plane = chroma ? int64_t(kWidth / 2) * (kHeight / 2) : int64_t(kWidth) * kHeight;
            const double faceEdge = chroma ? F / 2 : F;
            // Real lists on the grid, as offsets from their own centre pixel.
            std::vector<std::vector<std::pair<int64_t, double>>> grid(size_t(cells) * cells);
            for (int gy = 0; gy < cells; ++gy)
                for (int gx = 0; gx < cells; ++gx) {
                    double x, y;
                    IdealPosition(w->b, chroma, gx * step + step / 2, gy * step + step / 2, x, y);
                    PixelListReference(w->source, ++tag, marker.data(), chroma, face, x, y, faceEdge, list);
                    PrunePixelList(w->source, chroma, list);
                    const int64_t centre = CentreIndex(*w, chroma, face, x, y, faceEdge);
                    for (const WorkEntry& e : list)
                        grid[size_t(gy) * cells + gx].push_back({int64_t(e.index) - centre, e.weight});
                }
            for (int Yp = 0; Yp < edge; ++Yp)
                for (int X = 0; X < edge; ++X) {
                    double x, y;
                    IdealPosition(w->b, chroma, X, Yp, x, y);
                    const int64_t centre = CentreIndex(*w, chroma, face, x, y, faceEdge);
                    moved.clear();
                    for (auto [off, weight] : grid[size_t(Yp / step) * cells + X / step])
                        moved.push_back({uint32_t(std::clamp<int64_t>(centre + off, 0, plane - 1)), weight});
                    entries += moved.size();
                    StorePixelList(t, chroma, uint32_t(size_t(Yp) * edge + X), moved);
                }
        }
    });
    return entries;
}

World& GetWorld() {
    static World* world = [] {
        auto* w = new World;
        w->source = MakeProjectionSource(true, false, false, kWidth, kHeight);
        w->b = TileBorderFor(kN, false);
        const char* folder = std::getenv("RENDER_BENCH_TABLES");
        const uint64_t entries = folder != nullptr ? RealTables(*w, folder) : SyntheticTables(w);
        const double pixels = 6.0 * kN * kN * (65536 + 16384);
        w->entriesPerPixel = entries / pixels;
        for (const auto& t : w->tables.faces)
            w->tableBytes += double(t.vBlocks.size()) * kEntryBlockBytes + (t.vLuma.size() + t.vChroma.size()) * 12.0;
        w->tables.N = kN;
        w->tables.bLoaded = true;
        // The renderer samples from the tables' sampling form, which replaces the records.
        if (!PrepareSamplingTables(w->tables))
            std::abort();
        for (const auto& t : w->tables.faces)
            w->samplingBytes += double(t.sampleLuma.Bytes() + t.sampleChroma.Bytes());

        // A picture with structure: gradients and noise.
        std::mt19937 rng(1);
        w->Y.resize(size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                w->Y[size_t(y) * kWidth + x] = uint16_t(8000 + (x * 7 + y * 13) % 40000 + rng() % 2000);
        w->U.assign(size_t(kWidth / 2) * (kHeight / 2), 30000);
        w->V.assign(w->U.size(), 36000);
        BuildTileGeometry(*w->g, kN);
        AllocateSlotBlocks(*w->g, kN, 1);
        return w;
    }();
    return *world;
}

void RenderOneFrame(benchmark::State& st) {
    World& w = GetWorld();
    w.state.iThreads = static_cast<int>(st.range(0));
    // RENDER_BENCH_KERNEL=<name> samples with that kernel instead of the renderer's choice.
    if (const char* name = std::getenv("RENDER_BENCH_KERNEL"); name != nullptr && FindSampleKernel(name) != nullptr)
        w.state.pSampleKernel = FindSampleKernel(name);
    RenderInput input;
    input.eye[0] = {w.Y.data(), w.U.data(), w.V.data(), w.Y.size(), w.U.size(), w.V.size()};
    bool uniform = false, first = true;
    for (auto _ : st) {
        if (!RenderTiles(w.state, w.tables, *w.g, kN, input, 0, first, uniform, 108))
            st.SkipWithError("render refused");
        first = false;
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["entries_per_pixel"] = w.entriesPerPixel;
    st.counters["tables_MiB"] = w.tableBytes / (1 << 20);
    st.counters["sampling_MiB"] = w.samplingBytes / (1 << 20);
    st.counters["peak_MiB"] = PeakMemoryMiB();
}

}  // namespace

BENCHMARK(RenderOneFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_MAIN();
