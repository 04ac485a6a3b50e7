// `convertomv convert`: runs one video conversion through the library's exports, shows its
// progress and messages, and turns its outcome into the exit status.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"

namespace cli {
namespace {

struct ConvertOptions {
    std::string source;
    std::string output;
    std::string layout = "sphere360";
    bool stereo = false;
    std::string right;
    int resolution = omv::kTileEdge * 6;
    int speed = 2;
    int quality = 2;
    unsigned long long options = omv::kOptionAmbisonicWyzx;
    std::string workDir;
};

std::optional<int> ParseInt(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < -1000000 || value > 1000000) return std::nullopt;
    return static_cast<int>(value);
}

// Returns an error text, or empty when the arguments make a job.
std::string ParseConvert(const std::vector<std::string>& args, ConvertOptions& o) {
    std::vector<std::string> positional;
    bool haveFaces = false;
    bool haveResolution = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--stereo") {
            o.stereo = true;
        } else if (a == "--flip") {
            o.options |= omv::kOptionFlip;
        } else if (a == "--boost") {
            o.options |= omv::kOptionBoost;
        } else if (a == "--layout") {
            if (!value(v)) return "--layout needs a value";
            if (v != "sphere360" && v != "sphere180" && v != "cube") return "unknown layout '" + v + "'";
            o.layout = v;
        } else if (a == "--right") {
            if (!value(o.right)) return "--right needs a file";
        } else if (a == "--faces") {
            const auto n = value(v) ? ParseInt(v) : std::nullopt;
            if (!n || *n < 4 || *n > 24) return "--faces takes a whole number from 4 to 24";
            o.resolution = omv::kTileEdge * *n;
            haveFaces = true;
        } else if (a == "--resolution") {
            const auto n = value(v) ? ParseInt(v) : std::nullopt;
            if (!n) return "--resolution takes a number of pixels";
            o.resolution = *n;  // the engine checks it and explains a refusal
            haveResolution = true;
        } else if (a == "--speed") {
            const auto n = value(v) ? ParseInt(v) : std::nullopt;
            if (!n || *n < 0 || *n > 4) return "--speed takes a whole number from 0 to 4";
            o.speed = *n;
        } else if (a == "--quality") {
            const auto n = value(v) ? ParseInt(v) : std::nullopt;
            if (!n || *n < -4 || *n > 12) return "--quality takes a whole number from -4 to 12";
            o.quality = *n;
        } else if (a == "--audio") {
            if (!value(v)) return "--audio needs a value";
            o.options &= ~(omv::kOptionAmbisonicWxyz | omv::kOptionAmbisonicWyzx);
            if (v == "wxyz")
                o.options |= omv::kOptionAmbisonicWxyz;
            else if (v == "wyzx")
                o.options |= omv::kOptionAmbisonicWyzx;
            else if (v != "quad")
                return "unknown audio layout '" + v + "'";
        } else if (a == "--work-dir") {
            if (!value(o.workDir)) return "--work-dir needs a folder";
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return "convert takes a source and an output file";
    if (haveFaces && haveResolution) return "give --faces or --resolution, not both";
    if (!o.right.empty() && (o.layout != "sphere360" || o.stereo))
        return "--right pairs two mono 360-degree files: it goes with neither --stereo nor another layout";
    o.source = positional[0];
    o.output = positional[1];
    return {};
}

std::filesystem::path DefaultCacheDir() {
#if defined(_WIN32)
    if (const char* base = std::getenv("LOCALAPPDATA")) return std::filesystem::u8path(base) / "ConvertOmv";
#else
    if (const char* base = std::getenv("XDG_CACHE_HOME"); base != nullptr && *base != '\0')
        return std::filesystem::u8path(base) / "convertomv";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::u8path(home) / ".cache" / "convertomv";
#endif
    return std::filesystem::temp_directory_path() / "convertomv-cache";
}

// What the engine's threads report, read by the main thread.
std::atomic<int> g_done{0};
std::atomic<int> g_total{0};
std::atomic<int> g_code{0};
std::atomic<int> g_reports{0};
std::atomic<bool> g_finished{false};
std::atomic<int64_t> g_lastReportMs{0};
// The engine also reports code 7 while no stage runs, e.g. in the pause between two stages of a
// cancelled job; a 7 is the end only when no report follows it for this long (reports come every
// second while a job runs).
constexpr int64_t kFinalSilenceMs = 2500;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
volatile std::sig_atomic_t g_interrupts = 0;

void OnMessage(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void OnProgress(int done, int total, int code) {
    g_done = done;
    g_total = total;
    g_code = code;
    g_lastReportMs = SteadyMs();
    g_reports.fetch_add(1);
    if (code == kProgressSucceeded) g_finished = true;
}

extern "C" void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 3) std::_Exit(kExitCancelled);  // a stuck job still lets the user out
}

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

// Shows progress until the job's final report arrives; returns that final code.
int FollowJob(bool terminal) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto stageStart = start;
    int lastCode = -1;
    int lastReports = -1;
    int cancelsSent = 0;
    auto lastPlain = start;
    size_t lastWidth = 0;
    for (;;) {
        // Read before the report: the final report is counted before it marks the job finished,
        // so the last pass always shows it.
        const bool bStopped = g_code.load() == kProgressFailed && SteadyMs() - g_lastReportMs.load() >= kFinalSilenceMs;
        const bool bFinished = g_finished.load() || bStopped;
        if (g_interrupts > cancelsSent) {
            cancelsSent = g_interrupts;
            if (cancelsSent == 1) {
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
        if (code == kProgressFailed && !bFinished) continue;  // shown once it turns out to be the end
        lastReports = reports;
        const int done = g_done.load();
        const int total = g_total.load();
        const auto now = Clock::now();
        const bool newStage = code != lastCode;
        if (newStage) {
            stageStart = now;
            lastCode = code;
        }
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const double stageElapsed = std::chrono::duration<double>(now - stageStart).count();
        const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
        const double remaining = fraction > 0.0 && fraction <= 1.0 ? stageElapsed * (1.0 - fraction) / fraction : -1.0;
        char line[256];
        std::snprintf(line, sizeof line, "%-14s %d / %d%s  %5.1f%%  elapsed %s  stage left %s", StageName(code), done,
                      total, code == kProgressSave ? " (x10 kB)" : "", 100.0 * fraction, FormatDuration(elapsed).c_str(),
                      FormatDuration(remaining).c_str());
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
    if (terminal) std::fputs("\n", stderr);
    return g_code.load();
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
    ConvertOptions o;
    if (const std::string error = ParseConvert(args, o); !error.empty()) return UsageError(error);

    std::filesystem::path workDir = o.workDir.empty() ? DefaultCacheDir() : std::filesystem::u8path(o.workDir);
    std::error_code ec;
    std::filesystem::create_directories(workDir, ec);
    if (ec) {
        std::fprintf(stderr, "convertomv: cannot create the cache folder %s: %s\n", PathToUtf8(workDir).c_str(),
                     ec.message().c_str());
        return kExitJobFailed;
    }

    std::signal(SIGINT, OnInterrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, OnInterrupt);
#endif
    if (!InitConvertOMV(0, &OnMessage, PathToUtf8(workDir).c_str())) {
        std::fputs("convertomv: the engine did not start\n", stderr);
        return kExitJobFailed;
    }

    int code = 0;
    if (!o.right.empty()) {
        code = ConvertOMV_3D2S(o.source.c_str(), o.right.c_str(), o.output.c_str(), o.speed, o.quality, o.resolution,
                               &OnProgress, o.options);
    } else if (o.layout == "sphere180") {
        code = ConvertOMV180(o.stereo, o.source.c_str(), o.output.c_str(), o.speed, o.quality, o.resolution,
                             &OnProgress, o.options);
    } else {
        code = ConvertOMV(o.layout == "sphere360", o.stereo, o.source.c_str(), o.output.c_str(), o.speed, o.quality,
                          o.resolution, &OnProgress, o.options);
    }

    int status = kExitOk;
    if (code != 0) {
        status = code;  // the engine has explained the refusal in a message
    } else {
        const int finalCode = FollowJob(isatty(fileno(stderr)) != 0);
        if (finalCode == kProgressSucceeded)
            status = kExitOk;
        else
            status = g_interrupts > 0 ? kExitCancelled : kExitJobFailed;
    }
    // Lets the message thread hand over the last texts before the engine stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UnInitConvertOMV();
    return status;
}

int RunEngineJob(const std::function<int(ConvertOmvProgressCallback)>& start) {
    std::signal(SIGINT, OnInterrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, OnInterrupt);
#endif
    if (!InitConvertOMV(0, &OnMessage, nullptr)) {
        std::fputs("convertomv: the engine did not start\n", stderr);
        return kExitJobFailed;
    }
    int status = start(&OnProgress);
    if (status == 0) {
        const int finalCode = FollowJob(isatty(fileno(stderr)) != 0);
        if (finalCode != kProgressSucceeded) status = g_interrupts > 0 ? kExitCancelled : kExitJobFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UnInitConvertOMV();
    return status;
}

}  // namespace cli
