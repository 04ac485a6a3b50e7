// The command-line tool as scripts use it: output and exit status.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Result {
    int status = -1;
    std::string output;
};

Result RunTool(const std::string& arguments) {
    Result result;
    const std::string command = std::string("'") + CONVERTOMV_TOOL_PATH + "' " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CommandLine, VersionAndHelp) {
    const Result version = RunTool("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "convertomv 1.15H\n");

    const Result help = RunTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: convertomv"), std::string::npos);
}

TEST(CommandLine, UnknownCommandsAndNoArgumentsAreUsageErrors) {
    EXPECT_EQ(RunTool("").status, 2);
    const Result unknown = RunTool("frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.output.find("unknown command"), std::string::npos);
}

}  // namespace
