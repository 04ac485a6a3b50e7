// `convertomv audio` and `convertomv subtitles` on hostile input: a damaged container, inputs
// that cannot be read (or would block a reader), and a tool stopped by signals. Each leaves the
// container as it was, nothing beside it, and ends with one English reason.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/CdnTestData.h"
#include "frame/OutputFiles.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using containertest::Bytes;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Every run is bounded: a reader that blocks shows as status 124 (or 137, when even SIGTERM
// does not end the tool) instead of a hung test.
testsupport::CommandResult Tool(const std::string& arguments) {
    return testsupport::RunCaptured("timeout -k 10 60 " + Quote(CONVERTOMV_TOOL_PATH) + " " + arguments + " </dev/null");
}

class ReplaceCommand : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"replace_command_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string path = dir.File("c.omb");
    std::string srt = dir.File("good.srt");
    std::string wav = dir.File("sound.wav");
    Bytes original;

    void SetUp() override {
        ASSERT_TRUE(cdntest::SampleContainer(1, 3).Write(path));
        original = containertest::ReadFile(path);
        std::ofstream(srt) << "1\n00:00:00,010 --> 00:00:00,100\nhello\n";
        ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i sine=frequency=440:duration=0.2 " + Quote(wav)));
    }

    // The container as it was, and none of the files a rebuild makes beside it.
    void ExpectUntouched() const {
        EXPECT_EQ(containertest::ReadFile(path), original);
        for (const char* suffix : {".lock", ".ombsk", "bk.omb", ".datasubt", ".dataau0", ".dataau1"})
            EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
    }
};

TEST_F(ReplaceCommand, DamagedContainerIsRefusedNotGivenAFreshDigest) {
    Bytes damaged = original;
    damaged[damaged.size() - 17] ^= 0x01;  // the body's last byte: the sizes stay right
    original = damaged;
    for (const std::string& command : {"audio " + Quote(path) + " " + Quote(wav),
                                       "subtitles " + Quote(path) + " --first " + Quote(srt)}) {
        SCOPED_TRACE(command);
        containertest::WriteFile(path, damaged);
        const auto run = Tool(command);
        EXPECT_EQ(run.status, 10) << run.output;
        EXPECT_NE(run.output.find("convertomv: the container is damaged (digest does not match the body); it was left "
                                  "as it was\n"),
                  std::string::npos)
            << run.output;
        ExpectUntouched();
    }
}

TEST_F(ReplaceCommand, RefusalsEndWithTheirEnglishReason) {
    const std::string fifo = dir.File("pipe.srt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder.srt");
    fs::create_directory(folder);
    const std::string mp4 = dir.File("c.mp4");
    const std::string noise = dir.File("noise.wav");
    std::ofstream(noise) << "not a sound";
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    const Case cases[] = {
        // A named subtitle file that cannot be read would empty its layer: refused before anything.
        {"subtitles " + Quote(path) + " --first " + Quote(dir.File("goood.srt")), 4,
         "subtitle file not found: " + dir.File("goood.srt")},
        {"subtitles " + Quote(path) + " --first " + Quote(srt) + " --second " + Quote(folder), 4,
         "subtitle file is not a regular file: " + folder},
        {"subtitles " + Quote(path) + " --first /dev/zero", 4, "subtitle file is not a regular file: /dev/zero"},
        {"subtitles " + Quote(path) + " --first " + Quote(fifo), 4, "subtitle file is not a regular file: " + fifo},
        {"audio " + Quote(path) + " " + Quote(dir.File("missing.wav")), 4,
         "sound source not found: " + dir.File("missing.wav")},
        {"audio " + Quote(path) + " " + Quote(fifo), 4, "sound source is not a regular file: " + fifo},
        {"audio " + Quote(path) + " " + Quote(noise), 4, "sound source is not a media file that can be read: " + noise},
        {"audio " + Quote(mp4) + " " + Quote(wav), 1, "bad container name (it must end in .omb)"},
        {"audio " + Quote(path) + " " + Quote(path), 5, "the container is one of the sources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = Tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find("convertomv: " + c.says), std::string::npos) << run.output;
        ExpectUntouched();
    }
    OutputLock other;
    ASSERT_EQ(other.Acquire(path), OutputLock::Result::Locked);
    const auto busy = Tool("subtitles " + Quote(path));
    EXPECT_EQ(busy.status, 9) << busy.output;
    EXPECT_NE(busy.output.find("convertomv: another job is running or the container is in use"), std::string::npos)
        << busy.output;
}

// Starts the tool with the engine's pauses three times as long as usual, so the job is surely
// still running when the signals come; returns its process id once the job shows progress.
pid_t StartSlowJob(const std::vector<std::string>& arguments, const std::string& log) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("CONVERTOMV_TIME_SCALE", "3", 1);
        std::vector<char*> argv = {const_cast<char*>("convertomv")};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CONVERTOMV_TOOL_PATH, argv.data());
        _exit(127);
    }
    testsupport::WaitUntil(
        [&] {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("elapsed") != std::string::npos;
        },
        60);
    return child;
}

// The exit status of the child, or -1 when it had to be killed after a minute.
int WaitForExit(pid_t child) {
    int status = 0;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST_F(ReplaceCommand, ThirdInterruptOrAnIgnoredTerminateEndsTheToolWithoutLeftovers) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int signal;
        int signals;
        int status;
    };
    const Case cases[] = {
        {"subtitles, three interrupts", {"subtitles", path, "--first", srt}, SIGINT, 3, 130},
        {"audio, three interrupts", {"audio", path, wav}, SIGINT, 3, 130},
        // The rebuild decides on a cancel only at its end, which here is well beyond the grace.
        {"subtitles, one terminate", {"subtitles", path, "--first", srt}, SIGTERM, 1, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir.File(std::string(c.what) + ".log");
        const pid_t child = StartSlowJob(c.arguments, log);
        ASSERT_GT(child, 0);
        const bool locked = fs::exists(path + ".lock");
        for (int i = 0; i < c.signals; ++i) {
            kill(child, c.signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        const int status = WaitForExit(child);
        std::ifstream in(log);
        EXPECT_EQ(status, c.status) << std::string(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(locked) << "the job had not started when the signals came";
        ExpectUntouched();
    }
}

TEST(ToolInputs, FifosAndDevicesAreRefusedWithoutBlocking) {
    testsupport::ScratchDir dir("tool_inputs_fifo");
    const std::string fifo = dir.File("pipe.omb");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.File("out.omb");
    const std::string work = " --work-dir " + Quote(dir.File("work"));
    struct Case {
        std::string arguments;
        int status;  // -1: any failure
        std::string says;
    };
    const Case cases[] = {
        {"convert /dev/zero " + Quote(out) + work, 4, "convertomv: source file is not a regular file: /dev/zero"},
        {"convert " + Quote(fifo) + " " + Quote(out) + work, 4, "convertomv: source file is not a regular file: " + fifo},
        {"cdn " + Quote(fifo), 5, "convertomv: the file cannot be read or is not a container"},
        {"info " + Quote(fifo), -1, ""},
        {"verify " + Quote(fifo), -1, ""},
        {"snapshot " + Quote(fifo) + " " + Quote(dir.File("view.png")), -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = Tool(c.arguments);
        if (c.status >= 0)
            EXPECT_EQ(run.status, c.status) << run.output;
        else  // refused by the reader, not a usage error and not stopped by the time limit
            EXPECT_TRUE(run.status != 0 && run.status != 64 && run.status != 124 && run.status != 137)
                << run.status << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".lock"));
}

}  // namespace
