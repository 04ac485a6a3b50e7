// `convertomv farm local FOLDER --jobs J`: the tasks of a plan as processes of this program on
// this machine, J at a time, then the join. For one big machine, and for trying a plan before
// handing it to a cluster.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "FarmCommand.h"
#include "FarmPlan.h"

// POSIX leaves it to the program to declare this variable; StartTask passes it on so that the
// tasks inherit the environment.
extern char** environ;

namespace cli {
namespace {

// Starts `convertomv farm run FOLDER --task I`; the process id, or nothing.
std::optional<pid_t> StartTask(const std::string& folder, size_t task, bool force, const std::string& workDir) {
    // The same command a user would type, so a task started here goes through the same plan and
    // source checks as one started by hand.
    std::vector<std::string> words = {SelfPath(), "farm", "run", folder, "--task", std::to_string(task)};
    if (force) words.push_back("--force");
    if (!workDir.empty()) {
        words.push_back("--work-dir");
        words.push_back(workDir);
    }
    std::vector<char*> argv;
    // These pointers go into the strings of `words`, so that list must be complete before this
    // loop and stay unchanged until the spawn returns.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, and it takes argv[0] as a path
    // without searching PATH, hence the full path from SelfPath.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    return pid;
}

}  // namespace

// Keeps up to `jobs` child processes going and starts the next task whenever one ends. A failed
// task does not stop the others; failures are gathered, and the join runs only when there are
// none.
int RunFarmLocal(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    int jobs = 1;
    bool force = false;
    std::string workDir;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        // An option that is the last word has no value, does not match here and ends in the
        // unknown-option error below.
        if (args[i] == "--jobs" && i + 1 < args.size()) {
            const std::optional<int> n = ParseInt(args[++i]);
            if (!n || *n < 1 || *n > 1024) return UsageError("--jobs takes a whole number from 1 to 1024");
            jobs = *n;
        } else if (args[i] == "--work-dir" && i + 1 < args.size()) {
            workDir = args[++i];
        } else if (args[i] == "--force") {
            force = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return UsageError("unknown option '" + args[i] + "' of farm local");
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 1) return UsageError("farm local takes a plan folder");
    FarmPlan plan;
    // Only the number of tasks is needed here. Every child and the join read the plan again and
    // check the sources themselves.
    if (const std::string error = ReadPlan(positional[0], plan); !error.empty()) {
        std::fprintf(stderr, "convertomv: %s\n", error.c_str());
        return kExitJobFailed;
    }
    const std::string folder = positional[0];
    std::map<pid_t, size_t> running;
    std::vector<size_t> failed;
    size_t next = 0;
    while (next < plan.tasks.size() || !running.empty()) {
        // With 5 tasks and 2 jobs, tasks 0 and 1 start at once, and task 2 starts when either
        // ends. A task that cannot be started takes no slot, so the loop goes straight on to the
        // next.
        while (next < plan.tasks.size() && running.size() < static_cast<size_t>(jobs)) {
            const std::optional<pid_t> pid = StartTask(folder, next, force, workDir);
            if (pid)
                running[*pid] = next;
            else
                failed.push_back(next);
            ++next;
        }
        // The loop above fills at least one slot while tasks remain, so an empty map means all
        // have been tried and there is no child to wait for.
        if (running.empty()) break;
        int status = 0;
        const pid_t done = waitpid(-1, &status, 0);
        if (done < 0) break;
        const auto it = running.find(done);
        // The wait takes any child of this process; one that is not a task is ignored.
        if (it == running.end()) continue;
        // A task ended by a signal has no exit status and counts as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.push_back(it->second);
        running.erase(it);
    }
    if (!failed.empty()) {
        std::string list;
        for (size_t t : failed) list += (list.empty() ? "" : ", ") + std::to_string(t);
        std::fprintf(stderr, "convertomv: tasks %s failed; run them again with 'convertomv farm run %s --task I'\n",
                     list.c_str(), folder.c_str());
        return kExitJobFailed;
    }
    // The same --force and work folder apply to the join, so a forced run also replaces a
    // container joined earlier.
    return JoinFarmPlan(folder, workDir, force);
}

}  // namespace cli
