// `convertomv push` without rendering: usage errors, engine refusals, and inputs without a
// whole picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::ScratchDir;

// Checks how push refuses bad arguments and how it ends when its input holds no whole picture, by
// running the tool through the shell and reading its status and output. The first test is a table
// of command lines that must end with status 64 and a given reason. The second gets past the
// option checks and meets later failures: a refused output name, a missing input file, and input
// that is empty or too short.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// `input` is raw shell text placed at the end of the command, so it can carry options as well as a
// redirection. A caller that passes its own must keep a redirection in it, or the tool would read
// the standard input of the test run.
testsupport::CommandResult Push(const std::string& arguments, const std::string& input = "</dev/null") {
    return RunCaptured(Quote(CONVERTOMV_TOOL_PATH) + " push " + arguments + " " + input);
}

TEST(PushCommand, BadCommandLinesAreUsageErrors) {
    struct Case {
        const char* arguments;
        const char* reason;
    };
    // Each line breaks one rule and is otherwise complete, so the expected reason is the one to be
    // printed. In the size case each side is a plain number, but 900000 * 900000 is
    // 810,000,000,000 pixels, far beyond 32 bits.
    const std::vector<Case> cases = {
        {"out.omb --format yuv420p", "push needs --size WIDTHxHEIGHT"},
        {"out.omb --size 5760x2880", "push needs --format"},
        {"out.omb --size 5760 --format yuv420p", "--size takes WIDTHxHEIGHT"},
        {"out.omb --size 0x2880 --format yuv420p", "--size takes WIDTHxHEIGHT"},
        {"out.omb --size 900000x900000 --format yuv420p", "is too large"},
        {"out.omb --size 64x32 --format nv12", "unknown format 'nv12'"},
        {"out.omb --size 64x32 --format rgb24 --rate 0", "--rate takes a whole number of pictures a second from 1 to 1000"},
        {"out.omb --size 64x32 --format rgb24 --faces 4", "--faces 4 needs --stereo"},
        {"out.omb --size 64x32 --format rgb24 --faces 5 --resolution 1280", "give --faces or --resolution, not both"},
        {"out.omb --size 64x32 --format rgb24 --keyframes 3,x", "--keyframes takes picture numbers"},
        {"out.omb --size 64x32 --format rgb24 --keyframes -1", "--keyframes takes picture numbers"},
        {"a.omb b.omb --size 64x32 --format rgb24", "push takes one output file"},
        {"out.omb --size 64x32 --format rgb24 --flip", "unknown option '--flip'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = Push(c.arguments);
        EXPECT_EQ(result.status, 64) << result.output;
        EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
    }
}

TEST(PushCommand, RefusalsAndInputsWithoutAWholePicture) {
    ScratchDir dir("cli_push");
    const std::string work = " --work-dir " + Quote(dir.File("cache"));
    const std::string output = dir.File("out.omb");

    // The engine refuses the output name; the exit status is its code.
    auto refused = Push(Quote(dir.File("out.mp4")) + " --size 64x32 --format rgb24" + work);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("输出文件后缀名，必须是omb！"), std::string::npos) << refused.output;

    // A missing input file fails before any job.
    auto missing = Push(Quote(output) + " --size 64x32 --format rgb24 --input " + Quote(dir.File("none.raw")) + work);
    EXPECT_EQ(missing.status, 10) << missing.output;
    EXPECT_NE(missing.output.find("cannot open the input"), std::string::npos) << missing.output;

    // Nothing, or less than one picture (64 x 32 x 3 bytes), on the input: the job is cancelled
    // and leaves nothing behind.
    const std::string shortInput = dir.File("short.raw");
    {
        // 6000 bytes are 144 short of one rgb24 picture of 64 x 32 x 3 = 6144, so the reader gets
        // some data but never a full picture.
        std::ofstream(shortInput, std::ios::binary) << std::string(6000, '\0');
    }
    for (const std::string& input : {std::string("</dev/null"), "--input " + Quote(shortInput) + " </dev/null"}) {
        SCOPED_TRACE(input);
        // Four faces are accepted here because --stereo is given; the table above expects the same
        // number to be refused without it.
        const auto result = Push(Quote(output) + " --size 64x32 --format rgb24 --stereo --faces 4" + work, input);
        EXPECT_EQ(result.status, 10) << result.output;
        EXPECT_NE(result.output.find("convertomv: no whole picture on the input (6144 bytes each"), std::string::npos)
            << result.output;
        std::vector<std::string> left;
        // The work folder and the test's own short.raw are expected to be there; any other name is
        // something the cancelled job left behind.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().filename() != "cache" && entry.path() != shortInput) left.push_back(entry.path().filename().string());
        // The message after << is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

}  // namespace
