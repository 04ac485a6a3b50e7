// `convertomv cdn`: cuts a finished container into CDN files through the library's export and
// says where they went.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "CdnFiles.h"
#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"
#include "Watch.h"
#include "container/ContainerReader.h"
#include "frame/OutputFiles.h"

namespace cli {
namespace {

// The export posts no messages, so the tool explains its refusals itself.
const char* RefusalText(int code) {
    switch (code) {
        case kCdnBusy:
            return "another job is packaging these files, rebuilding the container or running in the engine";
        case kCdnNotInitialised: return "the engine is not initialised";
        case kCdnNameMissing:
        case kCdnNameTooShort: return "the container's name is too short, or the suffix is empty";
        case kCdnNotContainer: return "the file cannot be read or is not a container";
        case kCdnOldVersion: return "the container's version is older than 10013";
        case kCdnNameClash:
            return "the CDN files would overwrite the container (the suffix is its extension, the name has no "
                   "extension, or a CDN file is the container)";
        case kCdnFolderUnusable: return "the folder beside the container cannot take the CDN files";
        case kCdnDamaged:
            return "the container is damaged: shorter than its sizes claim, a directory, audio index or subtitles "
                   "that contradict its header, a version newer than 10015 or a frame rate that is not positive "
                   "(see convertomv verify)";
        default: return "refused";
    }
}

// Why an accepted packaging failed: the job checks the container's digest and part sizes
// before it writes.
std::string FailureReason(const std::string& container) {
    if (const std::string damage = ContainerDamage(container, true); !damage.empty())
        return damage + "; no CDN file was written";
    return "writing the CDN files failed (is the disk full or the folder not writable?); no index lists a "
           "missing piece";
}

// The files the job may have beside the container while it runs, for a forced end to remove:
// the temporary index and pieces and both locks (the index's and the container's).
std::vector<std::string> CdnJobFiles(const std::string& container, const std::string& suffix) {
    const std::string index = CdnIndexOf(container, suffix);
    std::vector<std::string> files = {SavingPath(index), OutputLock::LockPath(index), OutputLock::LockPath(container)};
    ContainerReader reader;
    if (reader.Open(container, false)) {
        const ContainerHeader& h = reader.Header();
        for (size_t b = 0; b < reader.Directory().size(); ++b)
            files.push_back(SavingPath(CdnPieceOf(container, h.iFaceTiles, h.iStereo, b, suffix)));
    }
    return files;
}

// The line that serves the files just written with the web player on the loopback address.
void PrintWatchCommand(const std::string& container, const std::string& suffix) {
    const std::filesystem::path self = ProgramPath();
    std::printf("watch: %s watch %s%s\n", self.empty() ? "convertomv" : ShellWord(PathToUtf8(self)).c_str(),
                ShellWord(container).c_str(), suffix == "zip" ? "" : (" --suffix " + suffix).c_str());
}

}  // namespace

int PackageCdn(const std::string& path, const std::string& suffix) {
    const int status = RunEngineJob(nullptr, CdnJobFiles(path, suffix), [&](ConvertOmvProgressCallback progress) {
        return ConvToHttpCdnFile(path.c_str(), suffix.c_str(), progress);
    });
    if (status >= 1 && status <= 9) {
        std::fprintf(stderr, "convertomv: %s\n", RefusalText(status));
        return status;
    }
    if (status == kExitCancelled) {
        // The packaging runs to its end once accepted; only a stop of the tool ends it early.
        std::fprintf(stderr, "convertomv: cancelled\n");
        return status;
    }
    if (status != kExitOk) std::fprintf(stderr, "convertomv: %s\n", FailureReason(path).c_str());
    return status;
}

int RunCdn(const std::vector<std::string>& args) {
    std::string path;
    std::string suffix = "zip";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--suffix") {
            if (i + 1 >= args.size()) return UsageError("--suffix needs a value");
            suffix = args[++i];
            if (suffix != "zip" && suffix != "pkom" && suffix != "omn")
                return UsageError("--suffix takes zip, pkom or omn");
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return UsageError("unknown option '" + args[i] + "'");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return UsageError("cdn takes one container file");
        }
    }
    if (path.empty()) return UsageError("cdn takes one container file");
    if (const int status = PackageCdn(path, suffix); status != kExitOk) return status;
    std::printf("index: %s\n", CdnIndexOf(path, suffix).c_str());
    ContainerReader reader;
    if (reader.Open(path, false)) {
        const size_t pieces = reader.Directory().size();
        const ContainerHeader& h = reader.Header();
        std::printf("pieces: %zu in %s/", pieces, CdnFolderOf(path).c_str());
        if (pieces > 0)
            std::printf(" (%s ... %s)", CdnPieceName(h.iFaceTiles, h.iStereo, 0, suffix).c_str(),
                        CdnPieceName(h.iFaceTiles, h.iStereo, pieces - 1, suffix).c_str());
        std::printf("\n");
    } else {
        std::printf("pieces: %s/\n", CdnFolderOf(path).c_str());
    }
    PrintWatchCommand(path, suffix);
    return kExitOk;
}

}  // namespace cli
