// `convertomv cdn`: cuts a finished container into CDN files through the library's export and
// says where they went.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "CdnFiles.h"
#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"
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

namespace fs = std::filesystem;

// The folder this program runs from.
fs::path ProgramFolder() {
#if defined(_WIN32)
    wchar_t name[32768];
    const DWORD n = GetModuleFileNameW(nullptr, name, 32768);
    return n > 0 && n < 32768 ? fs::path(std::wstring(name, n)).parent_path() : fs::path();
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
#endif
}

// The web player's folder: web/ of the build tree (beside tools/) or share/convertomv/web of an
// installation; empty when neither holds it.
fs::path PlayerFolder() {
    const fs::path here = ProgramFolder();
    if (here.empty()) return {};
    std::error_code ec;
    for (const fs::path& candidate : {here / ".." / ".." / "web", here / ".." / "share" / "convertomv" / "web"})
        if (fs::is_regular_file(candidate / "index.html", ec)) return fs::weakly_canonical(candidate, ec);
    return {};
}

// A path as one word of a POSIX shell.
std::string ShellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A relative path as the path of a URL, each byte outside the unreserved set escaped.
std::string UrlPath(const fs::path& relative) {
    std::string out;
    const std::u8string text = relative.generic_u8string();
    for (const char8_t unit : text) {
        const unsigned char c = static_cast<unsigned char>(unit);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// One line that copies the player beside the index, serves that folder (and nothing above it)
// on the loopback address, and the address to open.
void PrintWatchCommand(const std::string& container, const std::string& suffix) {
    std::error_code ec;
    const fs::path index = fs::weakly_canonical(fs::u8path(CdnIndexOf(container, suffix)), ec);
    if (ec) return;
    const fs::path player = PlayerFolder();
    const fs::path root = index.parent_path();
    const std::string copy = ShellWord(PathToUtf8(root / "player"));
    std::printf("watch: mkdir -p %s && cp -r %s %s && python3 -m http.server 8000 --bind 127.0.0.1 --directory %s"
                "  then open http://127.0.0.1:8000/player/index.html?index=/%s\n",
                copy.c_str(), ShellWord(PathToUtf8((player.empty() ? fs::u8path("web") : player) / ".")).c_str(),
                copy.c_str(), ShellWord(PathToUtf8(root)).c_str(), UrlPath(index.filename()).c_str());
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
    if (status != kExitOk) {
        std::fprintf(stderr, "convertomv: %s\n", FailureReason(path).c_str());
        return status;
    }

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
