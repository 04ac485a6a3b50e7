// `convertomv audio` and `convertomv subtitles`: replace the sound or the subtitle layers of a
// finished container through the library's exports, with the job display of JobRunner.
#include <string>
#include <vector>

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"

namespace cli {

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
    return RunEngineJob(nullptr, {}, [&](ConvertOmvProgressCallback onProgress) {
        return AddAudioData(source.c_str(), container.c_str(), onProgress, options);
    });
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
    // A layer without a file is stored empty: both missing clears the subtitles.
    return RunEngineJob(nullptr, {}, [&](ConvertOmvProgressCallback onProgress) {
        return AddSubTitlesData(haveFirst ? first.c_str() : nullptr, haveSecond ? second.c_str() : nullptr,
                                container.c_str(), onProgress);
    });
}

}  // namespace cli
