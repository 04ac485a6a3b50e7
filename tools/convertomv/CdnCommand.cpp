// `convertomv cdn`: cuts a finished container into CDN files through the library's export and
// says where they went.
#include <cstdio>
#include <string>
#include <vector>

#include "CdnFiles.h"
#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"
#include "container/ContainerReader.h"

namespace cli {
namespace {

// The export posts no messages, so the tool explains its refusals itself.
const char* RefusalText(int code) {
    switch (code) {
        case kCdnBusy: return "another job is packaging these files or running in the engine";
        case kCdnNotInitialised: return "the engine is not initialised";
        case kCdnNameMissing:
        case kCdnNameTooShort: return "the container's name is too short, or the suffix is empty";
        case kCdnNotContainer: return "the file cannot be read or is not a container";
        case kCdnOldVersion: return "the container's version is older than 10013";
        case kCdnNameClash:
            return "the CDN files would overwrite the container (the suffix is its extension, the name has no "
                   "extension, or a CDN file is the container)";
        case kCdnFolderUnusable: return "the folder beside the container cannot take the CDN files";
        case kCdnDamaged: return "the container is damaged or shorter than its sizes claim";
        default: return "refused";
    }
}

}  // namespace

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

    const int status = RunEngineJob(nullptr, {}, [&](ConvertOmvProgressCallback progress) {
        return ConvToHttpCdnFile(path.c_str(), suffix.c_str(), progress);
    });
    if (status >= 1 && status <= 9) {
        std::fprintf(stderr, "convertomv: %s\n", RefusalText(status));
        return status;
    }
    if (status != kExitOk) return status;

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
    return kExitOk;
}

}  // namespace cli
