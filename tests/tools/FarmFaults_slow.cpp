// Faults of a split conversion: a task killed midway, a task's result missing, damaged or of
// another plan, a source changed after the plan, and a second join. Each is named, nothing is
// written, and the container that stood is untouched until a join completes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "FarmTestSupport.h"

namespace {

using namespace farmtest;

std::string Text(const std::string& path) {
    const auto bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Starts `convertomv farm run FOLDER --task I` and kills it (SIGKILL) once its result has begun
// to grow under the temporary name; returns whether it was killed midway.
bool KillTaskMidway(const std::string& folder, int task) {
    const std::string partial = folder + "/task-" + std::to_string(task) + ".range.part";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string index = std::to_string(task);
        execl(CONVERTOMV_TOOL_PATH, "convertomv", "farm", "run", folder.c_str(), "--task", index.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool killed = false;
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        // Past the header and the first batch's histograms: tiles are being written.
        if (fs::exists(partial, ec) && fs::file_size(partial, ec) > 4096) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return killed;
}

TEST(FarmFaults, EveryFaultIsNamedAndTheOutputStandsUntilAJoinCompletes) {
    testsupport::ScratchDir dir("farm_faults");
    const std::string clip = ClipPath(Clip::Short32);
    ASSERT_FALSE(clip.empty());
    // The source is a copy of its own, so that touching it leaves the shared fixture alone.
    const std::string source = dir.File("clip.mkv");
    fs::copy_file(clip, source);
    const std::string output = dir.File("out.omb");
    const std::string folder = output + ".farm";
    WriteText(output, "the container that stands");
    const auto planned = Tool({"farm", "plan", source, output, "--faces", "5", "--speed", "0", "--work-dir",
                               CacheDir(), "--tasks", "2"});
    ASSERT_EQ(planned.status, 0) << planned.output;

    // The second task (one frame) runs; the first is killed midway and leaves no result.
    const auto second = Tool({"farm", "run", folder, "--task", "1"});
    ASSERT_EQ(second.status, 0) << second.output;
    ASSERT_TRUE(KillTaskMidway(folder, 0));
    EXPECT_FALSE(fs::exists(folder + "/task-0.range"));

    const std::string result1 = folder + "/task-1.range";
    const std::string saved1 = dir.File("task-1.saved");
    fs::copy_file(result1, saved1);
    const auto bytes = ReadBytes(result1);
    ASSERT_GT(bytes.size(), 100u);

    struct Fault {
        const char* name;
        std::function<void()> make;
        std::string said;  // what join and status say
    };
    const std::vector<Fault> faults = {
        {"a task killed midway", [] {}, "task 0 is missing"},
        {"a result deleted", [&] { fs::remove(result1); }, "task 1 is missing"},
        {"one byte of a result changed",
         [&] {
             auto changed = bytes;
             changed[changed.size() / 2] ^= 0x01;
             std::ofstream(result1, std::ios::binary).write(reinterpret_cast<const char*>(changed.data()),
                                                            static_cast<std::streamsize>(changed.size()));
         },
         "task 1 is damaged"},
        {"a result of another plan",
         [&] {
             // Another plan of the same source and options differs in its output name.
             const std::string other = dir.File("other.omb");
             ASSERT_EQ(Tool({"farm", "plan", source, other, "--faces", "5", "--speed", "0", "--work-dir", CacheDir(),
                             "--tasks", "2"})
                           .status,
                       0);
             fs::copy_file(result1, other + ".farm/task-1.range");
             const auto status = Tool({"farm", "status", other + ".farm"});
             EXPECT_NE(status.output.find("task 1: frames 31-31: stale"), std::string::npos) << status.output;
         },
         "task 0 is missing"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fs::copy_file(saved1, result1, fs::copy_options::overwrite_existing);
        fault.make();
        const auto joined = Tool({"farm", "join", folder});
        EXPECT_NE(joined.status, 0);
        EXPECT_NE(joined.output.find(fault.said), std::string::npos) << joined.output;
        EXPECT_NE(joined.output.find("nothing was written"), std::string::npos) << joined.output;
        EXPECT_EQ(Text(output), "the container that stands");
        EXPECT_FALSE(fs::exists(output + ".saving"));
    }
    fs::copy_file(saved1, result1, fs::copy_options::overwrite_existing);

    // The killed task runs again; a finished task is skipped unless forced.
    const auto rerun = Tool({"farm", "run", folder, "--task", "0"});
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    const auto skipped = Tool({"farm", "run", folder, "--task", "0"});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_NE(skipped.output.find("done already"), std::string::npos) << skipped.output;
    const auto status = Tool({"farm", "status", folder});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("2 of 2 tasks done"), std::string::npos) << status.output;

    // The source touched after the plan: tasks and join refuse it.
    const auto time = fs::last_write_time(source);
    fs::last_write_time(source, time + std::chrono::seconds(5));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"farm", "run", folder, "--task", "1", "--force"},
          std::vector<std::string>{"farm", "join", folder}}) {
        const auto refused = Tool(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.output.find("changed after the plan"), std::string::npos) << refused.output;
    }
    EXPECT_EQ(Text(output), "the container that stands");
    EXPECT_TRUE(fs::exists(result1));
    fs::last_write_time(source, time);

    // The join replaces the container; a second join of the plan is refused.
    const auto joined = Tool({"farm", "join", folder});
    ASSERT_EQ(joined.status, 0) << joined.output;
    EXPECT_NE(Text(output), "the container that stands");
    const auto verified = Tool({"verify", output, "--require-preview"});
    EXPECT_EQ(verified.status, 0) << verified.output;
    const auto again = Tool({"farm", "join", folder});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.output.find("joined into"), std::string::npos) << again.output;
}

}  // namespace
