// Speed of gathering the exposure statistics of one batch: every tile of a 31-frame batch at
// N = 6 (mono) counted into a worker's histogram arrays through the job's shared cone map, as
// the encoding workers do. The pictures are smooth with a little noise, like real frames, so
// that neighbouring pixels mostly share their bins.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "projection/ExposureStats.h"
#include "projection/Projection.h"
#include "projection/TileBuffers.h"
#include "projection/TileGeometry.h"

namespace {

constexpr int kN = 6;

// Holds everything GatherTileStatistics is given. ok stays false when the slot blocks or the
// worker's histograms cannot be had, and the caller must test it before using the rest.
struct Batch {
    std::unique_ptr<TileGeometry> g = std::make_unique<TileGeometry>();
    int32_t b = TileBorderFor(kN, false);
    ExposureCones cones;
    ExposureHistograms histograms{kN};
    std::unique_ptr<GatherScratch> scratch = std::make_unique<GatherScratch>();
    bool ok = false;

    Batch() {
        BuildTileGeometry(*g, kN);
        if (!AllocateSlotBlocks(*g, kN, kBatchFrames, 1))
            return;
        // A fixed seed gives the same noise, and so the same pictures, in every run.
        std::mt19937 rng(7);
        for (int k = 0; k < kBatchFrames; ++k)
            for (int f = 0; f < 6; ++f)
                for (int r = 0; r < kN; ++r)
                    for (int c = 0; c < kN; ++c) {
                        uint8_t* tile = g->pTileBuffer[k][f][r][c];
                        for (int y = 0; y < 256; ++y)
                            for (int x = 0; x < 256; ++x)
                                tile[y * 256 + x] = static_cast<uint8_t>(40 + (x + y + 3 * k) / 3 + rng() % 4);
                        for (int y = 0; y < 128; ++y)
                            for (int x = 0; x < 128; ++x) {
                                tile[kTileUOffset[0] + y * 128 + x] = static_cast<uint8_t>(110 + x / 8 + rng() % 3);
                                tile[kTileVOffset[0] + y * 128 + x] = static_cast<uint8_t>(150 - y / 8 + rng() % 3);
                            }
                        for (int i = 0; i < 4; ++i) {
                            tile[kTileBlackOffset + i] = static_cast<uint8_t>(10 + i);
                            tile[kTileClipOffset + i] = static_cast<uint8_t>(5 + i);
                        }
                    }
        cones.Prepare(kN, b);
        // Asked for once here, so the timed loop can pass the pointer on without a null test.
        ok = histograms.Worker(0) != nullptr;
    }
};

void GatherBatch(benchmark::State& state) {
    // Static because the library may call this function several times while it looks for an
    // iteration count; the pictures and the cone map are then built only once.
    static Batch batch;
    if (!batch.ok) {
        state.SkipWithError("no memory for the batch");
        return;
    }
    for (auto _ : state)
        for (int f = 0; f < 6; ++f)
            for (int r = 0; r < kN; ++r)
                for (int c = 0; c < kN; ++c)
                    GatherTileStatistics(*batch.g, kN, batch.b, f, r, c, kBatchFrames, batch.histograms.Worker(0),
                                         *batch.scratch, &batch.cones);
    // Luma pixels only: 6 x 36 tiles x 31 frames x 65536 = 438829056 per iteration.
    const double pixels = 6.0 * kN * kN * kBatchFrames * 65536;
    // kIsRate divides the pixels by the elapsed time and kInvert turns the result over, which
    // leaves time per pixel.
    state.counters["ns_per_pixel"] =
        benchmark::Counter(pixels * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::kIs1000);
}

}  // namespace

BENCHMARK(GatherBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
