// `convertomv panorama`: converts panorama pictures into .omp files named after them through
// CreateOMVStaticImage, with one line per finished picture and a summary of the failures.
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
};

std::vector<Picture> g_pictures;
ConvertOmvProgressCallback g_display = nullptr;
std::atomic<int> g_reported{0};

bool TargetChanged(const Picture& p) {
    std::error_code ec;
    const fs::path target = fs::u8path(p.target);
    if (!fs::is_regular_file(target, ec)) return false;
    if (!p.existed) return true;
    const auto time = fs::last_write_time(target, ec);
    if (ec) return false;
    return time != p.time || fs::file_size(target, ec) != p.size;
}

void ReportPicture(int index) {
    const Picture& p = g_pictures[static_cast<size_t>(index)];
    std::fprintf(stderr, "\r[%d/%zu] %s -> %s: %s\n", index + 1, g_pictures.size(), p.source.c_str(), p.target.c_str(),
                 TargetChanged(p) ? "converted" : "failed");
    std::fflush(stderr);
}

// The engine counts a picture done when it has finished with it: every picture before the
// count is reported once, then the report goes on to the job display.
void OnProgress(int done, int total, int code) {
    if (code == kProgressPanorama) {
        for (int i = g_reported.load(); i < done && i < static_cast<int>(g_pictures.size()); ++i) {
            ReportPicture(i);
            g_reported = i + 1;
        }
    }
    if (g_display != nullptr) g_display(done, total, code);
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
    }
    const std::optional<std::string> cacheDir = PrepareCacheDir(workDir);
    if (!cacheDir) return kExitJobFailed;
    const std::string& dir = *cacheDir;
    g_reported = 0;
    const int status = RunEngineJob(dir.c_str(), jobFiles, [&](ConvertOmvProgressCallback display) {
        g_display = display;
        return CreateOMVStaticImage(stereo, sourceNames.data(), targetNames.data(), static_cast<int>(sourceNames.size()),
                                    omv::kTileEdge * faces, &OnProgress);
    });
    if (status != kExitOk && status != kExitJobFailed && status != kExitCancelled) {
        std::fprintf(stderr, "convertomv: the engine refused the pictures (code %d)\n", status);
        return status;
    }
    // The last pictures finish after the last report of the running job.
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
    if (status == kExitCancelled) return kExitCancelled;
    return failed.empty() ? kExitOk : kExitJobFailed;
}

}  // namespace cli
