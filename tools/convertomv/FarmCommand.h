// `convertomv farm`: one conversion split into range tasks that a scheduler runs, and the join
// of their results into the container `convert` would have made. The verbs live in
// FarmCommand.cpp, the back-ends that run the tasks in FarmLocal.cpp (processes on this
// machine) and FarmSlurm.cpp (a Slurm job array and a dependent join job).
#pragma once

#include <string>
#include <vector>

namespace cli {

int RunFarm(const std::vector<std::string>& args);

// `farm plan`'s work for the back-ends: reads SRC OUT.omb [convert options] --tasks K from
// `args`, makes the plan folder and returns 0 with its path in `folder`, else the exit status
// (after saying why).
int MakeFarmPlan(const std::vector<std::string>& args, std::string& folder, size_t& tasks);

// `farm join FOLDER`: kExitOk when the container is in place.
int JoinFarmPlan(const std::string& folder, const std::string& workDir, bool force);

// The back-ends.
int RunFarmLocal(const std::vector<std::string>& args);
int RunFarmSlurm(const std::vector<std::string>& args);

// This program's own path, for the commands a back-end starts.
std::string SelfPath();

}  // namespace cli
