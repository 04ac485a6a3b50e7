// `convertomv convert`: runs one video conversion through the library's exports, shows its
// progress and messages (JobRunner), and turns its outcome into the exit status.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "ConvertOptions.h"
#include "JobRunner.h"

namespace cli {
namespace {

// Turns the arguments of a video conversion into ConvertOptions, runs the matching library export
// as an engine job and puts its status into English. RunConvert leads: ParseConvert fills the
// options, PrepareCacheDir makes the folder the engine works with, RunEngineJob calls the export,
// and ConvertExitReason explains a failure. JSON output has to be switched on after parsing and
// before the folder is made, because each later failure is then reported as a JSON result. The
// number parser, cache folder helpers and shared exit reasons also serve other commands through
// Cli.h.
std::string FacesRangeText() {
    return "--faces takes a whole number from " + std::to_string(omv::kMinTilesMono) + " to " +
           std::to_string(omv::kMaxTiles) + " for a mono source, from " + std::to_string(omv::kMinTilesStereo) +
           " with --stereo or --right";
}

}  // namespace

// Returns the first complaint, or an empty string when the options are complete. On a complaint
// `o` may be half filled, so the caller must not use it. Rules that involve several options wait
// until after the loop, since options may come in any order.
std::string ParseConvert(const std::vector<std::string>& args, ConvertOptions& o) {
    std::vector<std::string> positional;
    int faces = 0;  // given with --faces
    // Kept apart because --faces and --resolution both write o.resolution, so the field alone
    // cannot tell which was given.
    bool haveResolution = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances `i` past the value so the loop does not take it for an option. The next word is
        // accepted even when it begins with a dash, which is what lets "--quality -4" work.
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
            // A missing value and an unreadable number both end as nullopt and get the same
            // message. Only the stereo minimum is tested here, because --stereo or --right may
            // still follow; the mono minimum is tested after the loop.
            const auto n = value(v) ? ParseInt(v) : std::nullopt;
            if (!n || *n < omv::kMinTilesStereo || *n > omv::kMaxTiles) return FacesRangeText();
            // Stored in pixels, so the exports receive the same unit from --faces and
            // --resolution.
            o.resolution = omv::kTileEdge * *n;
            faces = *n;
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
            // Both bits are cleared first, so a repeated --audio replaces the earlier choice.
            // "quad" is the state with neither bit set: "--audio wxyz --audio quad" ends as quad.
            o.options &= ~(omv::kOptionAmbisonicWxyz | omv::kOptionAmbisonicWyzx);
            if (v == "wxyz")
                o.options |= omv::kOptionAmbisonicWxyz;
            else if (v == "wyzx")
                o.options |= omv::kOptionAmbisonicWyzx;
            else if (v != "quad")
                return "unknown audio layout '" + v + "'";
        } else if (a == "--work-dir") {
            if (!value(o.workDir)) return "--work-dir needs a folder";
        } else if (a == "--json") {
            o.json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return "convert takes a source and an output file";
    if (faces > 0 && haveResolution) return "give --faces or --resolution, not both";
    // A mono job needs more tiles than a stereo one; the engine would refuse it later.
    if (faces > 0 && faces < omv::kMinTilesMono && !o.stereo && o.right.empty())
        return "--faces " + std::to_string(faces) + " needs --stereo or --right: " + FacesRangeText();
    // RunConvert picks the two-file export whenever `right` is set and passes it neither layout
    // nor stereo, so without this test those options would be dropped silently. An explicit
    // "--layout sphere360" is accepted.
    if (!o.right.empty() && (o.layout != "sphere360" || o.stereo))
        return "--right pairs two mono 360-degree files: it goes with neither --stereo nor another layout";
    o.source = positional[0];
    o.output = positional[1];
    return {};
}

namespace {

// A source the engine could not read: missing, not a regular file (a device or FIFO has no
// end, a folder no content), unreadable, or a file that holds no readable video.
std::string UnreadableSourceReason(const ConvertOptions& o) {
    // Looks at the files after the job has failed and returns the first problem, the source before
    // the right-eye file, which is empty in a job with one source. If neither has a problem, the
    // content is to blame.
    for (const std::string* name : {&o.source, &o.right}) {
        if (name->empty()) continue;
        const std::string problem = InputFileProblem(*name);
        if (problem == "not found") return "source file not found: " + *name;
        if (!problem.empty()) return "source file " + problem + ": " + *name;
    }
    return "source is not a video that can be read";
}

}  // namespace

// Codes particular to `convert` are tried first, then those shared with other video commands; a
// code known to neither is shown as its number, so it is not lost. Meant for failures only, as
// success has no text of its own.
std::string ConvertExitReason(int status, const ConvertOptions& o) {
    switch (status) {
        case kSourceUnreadable: return UnreadableSourceReason(o);
        case kOutputIsSource: return "the output is the source file (or a file written beside it)";
        case kSourceTooSmall: return "source picture too small for the chosen faces";
        case kBitRateTooLow: return "source bit rate too low";
        case kNotInitialised: return "the engine is not initialised or a file name is missing";
        default: break;
    }
    const std::string reason = VideoJobExitReason(status);
    return reason.empty() ? "the engine refused the job with code " + std::to_string(status) : reason;
}

// An empty result tells the caller to supply its own text, as ConvertExitReason does with the bare
// code.
std::string VideoJobExitReason(int status) {
    switch (status) {
        case kBadOutputName: return "bad output name, or its folder is missing or cannot be written";
        case kResolutionNotMultiple: return "the face resolution is not a multiple of " + std::to_string(omv::kTileEdge);
        case kResolutionOutOfRange:
            return "the face resolution is out of range: " + std::to_string(omv::kMinTilesMono) + ".." +
                   std::to_string(omv::kMaxTiles) + " tiles mono, " + std::to_string(omv::kMinTilesStereo) + ".." +
                   std::to_string(omv::kMaxTiles) + " stereo";
        case kBusy: return "another job is running or the output is in use";
        case kExitJobFailed: return "the conversion failed (see the messages above)";
        case kExitCancelled: return "cancelled";
        default: return {};
    }
}

std::optional<int> ParseInt(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // `end` must have reached the terminator, so "12px" and "0x10" are refused, and so is text of
    // blanks only. Leading blanks and a plus sign pass, as strtol skips them. On overflow strtol
    // returns the limit of long, which lies outside the range, so errno need not be read.
    if (*end != '\0' || value < -1000000 || value > 1000000) return std::nullopt;
    return static_cast<int>(value);
}

std::filesystem::path DefaultCacheDir() {
#if defined(_WIN32)
    if (const char* base = std::getenv("LOCALAPPDATA")) return std::filesystem::u8path(base) / "ConvertOmv";
#else
    // An empty variable counts as unset; otherwise the path would become relative and the cache
    // would land in the current folder.
    if (const char* base = std::getenv("XDG_CACHE_HOME"); base != nullptr && *base != '\0')
        return std::filesystem::u8path(base) / "convertomv";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::u8path(home) / ".cache" / "convertomv";
#endif
    // The last resort when the environment names no usable base folder.
    return std::filesystem::temp_directory_path() / "convertomv-cache";
}

std::optional<std::string> PrepareCacheDir(const std::string& workDir, std::string* error) {
    const std::filesystem::path dir = workDir.empty() ? DefaultCacheDir() : std::filesystem::u8path(workDir);
    std::error_code ec;
    // A folder that already exists is no error here, so repeated runs share the cache; `ec` is set
    // when, for example, part of the path is an ordinary file.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        const std::string complaint = "cannot create the cache folder " + PathToUtf8(dir) + ": " + ec.message();
        if (error != nullptr)
            *error = complaint;
        else
            std::fprintf(stderr, "convertomv: %s\n", complaint.c_str());
        return std::nullopt;
    }
    return PathToUtf8(dir);
}

namespace {

// With CONVERTOMV_STAGE_TIMES naming a file, the engine writes its processor seconds per stage
// there at the end of a video job ("sampling 12.345" lines); they are repeated on one line.
void PrintStageTimes() {
    const char* path = std::getenv("CONVERTOMV_STAGE_TIMES");
    if (path == nullptr || *path == '\0') return;
    // A file that cannot be opened leaves the stream failed, so the loop reads nothing and no line
    // is printed. The lines "sampling 12.345" and "encoding 3.2" become "sampling 12.345, encoding
    // 3.2"; the seconds stay text, so their digits are repeated unchanged.
    std::ifstream in(std::filesystem::u8path(path));
    std::string name, seconds, line;
    while (in >> name >> seconds) line += (line.empty() ? "" : ", ") + name + " " + seconds;
    if (!line.empty()) std::fprintf(stderr, "convertomv: CPU seconds per stage: %s\n", line.c_str());
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
    ConvertOptions o;
    // A usage error comes before JSON output is switched on, so it is plain text on standard error
    // even with --json.
    if (const std::string error = ParseConvert(args, o); !error.empty()) return UsageError(error);
    if (o.json) UseJsonLines(o.output);

    std::string cacheError;
    // With --json the complaint is collected in cacheError and printed as the result below;
    // otherwise PrepareCacheDir prints it itself.
    const std::optional<std::string> cacheDir = PrepareCacheDir(o.workDir, o.json ? &cacheError : nullptr);
    if (!cacheDir) {
        if (o.json) PrintJsonResult(kExitJobFailed, cacheError);
        return kExitJobFailed;
    }
    const std::string& dir = *cacheDir;
    // The lambda captures by reference and hands out c_str() pointers, so `o` and `cacheDir` must
    // stay alive and unchanged until RunEngineJob returns.
    const int status = RunEngineJob(dir.c_str(), JobFilesBeside(o.output), [&](ConvertOmvProgressCallback onProgress) {
        // Tested first because a pair of files needs its own export; ParseConvert has already
        // ruled out --stereo and other layouts beside it.
        if (!o.right.empty()) {
            return ConvertOMV_3D2S(o.source.c_str(), o.right.c_str(), o.output.c_str(), o.speed, o.quality,
                                   o.resolution, onProgress, o.options);
        }
        if (o.layout == "sphere180") {
            return ConvertOMV180(o.stereo, o.source.c_str(), o.output.c_str(), o.speed, o.quality, o.resolution,
                                 onProgress, o.options);
        }
        // sphere180 has been handled above, so a false first argument can only mean the cube
        // layout.
        return ConvertOMV(o.layout == "sphere360", o.stereo, o.source.c_str(), o.output.c_str(), o.speed, o.quality,
                          o.resolution, onProgress, o.options);
    });
    // The engine's own message (in its language) has been printed; this line says it in English.
    if (o.json)
        PrintJsonResult(status, status == kExitOk ? std::string() : ConvertExitReason(status, o));
    else if (status != kExitOk)
        std::fprintf(stderr, "convertomv: %s\n", ConvertExitReason(status, o).c_str());
    // JSON lines stay the only lines of a --json run.
    if (status == kExitOk && !o.json) PrintStageTimes();
    // Returned unchanged, so the engine's refusal codes become the exit status of the tool.
    return status;
}

}  // namespace cli
