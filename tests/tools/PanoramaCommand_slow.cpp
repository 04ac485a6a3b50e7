// convertomv panorama on a batch with a picture that cannot be read, then info, verify and
// preview on the file it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::ScratchDir;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

testsupport::CommandResult Tool(const std::string& arguments) {
    return RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " " + arguments + " </dev/null");
}

TEST(PanoramaCommandEndToEnd, BatchWithAFailureThenInspectTheFile) {
    ScratchDir dir("pano_cli_batch");
    std::filesystem::create_directories(dir.Path() / "out");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=1024x512 -frames:v 1 " + Quote(dir.File("good.png"))));
    std::ofstream(dir.File("broken.jpg")) << "not a picture";
    // The work folder lies in the shared fixture folder, not in this test's scratch folder, so
    // what the run stores there is not tied to this test's own files.
    const std::string cache = (testsupport::SharedFixtureDir() / "mapping-cache").string();

    const auto run = Tool("panorama --faces 5 --out-dir " + Quote(dir.File("out")) + " --work-dir " + Quote(cache) + " " +
                          Quote(dir.File("good.png")) + " " + Quote(dir.File("broken.jpg")));
    // One failed picture is enough for status 10, even though the other was converted and its file
    // is kept.
    EXPECT_EQ(run.status, 10) << run.output;
    const std::string good = dir.File("out/good.omp");
    EXPECT_NE(run.output.find("[1/2] " + dir.File("good.png") + " -> " + good + ": converted"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[2/2] " + dir.File("broken.jpg") + " -> " + dir.File("out/broken.omp") + ": failed"),
              std::string::npos)
        << run.output;
    // The summary repeats the failed path on its own line, and the match spans the line break, so
    // the two lines must stay next to each other.
    EXPECT_NE(run.output.find("1 of 2 picture(s) converted\nfailed: " + dir.File("broken.jpg")), std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/broken.omp")));

    const auto info = Tool("info " + Quote(good));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("mono, 6 faces of 1280 x 1280 (5 x 5 tiles, border 1), 4:4:4"), std::string::npos)
        << info.output;
    const auto verify = Tool("verify " + Quote(good));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // 150 tiles are 6 faces of 5 x 5. Here they hold real pictures, so the decode has to succeed
    // for all of them.
    EXPECT_NE(verify.output.find("tiles: 150 of 256x256, 4:4:4: ok\nOK"), std::string::npos) << verify.output;
    const auto preview = Tool("preview " + Quote(good) + " " + Quote(dir.File("p.png")));
    EXPECT_EQ(preview.status, 0) << preview.output;
    // Six faces of 5 x 254 inner pixels in two rows of three.
    EXPECT_NE(preview.output.find("3810x2540"), std::string::npos) << preview.output;
    const auto probe = RunCaptured("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + Quote(dir.File("p.png")));
    // A 256-pixel tile loses a border of 1 on each side, leaving 254, and a face is 5 * 254 = 1270
    // wide. Three across give 3810, two down give 2540. The csv option p=0 drops the section name,
    // so the line holds just the numbers.
    EXPECT_EQ(probe.output, "3810,2540\n");
}

}  // namespace
