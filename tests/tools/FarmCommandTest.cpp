// The farm verbs before any conversion: convert's refusals at the plan, and plan files that are
// not plans, contradict themselves or come from elsewhere.
#include <gtest/gtest.h>

#include <fstream>

#include "FarmTestSupport.h"

namespace {

using namespace farmtest;

// Checks that the farm verbs refuse bad input before any conversion work starts. The first two
// tests give wrong command lines, missing files and values unfit for a batch script, and look for
// a plan folder or scripts that should not be there. The last writes plan files by hand, one fault
// at a time, and runs status, run and join on each. The folder under test has the output's name
// with ".farm" added, which is how the tests find what a refused command might have left.
TEST(FarmCommand, PlanRefusesWhatConvertRefuses) {
    testsupport::ScratchDir dir("farm_plan_refusals");
    const std::string work = dir.File("w");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"no task count", {"farm", "plan", "/nonexistent.mp4", dir.File("o.omb")}, 64, "--tasks"},
        {"a task count of 0", {"farm", "plan", "/nonexistent.mp4", dir.File("o.omb"), "--tasks", "0"}, 64, "--tasks"},
        {"a missing source", {"farm", "plan", "/nonexistent.mp4", dir.File("o.omb"), "--tasks", "2", "--work-dir", work}, 4,
         "source file not found"},
        {"a missing output folder",
         {"farm", "plan", "/nonexistent.mp4", dir.File("none/o.omb"), "--tasks", "2", "--work-dir", work}, 1,
         "folder is missing"},
        {"no such verb", {"farm", "scatter"}, 64, "unknown farm verb"},
        {"run without a task", {"farm", "run", dir.File("o.omb.farm")}, 64, "--task"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Tool(c.args);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(dir.File("o.omb.farm")));
    }
}

// A line break in a directive value would end the #SBATCH line and run the rest as a command.
TEST(FarmCommand, SlurmScriptsCarryOnlyPlainDirectiveValues) {
    testsupport::ScratchDir dir("farm_slurm_words");
    const std::string source = ClipPath(Clip::Short32);
    // The source is a real clip, so the partition's line break is what the 64 must come from.
    const auto partition = Tool({"farm", "slurm", source, dir.File("o.omb"), "--tasks", "2", "--partition",
                                 "debug\ntouch /tmp/x", "--work-dir", CacheDir()});
    EXPECT_EQ(partition.status, 64) << partition.output;
    EXPECT_FALSE(fs::exists(dir.File("o.omb.farm")));

    // The folder has to exist, or the command would be refused for that and not for the space in
    // its path.
    fs::create_directories(dir.File("two words"));
    const auto spaced = Tool({"farm", "slurm", source, dir.File("two words/o.omb"), "--tasks", "2", "--work-dir",
                              CacheDir()});
    EXPECT_EQ(spaced.status, 64) << spaced.output;
    EXPECT_NE(spaced.output.find("#SBATCH"), std::string::npos) << spaced.output;
    // Looks for the two scripts and not for the farm folder itself, which the first case does
    // check.
    EXPECT_FALSE(fs::exists(dir.File("two words/o.omb.farm/tasks.sbatch")));
    EXPECT_FALSE(fs::exists(dir.File("two words/o.omb.farm/join.sbatch")));
}

TEST(FarmCommand, PlanFilesThatAreNoPlansAreRefusedByEveryVerb) {
    testsupport::ScratchDir dir("farm_bad_plans");
    const std::string folder = dir.File("out.omb.farm");
    fs::create_directories(folder);
    const std::string source = dir.File("src.mkv");
    std::ofstream(source) << "not really a video";
    // A plan that agrees with itself, from which each faulty one is made by a single change.
    // Ranges leave out their end: batches [0, 31) and [31, 40) cover the 40 frames, and tasks [0,
    // 1) and [1, 2) cover the two batches.
    const std::string good =
        "{\"format\": \"convertomv-farm-plan\", \"version\": 1, \"output\": \"" + dir.File("out.omb") +
        "\", \"options\": [\"--faces\", \"5\"], \"source\": {\"path\": \"" + source +
        "\", \"size\": 1, \"mtime_ns\": 1, \"hash\": \"0\"}, \"right\": null, \"layout\": \"sphere360\", "
        "\"stereo\": false, \"faces\": 5, \"frames\": 40, \"key_plan\": [], \"batches\": [[0, 31], [31, 40]], "
        "\"tasks\": [[0, 1], [1, 2]]}";
    // The text to replace must occur in the plan; otherwise find returns npos and replace throws.
    // The first match is the one changed.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The batches split at 20 still cover all 40 frames without a gap, so checking the cover is
    // not enough to catch them. The 100000 open brackets would exhaust the stack of a parser that
    // recurses without a limit. The unchanged plan comes last: it says the source has 1 byte,
    // while the file written above has 18.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"format\": "},
        {"nested without end", std::string(100000, '[')},
        {"another format", replace("convertomv-farm-plan", "something-else")},
        {"batches that the key frames do not make", replace("[[0, 31], [31, 40]]", "[[0, 20], [20, 40]]")},
        {"tasks that leave a batch out", replace("[[0, 1], [1, 2]]", "[[0, 1]]")},
        {"a frame count beyond 32 bits", replace("\"frames\": 40", "\"frames\": 99999999999999999999")},
        {"a source that changed since", good},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The stream is a temporary, closed at the end of this statement, so the plan is fully on
        // disk before the tool reads it.
        std::ofstream(folder + "/plan.json", std::ios::binary | std::ios::trunc) << text;
        // The same plan goes to all three verbs, so none may rely on another having checked it.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"farm", "status", folder},
                                                     std::vector<std::string>{"farm", "run", folder, "--task", "0"},
                                                     std::vector<std::string>{"farm", "join", folder}}) {
            const auto result = Tool(args);
            EXPECT_EQ(result.status, 10) << result.output;
            EXPECT_NE(result.output.find("convertomv: "), std::string::npos) << result.output;
        }
    }
    // Checked once at the end, which covers every join tried above.
    EXPECT_FALSE(fs::exists(dir.File("out.omb")));
}

}  // namespace
