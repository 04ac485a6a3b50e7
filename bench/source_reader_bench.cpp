// Throughput of the source reader's picture conversion and of the HDR reader.
//
// BM_ScaleOnly is the bare FFmpeg conversion into a padded frame; BM_PushedPicture is the
// reader's whole path for a pushed picture (queue, padded input copy, the same conversion,
// copy into the unpadded planes), so the difference is the reader's own overhead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/source/HdrTestWriter.h"
#include "source/HdrReader.h"
#include "source/SourceReader.h"

namespace {

// Makes a picture of three flat planes. The entries in `planes` point into the buffers of
// `planeData`, which stay in place when the frame is moved; a plain copy would still point into
// the original's buffers.
PushedFrame MakeYuvFrame(int width, int height) {
    PushedFrame frame;
    frame.iFormatCode = 1;
    frame.width = width;
    frame.height = height;
    frame.planeData = {std::vector<uint8_t>(static_cast<std::size_t>(width) * height, 90),
                       std::vector<uint8_t>(static_cast<std::size_t>(width / 2) * (height / 2), 120),
                       std::vector<uint8_t>(static_cast<std::size_t>(width / 2) * (height / 2), 140)};
    // Rows are packed without padding, so the pitch is the plane width and the size is pitch times
    // rows.
    const int pitches[3] = {width, width / 2, width / 2};
    for (int p = 0; p < 3; ++p) {
        frame.planes.push_back({frame.planeData[p].data(), pitches[p], static_cast<int32_t>(frame.planeData[p].size())});
    }
    return frame;
}

void BM_ScaleOnly(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width / 2;
    PushedFrame frame = MakeYuvFrame(width, height);
    // Input and output have the same size, so only the sample depth changes, from 8 to 16 bits.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P16LE,
                                     SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    ff::Frame out = ff::MakeFrame();
    out->width = width;
    out->height = height;
    out->format = AV_PIX_FMT_YUV420P16LE;
    // FFmpeg needs width, height and format set before this call. Alignment 0 lets it choose one,
    // so linesize can be larger than a row and must be used as the output stride.
    av_frame_get_buffer(out.get(), 0);
    const uint8_t* src[4] = {frame.planes[0].data, frame.planes[1].data, frame.planes[2].data, nullptr};
    const int stride[4] = {frame.planes[0].pitch, frame.planes[1].pitch, frame.planes[2].pitch, 0};
    for (auto _ : state) {
        sws_scale(sws, src, stride, 0, height, out->data, out->linesize);
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleOnly)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

void BM_PushedPicture(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    SourceReader reader;
    reader.bPushMode = true;
    const PushedFrame frame = MakeYuvFrame(width, width / 2);
    for (auto _ : state) {
        // NextPicture is to find a new picture each time, so one is copied for every iteration
        // with the clock stopped.
        state.PauseTiming();
        {
            PushedFrame copy;
            copy.iFormatCode = frame.iFormatCode;
            copy.width = frame.width;
            copy.height = frame.height;
            copy.planeData = frame.planeData;
            // The plane entries are made anew to point into the copy's own buffers. They stay
            // valid after the move into the queue, because moving a vector keeps its storage.
            for (std::size_t p = 0; p < 3; ++p) {
                copy.planes.push_back({copy.planeData[p].data(), frame.planes[p].pitch, frame.planes[p].size});
            }
            // The guard ends with this block, so the queue lock is free again before the clock
            // restarts and NextPicture runs.
            EngineLockGuard guard(reader.lockQueue);
            reader.vFrameQueue.push_back(std::move(copy));
        }
        state.ResumeTiming();
        if (!reader.NextPicture()) state.SkipWithError("no picture");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushedPicture)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

// Tone-mapped read of a run-length encoded 2048 x 1024 picture.
void BM_HdrReadRgb16(benchmark::State& state) {
    const int width = 2048, height = 1024;
    std::vector<hdrtest::Rgbe> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back({static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y), 130});
    const std::string path = (std::filesystem::temp_directory_path() / "convertomv_bench.hdr").string();
    hdrtest::WriteFile(path, hdrtest::Header(width, height), hdrtest::RunLength(width, height, pixels));
    std::vector<uint16_t> out(static_cast<std::size_t>(width) * height * 3);
    for (auto _ : state) {
        // Opened afresh in each iteration, because reading moves the file position; opening and
        // header parsing are therefore part of the time.
        FileHandle file(path, FileMode::Read);
        int w = 0, h = 0;
        // The header must be read first: it supplies w and h and leaves the file at the pixel
        // data. When it fails, || skips the second read.
        if (ReadHdrHeader(file, &w, &h, nullptr) != 0 || ReadHdrRgb16(file, out.data(), w, h) != 0)
            state.SkipWithError("read failed");
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_HdrReadRgb16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
