// Whole conversions through the command-line tool (and so through the library's exports) on
// generated 5760-wide sources, each output checked by decoding it independently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jobs/EndToEndChecks.h"
#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::RunFfmpeg;
using testsupport::ScratchDir;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Mapping caches are shared by every conversion of this build tree.
std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

testsupport::CommandResult Convert(const std::string& arguments) {
    return RunCaptured(std::string(Quote(CONVERTOMV_TOOL_PATH)) + " convert " + arguments + " --work-dir " +
                       Quote(CacheDir()) + " </dev/null");
}

// Duration of `frames` pictures at 30 frames per second.
std::string DurationFor(int frames) { return std::to_string(frames / 30.0); }

// A high-bit-rate source (motion JPEG) of `frames` pictures of `video`, with optional sound of
// the same length. Both streams are trimmed by filters: a frame or time limit on the output
// would stop the muxer before one of the streams is complete.
std::string MakeSource(const ScratchDir& dir, const std::string& name, const std::string& video, int frames,
                       const std::string& audio = "") {
    const std::string path = dir.File(name);
    std::string command = "-f lavfi -i " + Quote(video);
    std::string filters = "[0:v]trim=end_frame=" + std::to_string(frames) + "[v]";
    std::string maps = " -map '[v]'";
    if (!audio.empty()) {
        command += " -f lavfi -i " + Quote(audio);
        filters += ";[1:a]atrim=end=" + DurationFor(frames) + "[a]";
        maps += " -map '[a]' -c:a pcm_s16le";
    }
    command += " -filter_complex " + Quote(filters) + maps + " -c:v mjpeg -q:v 5 -pix_fmt yuvj420p " + Quote(path);
    EXPECT_TRUE(RunFfmpeg(command)) << command;
    return path;
}

void ExpectWellFormed(const e2e::Decoded& d, int faceTiles, uint32_t frames, int stereo) {
    EXPECT_TRUE(d.digestOk);
    EXPECT_EQ(d.faceTiles, faceTiles);
    EXPECT_EQ(d.frames, frames);
    EXPECT_EQ(d.stereo, stereo);
    EXPECT_EQ(d.previews, 2u);
    for (const auto& problem : d.problems) ADD_FAILURE() << problem;
    ASSERT_EQ(d.segmentStarts.size(), frames);
    EXPECT_EQ(d.segmentStarts[0], 6u * faceTiles * faceTiles) << "every tile starts with a segment";
}

void ExpectAudioLength(const e2e::Decoded& d, double seconds) {
    ASSERT_GT(d.audioStreams, 0);
    for (int64_t samples : d.audioSamples) EXPECT_EQ(samples, int64_t{d.audioFrames} * 1024);
    const double decoded = static_cast<double>(d.audioFrames) * 1024 / d.sampleRate;
    EXPECT_GE(decoded, seconds - 1024.0 / d.sampleRate);
    EXPECT_LE(decoded, seconds + 2 * 1024.0 / d.sampleRate);
}

bool NoPartFilesBeside(const std::string& output) {
    for (const char* suffix : {".datahi", ".datacb", ".databk", ".dataau0", ".dataau1", ".imagebk"}) {
        if (std::filesystem::exists(output + suffix)) return false;
    }
    return true;
}

TEST(VideoJobEndToEnd, Sphere360MonoWithSceneChangeThenCancel) {
    ScratchDir dir("e2e_sphere360");
    // Five frames of a detailed picture, then five of the same picture turned upside down: every
    // tile changes completely at frame 5, so the cut must start new segments there.
    const std::string source = dir.File("scene.mkv");
    ASSERT_TRUE(RunFfmpeg(
        "-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -f lavfi -i 'sine=frequency=440:sample_rate=48000' "
        "-filter_complex '[0:v]noise=alls=40,split[x][y];[x]trim=end_frame=5[a];"
        "[y]trim=start_frame=5:end_frame=10,setpts=PTS-STARTPTS,hflip,vflip[b];[a][b]concat=n=2:v=1[v];"
        "[1:a]aformat=channel_layouts=stereo,atrim=end=" + DurationFor(10) + "[s]' "
        "-map '[v]' -map '[s]' -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le " +
        Quote(source)));
    const std::string output = dir.File("scene.omb");
    const auto run = Convert(Quote(source) + " " + Quote(output) + " --faces 5");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("成功转化成OMV，并存放在 " + output + " ！"), std::string::npos) << run.output;
    EXPECT_TRUE(NoPartFilesBeside(output));

    const e2e::Decoded d = e2e::DecodeContainer(output);
    ExpectWellFormed(d, 5, 10, 0);
    EXPECT_GE(d.segmentStarts[5], 6u * 25 / 2) << "most tiles cut at the scene change";
    EXPECT_EQ(d.audioLayout, 1);
    EXPECT_EQ(d.audioStreams, 1);
    ExpectAudioLength(d, 10 / 30.0);

    // The tool's own verify agrees.
    const auto verify = RunCaptured(std::string(Quote(CONVERTOMV_TOOL_PATH)) + " verify " + Quote(output));
    EXPECT_EQ(verify.status, 0) << verify.output;

    // Cancelled in the video stage (the tables are cached now) once the first batch's records
    // are in the part files, while later frames are rendered or encoded: exit 130, the cancel
    // messages, no part file left beside the output, and a kept container that holds exactly
    // the frames of the batches written before the cancel.
    const std::string longSource = MakeSource(dir, "long.mkv", "testsrc2=size=5760x2880:rate=30", 120);
    const std::string cancelled = dir.File("cancelled.omb");
    const std::string log = dir.File("cancel.log");
    const std::string pidFile = dir.File("pid");
    const std::string statusFile = dir.File("status");
    const std::string script = std::string("( ") + Quote(CONVERTOMV_TOOL_PATH) + " convert " + Quote(longSource) + " " +
                               Quote(cancelled) + " --faces 5 --work-dir " + Quote(CacheDir()) + " >" + Quote(log) +
                               " 2>&1 </dev/null & echo $! >" + Quote(pidFile) + "; wait $!; echo $? >" +
                               Quote(statusFile) + " ) &";
    ASSERT_EQ(testsupport::RunCommand(script), 0);
    auto readFile = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Records reach ".datacb" only when a batch is closed, which a cancel does not interrupt.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(cancelled + ".datacb", ec);
            return !ec && size > 0;
        },
        300))
        << readFile(log);
    ASSERT_EQ(testsupport::RunCommand("kill -INT $(cat " + Quote(pidFile) + ")"), 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !readFile(statusFile).empty(); }, 300));
    EXPECT_EQ(std::stoi(readFile(statusFile)), 130);
    const std::string text = readFile(log);
    const size_t audio = text.find("已经取消了音频转化！");
    const size_t save = text.find("已经取消了文件保存！");
    const size_t end = text.find("成功中断了OMV文件的转化！");
    EXPECT_NE(audio, std::string::npos) << text;
    EXPECT_NE(save, std::string::npos) << text;
    EXPECT_NE(end, std::string::npos) << text;
    EXPECT_LT(audio, save);
    EXPECT_LT(save, end);
    EXPECT_NE(text.find("stopped"), std::string::npos) << "the final progress report is code 7\n" << text;
    ASSERT_TRUE(std::filesystem::exists(cancelled)) << "the shortened container stays";
    EXPECT_TRUE(NoPartFilesBeside(cancelled));
    const auto verifyCancelled = RunCaptured(std::string(Quote(CONVERTOMV_TOOL_PATH)) + " verify " + Quote(cancelled));
    EXPECT_EQ(verifyCancelled.status, 0) << verifyCancelled.output;
    // Every tile decodes to exactly the frame count of the header.
    const e2e::Decoded c = e2e::DecodeContainer(cancelled);
    EXPECT_TRUE(c.digestOk);
    EXPECT_GT(c.frames, 0u);
    EXPECT_LT(c.frames, 120u);
    for (const auto& problem : c.problems) ADD_FAILURE() << problem;
}

TEST(VideoJobEndToEnd, Sphere360TopBottomStereoWithSurroundSound) {
    ScratchDir dir("e2e_topbottom");
    const std::string source = MakeSource(dir, "tb.mkv", "testsrc2=size=5760x5760:rate=30", 4,
                                          "sine=frequency=300:sample_rate=44100,aformat=channel_layouts=5.1");
    const std::string output = dir.File("tb.omb");
    const auto run = Convert(Quote(source) + " " + Quote(output) + " --faces 4 --stereo");
    ASSERT_EQ(run.status, 0) << run.output;
    const e2e::Decoded d = e2e::DecodeContainer(output);
    ExpectWellFormed(d, 4, 4, 1);
    EXPECT_EQ(d.audioLayout, 3) << "six channels become four mono streams";
    EXPECT_EQ(d.audioStreams, 4);
    EXPECT_EQ(d.sampleRate, 44100);
    ExpectAudioLength(d, 4 / 30.0);
}

TEST(VideoJobEndToEnd, HalfSphereMonoAndSideBySide) {
    ScratchDir dir("e2e_180");
    const std::string mono = MakeSource(dir, "mono.mkv", "testsrc2=size=5760x2880:rate=30", 3);
    const std::string monoOut = dir.File("mono.omb");
    auto run = Convert(Quote(mono) + " " + Quote(monoOut) + " --layout sphere180 --faces 5");
    ASSERT_EQ(run.status, 0) << run.output;
    e2e::Decoded d = e2e::DecodeContainer(monoOut);
    ExpectWellFormed(d, 5, 3, 0);
    EXPECT_EQ(d.audioStreams, 0);

    const std::string sbsOut = dir.File("sbs.omb");
    run = Convert(Quote(mono) + " " + Quote(sbsOut) + " --layout sphere180 --stereo --faces 4");
    ASSERT_EQ(run.status, 0) << run.output;
    d = e2e::DecodeContainer(sbsOut);
    ExpectWellFormed(d, 4, 3, 1);
}

TEST(VideoJobEndToEnd, YoutubeCubeLayouts) {
    ScratchDir dir("e2e_youtube");
    const std::string flat = MakeSource(dir, "cube2d.mkv", "testsrc2=size=5760x3840:rate=30", 3);
    const std::string flatOut = dir.File("cube2d.omb");
    auto run = Convert(Quote(flat) + " " + Quote(flatOut) + " --layout cube --faces 5");
    ASSERT_EQ(run.status, 0) << run.output;
    ExpectWellFormed(e2e::DecodeContainer(flatOut), 5, 3, 0);

    const std::string stereo = MakeSource(dir, "cube3d.mkv", "testsrc2=size=7680x2560:rate=30", 3);
    const std::string stereoOut = dir.File("cube3d.omb");
    run = Convert(Quote(stereo) + " " + Quote(stereoOut) + " --layout cube --stereo --faces 4");
    ASSERT_EQ(run.status, 0) << run.output;
    ExpectWellFormed(e2e::DecodeContainer(stereoOut), 4, 3, 1);
}

TEST(VideoJobEndToEnd, TwoEyeFilesWithAmbisonicSound) {
    ScratchDir dir("e2e_two_files");
    const std::string left = MakeSource(dir, "left.mkv", "testsrc2=size=5760x2880:rate=30", 3,
                                        "sine=frequency=500:sample_rate=48000,aformat=channel_layouts=quad");
    const std::string right = MakeSource(dir, "right.mkv", "smptehdbars=size=5760x2880:rate=30", 3);
    const std::string output = dir.File("pair.omb");
    const auto run = Convert(Quote(left) + " " + Quote(output) + " --right " + Quote(right) + " --faces 5 --audio wxyz");
    ASSERT_EQ(run.status, 0) << run.output;
    const e2e::Decoded d = e2e::DecodeContainer(output);
    ExpectWellFormed(d, 5, 3, 1);
    EXPECT_EQ(d.audioLayout, 4) << "Ambisonic sound is decoded into seven streams";
    EXPECT_EQ(d.audioStreams, 7);
    ExpectAudioLength(d, 3 / 30.0);

    // Eyes of different sizes are refused with code 9.
    const std::string small = MakeSource(dir, "small.mkv", "testsrc2=size=5760x2816:rate=30", 1);
    const auto refused = Convert(Quote(left) + " " + Quote(dir.File("x.omb")) + " --right " + Quote(small));
    EXPECT_EQ(refused.status, 9) << refused.output;
    EXPECT_NE(refused.output.find("左右眼两个独立视频源的尺寸不一样大，不能转化！"), std::string::npos);
}

TEST(VideoJobEndToEnd, SourceThatBreaksOffGivesAShorterContainer) {
    ScratchDir dir("e2e_broken");
    const std::string source = MakeSource(dir, "broken.mkv", "testsrc2=size=5760x2880:rate=30", 8);
    // Damage the second half of the file: the pictures there no longer decode.
    const auto size = std::filesystem::file_size(source);
    ASSERT_EQ(testsupport::RunCommand("dd if=/dev/urandom of=" + Quote(source) + " bs=1 seek=" +
                                      std::to_string(size / 2) + " count=" + std::to_string(size / 2) +
                                      " conv=notrunc status=none"),
              0);
    const std::string output = dir.File("broken.omb");
    const auto run = Convert(Quote(source) + " " + Quote(output) + " --faces 5");
    ASSERT_EQ(run.status, 0) << run.output;
    const e2e::Decoded d = e2e::DecodeContainer(output);
    EXPECT_TRUE(d.digestOk);
    EXPECT_GE(d.frames, 1u);
    EXPECT_LT(d.frames, 8u);
    for (const auto& problem : d.problems) ADD_FAILURE() << problem;
}

}  // namespace
