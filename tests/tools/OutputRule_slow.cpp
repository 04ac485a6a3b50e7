// The output rule's cases that need real conversions: convert and push of 5760-wide pictures
// and panorama pictures onto targets that stand already, failing part way (an input that ends inside a
// picture, a full disk) or cancelled by Ctrl+C. The target stays byte for byte, the exit status
// is non-zero with a "convertomv: " reason, and nothing is left beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container/ContainerTestData.h"
#include "container/TileContainerFixture.h"
#include "support/TestSupport.h"
#include "tools/OutputRuleSupport.h"

namespace fs = std::filesystem;
using containertest::Bytes;
using namespace outputrule;

namespace {

std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

std::string LogOf(const std::string& log) {
    const Bytes bytes = containertest::ReadFile(log);
    return std::string(bytes.begin(), bytes.end());
}

void ExpectKept(const std::string& name, const fs::path& folder, const Launch& launch, int status,
                const std::string& says) {
    SCOPED_TRACE(name);
    const FolderState before = ReadFolder(folder);
    const Outcome run = RunTool(launch);
    EXPECT_EQ(run.status, status) << run.output;
    EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
    ExpectSameFolder(before, ReadFolder(folder));
}

TEST(OutputRuleEndToEnd, PushOntoAContainerThatStandsFailsOrIsCancelledWithoutTouchingIt) {
    testsupport::ScratchDir dir("output_rule_push");
    const fs::path work = dir.Path() / "work";
    fs::create_directories(work);
    const std::string target = (work / "good.omb").string();
    ASSERT_TRUE(tilefixture::WriteTileContainer(target, {1, 1, false, 2}));
    // One and a half 5760 x 2880 pictures, outside the folder that is compared.
    const std::string one = dir.File("one.yuv"), longer = dir.File("oneandahalf.yuv");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=5760x2880 -frames:v 1 -f rawvideo -pix_fmt yuv420p '" +
                                       one + "'"));
    const Bytes picture = containertest::ReadFile(one);
    Bytes partial = picture;
    partial.insert(partial.end(), picture.begin(), picture.begin() + static_cast<ptrdiff_t>(picture.size() / 2));
    containertest::WriteFile(longer, partial);
    auto push = [&](const std::string& input) {
        std::vector<std::string> args = {"push", target, "--size", "5760x2880", "--format", "yuv420p",
                                         "--faces", "5", "--work-dir", CacheDir()};
        if (!input.empty()) args.insert(args.end(), {"--input", input});
        return args;
    };

    ExpectKept("input ends inside a picture", work, {push(longer)}, 10, "is left as it was");

    // Ctrl+C once the job works on the picture that came through the pipe.
    Launch interrupted{push("")};
    interrupted.pipeInput = true;
    interrupted.pipeBytes.assign(picture.begin(), picture.end());
    interrupted.log = dir.File("push.log");
    interrupted.interruptWhen = [&] { return LogOf(interrupted.log).find("video") != std::string::npos; };
    ExpectKept("interrupted after a picture", work, interrupted, 130, "convertomv: ");

    const std::string two = dir.File("two.yuv");
    {
        Bytes both = picture;
        both.insert(both.end(), picture.begin(), picture.end());
        containertest::WriteFile(two, both);
    }
    Launch full{push(two)};
    full.fileSizeLimit = 20000;
    ExpectKept("full disk", work, full, 10, "convertomv: ");
}

TEST(OutputRuleEndToEnd, ConvertOntoAContainerThatStandsFailsOrIsCancelledWithoutTouchingIt) {
    testsupport::ScratchDir dir("output_rule_convert");
    const fs::path work = dir.Path() / "work";
    fs::create_directories(work);
    const std::string target = (work / "good.omb").string();
    ASSERT_TRUE(tilefixture::WriteTileContainer(target, {1, 1, false, 2}));
    const std::string source = dir.File("clip.mkv");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=5760x2880:rate=30:duration=0.2 -c:v mjpeg -q:v 5 '" +
                                       source + "'"));
    const std::vector<std::string> args = {"convert", source, target, "--faces", "5", "--work-dir", CacheDir()};

    Launch full{args};
    full.fileSizeLimit = 20000;
    ExpectKept("full disk", work, full, 10, "convertomv: ");

    Launch interrupted{args};
    interrupted.log = dir.File("convert.log");
    interrupted.interruptWhen = [&] { return LogOf(interrupted.log).find("video") != std::string::npos; };
    ExpectKept("interrupted while encoding", work, interrupted, 130, "convertomv: ");
}

TEST(OutputRuleEndToEnd, PanoramaOntoATargetThatStandsFailsOrIsCancelledWithoutTouchingIt) {
    testsupport::ScratchDir dir("output_rule_panorama");
    const fs::path work = dir.Path() / "work";
    fs::create_directories(work / "out");
    const std::string picture = (work / "good.png").string();
    const std::string target = (work / "out" / "good.omp").string();
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=1024x512 -frames:v 1 '" + picture + "'"));
    const std::vector<std::string> args = {"panorama", "--faces", "5", "--out-dir", (work / "out").string(),
                                           "--work-dir", CacheDir(), picture};
    // The target that stands: made by a first run, which also fills the mapping cache.
    const Outcome first = RunTool({args});
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_TRUE(fs::exists(target));

    Launch full{args};
    full.fileSizeLimit = 20000;
    ExpectKept("full disk", work, full, 10, "could not be written");

    Launch early{args};
    early.interruptWhen = [&] { return fs::exists(target + ".lock"); };
    ExpectKept("interrupted once the target is locked", work, early, 130, "convertomv: cancelled");

    // Once the engine has begun the picture (its tables are cached: it renders and encodes).
    Launch late{args};
    late.log = dir.File("panorama.log");
    late.interruptWhen = [&] { return LogOf(late.log).find("开始转化全景图") != std::string::npos; };
    ExpectKept("interrupted while converting", work, late, 130, "convertomv: cancelled");
}

}  // namespace
