// `convertomv farm slurm SRC OUT.omb [convert options] --tasks K [--partition P] [--sbatch ARGS]`:
// makes the plan, writes two batch scripts into the plan folder (a job array of the tasks and
// the join, which waits for the whole array with afterok) and submits them with sbatch. The
// scripts are plain and can be edited and submitted by hand; the plan folder must be one that
// every node sees under the same path, as the source and the output.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Cli.h"
#include "FarmCommand.h"
#include "FarmPlan.h"
#include "frame/FileIo.h"

namespace cli {
namespace {

// A word for the shell, in single quotes.
std::string Quote(const std::string& word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Slurm reads #SBATCH lines word by word and a line break would end the directive and start a
// shell command, so values written there must be single plain words.
bool PlainDirectiveValue(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\') return false;
    return true;
}

bool WriteScript(const std::string& path, const std::string& text) {
    FileHandle out(path, FileMode::Write);
    if (!out.Write(text) || !out.Close()) return false;
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::u8path(path), std::filesystem::perms::owner_exec |
                                                                    std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add, ec);
    return true;
}

// Runs sbatch with `words` and returns the job id it prints (--parsable), or nothing.
std::optional<std::string> Submit(const std::vector<std::string>& words) {
    std::string command = "sbatch --parsable";
    for (const std::string& w : words) command += " " + Quote(w);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pclose(pipe) != 0) return std::nullopt;
    // "ID" or "ID;cluster"
    const size_t end = out.find_first_not_of("0123456789");
    const std::string id = out.substr(0, end);
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace

int RunFarmSlurm(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args;
    std::string partition;
    std::vector<std::string> sbatchArgs;
    for (size_t i = 0; i < argsIn.size(); ++i) {
        if (argsIn[i] == "--partition" || argsIn[i] == "--sbatch") {
            if (i + 1 >= argsIn.size()) return UsageError(argsIn[i] + " needs a value");
            if (argsIn[i] == "--partition")
                partition = argsIn[++i];
            else
                for (const std::string& w : SplitWords(argsIn[++i])) sbatchArgs.push_back(w);
        } else {
            args.push_back(argsIn[i]);
        }
    }
    if (!PlainDirectiveValue(partition))
        return UsageError("--partition must be one word without quotes or control characters");
    std::string folder;
    size_t tasks = 0;
    if (const int status = MakeFarmPlan(args, folder, tasks); status != kExitOk) return status;
    if (!PlainDirectiveValue(folder)) {
        std::fprintf(stderr,
                     "convertomv: the plan %s is made, but its path holds a space, a quote or a control "
                     "character, which Slurm's #SBATCH lines cannot carry; move the output to a plainer "
                     "path or run the tasks with `farm run` yourself\n",
                     folder.c_str());
        return kExitUsage;
    }

    const std::string self = SelfPath();
    std::string common = "#SBATCH --chdir=" + folder + "\n";
    if (!partition.empty()) common += "#SBATCH --partition=" + partition + "\n";
    const std::string tasksScript = PathToUtf8(std::filesystem::u8path(folder) / "tasks.sbatch");
    const std::string joinScript = PathToUtf8(std::filesystem::u8path(folder) / "join.sbatch");
    const std::string tasksText =
        "#!/bin/sh\n"
        "# One task of the conversion per array index; a finished task is skipped when run again.\n"
        "#SBATCH --job-name=convertomv-tasks\n"
        "#SBATCH --array=0-" + std::to_string(tasks - 1) + "\n"
        "#SBATCH --ntasks=1\n"
        "#SBATCH --output=" + folder + "/slurm-task-%a.log\n" + common +
        "exec " + Quote(self) + " farm run " + Quote(folder) + " --task \"$SLURM_ARRAY_TASK_ID\"\n";
    const std::string joinText =
        "#!/bin/sh\n"
        "# The join: submitted with --dependency=afterok:<array job id>, so it runs once every task\n"
        "# has succeeded.\n"
        "#SBATCH --job-name=convertomv-join\n"
        "#SBATCH --ntasks=1\n"
        "#SBATCH --output=" + folder + "/slurm-join.log\n" + common +
        "exec " + Quote(self) + " farm join " + Quote(folder) + "\n";
    if (!WriteScript(tasksScript, tasksText) || !WriteScript(joinScript, joinText)) {
        std::fprintf(stderr, "convertomv: cannot write the batch scripts into %s\n", folder.c_str());
        return kExitJobFailed;
    }
    std::vector<std::string> words = sbatchArgs;
    words.push_back(tasksScript);
    const std::optional<std::string> arrayId = Submit(words);
    if (!arrayId) {
        std::fprintf(stderr, "convertomv: sbatch refused the task array; the scripts are in %s\n", folder.c_str());
        return kExitJobFailed;
    }
    words = sbatchArgs;
    words.push_back("--dependency=afterok:" + *arrayId);
    words.push_back(joinScript);
    const std::optional<std::string> joinId = Submit(words);
    if (!joinId) {
        std::fprintf(stderr, "convertomv: sbatch refused the join (the task array is job %s); submit %s by hand with --dependency=afterok:%s\n",
                     arrayId->c_str(), joinScript.c_str(), arrayId->c_str());
        return kExitJobFailed;
    }
    std::printf("tasks: job %s (array 0-%zu)\njoin: job %s (after the tasks)\nfollow with: %s farm status %s\n",
                arrayId->c_str(), tasks - 1, joinId->c_str(), self.c_str(), Quote(folder).c_str());
    return kExitOk;
}

}  // namespace cli
