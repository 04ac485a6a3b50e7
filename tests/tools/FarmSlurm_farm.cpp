// The farm on Slurm, end to end: a one-node cluster of the test's own (munged with a key it
// makes, slurmctld and slurmd on 127.0.0.1, everything in a temporary folder and stopped at the
// end), `convertomv farm slurm` submitting the task array and the join, and the joined container
// compared with convert's. A cluster that does not start fails the test with the daemons' logs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "FarmTestSupport.h"

namespace {

using namespace farmtest;

// __FILE__ may be relative to the build folder, three levels above the tool.
const std::string kClusterScript = [] {
    fs::path file(__FILE__);
    if (file.is_relative()) file = fs::path(CONVERTOMV_TOOL_PATH).parent_path().parent_path().parent_path() / file;
    return (file.parent_path() / "farm" / "slurm_cluster.sh").string();
}();

// The cluster's folder (under /tmp: the munge socket's path must stay short) and its daemons.
class Cluster {
public:
    Cluster() {
        char name[] = "/tmp/convertomv-slurm-XXXXXX";
        if (mkdtemp(name) != nullptr) m_dir = name;
    }
    ~Cluster() {
        if (m_dir.empty()) return;
        testsupport::RunCommand(Quote(kClusterScript) + " stop " + Quote(m_dir));
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    testsupport::CommandResult Start() { return testsupport::RunCaptured(Quote(kClusterScript) + " start " + Quote(m_dir)); }
    std::string Logs() const { return testsupport::RunCaptured(Quote(kClusterScript) + " logs " + Quote(m_dir)).output; }
    std::string Conf() const { return m_dir + "/slurm.conf"; }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

std::string FolderLogs(const std::string& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".log") continue;
        const auto bytes = ReadBytes(entry.path().string());
        text += "----- " + entry.path().filename().string() + "\n" + std::string(bytes.begin(), bytes.end());
    }
    return text;
}

TEST(FarmSlurm, TaskArrayAndJoinOnAClusterOfItsOwnMakeConvertsContainer) {
    testsupport::ScratchDir dir("farm_slurm");
    Cluster cluster;
    ASSERT_FALSE(cluster.Dir().empty());
    const auto started = cluster.Start();
    ASSERT_EQ(started.status, 0) << "the Slurm cluster did not start:\n" << started.output << cluster.Logs();
    ::setenv("SLURM_CONF", cluster.Conf().c_str(), 1);

    const std::string source = ClipPath(Clip::Short32);
    ASSERT_FALSE(source.empty());
    const std::string output = dir.File("out.omb");
    const std::string folder = output + ".farm";
    const std::vector<std::string> options = {"--faces", "5", "--speed", "0", "--work-dir", CacheDir()};
    std::vector<std::string> submit = {"farm", "slurm", source, output};
    submit.insert(submit.end(), options.begin(), options.end());
    // Three tasks asked of a clip of two batches: the array has two.
    submit.insert(submit.end(), {"--tasks", "3"});
    const auto submitted = Tool(submit);
    ASSERT_EQ(submitted.status, 0) << submitted.output << cluster.Logs();
    EXPECT_NE(submitted.output.find("farm status"), std::string::npos) << submitted.output;
    const std::string tasksScript = ReadBytes(folder + "/tasks.sbatch").empty() ? "" : folder + "/tasks.sbatch";
    EXPECT_FALSE(tasksScript.empty());

    // The reference while the cluster works.
    const std::string reference = dir.File("reference.omb");
    std::vector<std::string> convert = {"convert", source, reference};
    convert.insert(convert.end(), options.begin(), options.end());
    const auto converted = Tool(convert);
    ASSERT_EQ(converted.status, 0) << converted.output;

    // The join's marker appears when it has put the container in place; the queue empties in
    // any case.
    bool queueEmpty = false;
    for (int i = 0; i < 1800 && !fs::exists(folder + "/joined"); ++i) {
        const auto queue = testsupport::RunCaptured("squeue -h -o %i");
        queueEmpty = queue.status == 0 && queue.output.find_first_not_of(" \n") == std::string::npos;
        if (queueEmpty) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(fs::exists(folder + "/joined")) << FolderLogs(folder) << cluster.Logs();
    EXPECT_TRUE(SameBytes(output, reference)) << "joined container differs from convert's\n" << FolderLogs(folder);
    const auto status = Tool({"farm", "status", folder});
    EXPECT_NE(status.output.find("2 of 2 tasks done"), std::string::npos) << status.output;
    ::unsetenv("SLURM_CONF");
}

}  // namespace
