// `convertomv farm plan|run|join|status|local|slurm`: the verbs of a conversion split into range
// tasks. Every verb that reads a plan checks the source against it first; the engine's range
// jobs (engine/jobs/RangeJob.h) do the work under the same checks and output rules as
// `convert`.
#include "FarmCommand.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "ConvertOptions.h"
#include "FarmPlan.h"
#include "JobRunner.h"
#include "frame/FileIo.h"
#include "frame/OutputFiles.h"
#include "jobs/JobAdmission.h"
#include "jobs/RangeJob.h"

namespace cli {
namespace {

// Printed on stderr after a usage error and on stdout for help, so the exit paths of RunFarm share
// one text.
const char* const kFarmUsage =
    "Usage: convertomv farm VERB ...\n"
    "  plan SRC OUT.omb [convert options] --tasks K\n"
    "                     scan the source and cut the conversion into K tasks (OUT.omb.farm/)\n"
    "  run FOLDER --task I [--force] [--work-dir DIR]\n"
    "                     convert task I's frames (a finished task is skipped without --force)\n"
    "  join FOLDER [--force] [--work-dir DIR]\n"
    "                     write OUT.omb from every task's result\n"
    "  status FOLDER      list the tasks done, missing, stale or damaged\n"
    "  local FOLDER [--jobs J] [--force] [--work-dir DIR]\n"
    "                     run the tasks as processes here, J at a time, then the join\n"
    "  slurm SRC OUT.omb [convert options] --tasks K [--partition P] [--sbatch ARGS]\n"
    "                     plan, then submit a job array of the tasks and the join to Slurm\n";

// Says what is wrong, prints the farm usage and returns the status to hand back, so a verb can
// refuse bad arguments with a single return statement.
int FarmUsageError(const std::string& text) {
    std::fprintf(stderr, "convertomv: %s\n%s", text.c_str(), kFarmUsage);
    return kExitUsage;
}

// Plans hold absolute paths because tasks and the join may start in another working folder. The
// normalisation is on the text alone, so "/data/x/../a.mov" becomes "/data/a.mov" without
// resolving links. If the current folder cannot be determined, the path comes back as given.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    return ec ? path : PathToUtf8(absolute.lexically_normal());
}

// The export request `convert` would make for these options, with the job's output `dst`.
VideoExportRequest RequestFor(const ConvertOptions& o, const std::string& dst, ConvertOmvProgressCallback onProgress) {
    // The request stores plain pointers into `o` and `dst`, so both must outlive it. RunRangeJob
    // keeps to this: it builds the request inside the running job from references its caller still
    // holds.
    VideoExportRequest r;
    // A right-eye file decides the kind before the layout is looked at. The stereo flag stays
    // false here, since the second eye comes from its own file and not from halves of one picture.
    if (!o.right.empty()) {
        r.kind = VideoExportKind::TwoFiles;
        r.isSphere = true;
        r.isStereo = false;
        r.szRightFile = o.right.c_str();
    } else if (o.layout == "sphere180") {
        r.kind = VideoExportKind::Sphere180;
        r.isSphere = true;
        r.isStereo = o.stereo;
    } else {
        r.kind = VideoExportKind::Sphere360;
        // This branch takes every layout but sphere180, so only the exact name "sphere360" turns
        // the sphere flag on.
        r.isSphere = o.layout == "sphere360";
        r.isStereo = o.stereo;
    }
    r.szSrcFile = o.source.c_str();
    r.szDstFile = dst.c_str();
    r.iSpeed = o.speed;
    r.iQuality = o.quality;
    r.iResolutionType = o.resolution;
    r.pfnProgress = onProgress;
    r.uOptions = o.options;
    return r;
}

// Runs one range job of the engine under the tool's job runner.
int RunRangeJob(const ConvertOptions& o, const std::string& dst, const std::string& workDir,
                const std::vector<std::string>& extraFiles, const RangeJobOrder& order) {
    // A folder given to the verb wins over the --work-dir stored in the plan, so one machine can
    // use its own scratch folder without a new plan. With both empty, PrepareCacheDir gets an
    // empty text.
    const std::optional<std::string> cacheDir = PrepareCacheDir(workDir.empty() ? o.workDir : workDir);
    if (!cacheDir) return kExitJobFailed;
    // The runner gets the files that belong to `dst` plus those only the caller knows, such as a
    // task's partial result.
    std::vector<std::string> files = JobFilesBeside(dst);
    files.insert(files.end(), extraFiles.begin(), extraFiles.end());
    // The callback exists only once RunEngineJob runs the lambda, so the request is built there.
    // Capturing by reference is enough because the call's status is returned from here, after the
    // lambda has run.
    return RunEngineJob(cacheDir->c_str(), files, [&](ConvertOmvProgressCallback onProgress) {
        return RunVideoExport(RequestFor(o, dst, onProgress), RangeJobSetup(order));
    });
}

// What a verb needs after reading a plan: the plan itself, the hash of its file text, and the
// convert options parsed again from its arguments. LoadPlan fills the members in steps, so after a
// failure some may be set and others not.
struct LoadedPlan {
    std::string folder;
    FarmPlan plan;
    uint64_t planId = 0;
    ConvertOptions options;
};

// Reads the plan and checks the sources against it; prints why and returns false otherwise.
bool LoadPlan(const std::string& folder, LoadedPlan& loaded) {
    // Made absolute first, so that the result and marker paths built from it, and the messages,
    // name the same place wherever the verb was started.
    loaded.folder = Absolute(folder);
    if (const std::string error = ReadPlan(loaded.folder, loaded.plan, &loaded.planId); !error.empty()) {
        std::fprintf(stderr, "convertomv: %s\n", error.c_str());
        return false;
    }
    // The plan keeps the options without the two file names. Adding source and output at the end,
    // in that order, gives back a full `convert` command line, so ParseConvert applies its usual
    // rules and defaults.
    std::vector<std::string> args = loaded.plan.arguments;
    args.push_back(loaded.plan.source.path);
    args.push_back(loaded.plan.output);
    if (const std::string error = ParseConvert(args, loaded.options); !error.empty()) {
        std::fprintf(stderr, "convertomv: the plan's options are not convert's: %s\n", error.c_str());
        return false;
    }
    // Both sides are yes or no: does the plan record a right-eye identity, and do its options name
    // a right-eye file. They must agree, or a right-eye file could be converted without its
    // identity having been checked.
    if (loaded.plan.right.has_value() != !loaded.options.right.empty()) {
        std::fprintf(stderr, "convertomv: the plan's right-eye source does not match its options\n");
        return false;
    }
    // Identifies the file afresh and compares it with what the plan recorded. Tasks run at
    // different times, and joining ranges cut from different contents would mix two sources in one
    // container.
    auto check = [](const SourceIdentity& planned) {
        const std::optional<SourceIdentity> now = IdentifySource(planned.path);
        if (now && *now == planned) return true;
        std::fprintf(stderr, "convertomv: the source %s changed after the plan was made (%s); make a new plan\n",
                     planned.path.c_str(), now ? "size, time or content differ" : "it cannot be read");
        return false;
    };
    if (!check(loaded.plan.source)) return false;
    if (loaded.plan.right && !check(*loaded.plan.right)) return false;
    return true;
}

// Fills the part of the order that range and join jobs share. RunTaskVerb then adds the task
// index, its batches and the result path, while JoinFarmPlan adds the list of result paths.
RangeJobOrder OrderFor(const LoadedPlan& loaded, RangeJobKind kind) {
    RangeJobOrder order;
    order.kind = kind;
    order.planId = loaded.planId;
    order.frames = loaded.plan.frames;
    order.keyPlan = loaded.plan.keyPlan;
    return order;
}

// The switch has no default, so a compiler can warn when a new state is not handled; the final
// return serves a value outside the enum.
const char* StateName(RangeResultState state) {
    switch (state) {
        case RangeResultState::Done: return "done";
        case RangeResultState::Missing: return "missing";
        case RangeResultState::Stale: return "stale";
        case RangeResultState::Damaged: return "damaged";
    }
    return "?";
}

// Every task's state; `problems` counts the tasks that are not done.
std::vector<std::pair<RangeResultState, std::string>> TaskStates(const LoadedPlan& loaded, size_t& problems) {
    // The vector index is the task number, and callers rely on that when they print. The text
    // beside each state is the detail CheckRangeResult gave, possibly empty.
    std::vector<std::pair<RangeResultState, std::string>> states;
    problems = 0;
    for (size_t t = 0; t < loaded.plan.tasks.size(); ++t) {
        std::string detail;
        // Each result is checked against the plan's identity, its task number and its frame range,
        // so a result made for another plan or another cut does not pass as this task's.
        const RangeResultState state =
            CheckRangeResult(TaskResultPath(loaded.folder, t), loaded.planId, static_cast<int>(t),
                             loaded.plan.TaskFirstFrame(t), loaded.plan.TaskEndFrame(t), true, &detail);
        if (state != RangeResultState::Done) ++problems;
        states.emplace_back(state, detail);
    }
    return states;
}

// Takes the value of `name` out of `args`; false when the option has no value.
bool TakeOption(std::vector<std::string>& args, const std::string& name, std::optional<std::string>& value) {
    // Only the first occurrence is taken. From {"f", "--task", "3"} the value becomes "3" and
    // `args` becomes {"f"}. An absent option also returns true with `value` left unset, so a
    // caller that needs it must test for that. A second occurrence stays in `args` for the
    // caller's later checks to refuse.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        // The option is the last word, so nothing is left to be its value.
        if (i + 1 >= args.size()) return false;
        value = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    return true;
}

// Removes the first occurrence and tells whether there was one. The verbs take their valued
// options before their flags, so a value that happens to be spelled like a flag is already gone.
bool TakeFlag(std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// The folder and the task count are for the back-ends; here they are dropped, since MakeFarmPlan
// has printed them.
int RunPlanVerb(const std::vector<std::string>& args) {
    std::string folder;
    size_t tasks = 0;
    return MakeFarmPlan(args, folder, tasks);
}

// Runs one task in this process. The arguments are checked first, then the plan and sources, then
// the task number, whose range is known only from the plan. A task whose result is already done
// ends with success, so a scheduler may start it again at no cost.
int RunTaskVerb(std::vector<std::string> args) {
    std::optional<std::string> task, workDir;
    if (!TakeOption(args, "--task", task) || !TakeOption(args, "--work-dir", workDir))
        return FarmUsageError("--task and --work-dir take a value");
    const bool force = TakeFlag(args, "--force");
    // After the options and the flag are taken out, exactly the folder may remain; a misspelled
    // option would be a second word and is refused here.
    if (args.size() != 1 || !task) return FarmUsageError("farm run takes a plan folder and --task I");
    LoadedPlan loaded;
    if (!LoadPlan(args[0], loaded)) return kExitJobFailed;
    const std::optional<int> index = ParseInt(*task);
    // The sign is tested before the cast, as a negative number would turn into a huge index. A
    // plan that was read has at least one task, so the upper bound in the message cannot wrap:
    // with 12 tasks it says 0 to 11.
    if (!index || *index < 0 || static_cast<size_t>(*index) >= loaded.plan.tasks.size())
        return FarmUsageError("--task takes a number from 0 to " + std::to_string(loaded.plan.tasks.size() - 1));
    const size_t t = static_cast<size_t>(*index);
    const std::string result = TaskResultPath(loaded.folder, t);
    const uint32_t first = loaded.plan.TaskFirstFrame(t), end = loaded.plan.TaskEndFrame(t);
    // Without --force a finished result is kept. A result that is missing, stale or damaged does
    // not count as done, so the task then runs without the flag.
    if (!force && CheckRangeResult(result, loaded.planId, *index, first, end, false) == RangeResultState::Done) {
        std::fprintf(stderr, "convertomv: task %zu is done already (--force runs it again)\n", t);
        return kExitOk;
    }
    RangeJobOrder order = OrderFor(loaded, RangeJobKind::Range);
    order.taskIndex = *index;
    // The task holds batch indices with the end left out: a task of {1, 3} copies batches 1 and 2.
    order.batches.assign(loaded.plan.batches.begin() + loaded.plan.tasks[t].firstBatch,
                        loaded.plan.batches.begin() + loaded.plan.tasks[t].endBatch);
    order.resultPath = result;
    // The end frame is one past the last, so the message subtracts one to show an inclusive range.
    std::fprintf(stderr, "convertomv: task %zu of %zu: frames %u to %u\n", t, loaded.plan.tasks.size(), first, end - 1);
    // The job's destination is a name of its own in the plan folder, not the final output, so
    // tasks running at the same time do not share one. The two extra names cover the unfinished
    // result and the backup beside that destination.
    const int status = RunRangeJob(loaded.options, TaskJobPath(loaded.folder, t), workDir.value_or(""),
                                   {result + ".part", TaskJobPath(loaded.folder, t) + ".imagebk"}, order);
    if (status != kExitOk) std::fprintf(stderr, "convertomv: task %zu failed: %s\n", t, ConvertExitReason(status, loaded.options).c_str());
    return status;
}

int RunJoinVerb(std::vector<std::string> args) {
    std::optional<std::string> workDir;
    if (!TakeOption(args, "--work-dir", workDir)) return FarmUsageError("--work-dir takes a folder");
    const bool force = TakeFlag(args, "--force");
    if (args.size() != 1) return FarmUsageError("farm join takes a plan folder");
    // The join's work is in JoinFarmPlan because the local back-end calls it too, without going
    // through arguments.
    return JoinFarmPlan(args[0], workDir.value_or(""), force);
}

int RunStatusVerb(const std::vector<std::string>& args) {
    if (args.size() != 1) return FarmUsageError("farm status takes a plan folder");
    LoadedPlan loaded;
    // A failed source check does not end the verb at once: the plan has been read by then, so the
    // tasks can still be listed, and the mismatch shows in the last line and in the exit status.
    const bool sourceOk = LoadPlan(args[0], loaded);
    // With no plan file to open there are no tasks, and LoadPlan has already said why.
    if (loaded.plan.tasks.empty()) return kExitJobFailed;
    size_t problems = 0;
    const auto states = TaskStates(loaded, problems);
    std::printf("plan %s: %u frames, %zu batches, %zu tasks, output %s\n", loaded.folder.c_str(), loaded.plan.frames,
                loaded.plan.batches.size(), loaded.plan.tasks.size(), loaded.plan.output.c_str());
    for (size_t t = 0; t < states.size(); ++t) {
        std::printf("task %zu: frames %u-%u: %s%s%s\n", t, loaded.plan.TaskFirstFrame(t), loaded.plan.TaskEndFrame(t) - 1,
                    StateName(states[t].first), states[t].second.empty() ? "" : " (",
                    states[t].second.empty() ? "" : (states[t].second + ")").c_str());
    }
    std::printf("%zu of %zu tasks done%s\n", states.size() - problems, states.size(),
                sourceOk ? "" : "; the source no longer matches the plan");
    // A script can test this status: success needs every task done and the sources unchanged. The
    // join refuses under the same two conditions.
    return problems == 0 && sourceOk ? kExitOk : kExitJobFailed;
}

}  // namespace

std::string SelfPath() {
    std::error_code ec;
    // On Linux this link names the running program's file, whatever the command line called it, so
    // the child processes run the same program.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("convertomv") : PathToUtf8(self);
}

int MakeFarmPlan(const std::vector<std::string>& argsIn, std::string& folder, size_t& tasks) {
    // A copy, because --tasks is cut out before ParseConvert sees the rest: it is a farm option
    // that `convert` does not share.
    std::vector<std::string> args = argsIn;
    std::optional<std::string> taskText;
    if (!TakeOption(args, "--tasks", taskText)) return FarmUsageError("--tasks takes a number");
    if (!taskText) return FarmUsageError("give the number of tasks with --tasks K");
    // The range is checked before the scan, so a bad count costs no time. A count above the number
    // of batches is allowed and reduced later.
    const std::optional<int> K = ParseInt(*taskText);
    if (!K || *K < 1 || *K > 100000) return FarmUsageError("--tasks takes a whole number from 1 to 100000");
    if (TakeFlag(args, "--json")) return FarmUsageError("the farm verbs do not take --json");
    ConvertOptions o;
    if (const std::string error = ParseConvert(args, o); !error.empty()) return FarmUsageError(error);
    // Made absolute before anything is recorded, since tasks may start from other folders.
    o.source = Absolute(o.source);
    o.output = Absolute(o.output);
    if (!o.right.empty()) o.right = Absolute(o.right);

    // Identified before the scan. If the file changes while it is being scanned, the plan keeps
    // the earlier identity and LoadPlan refuses it later, instead of pairing old key frames with
    // new content.
    const std::optional<SourceIdentity> source = IdentifySource(o.source);
    const std::optional<SourceIdentity> right = o.right.empty() ? std::nullopt : IdentifySource(o.right);

    // The scan runs under the same checks and output rules as `convert`.
    RangeJobOrder order;
    order.kind = RangeJobKind::Scan;
    // The scan names the final output as its destination but passes no work folder of its own, so
    // the one in the options is used. An unreadable source is normally explained by this status,
    // before the missing identity is looked at below.
    const int status = RunRangeJob(o, o.output, "", {}, order);
    if (status != kExitOk) {
        std::fprintf(stderr, "convertomv: %s\n", ConvertExitReason(status, o).c_str());
        return status;
    }
    // The status only says how the job ended; the frame count and key ranges are fetched
    // separately, in the same process and before any other job runs.
    const RangeScanResult scan = LastRangeScan();
    if (!scan.bValid || !source || (!o.right.empty() && !right)) {
        std::fprintf(stderr, "convertomv: the source could not be scanned\n");
        return kExitJobFailed;
    }
    FarmPlan plan;
    plan.output = o.output;
    // The options as given, without the file names: tasks and join read them as convert does.
    {
        // Drop the two positional names (the plan keeps them as absolute paths).
        std::vector<std::string> kept;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // An option that takes a value must be named here. One that is not would keep its name
            // through the dash branch but lose its value, which would look like a file name and be
            // dropped.
            const bool takesValue = a == "--layout" || a == "--right" || a == "--faces" || a == "--resolution" ||
                                    a == "--speed" || a == "--quality" || a == "--audio" || a == "--work-dir";
            if (takesValue && i + 1 < args.size()) {
                kept.push_back(a);
                // Paths among the options are made absolute like the file names. From "--quality 3
                // in.mov out.omb --speed 1" the list keeps --quality, 3, --speed, 1.
                kept.push_back(a == "--right" ? o.right : a == "--work-dir" ? Absolute(args[i + 1]) : args[i + 1]);
                // Steps over the value, so it is not examined as a word of its own.
                ++i;
            } else if (a.size() > 1 && a[0] == '-') {
                kept.push_back(a);
            }
        }
        plan.arguments = kept;
    }
    plan.source = *source;
    if (right) plan.right = *right;
    plan.N = scan.N;
    plan.layout = o.layout;
    // Two files always make a stereo result, even when the stereo option was not given.
    plan.stereo = o.stereo || !o.right.empty();
    plan.frames = scan.frames;
    plan.keyPlan = scan.keyPlan;
    // ParsePlan computes the batches again from the same key ranges and frame count and refuses a
    // plan where they differ, so they must come from this function.
    plan.batches = PlanVideoBatches(scan.keyPlan, scan.frames);
    plan.tasks = SplitIntoTasks(plan.batches, static_cast<size_t>(*K));
    // A batch is never cut, so asking for 50 tasks of a source with 12 batches gives 12 tasks.
    if (static_cast<size_t>(*K) > plan.batches.size())
        std::fprintf(stderr, "convertomv: --tasks %d is more than the %zu batches of this source: the plan has %zu tasks\n",
                     *K, plan.batches.size(), plan.tasks.size());

    folder = PlanFolderFor(o.output);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(folder), ec);
    if (ec) {
        std::fprintf(stderr, "convertomv: cannot create the plan folder %s: %s\n", folder.c_str(), ec.message().c_str());
        return kExitJobFailed;
    }
    const std::string text = PlanToJson(plan);
    const std::string path = PlanFilePath(folder);
    // Results of an earlier, different plan are of no use to this one; the same plan made again
    // keeps them (they carry its identity).
    const std::vector<uint8_t> earlier = [&] {
        // Reads the old plan's bytes, or nothing when the file is absent, empty, 64 MiB or larger,
        // or unreadable. Nothing never equals the new text, so those cases count as a different
        // plan.
        FileHandle in(path, FileMode::Read);
        const int64_t size = in.IsOpen() ? in.Size() : -1;
        std::vector<uint8_t> bytes(size > 0 && size < (1 << 26) ? static_cast<size_t>(size) : 0);
        if (!bytes.empty() && !in.Read(bytes.data(), bytes.size())) bytes.clear();
        return bytes;
    }();
    // Old results go before the new plan is put in place, so a stop in between leaves the old plan
    // with tasks to run again. The "joined" marker must go too: JoinFarmPlan tests only that it
    // exists, and a leftover would block the new plan's join.
    if (std::string(earlier.begin(), earlier.end()) != text) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder), ec)) {
            const std::string name = PathToUtf8(entry.path().filename());
            if (name.rfind("task-", 0) == 0 || name == "joined") std::filesystem::remove(entry.path(), ec);
        }
    }
    {
        // The text is written under another name and put in place only after both write and close
        // succeeded, so a task reading the plan does not meet half a file.
        FileHandle out(path + ".new", FileMode::Write);
        if (!out.Write(text) || !out.Close() || !ReplaceWithFinished(path + ".new", path)) {
            std::filesystem::remove(std::filesystem::u8path(path + ".new"), ec);
            std::fprintf(stderr, "convertomv: cannot write the plan file %s\n", path.c_str());
            return kExitJobFailed;
        }
    }
    // The real count, which may be lower than the number asked for; a back-end that starts tasks
    // by index must use this one.
    tasks = plan.tasks.size();
    std::printf("plan %s: %u frames, %zu batches, %zu tasks\n", folder.c_str(), plan.frames, plan.batches.size(), tasks);
    return kExitOk;
}

int JoinFarmPlan(const std::string& folderIn, const std::string& workDir, bool force) {
    LoadedPlan loaded;
    // The sources are checked again here, although each task checked them, because they may have
    // changed since the last task ran.
    if (!LoadPlan(folderIn, loaded)) return kExitJobFailed;
    size_t problems = 0;
    const auto states = TaskStates(loaded, problems);
    // Every task that is not done is listed, not just the first, so all of them can be run again
    // in one go. The output is untouched so far.
    if (problems > 0) {
        for (size_t t = 0; t < states.size(); ++t) {
            if (states[t].first == RangeResultState::Done) continue;
            std::fprintf(stderr, "convertomv: task %zu is %s%s%s\n", t, StateName(states[t].first),
                         states[t].second.empty() ? "" : ": ", states[t].second.c_str());
        }
        std::fprintf(stderr, "convertomv: %zu of %zu tasks are not done; nothing was written\n", problems, states.size());
        return kExitJobFailed;
    }
    // A plan is joined once: its marker names the container it made.
    const std::string marker = PathToUtf8(std::filesystem::u8path(loaded.folder) / "joined");
    std::error_code ec;
    if (!force && std::filesystem::exists(std::filesystem::u8path(marker), ec)) {
        std::fprintf(stderr, "convertomv: this plan has been joined into %s already (--force joins it again)\n",
                     loaded.plan.output.c_str());
        return kExitJobFailed;
    }
    // The paths are added in task order, which is also frame order, because ParsePlan accepts only
    // tasks that follow one another without gaps.
    RangeJobOrder order = OrderFor(loaded, RangeJobKind::Join);
    for (size_t t = 0; t < loaded.plan.tasks.size(); ++t) order.resultPaths.push_back(TaskResultPath(loaded.folder, t));
    const int status = RunRangeJob(loaded.options, loaded.plan.output, workDir, {}, order);
    if (status != kExitOk) {
        std::fprintf(stderr, "convertomv: %s\n", ConvertExitReason(status, loaded.options).c_str());
        return status;
    }
    // Written only after the join succeeded, so a failed join can be tried again without --force.
    FileHandle out(marker, FileMode::Write);
    out.Write(loaded.plan.output + "\n");
    out.Close();
    std::printf("joined %s\n", loaded.plan.output.c_str());
    return kExitOk;
}

// Takes the verb off the front and hands on the remaining words; each verb checks its own
// arguments and returns the process's exit status.
int RunFarm(const std::vector<std::string>& args) {
    if (args.empty()) return FarmUsageError("farm needs a verb");
    const std::string verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "plan") return RunPlanVerb(rest);
    if (verb == "run") return RunTaskVerb(rest);
    if (verb == "join") return RunJoinVerb(rest);
    if (verb == "status") return RunStatusVerb(rest);
    if (verb == "local") return RunFarmLocal(rest);
    if (verb == "slurm") return RunFarmSlurm(rest);
    if (verb == "--help" || verb == "help") {
        std::fputs(kFarmUsage, stdout);
        return kExitOk;
    }
    return FarmUsageError("unknown farm verb '" + verb + "'");
}

}  // namespace cli
