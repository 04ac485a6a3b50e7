// Joining speed (1024-byte chunks with the MD5 computed during the copy) and the reader's
// full open with digest verification, on a container of about 32 MB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/ContainerFormat.h"
#include "container/ContainerReader.h"

namespace {

// Removes the bench files when the program ends.
struct BenchFolder {
    // The error_code overload of remove_all reports a failure instead of throwing it, since an
    // exception leaving a destructor would end the program.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "convertomv_join_bench";
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
} g_folder;

const std::string& Container() {
    // The static lambda runs on the first call only, and both benchmarks call it before their
    // timed loop, so the 32 MB are written once and off the clock.
    static const std::string path = [] {
        const auto& dir = g_folder.dir;
        std::filesystem::create_directories(dir);
        const std::string container = (dir / "bench.omb").string();
        std::vector<char> chunk(1 << 20, 7);
        // The stream closes when the lambda returns, so all 32 writes of 1 MiB are flushed before
        // the first join.
        std::ofstream tiles(PartPath(container, kPartTileData), std::ios::binary);
        for (int i = 0; i < 32; ++i) tiles.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        return container;
    }();
    return path;
}

ContainerHeader BenchHeader() {
    ContainerHeader h = NewVideoContainerHeader();
    h.iFaceTiles = 4;
    // Must equal the bytes Container() writes to the tile part, 32 x 1 MiB = 33554432.
    h.lTileDataSize = 32ull << 20;
    return h;
}

void BM_JoinContainer(benchmark::State& state) {
    const std::string& path = Container();
    const ContainerHeader h = BenchHeader();
    for (auto _ : state) benchmark::DoNotOptimize(JoinContainer(path.c_str(), h, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.BodySize()));
}
BENCHMARK(BM_JoinContainer)->Unit(benchmark::kMillisecond);

void BM_ReaderOpenWithDigest(benchmark::State& state) {
    const std::string& path = Container();
    // Joined here as well, so that this benchmark can run alone, without BM_JoinContainer before
    // it.
    JoinContainer(path.c_str(), BenchHeader(), nullptr);
    for (auto _ : state) {
        ContainerReader reader;
        if (!reader.Open(path)) state.SkipWithError(reader.Error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32ll << 20));
}
BENCHMARK(BM_ReaderOpenWithDigest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
