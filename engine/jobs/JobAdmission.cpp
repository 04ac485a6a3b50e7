/*
 * Validates a video export request, locks its output file, sets up and opens the source readers,
 * then hands over to a caller-supplied setup function that starts the job. RunVideoExport drives
 * this: CheckVideoExport must accept first, the output lock comes next, and OpenSourcesAndStart
 * does the rest. State is shared through the engine's globals: the converter object, the two
 * readers, the progress callback and the boost flag. A non-zero code from the last step gives the
 * output lock back, while success leaves it held for the running job.
 */
#include "jobs/JobAdmission.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ConvertOmvFormat.h"
#include "container/ContainerFormat.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "frame/OutputFiles.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"

namespace {

// The text goes through "%s", so a percent sign in it is printed rather than read as a format.
// Returning the code lets a caller post and leave in one statement.
int Refuse(int code, const char* message) {
    PostMessageText("%s", message);
    return code;
}

// Needs length to be at least 4, or the suffix pointer would fall before the name;
// CheckVideoExport rejects shorter names first. Case is ignored, so "a.OMB" passes.
bool HasOmbSuffix(const char* name, std::size_t length) {
    const char* suffix = name + length - 4;
    const char* expected = ".omb";
    for (int i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(suffix[i])) != expected[i]) return false;
    }
    return true;
}

// Every file a video job writes beside its output.
std::vector<std::string> AllPartSuffixes() {
    return {kPartDirectory, kPartRecords, kPartTileData, kPartAudioIndex, kPartAudioData, kPartSnapshot};
}

// The bytes of the name are taken as UTF-8, whatever the system's code page. The error_code
// overload does not throw: a path that cannot be examined counts as not existing.
bool IsExistingFile(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(std::u8string(name.begin(), name.end())), ec);
}

int OpenSourcesAndStart(const VideoExportRequest& request, const VideoJobSetup& setup);

void ApplyLayout(SourceReader& reader, bool isSphere, bool isStereo, bool is180) {
    reader.isSphere = isSphere;
    reader.isStereo = isStereo;
    reader.is180 = is180;
}

}  // namespace

// When both ambisonic bits are set, the WXYZ one wins; with neither the result is 0.
int AudioLayoutFromOptions(uint64_t uOptions) {
    if (uOptions & omv::kOptionAmbisonicWxyz) return 1;
    if (uOptions & omv::kOptionAmbisonicWyzx) return 2;
    return 0;
}

int CheckVideoExport(const VideoExportRequest& request) {
    const bool twoFiles = request.kind == VideoExportKind::TwoFiles;
    const bool pushed = request.kind == VideoExportKind::Pushed;
    g_pfnProgress = nullptr;
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return Refuse(kNotInitialised, "g_pOmvFile == NULL！");
    if (g_pMyMp4.load() == nullptr) return Refuse(kNotInitialised, "g_pMyMp4 == NULL！");
    if (twoFiles && g_pMyMp4R.load() == nullptr) return Refuse(kNotInitialised, "g_pMyMp4R == NULL！");
    if ((!pushed && request.szSrcFile == nullptr) || (twoFiles && request.szRightFile == nullptr))
        return Refuse(kNotInitialised, "输入的源VR视频文件名为空！");
    if (request.szDstFile == nullptr) return Refuse(kNotInitialised, "输出的OMV/OMB视频文件名为空！");

    // At least one character must stand before the suffix: ".omb" has length 4 and is refused,
    // "a.omb" has 5 and goes on. This also guarantees the length HasOmbSuffix relies on.
    const std::size_t length = std::strlen(request.szDstFile);
    if (length <= 4) return Refuse(kBadOutputName, "输出的OMV/OMB视频文件名太短（需要有文件后缀名）！");
    if (!HasOmbSuffix(request.szDstFile, length)) return Refuse(kBadOutputName, "输出文件后缀名，必须是omb！");

    // The text names 512 although the test is against 256; callers match on it as it stands.
    if (request.iResolutionType % 256 != 0) {
        return Refuse(kResolutionNotMultiple,
                      "生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！");
    }
    // The division is exact here, for example 1536 gives k = 6. Zero and negative multiples of 256
    // also pass the test above, so the range tests below must catch them.
    const int k = request.iResolutionType / 256;
    // Two separate files form a stereo pair, so they take the stereo bounds even if isStereo is
    // false.
    const bool stereoBounds = twoFiles || request.isStereo;
    // The frame-by-frame export names its own parameter in these texts.
    if (stereoBounds && (k < omv::kMinTilesStereo || k > omv::kMaxTiles)) {
        return Refuse(kResolutionOutOfRange,
                      pushed ? "iDestResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！"
                             : "iResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！");
    }
    if (!stereoBounds && (k < omv::kMinTilesMono || k > omv::kMaxTiles)) {
        return Refuse(kResolutionOutOfRange,
                      pushed ? "iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！"
                             : "iResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！");
    }
    // A container needs a real frame rate: players divide by it.
    if (pushed && (request.iFrameRate < 1 || request.iFrameRate > omv::kMaxPushFrameRate))
        return Refuse(kFrameRateOutOfRange, "iFrameRate必须在1到1000之间！");
    // Tested after the plain argument checks, so a call with bad arguments gets its specific code
    // even while another job runs.
    if (omv->IsJobRunning())
        return Refuse(kBusy, "当前正在处理其他VR视频的转化，请你等处理完后，再调用！");

    // Stays empty for pushed pictures, which have no source file the output could overwrite.
    std::vector<std::string> sources;
    if (!pushed) sources.emplace_back(request.szSrcFile);
    if (twoFiles) sources.emplace_back(request.szRightFile);
    switch (CheckOutputTarget(request.szDstFile, sources, AllPartSuffixes())) {
        case OutputProblem::None: break;
        case OutputProblem::FolderMissing: return Refuse(kBadOutputName, "输出文件所在的文件夹不存在！");
        case OutputProblem::IsFolder: return Refuse(kBadOutputName, "输出文件名是一个已经存在的文件夹！");
        case OutputProblem::SameAsSource:
            return Refuse(kOutputIsSource, "输出文件与源视频文件是同一个文件，转化会毁掉源视频，不能转化！");
    }
    return kAccepted;
}

int RunVideoExport(const VideoExportRequest& request, const VideoJobSetup& setup) {
    if (const int code = CheckVideoExport(request); code != kAccepted) return code;

    // The output is locked before the source is opened, so that a folder that cannot be
    // written or an output in use is reported before any decoding; every later refusal
    // releases it, an accepted job keeps it to its end.
    OmvFile& omv = *g_pOmvFile.load();
    switch (omv.outputLock.Acquire(request.szDstFile)) {
        case OutputLock::Result::Locked: break;
        case OutputLock::Result::Busy:
            return Refuse(kBusy, "输出文件正在被另一个转化任务使用，请等它结束后再试！");
        case OutputLock::Result::NotWritable: return Refuse(kBadOutputName, "输出文件所在的文件夹无法写入！");
    }
    // Asked while the lock is held and before the job can write anything, so the answer describes
    // the file as it was before this export.
    omv.bTargetExisted = IsExistingFile(request.szDstFile);
    const int code = OpenSourcesAndStart(request, setup);
    if (code != kAccepted) omv.outputLock.Release();
    return code;
}

namespace {

// Expects a checked request and a held output lock. The layout, audio and flip settings are stored
// in a reader before its OpenSource call. Returns the setup's own code, or kSourceUnreadable if a
// source fails to open.
int OpenSourcesAndStart(const VideoExportRequest& request, const VideoJobSetup& setup) {
    SourceReader* main = g_pMyMp4.load();
    SourceReader* right = nullptr;
    const int audioLayout = AudioLayoutFromOptions(request.uOptions);
    main->CloseSource();
    bool opened = false;
    switch (request.kind) {
        case VideoExportKind::Sphere360:
        case VideoExportKind::Sphere180: {
            const bool is180 = request.kind == VideoExportKind::Sphere180;
            // A 180-degree export is treated as spherical whatever the request says; isSphere is
            // consulted only for Sphere360.
            ApplyLayout(*main, is180 ? true : request.isSphere, request.isStereo, is180);
            main->iAudioLayout = audioLayout;
            main->bFlipSource = (request.uOptions & omv::kOptionFlip) != 0;
            g_bQualityBoost = (request.uOptions & omv::kOptionBoost) != 0;
            opened = main->OpenSource(request.szSrcFile);
            break;
        }
        case VideoExportKind::TwoFiles: {
            right = g_pMyMp4R.load();
            right->CloseSource();
            ApplyLayout(*main, true, false, false);
            ApplyLayout(*right, true, false, false);
            main->bFlipSource = false;
            right->bFlipSource = false;
            main->iAudioLayout = audioLayout;
            // The right file is tried only once the left one has opened, and both must succeed.
            opened = main->OpenSource(request.szSrcFile) && right->OpenSource(request.szRightFile);
            break;
        }
        case VideoExportKind::Pushed: {
            // Pushed pictures come top row first only when the caller says so.
            ApplyLayout(*main, true, request.isStereo, false);
            main->iAudioLayout = audioLayout;
            // The flip bit works the other way round from the file exports: with uOptions 0 the
            // flag becomes true here, but false there.
            main->bFlipSource = (request.uOptions & omv::kOptionFlip) == 0;
            opened = true;
            break;
        }
    }
    if (!opened) {
        return Refuse(kSourceUnreadable,
                      "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！");
    }

    g_pfnProgress = request.pfnProgress;
    // Out-of-range speed and quality are pulled to the nearest limit instead of being refused:
    // speed 9 becomes 4, quality -10 becomes -4.
    const int speed = std::clamp(request.iSpeed, 0, 4);
    const int quality = std::clamp(request.iQuality, -4, 12);
    // Cleared before the setup starts the job, so a leftover cancel request cannot stop it, and
    // one made after the start is not wiped out.
    g_pOmvFile.load()->bCancel = false;
    // The right reader is null except for TwoFiles, so a setup function must not use it
    // unconditionally.
    return setup(main, right, speed, quality, request.iResolutionType, request.szDstFile);
}

}  // namespace
