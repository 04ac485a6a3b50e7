// A real conversion cut into CDN files through the command-line tool: the tool's independent
// rebuild agrees with every file, and the pieces carry all audio frames that start before the
// video ends, each exactly once and in order.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/CdnTestData.h"
#include "container/ContainerReader.h"
#include "support/TestSupport.h"

namespace {

using containertest::Bytes;
using containertest::GetU32;

std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Tool() { return Quote(CONVERTOMV_TOOL_PATH); }
// Shared with the other whole conversions of this build tree.
std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

TEST(CdnEndToEnd, ConvertedVideoWithSoundIsPackagedAndVerified) {
    testsupport::ScratchDir dir("e2e_cdn");
    // 34 frames at 30 per second make two batches (31 + 3) with sound in both.
    const std::string source = dir.File("source.mkv");
    ASSERT_TRUE(testsupport::RunFfmpeg(
        "-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -f lavfi -i 'sine=frequency=440:sample_rate=48000' "
        "-filter_complex '[0:v]trim=end_frame=34[v];[1:a]aformat=channel_layouts=stereo,atrim=end=" +
        std::to_string(34 / 30.0) + "[a]' -map '[v]' -map '[a]' -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le " +
        Quote(source)));
    const std::string output = dir.File("movie.omb");
    const auto convert = testsupport::RunCaptured(Tool() + " convert " + Quote(source) + " " + Quote(output) +
                                                  " --faces 5 --work-dir " + Quote(CacheDir()) + " </dev/null");
    ASSERT_EQ(convert.status, 0) << convert.output;

    const auto cdn = testsupport::RunCaptured(Tool() + " cdn " + Quote(output) + " --suffix omn </dev/null");
    ASSERT_EQ(cdn.status, 0) << cdn.output;
    EXPECT_NE(cdn.output.find("index: " + dir.File("movie.omn")), std::string::npos) << cdn.output;
    const auto verify = testsupport::RunCaptured(Tool() + " verify " + Quote(output) + " --cdn omn </dev/null");
    EXPECT_EQ(verify.status, 0) << verify.output;

    ContainerReader reader;
    ASSERT_TRUE(reader.Open(output)) << reader.Error();
    const ContainerHeader& h = reader.Header();
    ASSERT_EQ(h.iFaceTiles, 5);
    ASSERT_GT(h.lTotalAudioFrameNum, 0u);
    const auto& directory = reader.Directory();
    ASSERT_GE(directory.size(), 2u);
    const Bytes index = containertest::ReadFile(dir.File("movie.omn"));
    ASSERT_EQ(index.size(), 140 + 8 * directory.size());
    EXPECT_EQ(GetU32(index, 136), directory.size());

    // Walk each piece to its audio: the layer-0 sizes give the length of the tile streams.
    const uint32_t k = 5, T = 6 * k * k;
    uint32_t nextAudio = 0;
    for (size_t b = 0; b < directory.size(); ++b) {
        const Bytes piece = containertest::ReadFile(cdntest::Folder(output) + "/KALO_A050_0000" + std::to_string(b) + ".omn");
        const uint32_t K = directory[b].iEndFrame - directory[b].iFirstFrame;
        size_t at = 4;
        uint64_t streams = 0;
        for (uint32_t r = 0; r < K * T; ++r, at += 5) streams += GetU32(piece, at + 1);
        at += 30u * K * k * k + 12u * K * (k + 1) * (k + 1) + streams;
        ASSERT_LE(at + 8, piece.size()) << "piece " << b;
        const uint32_t A = GetU32(piece, at);
        EXPECT_EQ(GetU32(piece, at + 4), 0u) << "no subtitles";
        if (A > 0) {
            EXPECT_EQ(GetU32(piece, at + 8), nextAudio) << "piece " << b;
        }
        nextAudio += A;
    }
    // Audio frames that start before the last batch ends (34 frames, 48000 Hz, 1024 a frame).
    const uint64_t expected = std::min<uint64_t>(48000ull * 34 / 30 / 1024, h.lTotalAudioFrameNum);
    EXPECT_EQ(nextAudio, expected);
}

}  // namespace
