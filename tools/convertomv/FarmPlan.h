// The plan of a conversion split into range tasks: the plan folder beside the output
// (OUT.omb.farm/), its plan file (plan.json), the task result files, and the identity of the
// source the plan was made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/RangeJob.h"

namespace cli {

// What identifies a source file without reading all of it: its size, modification time and a
// hash of its first and last MiB.
struct SourceIdentity {
    std::string path;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    std::string hash;  // 16 hexadecimal digits
    bool operator==(const SourceIdentity&) const = default;
};

// Reads the identity of a file; nothing when it cannot be read.
std::optional<SourceIdentity> IdentifySource(const std::string& path);

struct FarmTask {
    uint32_t firstBatch = 0;
    uint32_t endBatch = 0;  // exclusive
};

struct FarmPlan {
    std::string output;                  // absolute path of OUT.omb
    std::vector<std::string> arguments;  // convert's options, without the two file names
    SourceIdentity source;
    std::optional<SourceIdentity> right;
    int32_t N = 0;
    std::string layout;
    bool stereo = false;
    uint32_t frames = 0;
    std::vector<KeyRange> keyPlan;
    std::vector<BatchSpan> batches;
    std::vector<FarmTask> tasks;

    uint32_t TaskFirstFrame(size_t task) const { return batches[tasks[task].firstBatch].first; }
    uint32_t TaskEndFrame(size_t task) const { return batches[tasks[task].endBatch - 1].end; }
};

// OUT.omb.farm beside the output, and the files in it.
std::string PlanFolderFor(const std::string& output);
std::string PlanFilePath(const std::string& folder);
std::string TaskResultPath(const std::string& folder, size_t task);
// The name a task's job locks (nothing is written under it).
std::string TaskJobPath(const std::string& folder, size_t task);
// The join's lock: a second join of the plan is refused while it is held.
std::string JoinLockPath(const std::string& folder);

// Cuts `batches` into `tasks` ranges of whole batches with about equal frame counts; at most one
// range per batch (a larger count is cut down to the number of batches).
std::vector<FarmTask> SplitIntoTasks(const std::vector<BatchSpan>& batches, size_t tasks);

// The plan file's text (JSON) and its reading. ReadPlan returns an error text, empty on success;
// the plan's consistency (batches from the key-frame plan, tasks covering them) is checked.
std::string PlanToJson(const FarmPlan& plan);
std::string ParsePlan(const std::string& text, FarmPlan& plan);
std::string ReadPlan(const std::string& folder, FarmPlan& plan, uint64_t* planId = nullptr);
// The plan's identity as the task results record it: a hash of the plan file's bytes.
uint64_t PlanId(const std::string& text);

}  // namespace cli
