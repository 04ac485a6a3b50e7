// `convertomv panorama`: converts panorama pictures into .omp files named after them through
// CreateOMVStaticImage, with one line per finished picture (and why it failed) and a summary of
// the failures.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"
#include "OutputRule.h"
#include "frame/OutputFiles.h"
#include "jobs/PanoramaMessages.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

struct Picture {
    std::string source;
    std::string target;
    // What the target was before the job: a picture counts as converted only when its
    // target changed (the engine renames a complete file over it, never touching it otherwise).
    bool existed = false;
    fs::file_time_type time{};
    uintmax_t size = 0;
    // Why the engine did not convert it, in English: from the first of its messages.
    std::string reason;
};

std::vector<Picture> g_pictures;
// Pictures reported so far, and the one whose messages come now (-1: none yet). Both are used
// on the engine's message thread while the job runs and on the main thread after it.
std::atomic<int> g_reported{0};
std::atomic<int> g_current{-1};

bool TargetChanged(const Picture& p) {
    std::error_code ec;
    const fs::path target = fs::u8path(p.target);
    if (!fs::is_regular_file(target, ec)) return false;
    if (!p.existed) return true;
    const auto time = fs::last_write_time(target, ec);
    if (ec) return false;
    return time != p.time || fs::file_size(target, ec) != p.size;
}

std::string Format(const char* format, const std::string& name) {
    char text[4096];
    std::snprintf(text, sizeof text, format, name.c_str());
    return text;
}

// The English reason for one of the engine's messages about a picture; empty for a message
// that gives none (the engine's other texts are shown as they come).
std::string ReasonOf(const std::string& text, const Picture& p) {
    auto is = [&](const char* format, const std::string& name) { return text.rfind(Format(format, name), 0) == 0; };
    if (is(kPanoramaMsgNotPicture, p.source)) return "it is not a still picture (a Radiance HDR file or a picture FFmpeg reads)";
    if (is(kPanoramaMsgUnreadable, p.source)) return "the picture cannot be read (missing, damaged or not a picture)";
    if (is(kPanoramaMsgSameFile, p.target)) return "the target is one of the pictures";
    if (is(kPanoramaMsgNoFolder, p.target)) return "the target's folder does not exist";
    if (is(kPanoramaMsgIsFolder, p.target)) return "the target is a folder";
    if (is(kPanoramaMsgSuffix, p.target)) return "the target's name does not end in .omp";
    if (is(kPanoramaMsgCannotCreate, p.target)) return "the target cannot be created in its folder";
    if (is(kPanoramaMsgWriteFailed, p.target))
        return "the target could not be written (full disk or a write error); an older file of that name is left as it was";
    if (text.rfind(kPanoramaMsgNoMemory, 0) == 0) return "out of memory";
    if (text.rfind(kPanoramaMsgEncoderFailed, 0) == 0) return "the tile encoder did not open";
    if (text.rfind(kPanoramaMsgEncodeFailed, 0) == 0) return "a tile could not be encoded";
    return {};
}

void ReportPicture(int index) {
    const Picture& p = g_pictures[static_cast<size_t>(index)];
    const bool converted = TargetChanged(p);
    const std::string reason = p.reason.empty() ? "not converted (the engine's messages above tell why)" : p.reason;
    std::fprintf(stderr, "\r[%d/%zu] %s -> %s: %s%s\n", index + 1, g_pictures.size(), p.source.c_str(), p.target.c_str(),
                 converted ? "converted" : "failed: ", converted ? "" : reason.c_str());
    std::fflush(stderr);
}

// The engine converts the pictures in order and names each one before anything else of it, so
// every message up to the next picture's belongs to the current one; the pictures before it
// are finished and reported.
void OnEngineMessage(const char* text) {
    const std::string message = text;
    const int count = static_cast<int>(g_pictures.size());
    const int next = g_current.load() + 1;
    if (next < count && message.rfind(Format(kPanoramaMsgStarting, g_pictures[static_cast<size_t>(next)].source), 0) == 0) {
        for (int i = g_reported.load(); i < next; ++i) ReportPicture(i);
        g_reported = std::max(g_reported.load(), next);
        g_current = next;
        return;
    }
    const int current = g_current.load();
    if (current < 0 || current >= count) return;
    Picture& p = g_pictures[static_cast<size_t>(current)];
    if (p.reason.empty()) p.reason = ReasonOf(message, p);
}

// The reason a batch was refused with the engine's busy code: a target another job writes.
std::string BusyReason() {
    for (const Picture& p : g_pictures) {
        OutputLock probe;
        if (probe.Acquire(p.target) == OutputLock::Result::Busy)
            return "another job is writing " + p.target + " (" + OutputLock::LockPath(p.target) +
                   "); try again when it has ended";
    }
    return "another job was writing one of the targets; try again when it has ended";
}

std::string Canonical(const std::string& name) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(fs::absolute(fs::u8path(name), ec), ec);
    return PathToUtf8(path.lexically_normal());
}

int FacesOf(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < omv::kMinTilesMono || value > omv::kMaxTiles) return 0;
    return static_cast<int>(value);
}

}  // namespace

int RunPanorama(const std::vector<std::string>& args) {
    bool stereo = false;
    int faces = 6;
    std::string outDir, workDir;
    std::vector<std::string> sources;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--stereo") {
            stereo = true;
        } else if (a == "--faces") {
            faces = i + 1 < args.size() ? FacesOf(args[++i]) : 0;
            if (faces == 0)
                return UsageError("--faces takes a whole number from " + std::to_string(omv::kMinTilesMono) + " to " +
                                  std::to_string(omv::kMaxTiles));
        } else if (a == "--out-dir") {
            if (i + 1 >= args.size()) return UsageError("--out-dir needs a folder");
            outDir = args[++i];
        } else if (a == "--work-dir") {
            if (i + 1 >= args.size()) return UsageError("--work-dir needs a folder");
            workDir = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else {
            sources.push_back(a);
        }
    }
    if (sources.empty()) return UsageError("panorama takes one or more pictures");
    std::error_code ec;
    if (!outDir.empty() && !fs::is_directory(fs::u8path(outDir), ec)) return UsageError("no folder " + outDir);

    // Targets are named after the pictures; two that would share a name, or a picture that is
    // itself a target, are refused before anything runs.
    g_pictures.clear();
    std::map<std::string, std::string> byTarget;
    std::map<std::string, std::string> bySource;
    for (const std::string& source : sources) bySource[Canonical(source)] = source;
    for (const std::string& source : sources) {
        const fs::path path = fs::u8path(source);
        fs::path target = (outDir.empty() ? path.parent_path() : fs::u8path(outDir)) / path.filename();
        target.replace_extension(".omp");
        Picture p;
        p.source = source;
        p.target = PathToUtf8(target);
        const std::string key = Canonical(p.target);
        if (const auto it = byTarget.find(key); it != byTarget.end())
            return UsageError("'" + it->second + "' and '" + source + "' would both be converted into " + p.target);
        if (bySource.count(key)) return UsageError("the target " + p.target + " is one of the pictures");
        byTarget[key] = source;
        // By file identity too: a link to a picture, under the target's name or its working files'.
        if (const OutputCheck check = CheckOutput(p.target, sources, {".saving", ".lock"}); check.status != 0)
            return RefuseOutput(check);
        p.existed = fs::is_regular_file(target, ec);
        if (p.existed) {
            p.time = fs::last_write_time(target, ec);
            p.size = fs::file_size(target, ec);
        }
        g_pictures.push_back(p);
    }

    std::vector<const char*> sourceNames, targetNames;
    std::vector<std::string> jobFiles;
    for (const Picture& p : g_pictures) {
        sourceNames.push_back(p.source.c_str());
        targetNames.push_back(p.target.c_str());
        jobFiles.push_back(p.target + ".saving");
        jobFiles.push_back(OutputLock::LockPath(p.target));
    }
    const std::optional<std::string> cacheDir = PrepareCacheDir(workDir);
    if (!cacheDir) return kExitJobFailed;
    const std::string& dir = *cacheDir;
    g_reported = 0;
    g_current = -1;
    ObserveMessages(&OnEngineMessage);
    const int status = RunEngineJob(dir.c_str(), jobFiles, [&](ConvertOmvProgressCallback display) {
        return CreateOMVStaticImage(stereo, sourceNames.data(), targetNames.data(), static_cast<int>(sourceNames.size()),
                                    omv::kTileEdge * faces, display);
    });
    ObserveMessages(nullptr);
    if (status == kBusy) {
        std::fprintf(stderr, "convertomv: %s\n", BusyReason().c_str());
        return status;
    }
    if (status != kExitOk && status != kExitJobFailed && status != kExitCancelled) {
        std::fprintf(stderr, "convertomv: the engine refused the pictures (code %d)\n", status);
        return status;
    }
    // Pictures not reported yet: those after the last one the engine began, and any it skipped.
    for (int i = g_reported.load(); i < static_cast<int>(g_pictures.size()); ++i) {
        if (status == kExitCancelled && !TargetChanged(g_pictures[static_cast<size_t>(i)])) {
            std::fprintf(stderr, "[%d/%zu] %s: not converted (cancelled)\n", i + 1, g_pictures.size(),
                         g_pictures[static_cast<size_t>(i)].source.c_str());
            continue;
        }
        ReportPicture(i);
    }
    std::vector<std::string> failed;
    for (const Picture& p : g_pictures)
        if (!TargetChanged(p)) failed.push_back(p.source);
    std::printf("%zu of %zu picture(s) converted\n", g_pictures.size() - failed.size(), g_pictures.size());
    if (!failed.empty()) {
        std::printf("failed:");
        for (const std::string& name : failed) std::printf(" %s", name.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
    if (status == kExitCancelled) {
        std::fprintf(stderr, "convertomv: cancelled; pictures not converted keep their targets as they were\n");
        return kExitCancelled;
    }
    if (failed.empty()) return kExitOk;
    std::fprintf(stderr, "convertomv: %zu of %zu picture(s) not converted (the reasons are above)\n", failed.size(),
                 g_pictures.size());
    return kExitJobFailed;
}

}  // namespace cli
