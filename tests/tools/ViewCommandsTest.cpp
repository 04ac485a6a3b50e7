// convertomv unpack and snapshot on small containers with losslessly encoded tiles: what they
// write, and how they refuse bad requests and damaged files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "container/ContainerTestData.h"
#include "container/TileContainerFixture.h"
#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;

// Runs the built command line tool as a child process and judges it from outside, by exit status,
// captured output and the files it leaves. A fixture writes a fresh mono and a fresh stereo
// container before each test. One test then unpacks them and takes a snapshot, measuring the
// results with ffprobe, while the other sends bad arguments or altered copies of the mono
// container and checks the refusals. Paths go through single quotes on their way to the shell.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Only the tool's own path is quoted here; callers quote the paths inside the arguments
// themselves.
testsupport::CommandResult Tool(const std::string& arguments) {
    return RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " " + arguments);
}

// "width,height,frames" of the first video stream, counted by decoding.
std::string Probe(const std::string& path) {
    const auto r = RunCaptured("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=width,height,nb_read_frames -of csv=p=0 " + Quote(path));
    // ffprobe ends its csv line with a newline and sometimes a comma, which would break the exact
    // comparison with the expected text.
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

class ViewCommands : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised from it, in declaration
    // order. The running test's name keeps the tests' directories apart.
    testsupport::ScratchDir dir{"view_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string mono = dir.File("mono.omb");
    std::string stereo = dir.File("stereo.omb");

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a missing
        // container.
        ASSERT_TRUE(tilefixture::WriteTileContainer(mono, {1, 1, false, 2})) << "no libx264 encoder";
        ASSERT_TRUE(tilefixture::WriteTileContainer(stereo, {1, 2, true, 2}));
    }
};

// Face edge F = 254 (mono, border 1) and 252 (stereo, border 2).
TEST_F(ViewCommands, UnpackWritesVideosOfTheLayoutsSize) {
    struct Case {
        std::string container, options, name, expect;
    };
    // Without --width the face edge sets the size: equirect is 4F x 2F, so 4 * 254 = 1016 by 508,
    // and cubemap is 3F x 2F, so 762 by 508. Stereo stacks two eyes, giving 2 * 2 * 252 = 1008
    // rows. Frame ranges include both ends, so 1-1 is one frame.
    const Case cases[] = {
        {mono, "", "mono.mkv", "1016,508,2"},
        {mono, "--to cubemap --crf 30", "cube.mp4", "762,508,2"},
        {mono, "--width 400 --frames 1-1 --lossless", "one.mkv", "400,200,1"},
        {stereo, "", "stereo.mp4", "1008,1008,2"},
        {stereo, "--to cubemap", "stereocube.mkv", "756,1008,2"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.File(c.name);
        const auto r = Tool("unpack " + Quote(c.container) + " " + Quote(out) + " " + c.options);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.output;
        EXPECT_EQ(Probe(out), c.expect) << c.name;
    }
    const std::string png = dir.File("view.png");
    // Eye 1 and frame 1 are the last valid ones, as both count from 0.
    const auto r = Tool("snapshot " + Quote(stereo) + " " + Quote(png) + " --eye 1 --frame 1 --size 200x100 --fov 120");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Probe(png), "200,100,1");
}

// Requests the container cannot serve are usage errors (64) that name the problem; a damaged
// container gives the reader's own complaint, as verify does (10). Nothing is written.
TEST_F(ViewCommands, BadRequestsAndDamagedContainersAreRefused) {
    const std::string damaged = dir.File("damaged.omb");
    containertest::Bytes bytes = containertest::ReadFile(mono);
    // XOR with a nonzero value is certain to change the byte and leaves the file's length alone,
    // so the digest has to catch it.
    bytes[bytes.size() - 40] ^= 0x5A;  // inside the tile data, covered by the digest
    containertest::WriteFile(damaged, bytes);
    const std::string cut = dir.File("cut.omb");
    containertest::WriteFile(cut, containertest::Bytes(bytes.begin(), bytes.begin() + 400));

    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const std::string out = dir.File("out.mkv"), png = dir.File("out.png");
    // Several cases sit right at a limit: frame 2 is the first past the end, --fov 0 and 180 are
    // the excluded ends of the range, and 1002 leaves 2 when divided by 4.
    const Case cases[] = {
        {"unpack " + Quote(mono) + " " + Quote(out) + " --frames 1-2", 64, "lie outside the video (frames 0-1)"},
        {"unpack " + Quote(mono) + " " + Quote(out) + " --frames 2-1", 64, "--frames takes a range"},
        {"unpack " + Quote(mono) + " " + Quote(out) + " --width 1002", 64, "multiple of 4"},
        {"unpack " + Quote(mono) + " " + Quote(out) + " --to sphere", 64, "--to takes equirect or cubemap"},
        {"unpack " + Quote(mono) + " " + Quote(dir.File("out.xyz")), 64, "no video format"},
        {"unpack " + Quote(damaged) + " " + Quote(out), 10, "digest does not match the body"},
        {"unpack " + Quote(cut) + " " + Quote(out), 10, "shorter than its body and digest"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --eye 1", 64, "has no eye 1"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --fov 0", 64, "above 0 and below 180"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --fov 180", 64, "above 0 and below 180"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --fov 250", 64, "above 0 and below 180"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --frame 2", 64, "lies outside the video"},
        {"snapshot " + Quote(mono) + " " + Quote(png) + " --pitch 91", 64, "-90..90"},
        {"snapshot " + Quote(damaged) + " " + Quote(png), 10, "digest does not match the body"},
    };
    for (const Case& c : cases) {
        const auto r = Tool(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(png));
    // Also catches output under other names, such as out.xyz or a leftover temporary file, since
    // the test's own inputs all end in .omb.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().extension(), ".omb") << entry.path();
}

}  // namespace
