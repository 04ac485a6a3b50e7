// Runs one engine job for a command: starts the engine, shows the job's messages and
// progress on standard error, turns Ctrl+C into a clean cancel, stops the engine and maps the
// outcome to the tool's exit status. Shared by every command that starts a job.
#include "JobRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define unlink _unlink
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "OutputRule.h"
#include "frame/JobEstimate.h"
#include "container/ContainerFormat.h"
#include "frame/FileIo.h"
#include "frame/MessageCatalogue.h"
#include "frame/OutputFiles.h"

namespace cli {
namespace {

// What the engine's threads report, read by the main thread.
std::atomic<int> g_done{0};
std::atomic<int> g_total{0};
std::atomic<int> g_code{0};
std::atomic<int> g_reports{0};
std::atomic<bool> g_finished{false};
std::atomic<int64_t> g_lastReportMs{0};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
volatile std::sig_atomic_t g_interrupts = 0;
// SIGTERM (what `timeout` and schedulers send) asks for the clean cancel and, should the job not
// end within this many seconds, ends the tool as a third Ctrl+C does, with status 143.
constexpr unsigned kTerminateGraceSeconds = 5;
constexpr int kExitTerminated = 143;
volatile std::sig_atomic_t g_terminated = 0;

// JSON lines (UseJsonLines): the engine's message thread and the main thread both write, and a
// line must reach the reader whole.
std::atomic<bool> g_json{false};
std::string g_jsonOutput;
std::chrono::steady_clock::time_point g_jsonStart;
std::mutex g_lineMutex;
// Written by the signal handler when a third Ctrl+C (or the end of SIGTERM's grace) ends the
// tool at once; made beforehand, as nothing can be formatted there.
std::string g_forcedExitLine;
std::string g_terminatedExitLine;

void WriteJsonLine(const std::string& object) {
    std::lock_guard<std::mutex> guard(g_lineMutex);
    const std::string line = object + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

double JsonElapsedSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_jsonStart).count();
}

// A JSON number with one or two decimals, or null for a negative (unknown) value.
std::string JsonNumber(double value, int decimals) {
    if (!(value >= 0.0)) return "null";
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::atomic<void (*)(const char*)> g_messageObserver{nullptr};

omvmsg::Language MessageLanguage() {
    static const omvmsg::Language language = omvmsg::ChooseLanguage(LanguageWord());
    return language;
}

void OnMessage(const char* text) {
    if (const auto observer = g_messageObserver.load()) observer(text);
    if (g_json) {
        std::string body = text;
        if (!body.empty() && body.back() == '\n') body.pop_back();
        WriteJsonLine("{\"event\":\"message\",\"text\":\"" + JsonEscape(body) + "\"}");
        return;
    }
    // People read the engine's lines in their language; internal diagnostics are left out.
    const std::string shown = omvmsg::ShowEngineMessage(text, MessageLanguage());
    if (shown.empty()) return;
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
}

void OnProgress(int done, int total, int code) {
    g_done = done;
    g_total = total;
    g_code = code;
    g_lastReportMs = SteadyMs();
    g_reports.fetch_add(1);
    // The engine reports 6 or 7 once, after the job thread has finished everything.
    if (code == kProgressSucceeded || code == kProgressFailed) g_finished = true;
}

// The files an accepted job keeps beside its output, named before the job starts so that the
// signal handler only has to unlink them. Armed once the engine has accepted the job: before
// that the files, if any, belong to someone else.
std::vector<std::string> g_jobFiles;
std::atomic<bool> g_jobFilesArmed{false};
// Set while the export decides on the job: a forced end then waits for its answer (it comes at
// once), so that the files of an accepted job can go with it and nobody else's are touched.
std::atomic<bool> g_inExport{false};
std::atomic<int> g_deferredExit{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads this flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes this value");

// Ends the tool at once; unlink, write and _exit are safe in a signal handler.
[[noreturn]] void EndNow(int status, bool removeFiles) {
    if (removeFiles && g_jobFilesArmed.load()) {
        for (const std::string& file : g_jobFiles) unlink(file.c_str());
    }
    if (g_json.load()) {
        const std::string& line = status == kExitTerminated ? g_terminatedExitLine : g_forcedExitLine;
#if defined(_WIN32)
        const int written = _write(2, line.data(), static_cast<unsigned>(line.size()));
#else
        const ssize_t written = write(2, line.data(), line.size());
#endif
        (void)written;  // nobody is left to tell of a failed write
    }
#if defined(_WIN32)
    std::_Exit(status);
#else
    _exit(status);
#endif
}

// A forced end: at once, or when the export has answered.
void ForceEnd(int status) {
    if (g_inExport.load()) {
        g_deferredExit = status;
        return;
    }
    EndNow(status, true);
}

extern "C" void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_interrupts < 3) return;
    // A stuck job still lets the user out, without leaving its files behind.
    ForceEnd(kExitCancelled);
#if !defined(_WIN32)
    // Should the export itself never answer, the tool still ends, touching no file.
    if (g_inExport.load()) alarm(kTerminateGraceSeconds);
#endif
}

#if !defined(_WIN32)
extern "C" void OnTerminate(int) {
    g_interrupts = g_interrupts + 1;
    if (g_terminated != 0) return;
    g_terminated = 1;
    alarm(kTerminateGraceSeconds);
}

extern "C" void OnDeadline(int) {
    const int status = g_terminated != 0 ? kExitTerminated : kExitCancelled;
    // Still inside the export: whatever lies beside the output may be another job's.
    EndNow(status, !g_inExport.load());
}
#endif

const char* StageName(int code) {
    switch (code) {
        case kProgressPrepare: return "scanning";
        case kProgressVideo: return "video";
        case kProgressAudio: return "audio";
        case kProgressSubtitle: return "subtitles";
        case kProgressSave: return "saving";
        case kProgressSucceeded: return "done";
        case kProgressFailed: return "stopped";
        case kProgressMapping: return "mapping tables";
        case kProgressPanorama: return "panorama";
        default: return "starting";
    }
}

// Stage names and the units of their counts in JSON lines.
const char* JsonStageName(int code) {
    switch (code) {
        case kProgressPrepare: return "scanning";
        case kProgressMapping: return "mapping";
        case kProgressVideo: return "video";
        case kProgressAudio: return "audio";
        case kProgressSubtitle: return "subtitles";
        case kProgressSave: return "saving";
        case kProgressPanorama: return "panorama";
        default: return "starting";  // accepted, not reported on yet
    }
}

const char* JsonStageUnit(int code) {
    switch (code) {
        case kProgressPrepare:
        case kProgressVideo: return "frames";
        case kProgressMapping: return "tiles";
        case kProgressAudio: return "packets";
        case kProgressSubtitle: return "cues";
        case kProgressSave: return "10000 bytes";
        case kProgressPanorama: return "pictures";
        default: return nullptr;
    }
}

// One "progress" line. `stageSeconds` and `stageDone` are the time since the stage was first
// reported and its count then: rates come from what was seen to happen, since a stage may be
// well under way by its first report.
std::string ProgressJson(int code, int done, int total, double stageSeconds, int stageDone) {
    // The engine reads its counters without a lock, so a report may pair a new count with the
    // total of a moment before.
    total = std::max(total, 0);
    done = std::clamp(done, 0, total);
    const double rate = stageSeconds > 0.0 ? std::max(0, done - stageDone) / stageSeconds : -1.0;
    const double remaining = rate > 0.0 && total >= done ? (total - done) / rate : -1.0;
    const char* unit = JsonStageUnit(code);
    return std::string("{\"event\":\"progress\",\"stage\":\"") + JsonStageName(code) + "\",\"unit\":" +
           (unit != nullptr ? "\"" + std::string(unit) + "\"" : std::string("null")) +
           ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + ",\"elapsed_s\":" + JsonNumber(JsonElapsedSeconds(), 1) + ",\"remaining_s\":" + JsonNumber(remaining, 1) +
           ",\"fps\":" + (code == kProgressVideo ? JsonNumber(rate, 2) : "null") + "}";
}

std::string FormatDuration(double seconds) {
    if (seconds < 0 || seconds > 99 * 3600) return "--:--";
    const int s = static_cast<int>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02d:%02d", s / 60, s % 60);
    return text;
}

// What is left of the whole job, not of its stage: the frames still to render, the batch still
// encoding after the last frame (a batch of frames at the rate seen), the fixed pauses, and the
// sound and save stages at their own rates once they run. -1 while nothing can be said.
double WholeJobSecondsLeft(int code, int done, int total, double stageRate) {
    if (total <= 0 || stageRate <= 0.0) return -1.0;
    const double stageLeft = std::max(0, total - done) / stageRate;
    switch (code) {
        case kProgressVideo: return VideoStageJobSecondsLeft(done, total, stageRate);
        case kProgressAudio: return stageLeft + FixedPausesAfterVideo() * 5.2 / 8.2;
        case kProgressSave: return stageLeft + FixedPausesAfterVideo() * 2.2 / 8.2;
        default: return stageLeft;
    }
}

// Shows progress until the job's final report arrives; returns that final code.
int FollowJob(bool terminal) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto stageStart = start;
    int stageStartDone = 0;
    const bool json = g_json.load();
    int lastCode = -1;
    int lastReports = -1;
    int cancelsSent = 0;
    auto lastPlain = start;
    size_t lastWidth = 0;
    for (;;) {
        // Read before the report: the final report is counted before it marks the job finished,
        // so the last pass always shows it.
        const bool bFinished = g_finished.load();
        if (g_interrupts > cancelsSent) {
            cancelsSent = g_interrupts;
            if (cancelsSent == 1) {
                if (json)
                    WriteJsonLine("{\"event\":\"cancelling\"}");
                else
                    std::fputs(terminal ? "\ncancelling...\n" : "cancelling...\n", stderr);
                CancelCurConvert();
            }
        }
        if (!bFinished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int reports = g_reports.load();
        if (reports == lastReports) {
            if (bFinished) break;
            continue;
        }
        const int code = g_code.load();
        lastReports = reports;
        const int done = g_done.load();
        const int total = g_total.load();
        const auto now = Clock::now();
        const bool newStage = code != lastCode;
        if (newStage) {
            stageStart = now;
            stageStartDone = done;
            lastCode = code;
        }
        if (json) {
            // A line for every report (once a second): the reader is a program that wants the
            // current state, not a log kept short for people. The job's end is told by the
            // command's result line.
            if (code != kProgressSucceeded && code != kProgressFailed) {
                WriteJsonLine(ProgressJson(code, done, total, std::chrono::duration<double>(now - stageStart).count(),
                                           stageStartDone));
            }
            if (bFinished) break;
            continue;
        }
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const double stageElapsed = std::chrono::duration<double>(now - stageStart).count();
        const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
        const double stageRate = stageElapsed > 0.0 ? std::max(0, done - stageStartDone) / stageElapsed : 0.0;
        const double jobLeft = WholeJobSecondsLeft(code, done, total, stageRate);
        char line[256];
        if (code == kProgressSucceeded || code == kProgressFailed || total <= 0) {
            // No counts to speak of: the stage and the time so far.
            std::snprintf(line, sizeof line, "%-14s elapsed %s", StageName(code), FormatDuration(elapsed).c_str());
        } else {
            char rate[32] = "";
            if (code == kProgressVideo && stageRate > 0.0) std::snprintf(rate, sizeof rate, "  %.1f fps", stageRate);
            std::snprintf(line, sizeof line, "%-14s %d / %d%s  %5.1f%%%s  elapsed %s  left %s", StageName(code), done,
                          total, code == kProgressSave ? " (x10 kB)" : "", 100.0 * fraction, rate,
                          FormatDuration(elapsed).c_str(), FormatDuration(jobLeft).c_str());
        }
        if (terminal) {
            std::string text = line;
            const size_t width = text.size();
            if (width < lastWidth) text.append(lastWidth - width, ' ');
            lastWidth = width;
            std::fprintf(stderr, "\r%s", text.c_str());
            std::fflush(stderr);
        } else if (newStage || bFinished || now - lastPlain >= std::chrono::seconds(10)) {
            lastPlain = now;
            std::fprintf(stderr, "%s\n", line);
        }
        if (bFinished) break;
    }
    if (terminal && !json) std::fputs("\n", stderr);
    return g_code.load();
}

}  // namespace

void ObserveMessages(void (*observer)(const char* text)) { g_messageObserver = observer; }

void UseJsonLines(const std::string& output) {
    g_jsonOutput = output;
    g_jsonStart = std::chrono::steady_clock::now();
    g_forcedExitLine = "{\"event\":\"result\",\"status\":\"cancelled\",\"exit\":" + std::to_string(kExitCancelled) +
                       ",\"output\":\"" + JsonEscape(output) + "\",\"reason\":\"ended at once by a third interrupt\"}\n";
    g_terminatedExitLine = "{\"event\":\"result\",\"status\":\"cancelled\",\"exit\":" +
                           std::to_string(kExitTerminated) + ",\"output\":\"" + JsonEscape(output) +
                           "\",\"reason\":\"terminated: the job did not stop within " +
                           std::to_string(kTerminateGraceSeconds) + " seconds\"}\n";
    g_json = true;
}

void PrintJsonResult(int status, const std::string& reason) {
    const bool refused = status >= kBadOutputName && status <= kBusy;
    const char* outcome = status == kExitOk          ? "succeeded"
                          : status == kExitCancelled ? "cancelled"
                          : refused                  ? "refused"
                                                     : "failed";
    std::string line = std::string("{\"event\":\"result\",\"status\":\"") + outcome + "\",\"exit\":" +
                       std::to_string(status) + ",\"output\":\"" + JsonEscape(g_jsonOutput) + "\"";
    if (status == kExitOk) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(std::filesystem::u8path(g_jsonOutput), ec);
        if (!ec) line += ",\"bytes\":" + std::to_string(bytes);
    } else {
        if (refused) line += ",\"code\":" + std::to_string(status);
        if (!reason.empty()) line += ",\"reason\":\"" + JsonEscape(reason) + "\"";
    }
    line += ",\"elapsed_s\":" + JsonNumber(JsonElapsedSeconds(), 1) + "}";
    WriteJsonLine(line);
}

std::vector<std::string> JobFilesBeside(const std::string& output) {
    std::vector<std::string> files;
    for (const std::string& suffix : ContainerJobSuffixes()) files.push_back(output + suffix);
    return files;
}

std::string InputFileProblem(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::u8path(path), ec);
    if (!std::filesystem::exists(status)) return "not found";
    if (!std::filesystem::is_regular_file(status)) return "is not a regular file";
    if (!FileHandle(path, FileMode::Read).IsOpen()) return "cannot be read";
    return {};
}

std::vector<std::string> RebuildJobFilesBeside(const std::string& container, bool audio) {
    std::vector<std::string> files;
    if (audio) {
        files.push_back(container + kPartAudioIndex);
        files.push_back(container + kPartAudioData);
    } else {
        files.push_back(container + kPartSubtitles);
    }
    files.push_back(container + kRebuildSuffix);
    files.push_back(OutputLock::LockPath(container));
    return files;
}

int RunEngineJob(const char* szWorkDir, const std::vector<std::string>& jobFiles,
                 const std::function<int(ConvertOmvProgressCallback)>& start, const std::function<void()>& feed) {
    g_jobFiles = jobFiles;
    std::signal(SIGINT, OnInterrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, OnTerminate);
    std::signal(SIGALRM, OnDeadline);
#endif
    if (!InitConvertOMV(0, &OnMessage, szWorkDir)) {
        if (g_json)
            OnMessage("convertomv: the engine did not start");
        else
            std::fputs("convertomv: the engine did not start\n", stderr);
        return kExitJobFailed;
    }

    g_inExport = true;
    const int code = start(&OnProgress);
    if (code == kAccepted) g_jobFilesArmed = true;
    g_inExport = false;
    if (const int deferred = g_deferredExit.load(); deferred != 0) EndNow(deferred, true);
    int status = kExitOk;
    if (code != 0) {
        status = code;  // the engine has explained the refusal in a message
    } else {
        // The feeder may sit in a read that never returns (a writer that stays open after a
        // cancel): it is then left behind, and the engine refuses whatever it still pushes.
        auto feederDone = std::make_shared<std::atomic<bool>>(false);
        std::thread feeder;
        if (feed) {
            feeder = std::thread([feed, feederDone] {
                feed();
                *feederDone = true;
            });
        }
        const int finalCode = FollowJob(isatty(fileno(stderr)) != 0);
        if (feeder.joinable()) {
            for (int i = 0; i < 50 && !*feederDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (*feederDone)
                feeder.join();
            else
                feeder.detach();
        }
        if (finalCode == kProgressSucceeded)
            status = kExitOk;
        else
            status = g_interrupts > 0 ? kExitCancelled : kExitJobFailed;
    }
    // Lets the message thread hand over the last texts before the engine stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UnInitConvertOMV();
    // The job has ended and taken its files away: what may later stand under those names is
    // no longer this job's.
    g_jobFilesArmed = false;
    return status;
}

}  // namespace cli
