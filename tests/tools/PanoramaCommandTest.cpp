// convertomv panorama's command line, and info and verify on .omp files that are not sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "container/PanoramaFile.h"
#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::ScratchDir;

// Runs the convertomv tool as a child process and judges it by exit status and printed text. Tool
// builds one shell command with standard input from /dev/null, so a command that reads its input
// meets the end at once instead of waiting. The first test walks a table of panorama command lines
// that must be refused without writing a target. The second writes an .omp file through the
// library, runs info, verify and preview on it, then cuts its last byte and runs verify and info
// again.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

testsupport::CommandResult Tool(const std::string& arguments) {
    return RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " " + arguments + " </dev/null");
}

TEST(PanoramaCommand, CommandLinesRefusedBeforeAnythingRuns) {
    ScratchDir dir("pano_cli_usage");
    std::filesystem::create_directories(dir.Path() / "a");
    std::filesystem::create_directories(dir.Path() / "b");
    std::filesystem::create_directories(dir.Path() / "out");
    for (const char* name : {"a/x.png", "b/x.png", "a/y.png", "a/y.hdr", "a/z.omp"}) std::ofstream(dir.File(name)) << "x";
    struct Case {
        const char* name;
        std::string arguments;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"no pictures", "panorama", "one or more pictures"},
        {"faces below 5", "panorama --faces 4 " + dir.File("a/x.png"), "--faces"},
        {"faces not a number", "panorama --faces six " + dir.File("a/x.png"), "--faces"},
        {"unknown option", "panorama --layout cube " + dir.File("a/x.png"), "unknown option"},
        {"missing out-dir", "panorama " + dir.File("a/x.png") + " --out-dir " + dir.File("none"), "no folder"},
        {"same name in one folder", "panorama " + dir.File("a/y.png") + " " + dir.File("a/y.hdr"), "would both"},
        {"same name in the out-dir", "panorama --out-dir " + dir.File("out") + " " + dir.File("a/x.png") + " " + dir.File("b/x.png"),
         "would both"},
        {"a picture that is its own target", "panorama " + dir.File("a/z.omp"), "is one of the pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Tool(c.arguments + " --work-dir " + Quote(dir.File("work")));
        // The status alone would let a case pass when some other rule refused it, so the printed
        // reason is checked as well.
        EXPECT_EQ(result.status, 64) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        // The engine never ran: it would have left a message or a file.
        EXPECT_EQ(result.output.find("全景图"), std::string::npos) << result.output;
    }
    // These are the targets two pictures would have shared: a/x.png and b/x.png both lead to
    // out/x.omp, a/y.png and a/y.hdr both to a/y.omp.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/x.omp")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("a/y.omp")));
}

TEST(PanoramaCommand, InfoReadsTheHeaderAndVerifyDecodesEveryTile) {
    ScratchDir dir("pano_cli_inspect");
    // A file that is sound in form but whose tiles are no H.264 pictures.
    const int N = 5;
    std::vector<uint8_t> tile(40, 0x11), exposure(PanoramaExposureBytes(N), 9), levels(PanoramaCornerPoints(N), 3);
    PanoramaPicture picture;
    picture.iFaceTiles = N;
    picture.iTileBorder = 1;
    // One 40-byte buffer serves for 6 * 5 * 5 = 150 tiles, which is why info must print "150 tiles
    // of 40..40 bytes" below.
    for (int t = 0; t < 6 * N * N; ++t) picture.tiles.emplace_back(tile.data(), tile.size());
    picture.exposure = exposure;
    picture.blackLevels = levels;
    picture.whiteClips = levels;
    {
        // The inner block ends the writer's life before the tool opens the file.
        bsFileWrite out(dir.File("fake.omp").c_str());
        ASSERT_TRUE(WritePanoramaFile(out, picture));
    }
    const auto info = Tool("info " + Quote(dir.File("fake.omp")));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("mono, 6 faces of 1280 x 1280 (5 x 5 tiles, border 1), 4:4:4"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("150 tiles of 40..40 bytes"), std::string::npos) << info.output;
    const auto json = Tool("info --json " + Quote(dir.File("fake.omp")));
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.output.find("\"kind\": \"panorama\""), std::string::npos) << json.output;

    const auto verify = Tool("verify " + Quote(dir.File("fake.omp")));
    EXPECT_EQ(verify.status, 11) << verify.output;
    // Tile 149 is the last one: 5 * 25 + 4 * 5 + 4. Tile 0 holds the same bad bytes, so this name
    // appears only if verify goes on after the first tile that fails.
    EXPECT_NE(verify.output.find("tile 149 (face 5, row 4, column 4)"), std::string::npos) << verify.output;
    // Unlike info, preview needs decoded tiles, so it must fail here and leave no picture behind.
    EXPECT_EQ(Tool("preview " + Quote(dir.File("fake.omp")) + " " + Quote(dir.File("p.png"))).status, 10);
    EXPECT_FALSE(std::filesystem::exists(dir.File("p.png")));

    // A damaged file: refused by the reader with its reason, and nothing else read.
    std::filesystem::resize_file(dir.File("fake.omp"), std::filesystem::file_size(dir.File("fake.omp")) - 1);
    const auto cut = Tool("verify " + Quote(dir.File("fake.omp")));
    EXPECT_EQ(cut.status, 11) << cut.output;
    EXPECT_NE(cut.output.find("its parts end at"), std::string::npos) << cut.output;
    // The same cut file gives 10 from info but 11 from verify, which keeps 11 for a file that
    // fails its checks.
    EXPECT_EQ(Tool("info " + Quote(dir.File("fake.omp"))).status, 10);
}

}  // namespace
