// A conversion split into range tasks and joined is the container `convert` makes, byte for
// byte: one table over the task counts, the layouts and the places where content changes meet
// the borders of batches and tasks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FarmTestSupport.h"

namespace {

using namespace farmtest;

struct IdentityCase {
    const char* name;
    Clip clip;
    std::vector<std::string> options;
    int tasks;            // --tasks
    size_t planTasks;     // tasks in the plan
    bool run;             // run the tasks and join (else the plan alone is compared)
};

// Runs the cases of one table part: each plan, the tasks and the join, and the joined container
// against convert's (one convert per clip and options).
void RunIdentityCases(const std::string& scratch, const std::vector<IdentityCase>& cases) {
    testsupport::ScratchDir dir(scratch);
    std::map<std::string, std::string> references;  // clip and options -> convert's container
    std::map<std::string, std::string> plans;        // clip, options and plan tasks -> plan file
    int number = 0;
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = ClipPath(c.clip);
        ASSERT_FALSE(source.empty());
        std::string key = source;
        for (const std::string& o : c.options) key += " " + o;
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--work-dir", CacheDir()});

        const std::string folder = dir.File("case" + std::to_string(number++));
        fs::create_directories(folder);
        const std::string output = folder + "/out.omb";
        std::vector<std::string> plan = {"farm", "plan", source, output};
        plan.insert(plan.end(), options.begin(), options.end());
        plan.insert(plan.end(), {"--tasks", std::to_string(c.tasks)});
        const auto planned = Tool(plan);
        ASSERT_EQ(planned.status, 0) << planned.output;
        EXPECT_NE(planned.output.find(std::to_string(c.planTasks) + " tasks"), std::string::npos) << planned.output;
        const std::string planText = [&] {
            const auto bytes = ReadBytes(output + ".farm/plan.json");
            std::string text(bytes.begin(), bytes.end());
            // Plans of different outputs differ in the output's name alone.
            const size_t at = text.find(output);
            if (at != std::string::npos) text.erase(at, output.size());
            return text;
        }();
        const std::string planKey = key + " " + std::to_string(c.planTasks);
        if (!c.run) {
            ASSERT_TRUE(plans.count(planKey)) << "no earlier plan with as many tasks";
            EXPECT_EQ(planText, plans[planKey]);
            continue;
        }
        plans[planKey] = planText;

        if (!references.count(key)) {
            const std::string reference = dir.File("reference" + std::to_string(references.size()) + ".omb");
            std::vector<std::string> convert = {"convert", source, reference};
            convert.insert(convert.end(), options.begin(), options.end());
            const auto converted = Tool(convert);
            ASSERT_EQ(converted.status, 0) << converted.output;
            references[key] = reference;
        }
        const auto joined = Tool({"farm", "local", output + ".farm", "--jobs", "2"});
        ASSERT_EQ(joined.status, 0) << joined.output;
        EXPECT_TRUE(SameBytes(output, references[key])) << "joined container differs from convert's";
        // Nothing of the tasks stays beside the output.
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "out.omb" || name == "out.omb.farm") << name;
        }
    }
}

const std::vector<std::string> kMono = {"--faces", "5", "--speed", "0"};

// Three batches [0, 31), [31, 62), [62, 63): task borders at 31 (inside the flat stretch) and 62
// (a scene change on the border, a last task of one frame).
TEST(FarmIdentity, MonoJoinedContainerIsByteIdenticalToConvertForOneToFiveTasks) {
    RunIdentityCases("farm_identity_mono",
                     {{"one task", Clip::Long63, kMono, 1, 1, true},
                      {"two tasks", Clip::Long63, kMono, 2, 2, true},
                      {"three tasks", Clip::Long63, kMono, 3, 3, true},
                      // More tasks than batches: the plan is cut down to one task per batch.
                      {"five tasks asked, three batches", Clip::Long63, kMono, 5, 3, false}});
}

TEST(FarmIdentity, TopBottomStereoJoinedContainerIsByteIdenticalToConvert) {
    RunIdentityCases("farm_identity_stereo",
                     {{"two tasks", Clip::Short32, {"--stereo", "--faces", "4", "--speed", "0"}, 2, 2, true}});
}

TEST(FarmIdentity, HalfSphereJoinedContainerIsByteIdenticalToConvert) {
    RunIdentityCases("farm_identity_180",
                     {{"two tasks", Clip::Short32, {"--layout", "sphere180", "--faces", "5", "--speed", "0"}, 2, 2, true}});
}

}  // namespace
