// Three quick Ctrl+C end `convertomv convert` at once, and the job's files go with it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/ContainerFormat.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(Interrupt, ThirdInterruptRemovesTheJobFiles) {
    testsupport::ScratchDir dir("cli_interrupt");
    const std::string source = dir.File("source.mkv");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=5760x2880:rate=30:duration=0.2 -c:v mjpeg -q:v 5 '" +
                                       source + "'"));
    const std::string output = dir.File("out.omb");
    const std::string workDir = dir.File("work");
    const std::string log = dir.File("log.txt");
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(CONVERTOMV_TOOL_PATH, "convertomv", "convert", source.c_str(), output.c_str(), "--work-dir",
              workDir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Once the engine has accepted the job the tool shows its progress; the part files exist from
    // the job's setup on, and the mapping tables then take minutes.
    auto running = [&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("elapsed") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool started = running() && fs::exists(PartPath(output, kPartRecords));
    const bool locked = fs::exists(output + ".lock");
    // Spaced a little: signals sent back to back may merge into one.
    for (int i = 0; i < 3; ++i) {
        kill(child, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the job never created its part files";
    EXPECT_TRUE(locked);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    for (const char* suffix : {kPartRecords, kPartTileData, kPartDirectory, kPartAudioIndex, kPartAudioData,
                               kPartSnapshot, ".saving", ".lock"})
        EXPECT_FALSE(fs::exists(output + suffix)) << suffix;
}

}  // namespace
