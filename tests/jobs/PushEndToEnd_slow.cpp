// Frame-by-frame jobs that render and encode 5760-wide pictures: piped into the tool, pushed by
// the example host, and cancelled instead of finished. Outputs are decoded independently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "container/ContainerReader.h"
#include "frame/EngineGlobals.h"
#include "jobs/EndToEndChecks.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

namespace {

using testsupport::CallbackRecorder;
using testsupport::RunCaptured;
using testsupport::RunFfmpeg;
using testsupport::ScratchDir;

constexpr int kWidth = 5760;
constexpr int kHeight = 2880;
constexpr uint32_t kTiles = 6 * 5 * 5;

std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

bool NoJobFilesBeside(const std::string& output) {
    for (const char* suffix : {".datahi", ".datacb", ".databk", ".dataau0", ".dataau1", ".imagebk", ".saving", ".lock"})
        if (std::filesystem::exists(output + suffix)) return false;
    return true;
}

void ExpectDecodes(const e2e::Decoded& d, uint32_t frames) {
    EXPECT_TRUE(d.digestOk);
    EXPECT_EQ(d.faceTiles, 5);
    EXPECT_EQ(d.frames, frames);
    EXPECT_EQ(d.stereo, 0);
    EXPECT_EQ(d.audioStreams, 0);
    for (const auto& problem : d.problems) ADD_FAILURE() << problem;
    ASSERT_EQ(d.segmentStarts.size(), frames);
    if (frames > 0) {
        EXPECT_EQ(d.segmentStarts[0], kTiles);
    }
}

// The tool reads raw pictures from a pipe. Six pictures, white above and black below, then the
// start of a seventh: the command fails but the six are saved, with the key picture 4 starting
// a segment in every tile, and the pictures are taken top row first.
TEST(PushEndToEnd, ToolTakesPipedPicturesAndKeepsThoseBeforeAnIncompleteOne) {
    ScratchDir dir("e2e_push_tool");
    const std::string output = dir.File("piped.omb");
    const std::string producer =
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i 'color=c=white:s=5760x1440:r=25' -f lavfi -i "
        "'color=c=black:s=5760x1440:r=25' -filter_complex '[0:v][1:v]vstack' -frames:v 6 -f rawvideo -pix_fmt "
        "yuv420p -";
    const auto run = RunCaptured("( " + producer + "; head -c 1000 /dev/zero ) | " + Quote(CONVERTOMV_TOOL_PATH) +
                                 " push " + Quote(output) +
                                 " --size 5760x2880 --format yuv420p --faces 5 --rate 25 --keyframes 4 --work-dir " +
                                 Quote(CacheDir()));
    EXPECT_EQ(run.status, 10) << run.output;
    EXPECT_NE(run.output.find("the input ended inside picture 6 (1000 of 24883200 bytes)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("成功转化成OMV，并存放在 " + output + " ！"), std::string::npos) << run.output;
    EXPECT_TRUE(NoJobFilesBeside(output));

    const e2e::Decoded d = e2e::DecodeContainer(output);
    ExpectDecodes(d, 6);
    ASSERT_EQ(d.segmentStarts.size(), 6u);
    EXPECT_EQ(d.segmentStarts[4], kTiles) << "the key picture starts a segment everywhere";
    EXPECT_EQ(d.previews, 2u);
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(output, false)) << reader.Error();
    EXPECT_EQ(reader.Header().iFrameRateNum, 25);
    EXPECT_EQ(reader.Header().iFrameRateDen, 1);

    // Upright: the preview, made from the pictures as taken, is white above and black below.
    const std::string png = dir.File("preview.png");
    const auto preview = RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " preview " + Quote(output) + " " + Quote(png));
    ASSERT_EQ(preview.status, 0) << preview.output;
    const std::string gray = dir.File("preview.gray");
    ASSERT_TRUE(RunFfmpeg("-i " + Quote(png) + " -f rawvideo -pix_fmt gray " + Quote(gray)));
    std::ifstream in(gray, std::ios::binary);
    const std::vector<uint8_t> pixels{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(pixels.size(), 1024u * 512u);
    EXPECT_GT(pixels[100 * 1024 + 512], 200) << "top is white";
    EXPECT_LT(pixels[400 * 1024 + 512], 50) << "bottom is black";

    const auto verify = RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " verify " + Quote(output));
    EXPECT_EQ(verify.status, 0) << verify.output;
}

// The example host renders in memory and pushes packed RGB.
TEST(PushEndToEnd, ExampleHostMakesAContainer) {
    ScratchDir dir("e2e_push_host");
    const std::string output = dir.File("host.omb");
    const auto run = RunCaptured(Quote(CONVERTOMV_PUSH_HOST_PATH) + " " + Quote(output) + " 5 --work-dir " +
                                 Quote(CacheDir()));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(NoJobFilesBeside(output));
    const e2e::Decoded d = e2e::DecodeContainer(output);
    ExpectDecodes(d, 5);
    EXPECT_EQ(d.previews, 2u);
}

// CancelCurConvert instead of FinishedOMV while the job renders: the job ends with code 7,
// FinishedOMV afterwards returns once it has, later pushes are refused, the pictures still
// queued are dropped and no job file is left. The batch was still being rendered (it waits
// for a fourth picture), so no frame reached the part files and no container is kept.
TEST(PushEndToEnd, CancelInsteadOfFinished) {
    ScratchDir dir("e2e_push_cancel");
    const std::string output = dir.File("cancelled.omb");
    CallbackRecorder::Instance().Clear();
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, CacheDir().c_str()));
    ASSERT_EQ(CreateOMV_OneFrame(false, output.c_str(), 0, 0, 30, 1280, &CallbackRecorder::OnProgress, omv::kOptionFlip),
              kAccepted);
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3 % kWidth) * 255 / kWidth);
    bsPtrDataPitch plane{rgb.data(), kWidth * 3, static_cast<int32_t>(rgb.size())};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AddOneFrameImageRGB(&plane, false, kPushRgb24, kWidth, kHeight), kPushQueued);
    OmvFile* omv = g_pOmvFile.load();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return omv->iFramesDone.load() >= 1; }, 600));
    CancelCurConvert();
    EXPECT_EQ(AddOneFrameImageRGB(&plane, false, kPushRgb24, kWidth, kHeight), kPushNoJob);
    EXPECT_EQ(FinishedOMV(), 0);
    EXPECT_FALSE(omv->IsJobRunning());
    {
        SourceReader* reader = g_pMyMp4.load();
        EngineLockGuard guard(reader->lockQueue);
        EXPECT_TRUE(reader->vFrameQueue.empty());
    }
    EXPECT_TRUE(CallbackRecorder::Instance().WaitFor(
        [](CallbackRecorder& r) {
            auto reports = r.ProgressReports();
            return !reports.empty() && reports.back().code == kProgressFailed;
        },
        20));
    bool ended = false;
    for (const auto& m : CallbackRecorder::Instance().Messages()) ended |= m == "成功中断了OMV文件的转化！\n";
    EXPECT_TRUE(ended);
    UnInitConvertOMV();
    EXPECT_TRUE(NoJobFilesBeside(output));
    EXPECT_FALSE(std::filesystem::exists(output)) << "frames rendered but never written are no result";
}

}  // namespace
