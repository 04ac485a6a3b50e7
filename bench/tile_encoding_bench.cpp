// Cost of encoding one batch of 31 frames at N = 6 (mono, 216 tiles of 256 x 256) with the
// tile encoders at the default speed class, next to the ffmpeg command encoding the same
// pixels as one 4608 x 3072 stream with libx264 at the same preset and crf, one reference and
// no B-frames. Reports wall and CPU seconds of both, their ratio, how busy the processors
// were, and the share of the analysis pass.
//
// The pictures come from FFmpeg's testsrc2 with temporal noise; every run regenerates them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#if !defined(_WIN32)
#include <sys/resource.h>
#else
#define popen _popen
#define pclose _pclose
#endif

extern "C" {
#include <libavutil/log.h>
}

#include "encoding/EncoderWorker.h"
#include "encoding/PacketStore.h"
#include "encoding/TileEncoding.h"
#include "frame/EngineClock.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"

namespace {

constexpr int kWidth = 4608;
constexpr int kHeight = 3072;
constexpr int kFrames = 31;
constexpr int kTilesX = kWidth / 256;   // 18
constexpr int kTilesY = kHeight / 256;  // 12
constexpr int kK = 6;                    // 216 tiles = 6 faces x 6 x 6
// 4:2:0 pictures take one and a half bytes per pixel: 4608 x 3072 x 3 / 2 = 21233664 bytes a
// frame.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3 / 2;
const char* kSource = "testsrc2=s=4608x3072:r=25,format=yuv420p,noise=alls=8:allf=t";

// User plus system time of this process with all its threads, or of its children. Children count
// only after they have ended and been waited for, so the second reading has to come after pclose.
// On Windows the result is 0 and the CPU counters mean nothing.
double CpuSeconds(bool children) {
#if !defined(_WIN32)
    rusage usage{};
    getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
#else
    (void)children;
    return 0.0;
#endif
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tile pictures of one batch: only the eye-0 planes are written, so the untouched parts of
// each buffer cost no memory.
struct BatchTiles {
    BatchTiles() : data(static_cast<uint8_t*>(std::calloc(std::size_t{kFrames} * 216, TilePictureLayout::kBytes))) {}
    ~BatchTiles() { std::free(data); }
    // Frames follow each other, each with its 216 tiles in order: tile 5 of frame 2 is picture 2 x
    // 216 + 5 = 437.
    uint8_t* Tile(int f, int tile) { return data + (static_cast<std::size_t>(f) * 216 + tile) * TilePictureLayout::kBytes; }
    uint8_t* data;
};

bool ReadSourceFrames(std::vector<uint8_t>& frames) {
    const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i \"") + kSource +
                                "\" -frames:v " + std::to_string(kFrames) + " -f rawvideo -";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    frames.resize(kFrameBytes * kFrames);
    // The byte count decides success: a missing or failing ffmpeg gives a short read, and the
    // caller then skips the benchmark.
    const std::size_t got = std::fread(frames.data(), 1, frames.size(), pipe);
    pclose(pipe);
    return got == frames.size();
}

// Tiles are numbered row by row across the 18 x 12 grid. Tile 20 is ty = 1, tx = 2, so its luma
// starts at row 256, column 512 and its chroma at row 128, column 256. The encoders later call the
// same tile face 0, row 3, column 2, which only renames it.
void CutIntoTiles(const std::vector<uint8_t>& frames, BatchTiles& tiles) {
    for (int f = 0; f < kFrames; ++f) {
        const uint8_t* y = frames.data() + kFrameBytes * f;
        const uint8_t* u = y + std::size_t{kWidth} * kHeight;
        const uint8_t* v = u + std::size_t{kWidth} * kHeight / 4;
        for (int ty = 0; ty < kTilesY; ++ty)
            for (int tx = 0; tx < kTilesX; ++tx) {
                uint8_t* p = tiles.Tile(f, ty * kTilesX + tx);
                for (int r = 0; r < 256; ++r)
                    std::memcpy(p + r * 256, y + static_cast<std::size_t>(ty * 256 + r) * kWidth + tx * 256, 256);
                for (int r = 0; r < 128; ++r) {
                    std::memcpy(p + TilePictureLayout::kUOffset + r * 128,
                                u + static_cast<std::size_t>(ty * 128 + r) * (kWidth / 2) + tx * 128, 128);
                    std::memcpy(p + TilePictureLayout::kVOffset + r * 128,
                                v + static_cast<std::size_t>(ty * 128 + r) * (kWidth / 2) + tx * 128, 128);
                }
            }
    }
}

void BM_OneBatchN6VersusFfmpeg(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<uint8_t> frames;
    if (!ReadSourceFrames(frames)) {
        state.SkipWithError("ffmpeg could not generate the source pictures");
        return;
    }
    auto tiles = std::make_unique<BatchTiles>();
    CutIntoTiles(frames, *tiles);

    // No file is opened. The reader only carries the frame rate, time base and bit rate for
    // ComputeCrf and OpenEncoders. At 25 frames a second, a time base of 1/50 makes each frame two
    // ticks long.
    SourceReader reader;
    reader.m_in_dec_ctx.reset(avcodec_alloc_context3(nullptr));
    reader.m_in_dec_ctx->time_base = AVRational{1, 50};
    reader.m_in_dec_ctx->framerate = AVRational{25, 1};
    reader.nVideoBitRate = 40000000;
    OmvFile omv(false, false);
    omv.iResolutionType = kK * 256;
    omv.iSpeed = 2;  // the front-end's default speed: "slower"
    omv.iQuality = 0;
    omv.pCurReader = &reader;
    // The same string goes into the ffmpeg command below, so both sides work at one crf.
    const std::string crf = ComputeCrf(&reader, nullptr, kK, omv.iQuality, 0);
    const int workers = std::max(1, std::min(ProcessorCount(), kMaxWorkers));

    for (auto _ : state) {
        PacketStore store;
        // Indexed by worker, then by tile. Each thread touches only segments[w], so no lock is
        // needed.
        std::vector<std::vector<std::vector<SegmentRange>>> segments(workers);
        // Runs one pass over all tiles and returns after every thread has joined, so the main pass
        // starts with all analysis results in place. Threads and encoders are created and closed
        // in each pass, and that cost is part of the times.
        auto runPass = [&](bool analysis) {
            std::vector<std::thread> threads;
            for (int w = 0; w < workers; ++w)
                threads.emplace_back([&, w] {
                    EncoderWorker worker;
                    worker.pOwner = &omv;
                    worker.iWorkerIndex = w;
                    worker.iWorkerCount = workers;
                    worker.iPresetClass = omv.iSpeed;
                    worker.iQuality = omv.iQuality;
                    OpenEncoders(worker, omv, &reader, nullptr, false, 0, 63);
                    auto& lists = segments[w];
                    // In the second pass the size is already 216, so this changes nothing and the
                    // ranges found by the analysis remain.
                    lists.resize(216);
                    for (int tile = 0; tile < 216; ++tile) {
                        const int face = tile / 36, row = tile / 6 % 6, column = tile % 6;
                        // The split depends only on the tile number, so in both passes a tile
                        // falls to the same worker and EncodeTileSegments gets the list
                        // AnalyseTile was given. With 16 workers, worker 3 takes tiles 3, 19, 35
                        // and so on.
                        if (tile % workers != w) continue;
                        TileSlotPictures pictures{};
                        for (int f = 0; f < kFrames; ++f) pictures[f] = tiles->Tile(f, tile);
                        if (analysis)
                            AnalyseTile(worker, pictures, store, face, row, column, kFrames, lists[tile]);
                        else
                            EncodeTileSegments(worker, pictures, store, face, row, column, kFrames, lists[tile], 0);
                    }
                    CloseEncoders(worker);
                });
            for (auto& t : threads) t.join();
        };
        const double cpu0 = CpuSeconds(false), t0 = Now();
        runPass(true);
        const double cpu1 = CpuSeconds(false), t1 = Now();
        runPass(false);
        const double cpu2 = CpuSeconds(false), t2 = Now();

        int64_t bytes = 0;
        int cuts = 0;
        for (int tile = 0; tile < 216; ++tile) {
            const int face = tile / 36, row = tile / 6 % 6, column = tile % 6;
            for (int f = 0; f < kFrames; ++f) bytes += store.SlotSize(0, f, face, row, column);
            // The tile's list lies with the worker that encoded it, hence the same modulo. Three
            // segments mean two cuts.
            cuts += static_cast<int>(segments[tile % workers][tile].size()) - 1;
        }

        // The same pixels as one picture stream through the ffmpeg command.
        const std::filesystem::path output = std::filesystem::temp_directory_path() / "tile_encoding_bench.h264";
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s 4608x3072 -r 25 -i - "
            "-c:v libx264 -preset slower -crf " + crf + " -refs 1 -bf 0 -f h264 -y \"" + output.string() + "\"";
        // The ffmpeg run that generated the pictures is already in the children's total, so only
        // the difference from this reading belongs to the encoding.
        const double childCpu0 = CpuSeconds(true), t3 = Now();
        FILE* pipe = popen(command.c_str(), "w");
        if (pipe == nullptr) {
            state.SkipWithError("ffmpeg could not be started");
            return;
        }
        std::fwrite(frames.data(), 1, frames.size(), pipe);
        // Closing the pipe tells ffmpeg that the input has ended, and pclose then waits for it to
        // exit. t4 therefore includes its last frames, and its CPU time is in the children's
        // total.
        pclose(pipe);
        const double t4 = Now(), childCpu1 = CpuSeconds(true);

        std::error_code ec;
        const auto ffmpegBytes = std::filesystem::file_size(output, ec);
        std::filesystem::remove(output, ec);
        const double ours = t2 - t0, ffmpeg = t4 - t3;
        // Reports only the two tile passes as the iteration time; without it the ffmpeg run would
        // be counted too.
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["ours_cpu_s"] = cpu2 - cpu0;
        // 1.0 means that every worker had a processor throughout: 80 CPU seconds in 10 s of wall
        // time with 8 workers.
        state.counters["ours_cpu_use"] = (cpu2 - cpu0) / (ours * workers);
        state.counters["analysis_s"] = t1 - t0;
        state.counters["main_s"] = t2 - t1;
        // Measured against the main pass, not the total: 2 s of analysis and 8 s of main pass give
        // 0.25.
        state.counters["analysis_share"] = (t1 - t0) / (t2 - t1);
        state.counters["analysis_cpu_share"] = (cpu1 - cpu0) / (cpu2 - cpu1);
        state.counters["ffmpeg_s"] = ffmpeg;
        state.counters["ffmpeg_cpu_s"] = childCpu1 - childCpu0;
        state.counters["ratio_wall"] = ours / ffmpeg;
        state.counters["ratio_cpu"] = (cpu2 - cpu0) / (childCpu1 - childCpu0);
        state.counters["tile_bytes"] = static_cast<double>(bytes);
        state.counters["ffmpeg_bytes"] = static_cast<double>(ffmpegBytes);
        state.counters["segment_cuts"] = cuts;
        state.counters["workers"] = workers;
    }
}

// UseManualTime makes the library take the value from SetIterationTime. The counters are assigned,
// not summed, so with more iterations they would describe the last one only.
BENCHMARK(BM_OneBatchN6VersusFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
