// The audio and subtitle replacement exports and their job threads. Each job rebuilds the
// container beside itself (".ombsk") and swaps it in with two renames at the very end, so the
// old container, or its backup ("bk.omb"), is whole at every moment: a failed, cancelled or
// interrupted job leaves it as it was.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "container/ContainerFormat.h"
#include "container/ContainerReader.h"
#include "container/FilePaths.h"
#include "container/SubtitleParser.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/FileIo.h"
#include "frame/Messages.h"
#include "frame/OutputFiles.h"
#include "jobs/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"
#include "projection/PreviewPictures.h"
#include "source/AudioTranscoder.h"
#include "source/SourceReader.h"

namespace {

constexpr size_t kPathField = 1024;

constexpr const char* kSuccessFormat = "成功转化成OMV，并存放在 %s ！";
constexpr const char* kCancelledText = "成功中断了OMV文件的转化！";
constexpr const char* kSaveFailedText = "保存OMV文件失败，请检查磁盘空间或文件权限！原来的OMV文件没有改动！";
constexpr const char* kDamagedText = "OMV文件无法打开、不是OMB文件或者已经损坏，原来的OMV文件没有改动！";

int Refuse(int code, const char* message) {
    PostMessageText("%s", message);
    return code;
}

// The container name checks both exports share; 0 when the name is usable.
int CheckContainerName(const char* szDstFile) {
    if (szDstFile == nullptr) return Refuse(kNotInitialised, "输出的OMV/OMB视频文件名为空！");
    const size_t length = std::strlen(szDstFile);
    if (length <= 4) return Refuse(kBadOutputName, "输出的OMV/OMB视频文件名太短（需要有文件后缀名）！");
    const char* suffix = szDstFile + length - 4;
    for (int i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(suffix[i])) != ".omb"[i])
            return Refuse(kBadOutputName, "输出文件后缀名，必须是omb！");
    }
    return kAccepted;
}

// Names are kept in 1024-byte fields; a longer one would name another file.
bool FitsPathField(const char* szName) { return szName == nullptr || std::strlen(szName) < kPathField; }

// Admission, then the container's folder, the sources against every file the job writes,
// and the lock on the container for the whole job (released again by the caller on a later
// refusal). 0 when the job may go on.
int AdmitAndLock(OmvFile& omv, const char* szDstFile, const std::vector<std::string>& sources,
                 const std::vector<std::string>& partSuffixes) {
    if (omv.IsJobRunning()) return Refuse(kBusy, "当前正在处理其他VR视频的转化，请你等处理完后，再调用！");
    std::vector<std::string> suffixes = partSuffixes;
    suffixes.emplace_back(kRebuildSuffix);
    suffixes.emplace_back(kBackupSuffix);
    switch (CheckOutputTarget(szDstFile, sources, suffixes)) {
        case OutputProblem::None: break;
        case OutputProblem::FolderMissing: return Refuse(kBadOutputName, "输出文件所在的文件夹不存在！");
        case OutputProblem::IsFolder: return Refuse(kBadOutputName, "输出文件名是一个已经存在的文件夹！");
        case OutputProblem::SameAsSource:
            return Refuse(kOutputIsSource, "源文件与OMV文件或其临时文件是同一个文件，转化会毁掉源文件，不能转化！");
    }
    switch (omv.outputLock.Acquire(szDstFile)) {
        case OutputLock::Result::Locked: return kAccepted;
        case OutputLock::Result::Busy: return Refuse(kBusy, "输出文件正在被另一个转化任务使用，请等它结束后再试！");
        case OutputLock::Result::NotWritable: return Refuse(kBadOutputName, "输出文件所在的文件夹无法写入！");
    }
    return kBadOutputName;
}

void StoreName(std::array<char, kPathField>& field, const char* szName) {
    field.fill(0);
    if (szName != nullptr) std::strncpy(field.data(), szName, field.size() - 1);
}

void ResetCounters(OmvFile& omv) {
    omv.iFramesTotal = 0;
    omv.iFramesDone = 0;
    omv.iAudioTotal = 0;
    omv.iAudioDone = 0;
    omv.iSubtitleTotal = 0;
    omv.iSubtitleDone = 0;
    omv.nSaveTotal = 0;
    omv.nSaveDone = 0;
}

// The last acts of a job thread. The container's lock and the reader are let go before the
// final stage flags say that the engine is idle, since another job may start from then on.
void LeaveJobThread(OmvFile& omv, bool bSucceededJob) {
    omv.szOutputFile.fill(0);
    omv.outputLock.Release();
    omv.pCurReader = nullptr;
    omv.pCurReaderR = nullptr;
    if (bSucceededJob) {
        omv.stages.Set(bSucceeded, true);
        omv.stages.Set(bStageSave, false);
    } else {
        omv.stages.ClearAll();
    }
    omv.bCancel = false;
    g_bJobActive = false;
}

// Moves from the export's prepare flag (or an earlier stage) to `stage` without a moment in
// which no stage flag is set, also when a cancel came first: no other job may be admitted
// while this thread still works.
void EnterStage(OmvFile& omv, StageFlag stage) {
    omv.stages.Set(stage, true);
    for (StageFlag other : {bStagePanorama, bStagePrepare, bStageVideo, bStageMapping, bStageAudio, bStageSubtitle,
                            bStageSave, bSucceeded}) {
        if (other != stage) omv.stages.Set(other, false);
    }
}

// Opens the container and checks that the parts its header names and the digest are all in
// the file and that each part's size matches its content; a job on anything else stops before
// it writes a byte. (The digest itself is checked while the body is copied.)
std::unique_ptr<bsFileRead> OpenWholeContainer(const std::string& path, ContainerHeader& header) {
    std::unique_ptr<bsFileRead> body = OpenContainer(path.c_str(), header);
    if (body && !ContainerBodyIsComplete(header, *body)) body.reset();
    if (body) {
        ContainerReader reader;
        if (!reader.Open(path, false) || !reader.CheckPartSizes().empty()) body.reset();
    }
    if (!body) PostMessageText("%s", kDamagedText);
    return body;
}

void RemoveParts(const std::string& path, const std::vector<const char*>& suffixes) {
    for (const char* suffix : suffixes) RemoveFile(PartPath(path, suffix));
}

// The common end of both jobs after the rebuild: swap the new container in, or report why
// not. `bRebuilt` says whether the ".ombsk" file is complete, `bDamaged` that the old body did
// not match its digest. True when the job succeeded.
bool FinishRebuild(OmvFile& omv, const std::string& path, bool bRebuilt, bool bDamaged,
                   const std::vector<const char*>& parts, SourceReader* reader) {
    if (omv.bCancel) {
        // The old container stays; a complete rebuild stays beside it under ".ombsk".
        PostMessageText("%s", kCancelledText);
        RemoveParts(path, parts);
        SleepMs(2000);
        return false;
    }
    RemoveParts(path, parts);
    bool bCommitted = false;
    if (bRebuilt) {
        SleepMs(2000);
        bCommitted = CommitRebuild(path.c_str());
    }
    if (!bCommitted) {
        // The rebuild is of no use once the old container is back in place.
        if (FileExists(path)) RemoveFile(PartPath(path, kRebuildSuffix));
        PostMessageText("%s", bDamaged ? kDamagedText : kSaveFailedText);
        return false;
    }
    // The success is announced once the new container is in place, not before.
    PostMessageText(kSuccessFormat, path.c_str());
    // Appends a preview block only when the reader took a snapshot for this container.
    if (reader != nullptr) AppendPreview(*reader, path);
    return true;
}

// Size of a part file just written: padded, closed, and false in bComplete when any byte did
// not reach the disk.
uint64_t FinishPartFile(bsFileWrite& part, bool& bComplete) {
    PadToEight(part);
    const int64_t size = part.GetPosition();
    if (part.HasFailed() || !part.Close() || size < 0) bComplete = false;
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

void AudioJobThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;

    SourceReader* reader = omv.pCurReader.load();
    const std::string path(omv.szOutputFile.data());
    ContainerHeader old;
    std::unique_ptr<bsFileRead> body;
    if (reader != nullptr && !path.empty()) body = OpenWholeContainer(path, old);
    if (!body) {
        LeaveJobThread(omv, false);
        return;
    }
    EnterStage(omv, bStageAudio);
    PostMessageText("开始音频流数据的格式转化！");

    const std::vector<const char*> parts = {kPartAudioIndex, kPartAudioData};
    bsFileWrite audioIndex(PartPath(path, kPartAudioIndex).c_str());
    bsFileWrite audioData(PartPath(path, kPartAudioData).c_str());
    bool bPartsComplete = audioIndex.IsOpen() && audioData.IsOpen();

    NewAudioParts audio;
    if (reader->m_in_fmt_ctx && bPartsComplete) {
        audio.lTotalAudioFrameNum = TranscodeAudio(reader, &audioIndex, &audioData, old.DurationMs(), &omv,
                                                   audio.iAudioLayoutCode, audio.iAudioSampleRate,
                                                   audio.iAudioSampleFormat);
    }
    audio.lAudioHeadInfoSize = FinishPartFile(audioIndex, bPartsComplete);
    audio.lAudioStreamTotalSize = FinishPartFile(audioData, bPartsComplete);
    // The source is read to its end; nothing needs it until the preview step.
    EnterStage(omv, bStageSave);
    if (!omv.bCancel) {
        PostMessageText("开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=%d lAudioHeadInfoSize=%lld lAudioStreamTotalSize=%lld",
                        static_cast<int>(audio.lTotalAudioFrameNum), static_cast<long long>(audio.lAudioHeadInfoSize),
                        static_cast<long long>(audio.lAudioStreamTotalSize));
    }
    SleepMs(3000);

    bool bDamaged = false;
    const bool bRebuilt = bPartsComplete && RebuildWithAudio(path.c_str(), old, *body, audio, &omv, &bDamaged);
    body.reset();
    LeaveJobThread(omv, FinishRebuild(omv, path, bRebuilt, bDamaged, parts, reader));
}

void SubtitleJobThread(OmvFile* pOmv, std::string first, std::string second) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;

    const std::string path(omv.szOutputFile.data());
    ContainerHeader old;
    std::unique_ptr<bsFileRead> body;
    if (!path.empty()) body = OpenWholeContainer(path, old);
    if (!body) {
        LeaveJobThread(omv, false);
        return;
    }
    EnterStage(omv, bStageSubtitle);
    PostMessageText("开始第一个文本文件字幕数据的格式解析！");
    omv.iSubtitleTotal = static_cast<int32_t>(std::min<uint64_t>(old.DurationMs(), INT32_MAX));
    omv.iSubtitleDone = 0;

    std::vector<SubtitleEntry> list1, list2;
    ParseSubtitleFile(first.c_str(), list1, &omv, DetectSubtitleEncoding(first.c_str()));
    PostMessageText("开始第二个文本文件字幕数据的格式解析！");
    ParseSubtitleFile(second.c_str(), list2, &omv, DetectSubtitleEncoding(second.c_str()));
    CleanSubtitleList(list1);
    CleanSubtitleList(list2);

    PostMessageText("开始字幕数据的格式转化！");
    const std::vector<const char*> parts = {kPartSubtitles};
    bsFileWrite part(PartPath(path, kPartSubtitles).c_str());
    bool bPartComplete = part.IsOpen();
    WriteSubtitlePart(part, list1, list2);
    const uint64_t size = FinishPartFile(part, bPartComplete);
    // The header holds the size in 32 bits.
    if (size > UINT32_MAX) bPartComplete = false;
    EnterStage(omv, bStageSave);
    SleepMs(3000);

    bool bDamaged = false;
    const bool bRebuilt =
        bPartComplete && RebuildWithSubtitles(path.c_str(), old, *body, static_cast<uint32_t>(size), &omv, &bDamaged);
    body.reset();
    const bool bDone = FinishRebuild(omv, path, bRebuilt, bDamaged, parts, nullptr);
    if (bDone) SleepMs(2000);
    LeaveJobThread(omv, bDone);
}

// The job setup shared by both exports: the converter gets the container's name and clear
// counters, the job is marked running before its thread starts.
void PrepareJob(OmvFile& omv, const char* szDstFile) {
    ReleaseJobResources(omv);
    StoreName(omv.szOutputFile, szDstFile);
    ResetCounters(omv);
    omv.bCancel = false;
    omv.pCurReaderR = nullptr;
}

}  // namespace

int AddAudioData(const char* szAudioFile, const char* szDstFile, ConvertOmvProgressCallback pfnProgress,
                 unsigned long long uOptions) {
    g_pfnProgress = nullptr;
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return Refuse(kNotInitialised, "g_pOmvFile == NULL！");
    SourceReader* reader = g_pMyMp4.load();
    if (reader == nullptr) return Refuse(kNotInitialised, "g_pMyMp4 == NULL！");
    if (g_pMyMp4R.load() == nullptr) return Refuse(kNotInitialised, "g_pMyMp4R == NULL！");
    if (szAudioFile == nullptr) return Refuse(kNotInitialised, "输入的源VR视频文件名为空！");
    if (const int code = CheckContainerName(szDstFile); code != kAccepted) return code;
    if (!FitsPathField(szAudioFile) || !FitsPathField(szDstFile))
        return Refuse(kBadOutputName, "文件名太长，不能超过1023个字节！");
    if (const int code = AdmitAndLock(*omv, szDstFile, {szAudioFile}, {kPartAudioIndex, kPartAudioData});
        code != kAccepted)
        return code;

    reader->CloseSource();
    reader->iAudioLayout = AudioLayoutFromOptions(uOptions);
    if (!reader->OpenSource(szAudioFile, true)) {
        omv->outputLock.Release();
        return Refuse(kSourceUnreadable,
                      "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！");
    }
    g_pfnProgress = pfnProgress;
    PrepareJob(*omv, szDstFile);
    omv->iFramesTotal = static_cast<int32_t>(reader->iVideoFrames);
    omv->iAudioTotal = static_cast<int32_t>(reader->iAudioPackets);
    // Opening counted the packets; the job decodes from the beginning again.
    const std::string source(reader->m_path);
    reader->CloseSource();
    if (!reader->OpenSource(source.c_str(), true)) {
        omv->outputLock.Release();
        return Refuse(kSourceUnreadable,
                      "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！");
    }
    omv->pCurReader = reader;
    omv->stages.Set(bStagePrepare, true);
    std::thread(AudioJobThread, omv).detach();
    return kAccepted;
}

int AddSubTitlesData(const char* szSubtitleFile1, const char* szSubtitleFile2, const char* szDstFile,
                     ConvertOmvProgressCallback pfnProgress) {
    g_pfnProgress = nullptr;
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return Refuse(kNotInitialised, "g_pOmvFile == NULL！");
    if (const int code = CheckContainerName(szDstFile); code != kAccepted) return code;
    if (!FitsPathField(szSubtitleFile1) || !FitsPathField(szSubtitleFile2) || !FitsPathField(szDstFile))
        return Refuse(kBadOutputName, "文件名太长，不能超过1023个字节！");
    const std::string first = szSubtitleFile1 != nullptr ? szSubtitleFile1 : "";
    const std::string second = szSubtitleFile2 != nullptr ? szSubtitleFile2 : "";
    // Only a layer without a file is emptied: a named file that cannot be read (a mistyped name,
    // a folder, a device or FIFO) would silently empty its layer, so the job is refused first.
    for (const std::string& name : {first, second}) {
        if (!name.empty() && !FileHandle(name, FileMode::Read).IsOpen()) {
            PostMessageText("字幕文件无法读取（不存在、不是普通文件或没有读取权限），OMV文件没有改动！%s", name.c_str());
            return kSourceUnreadable;
        }
    }
    std::vector<std::string> sources;
    for (const std::string& name : {first, second})
        if (!name.empty()) sources.push_back(name);
    if (const int code = AdmitAndLock(*omv, szDstFile, sources, {kPartSubtitles}); code != kAccepted) return code;

    g_pfnProgress = pfnProgress;
    PrepareJob(*omv, szDstFile);
    omv->pCurReader = nullptr;
    omv->stages.Set(bStagePrepare, true);
    std::thread(SubtitleJobThread, omv, first, second).detach();
    return kAccepted;
}
