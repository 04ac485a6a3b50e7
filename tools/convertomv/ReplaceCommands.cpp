// `convertomv audio` and `convertomv subtitles`: replace the sound or the subtitle layers of a
// finished container through the library's exports, with the job display of JobRunner.
#include <cstdio>
#include <string>
#include <vector>

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"

namespace cli {
namespace {

// What the container's own check says after a failed rebuild: the engine refuses a damaged
// container, and that is what a user most needs to hear.
std::string FailureReason(const std::string& container) {
    if (const std::string problem = InputFileProblem(container); !problem.empty())
        return "container " + problem + ": " + container;
    if (const std::string damage = ContainerDamage(container, false); !damage.empty())
        return damage + "; it was left as it was";
    return "the rebuild failed (see the messages above); the container was left as it was";
}

// The English line for a rebuild's exit status; `unreadable` explains code 4.
std::string RebuildExitReason(int status, const std::string& container, const std::string& unreadable) {
    switch (status) {
        case kBadOutputName: return "bad container name (it must end in .omb), or its folder is missing or cannot be written";
        case kSourceUnreadable: return unreadable;
        case kOutputIsSource: return "the container is one of the sources (or a file written beside it)";
        case kNotInitialised: return "the engine is not initialised or a file name is missing";
        case kBusy: return "another job is running or the container is in use";
        case kExitJobFailed: return FailureReason(container);
        case kExitCancelled: return "cancelled; the container was left as it was";
        default: return "the engine refused the job with code " + std::to_string(status);
    }
}

int Finish(int status, const std::string& reason) {
    if (status != kExitOk) std::fprintf(stderr, "convertomv: %s\n", reason.c_str());
    return status;
}

}  // namespace

int RunAudio(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    // As for convert: a four-channel track is taken as Ambisonic W,Y,Z,X unless told otherwise.
    unsigned long long options = omv::kOptionAmbisonicWyzx;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--audio") {
            if (i + 1 >= args.size()) return UsageError("--audio needs a value");
            const std::string& v = args[++i];
            if (v == "quad")
                options = 0;
            else if (v == "wxyz")
                options = omv::kOptionAmbisonicWxyz;
            else if (v == "wyzx")
                options = omv::kOptionAmbisonicWyzx;
            else
                return UsageError("unknown audio layout '" + v + "'");
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return UsageError("audio takes a container file and a sound source");
    const std::string container = positional[0];
    const std::string source = positional[1];
    const int status = RunEngineJob(nullptr, RebuildJobFilesBeside(container, true), [&](ConvertOmvProgressCallback onProgress) {
        return AddAudioData(source.c_str(), container.c_str(), onProgress, options);
    });
    if (status == kExitOk) return status;
    const std::string problem = InputFileProblem(source);
    return Finish(status, RebuildExitReason(status, container,
                                            problem.empty() ? "sound source is not a media file that can be read: " + source
                                                            : "sound source " + problem + ": " + source));
}

int RunSubtitles(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string first, second;
    bool haveFirst = false, haveSecond = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--first" || a == "--second") {
            if (i + 1 >= args.size()) return UsageError(a + " needs a subtitle file");
            (a == "--first" ? first : second) = args[++i];
            (a == "--first" ? haveFirst : haveSecond) = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) return UsageError("subtitles takes one container file");
    const std::string container = positional[0];
    // A layer without a file is stored empty: both missing clears the subtitles. A file that is
    // named but cannot be read is refused by the engine before anything is written.
    const int status = RunEngineJob(nullptr, RebuildJobFilesBeside(container, false), [&](ConvertOmvProgressCallback onProgress) {
        return AddSubTitlesData(haveFirst ? first.c_str() : nullptr, haveSecond ? second.c_str() : nullptr,
                                container.c_str(), onProgress);
    });
    if (status == kExitOk) return status;
    std::string unreadable = "a subtitle file cannot be read";
    for (const std::string* name : {&first, &second}) {
        if (name->empty()) continue;
        if (const std::string problem = InputFileProblem(*name); !problem.empty()) {
            unreadable = "subtitle file " + problem + ": " + *name;
            break;
        }
    }
    return Finish(status, RebuildExitReason(status, container, unreadable));
}

}  // namespace cli
