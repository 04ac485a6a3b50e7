// `convertomv push`: builds a container from raw pictures read from standard input (or a file)
// and pushed one by one through the frame-by-frame exports, so that any program can pipe its
// pictures in, e.g. ffmpeg -i in.mp4 -f rawvideo -pix_fmt yuv420p - | convertomv push ...
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "JobRunner.h"
#include "OutputRule.h"

namespace cli {
namespace {

// The push formats by FFmpeg's names, which are also what -pix_fmt takes.
struct PushFormat {
    const char* name;
    int code;
};
constexpr PushFormat kFormats[] = {
    {"yuv420p", kPushYuv420p},         {"yuv422p", kPushYuv422p},         {"yuv444p", kPushYuv444p},
    {"yuv420p10le", kPushYuv420p10le}, {"yuv422p10le", kPushYuv422p10le}, {"yuv444p10le", kPushYuv444p10le},
    {"yuv420p12le", kPushYuv420p12le}, {"yuv422p12le", kPushYuv422p12le}, {"yuv444p12le", kPushYuv444p12le},
    {"rgb24", kPushRgb24},             {"bgr24", kPushBgr24},             {"rgba", kPushRgba},
    {"bgra", kPushBgra},               {"argb", kPushArgb},               {"abgr", kPushAbgr},
};

std::string FormatNames() {
    std::string names;
    for (const PushFormat& f : kFormats) names += (names.empty() ? "" : "|") + std::string(f.name);
    return names;
}

struct PushOptions {
    std::string output;
    std::string input;  // empty: standard input
    int width = 0;
    int height = 0;
    int code = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int rate = 30;
    bool stereo = false;
    int resolution = omv::kTileEdge * 6;
    int speed = 2;
    int quality = 2;
    bool bottomUp = false;
    std::set<long long> keyframes;
    std::string workDir;
    bool json = false;
};

bool ParseSize(const std::string& text, int& width, int& height) {
    const size_t x = text.find('x');
    if (x == std::string::npos) return false;
    const auto w = ParseInt(text.substr(0, x));
    const auto h = ParseInt(text.substr(x + 1));
    if (!w || !h || *w <= 0 || *h <= 0) return false;
    width = *w;
    height = *h;
    return true;
}

bool ParseKeyframes(const std::string& text, std::set<long long>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto n = ParseInt(item);
        if (!n || *n < 0) return false;
        out.insert(*n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Returns an error text, or empty when the arguments make a job.
std::string ParsePush(const std::vector<std::string>& args, PushOptions& o) {
    std::vector<std::string> positional;
    bool haveSize = false;
    int faces = 0;
    bool haveResolution = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        auto value = [&]() -> bool {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        if (a == "--stereo") {
            o.stereo = true;
        } else if (a == "--bottom-up") {
            o.bottomUp = true;
        } else if (a == "--size") {
            if (!value() || !ParseSize(v, o.width, o.height)) return "--size takes WIDTHxHEIGHT, e.g. 5760x2880";
            haveSize = true;
        } else if (a == "--format") {
            if (!value()) return "--format needs one of " + FormatNames();
            o.code = 0;
            for (const PushFormat& f : kFormats)
                if (v == f.name) o.code = f.code;
            if (o.code == 0) return "unknown format '" + v + "': use one of " + FormatNames();
            o.format = av_get_pix_fmt(v.c_str());
        } else if (a == "--rate") {
            const auto n = value() ? ParseInt(v) : std::nullopt;
            if (!n || *n < 1 || *n > omv::kMaxPushFrameRate)
                return "--rate takes a whole number of pictures a second from 1 to " +
                       std::to_string(omv::kMaxPushFrameRate);
            o.rate = *n;
        } else if (a == "--faces") {
            const auto n = value() ? ParseInt(v) : std::nullopt;
            if (!n || *n < omv::kMinTilesStereo || *n > omv::kMaxTiles)
                return "--faces takes a whole number from " + std::to_string(omv::kMinTilesMono) + " to " +
                       std::to_string(omv::kMaxTiles) + " (from " + std::to_string(omv::kMinTilesStereo) +
                       " with --stereo)";
            faces = *n;
            o.resolution = omv::kTileEdge * *n;
        } else if (a == "--resolution") {
            const auto n = value() ? ParseInt(v) : std::nullopt;
            if (!n) return "--resolution takes a number of pixels";
            o.resolution = *n;  // the engine checks it and explains a refusal
            haveResolution = true;
        } else if (a == "--speed") {
            const auto n = value() ? ParseInt(v) : std::nullopt;
            if (!n || *n < 0 || *n > 4) return "--speed takes a whole number from 0 to 4";
            o.speed = *n;
        } else if (a == "--quality") {
            const auto n = value() ? ParseInt(v) : std::nullopt;
            if (!n || *n < -4 || *n > 12) return "--quality takes a whole number from -4 to 12";
            o.quality = *n;
        } else if (a == "--keyframes") {
            if (!value() || !ParseKeyframes(v, o.keyframes))
                return "--keyframes takes picture numbers (from 0) separated by commas, e.g. 0,90,240";
        } else if (a == "--input") {
            if (!value()) return "--input needs a file";
            o.input = v;
        } else if (a == "--work-dir") {
            if (!value()) return "--work-dir needs a folder";
            o.workDir = v;
        } else if (a == "--json") {
            o.json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) return "push takes one output file";
    if (!haveSize) return "push needs --size WIDTHxHEIGHT";
    if (o.code == 0) return "push needs --format " + FormatNames();
    if (faces > 0 && haveResolution) return "give --faces or --resolution, not both";
    if (faces > 0 && faces < omv::kMinTilesMono && !o.stereo)
        return "--faces " + std::to_string(faces) + " needs --stereo";
    if (av_image_check_size(static_cast<unsigned>(o.width), static_cast<unsigned>(o.height), 0, nullptr) < 0)
        return "--size " + std::to_string(o.width) + "x" + std::to_string(o.height) + " is too large";
    o.output = positional[0];
    return {};
}

// What the feeding thread found; shared with it, as it may outlive the command (see RunEngineJob).
struct FeedState {
    std::FILE* in = nullptr;
    bool ownsInput = false;
    // A file stood under the output's name before the run: a run that fails must leave it, so
    // an incomplete last picture cancels the job instead of saving the pictures before it.
    bool targetExisted = false;
    long long pictures = 0;   // pushed and accepted
    size_t shortBytes = 0;    // bytes of an incomplete last picture (0: none)
    int refusal = 0;          // a push's refusal code (0: none)
    ~FeedState() {
        if (ownsInput && in != nullptr) std::fclose(in);
    }
};

// Reads whole pictures and pushes them until the input ends, a push is refused (the job has
// ended or was cancelled) or a picture is incomplete; then ends the job. A job that got no
// picture is cancelled, so that it leaves no empty container.
void Feed(const PushOptions& o, FeedState& state) {
    const int bytes = av_image_get_buffer_size(o.format, o.width, o.height, 1);
    std::vector<uint8_t> picture(static_cast<size_t>(bytes > 0 ? bytes : 0));
    uint8_t* data[4] = {};
    int linesize[4] = {};
    size_t planeSizes[4] = {};
    if (picture.empty() || av_image_fill_arrays(data, linesize, picture.data(), o.format, o.width, o.height, 1) < 0) {
        state.refusal = kPushBadSize;
        CancelCurConvert();
        return;
    }
    const ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    av_image_fill_plane_sizes(planeSizes, o.format, o.height, lines);
    bsPtrDataPitch planes[3] = {};
    for (int p = 0; p < 3; ++p) planes[p] = {data[p], linesize[p], static_cast<int32_t>(planeSizes[p])};
    const bool packed = o.code >= kPushRgb24;

    for (;;) {
        size_t got = 0;
        while (got < picture.size()) {
            const size_t n = std::fread(picture.data() + got, 1, picture.size() - got, state.in);
            if (n == 0) break;
            got += n;
        }
        if (got == 0) break;
        if (got < picture.size()) {
            state.shortBytes = got;
            break;
        }
        const bool key = o.keyframes.count(state.pictures) != 0;
        const int code = packed ? AddOneFrameImageRGB(&planes[0], key, o.code, o.width, o.height)
                                : AddOneFrameImageYUV(&planes[0], &planes[1], &planes[2], key, o.code, o.width,
                                                      o.height);
        if (code != kPushQueued) {
            state.refusal = code;
            break;
        }
        ++state.pictures;
    }
    if (state.pictures == 0 || (state.shortBytes != 0 && state.targetExisted))
        CancelCurConvert();
    else
        FinishedOMV();  // a refused push means the job has ended already: this returns at once
}

std::string ExitReason(int status, const PushOptions& o) {
    // The engine's frame-rate refusal (kFrameRateOutOfRange) cannot come: --rate is checked
    // here with the same bounds, and its number is the tool's own kExitJobFailed.
    if (status == kNotInitialised) return "the engine is not initialised or the file name is missing";
    const std::string reason = VideoJobExitReason(status);
    return reason.empty() ? "the engine refused the job with code " + std::to_string(status) + " (" + o.output + ")"
                          : reason;
}

// The command's last word: the result line with --json, else one English line on failure.
int Finish(const PushOptions& o, int status, const std::string& reason) {
    if (o.json)
        PrintJsonResult(status, reason);
    else if (status != kExitOk)
        std::fprintf(stderr, "convertomv: %s\n", reason.c_str());
    return status;
}

}  // namespace

int RunPush(const std::vector<std::string>& args) {
    PushOptions o;
    if (const std::string error = ParsePush(args, o); !error.empty()) return UsageError(error);
    if (o.json) UseJsonLines(o.output);

    // The pictures' file (or standard input) and the files the job writes are told apart by
    // identity before anything is written.
    if (const OutputCheck check = CheckOutput(o.output, {o.input}, ContainerJobSuffixes()); check.status != 0)
        return Finish(o, check.status, check.reason);

    auto state = std::make_shared<FeedState>();
    {
        std::error_code ec;
        state->targetExisted = std::filesystem::exists(std::filesystem::u8path(o.output), ec);
    }
    if (o.input.empty()) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        state->in = stdin;
    } else {
        state->in = std::fopen(o.input.c_str(), "rb");
        state->ownsInput = true;
        if (state->in == nullptr)
            return Finish(o, kExitJobFailed, "cannot open the input " + o.input + ": " + std::strerror(errno));
    }

    std::string cacheError;
    const std::optional<std::string> cacheDir = PrepareCacheDir(o.workDir, o.json ? &cacheError : nullptr);
    if (!cacheDir) return o.json ? Finish(o, kExitJobFailed, cacheError) : kExitJobFailed;
    const std::string& dir = *cacheDir;
    // Pictures from tools come top row first; the engine takes them so only with the flip bit.
    const unsigned long long options = omv::kOptionAmbisonicWyzx | (o.bottomUp ? 0 : omv::kOptionFlip);
    auto shared = std::make_shared<PushOptions>(o);
    int status = RunEngineJob(
        dir.c_str(), JobFilesBeside(o.output),
        [&](ConvertOmvProgressCallback onProgress) {
            return CreateOMV_OneFrame(o.stereo, o.output.c_str(), o.speed, o.quality, o.rate, o.resolution,
                                      onProgress, options);
        },
        [shared, state] { Feed(*shared, *state); });

    const int pictureBytes = av_image_get_buffer_size(o.format, o.width, o.height, 1);
    if (state->shortBytes != 0 && state->targetExisted && state->pictures > 0 && status == kExitJobFailed) {
        return Finish(o, kExitJobFailed,
                      "the input ended inside picture " + std::to_string(state->pictures) + " (" +
                          std::to_string(state->shortBytes) + " of " + std::to_string(pictureBytes) +
                          " bytes); the job was cancelled, so " + o.output + ", which existed before, is left as it was");
    }
    if (status == kExitOk && state->shortBytes != 0) {
        return Finish(o, kExitJobFailed,
                      "the input ended inside picture " + std::to_string(state->pictures) + " (" +
                          std::to_string(state->shortBytes) + " of " + std::to_string(pictureBytes) + " bytes); the " +
                          std::to_string(state->pictures) + " pictures before it are saved");
    }
    if (status == kExitJobFailed && state->pictures == 0 && state->refusal == 0) {
        return Finish(o, status,
                      "no whole picture on the input (" + std::to_string(pictureBytes) + " bytes each" +
                          (state->shortBytes != 0 ? ", the input is shorter" : "") + ")");
    }
    return Finish(o, status, status == kExitOk ? std::string() : ExitReason(status, o));
}

}  // namespace cli
