#include "jobs/VideoJob.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ConvertOmvFormat.h"
#include "container/ContainerFormat.h"
#include "encoding/PacketStore.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "frame/OutputFiles.h"
#include "frame/StageTimes.h"
#include "jobs/EncodingStage.h"
#include "jobs/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "projection/MappingTable.h"
#include "projection/PreviewPictures.h"
#include "projection/Projection.h"
#include "source/AudioTranscoder.h"
#include "source/SourceReader.h"

namespace {

constexpr int kBatchLimit = omv::kBatchFrames;

void DeleteFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

const char* const kVideoParts[] = {kPartRecords, kPartTileData, kPartDirectory};
const char* const kAllParts[] = {kPartAudioIndex, kPartAudioData, kPartTileData, kPartRecords, kPartDirectory};

// Pads a part file to a multiple of 8, closes it and returns its size (0 when missing).
// `bComplete` turns false when any byte of it did not reach the disk.
uint64_t FinishPart(std::unique_ptr<bsFileWrite>& writer, bool& bComplete) {
    if (!writer) {
        bComplete = false;
        return 0;
    }
    PadToEight(*writer);
    const int64_t size = writer->GetPosition();
    if (!writer->Close() || writer->HasFailed()) bComplete = false;
    writer.reset();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Cuts a closed part file back to `size` bytes and pads it with zero bytes to a multiple of 8;
// returns the padded size, or nullopt when the file could not be resized.
std::optional<uint64_t> CutPartFile(const std::string& path, uint64_t size) {
    const uint64_t padded = (size + 7) / 8 * 8;
    std::error_code ec;
    const auto file = std::filesystem::u8path(path);
    std::filesystem::resize_file(file, size, ec);
    if (!ec) std::filesystem::resize_file(file, padded, ec);
    if (ec) return std::nullopt;
    return padded;
}

// Frame rate of the source as (num, den); (pushed rate, 1) in frame-by-frame mode.
void SourceFrameRate(const SourceReader& reader, int& num, int& den) {
    num = 1;
    den = 1;
    if (reader.bPushMode) {
        num = reader.iPushFrameRate;
        return;
    }
    if (reader.m_in_dec_ctx && reader.m_in_dec_ctx->framerate.num > 0 && reader.m_in_dec_ctx->framerate.den > 0) {
        num = reader.m_in_dec_ctx->framerate.num;
        den = reader.m_in_dec_ctx->framerate.den;
    }
}

void ClearOutputName(OmvFile& omv) { omv.szOutputFile.fill(0); }

// Read failure: stop the pipeline, drop everything. The part files are of no use to anyone
// and are removed with the snapshot; an earlier output stays as it was.
void EndWithReadFailure(OmvFile& omv, const std::string& output) {
    StopPipeline(omv);
    ReleaseWorkers(omv);
    omv.stages.ClearAll();
    ReleaseJobResources(omv);
    for (const char* suffix : kVideoParts) DeleteFile(PartPath(output, suffix));
    DeleteFile(SnapshotPath(output));
    PostMessageText("转化OMV过程中，源始视频读取出现意外错误，转化中断！");
}

// The last acts of the job thread: the converter is idle again once bCancel is clear.
void LeaveJobThread(OmvFile& omv) {
    // A host still pushing pictures is refused from here on, before the job lets go of the
    // reader, and nothing it pushed stays queued.
    if (SourceReader* reader = omv.pCurReader.load(); reader != nullptr && reader->bPushMode) reader->EndPushing();
    omv.outputLock.Release();
    omv.pCurReader = nullptr;
    omv.pCurReaderR = nullptr;
    omv.bCancel = false;
    g_bJobActive = false;
}

void VideoJobThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;
    ResetStageTimes();

    SourceReader* reader = omv.pCurReader.load();
    SourceReader* readerR = omv.pCurReaderR.load();
    const std::string output(omv.szOutputFile.data());
    if (reader == nullptr || !omv.pDataCb || !omv.pDataBk || !omv.pDataHi) {
        omv.stages.ClearAll();
        ReleaseJobResources(omv);
        LeaveJobThread(omv);
        return;
    }

    BatchPipeline& pipe = omv.pipeline;
    pipe.bStopWorkers = false;
    pipe.bStopWriter = false;
    omv.stages.ClearAll();
    if (!omv.bCancel) omv.stages.Set(bStagePrepare, true);
    pipe.bWriterBusy = false;
    if (!omv.bCancel) PostMessageText("开始检测源VR视频文件！");

    pipe.ResetForJob();

    omv.iFramesDone = 0;
    reader->ScanSource(&omv);
    omv.iFramesDone = 0;

    StartPipeline(omv, reader, readerR);

    const bool cancelledBeforeVideo = omv.bCancel.load();
    omv.stages.ClearAll();
    if (!cancelledBeforeVideo) omv.stages.Set(bStageVideo, true);
    PostMessageText("%s", cancelledBeforeVideo ? "已经取消了视频转化！" : "开始视频流数据的解码、编码 及 格式转化！");

    int num = 1, den = 1;
    SourceFrameRate(*reader, num, den);

    RenderJob render;
    render.pJob = &omv;
    render.pReader = reader;
    render.pReaderR = readerR;
    render.pTables = &JobMappingTables();
    render.pState = &omv.renderState;
    render.N = omv.N;

    // The next picture decodes while the current one is rendered: with the encoders still idle
    // in the first batch, decoding would otherwise leave a processor waiting.
    const uint32_t framesWanted = static_cast<uint32_t>(std::max(omv.iFramesTotal.load(), 0));
    reader->StartReadingAhead(framesWanted);
    if (readerR != nullptr) readerR->StartReadingAhead(framesWanted);
    bool readFailure = false;
    for (;;) {
        if (omv.iFramesDone >= omv.iFramesTotal) {
            if (omv.bCancel) break;
            for (;;) {
                if (omv.bCancel) break;
                bool idle = false;
                {
                    EngineLockGuard control(pipe.lockBatchControl);
                    EngineLockGuard queue(pipe.lockQueue);
                    idle = !pipe.bWriterBusy && pipe.vReadyBatches.empty() && pipe.uWorkMask == 0 &&
                           pipe.uDoneMask == 0;
                }
                if (idle) break;
                SleepMs(100);
            }
            break;
        }
        if (omv.bCancel) break;

        omv.iBatchStart = omv.iFramesDone;
        const int32_t batchStart = omv.iBatchStart;
        while (omv.iFramesDone < omv.iFramesTotal && !omv.bCancel) {
            const uint32_t frame = static_cast<uint32_t>(omv.iFramesDone.load());
            // A pushed picture's key flag is known once it is queued.
            if (reader->bPushMode) reader->WaitForPushedPicture();
            const bool segmentStart = reader->IsKeyFrameStart(frame);
            render.pGeometry = omv.tileStores.Render();
            render.iFrame = frame;
            render.iBatchFirstFrame = batchStart;
            const int result = omv.pCurReader.load() != nullptr
                                   ? RenderFrame(render, segmentStart, omv.bUniformLevels)
                                   : static_cast<int>(kRenderNoTables);
            TakeSnapshot(*reader, omv.iFramesDone, omv.iFramesTotal, output);
            if (result == kRenderNoTables) {
                // A cancel that stopped the table build is a cancel, not a read failure.
                readFailure = !omv.bCancel;
                break;
            }
            if (result == kRenderSourceEnd) {
                omv.iFramesTotal = omv.iFramesDone.load();
                break;
            }
            const int32_t done = omv.iFramesDone.fetch_add(1) + 1;
            if (done >= batchStart + kBatchLimit) break;
            if (done > batchStart + 3) {
                // Whether the next pushed picture starts a range is known once it is queued, so
                // batches end at the same key frames as those of a file.
                if (reader->bPushMode && done < omv.iFramesTotal) reader->WaitForPushedPicture();
                if (reader->IsKeyFrameStart(static_cast<uint32_t>(done))) break;
            }
        }
        if (readFailure) break;
        if (omv.iFramesDone <= batchStart) continue;
        HandOverRenderedBatch(omv, static_cast<uint32_t>(batchStart), static_cast<uint32_t>(omv.iFramesDone.load()));
    }
    reader->StopReadingAhead();
    if (readerR != nullptr) readerR->StopReadingAhead();

    if (readFailure) {
        EndWithReadFailure(omv, output);
        LeaveJobThread(omv);
        return;
    }

    FinishVideoJob(omv, reader, readerR, output, num, den);
}

}  // namespace

void FinishVideoJob(OmvFile& omv, SourceReader* reader, SourceReader* readerR, const std::string& output, int num,
                    int den) {
    StopPipeline(omv);
    ReleaseWorkers(omv);

    // The container holds the batches the writer finished, and only those: a cancel drops the
    // batches still being encoded or queued, and a batch it cut short left tile streams in
    // ".databk" without records, which are cut off again.
    const uint32_t framesWritten = omv.partFiles.iFramesCommitted;
    const uint64_t tileDataWritten = omv.partFiles.nDataBkCommitted;
    bool bPartsComplete = true;
    const uint64_t sizeCb = FinishPart(omv.pDataCb, bPartsComplete);
    uint64_t sizeBk = FinishPart(omv.pDataBk, bPartsComplete);
    const uint64_t sizeHi = FinishPart(omv.pDataHi, bPartsComplete);
    if (sizeBk > (tileDataWritten + 7) / 8 * 8) {
        const std::optional<uint64_t> cut = CutPartFile(PartPath(output, kPartTileData), tileDataWritten);
        if (cut)
            sizeBk = *cut;
        else
            bPartsComplete = false;
    }

    if (!omv.bCancel) SleepMs(3000);

    if (!omv.bCancel) omv.stages.Set(bStageAudio, true);
    omv.stages.Set(bStageVideo, false);
    omv.stages.Set(bStageMapping, false);
    PostMessageText("%s", omv.bCancel ? "已经取消了音频转化！" : "开始音频流数据的格式转化！");
    auto audioIndex = std::make_unique<bsFileWrite>(PartPath(output, kPartAudioIndex).c_str());
    auto audioData = std::make_unique<bsFileWrite>(PartPath(output, kPartAudioData).c_str());
    ReleaseJobResources(omv);

    const uint32_t framesDone =
        std::min(static_cast<uint32_t>(std::max(omv.iFramesDone.load(), 0)), framesWritten);
    int32_t layoutCode = 0, sampleRate = 48000, sampleFormat = 1;
    uint32_t audioFrames = 0;
    if (reader->m_in_fmt_ctx) {
        const uint64_t durationMs = VideoDurationMs(framesDone, num, den);
        audioFrames = TranscodeAudio(reader, audioIndex.get(), audioData.get(), durationMs, &omv, layoutCode,
                                     sampleRate, sampleFormat);
    }
    const uint64_t sizeAu0 = FinishPart(audioIndex, bPartsComplete);
    const uint64_t sizeAu1 = FinishPart(audioData, bPartsComplete);

    omv.stages.Set(bStageSave, true);
    omv.stages.Set(bStageAudio, false);
    if (omv.bCancel) {
        PostMessageText("已经取消了文件保存！");
    } else {
        PostMessageText("开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=%d lAudioHeadInfoSize=%lld lAudioStreamTotalSize=%lld",
                        static_cast<int>(audioFrames), static_cast<long long>(sizeAu0),
                        static_cast<long long>(sizeAu1));
    }
    SleepMs(3000);

    omv.nSaveTotal = sizeAu1 + sizeAu0 + sizeBk + sizeCb + sizeHi;
    omv.nSaveDone = 0;
    ContainerHeader header = NewVideoContainerHeader();
    header.iStereo = (reader->isStereo || readerR != nullptr) ? 1 : 0;
    header.iFaceTiles = omv.N;
    header.iFrameCount = framesDone;
    header.iFrameRateNum = num;
    header.iFrameRateDen = den;
    header.lTotalAudioFrameNum = audioFrames;
    header.SetAudioLayout(layoutCode);
    header.iAudioSampleRate = sampleRate;
    header.iAudioSampleFormat = sampleFormat;
    header.lDirectorySize = sizeHi;
    header.lRecordsSize = sizeCb;
    header.lTileDataSize = sizeBk;
    header.lAudioHeadInfoSize = sizeAu0;
    header.lAudioStreamTotalSize = sizeAu1;
    header.iTileBorder = g_iTileBorder.load();
    // The container is assembled beside the target and replaces it only when complete.
    const std::string saving = SavingPath(output);
    const bool saved = JoinContainer(saving.c_str(), header, &omv, output.c_str()) && bPartsComplete;

    // Written before the job reports its end, so that whoever waits for that finds the figures.
    WriteStageTimesIfAsked();
    for (const char* suffix : kAllParts) DeleteFile(PartPath(output, suffix));
    if (omv.bCancel) {
        // A shortened container is kept only when it holds a frame and replaces nothing.
        if (!(saved && framesDone > 0 && !omv.bTargetExisted && ReplaceWithFinished(saving, output)))
            DeleteFile(saving);
        PostMessageText("成功中断了OMV文件的转化！");
        SleepMs(200);
        DeleteFile(SnapshotPath(output));
        ClearOutputName(omv);
        omv.stages.Set(bStageSave, false);
        omv.stages.Set(bSucceeded, false);
    } else {
        bool bComplete = saved;
        if (bComplete) {
            SleepMs(2000);
            // Without a snapshot there is nothing to append; a failed append is a failed save.
            const bool previewOk = !reader->bSnapshotTaken || AppendPreview(*reader, saving, SnapshotPath(output));
            bComplete = previewOk && ReplaceWithFinished(saving, output);
        }
        DeleteFile(SnapshotPath(output));
        if (!bComplete) {
            // A container that could not be written completely is no success, and the
            // target keeps what it held before.
            DeleteFile(saving);
            PostMessageText("保存OMV文件失败，请检查磁盘空间或文件权限！");
            ClearOutputName(omv);
            omv.stages.ClearAll();
        } else {
            PostMessageText("成功转化成OMV，并存放在 %s ！", output.c_str());
            SleepMs(200);
            ClearOutputName(omv);
            omv.stages.Set(bStageSave, false);
            omv.stages.Set(bSucceeded, true);
        }
    }
    LeaveJobThread(omv);
}

long long ReferenceBitRate(int N, bool isStereo) {
    const long long pixels = 6LL * (256LL * N) * (256LL * N);
    long long R = pixels * 20971520LL / 2073600LL;
    if (isStereo) R = 3 * R / 2;
    return R;
}

void ReleaseJobResources(OmvFile& omv) {
    EngineLockGuard guard(ReleaseLock());
    omv.pipeline.ReleaseBatches();
    std::vector<int32_t>().swap(omv.vWindowMemory);
    omv.levels = BatchLevels{};
    for (auto& stream : omv.pipeline.layerStreams) stream.Clear();
    std::vector<double>().swap(omv.renderState.vLuminance);
    omv.pDataCb.reset();
    omv.pDataBk.reset();
    omv.pDataHi.reset();
    omv.partFiles.pDataCb = omv.partFiles.pDataBk = omv.partFiles.pDataHi = nullptr;
    omv.partFiles.nDataCbPosition = 0;
    omv.partFiles.iFramesCommitted = 0;
    omv.partFiles.nDataBkCommitted = 0;
    std::vector<uint8_t>().swap(omv.pipeline.vTileFrameIndex);
    FreeTileBuffers(omv.tileStores);
}

namespace {

// The source's picture size and bit rate against the output (file sources only).
int CheckSourceForOutput(const SourceReader& reader, const SourceReader* pReaderR, int faceEdge, int k) {
    const int64_t W = reader.iSourceWidth;
    const int64_t H = reader.iSourceHeight;
    int64_t P = W * H;
    if (reader.isStereo) P /= 2;
    if (reader.is180) P *= 2;
    if (pReaderR != nullptr && (pReaderR->iSourceWidth != W || pReaderR->iSourceHeight != H)) {
        PostMessageText("左右眼两个独立视频源的尺寸不一样大，不能转化！");
        return kBusy;
    }
    if (W < omv::kMinSourceEdge && H < omv::kMinSourceEdge) {
        PostMessageText("源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！1");
        return kSourceTooSmall;
    }
    if (P < 6LL * faceEdge * faceEdge) {
        PostMessageText("源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！");
        return kSourceTooSmall;
    }

    const long long R = ReferenceBitRate(k, reader.isStereo);
    long long S = reader.m_in_dec_ctx ? reader.nVideoBitRate : 0;
    if (reader.is180) S *= 2;
    if (S != 0 && S < R / 5) {
        PostMessageText(
            "你当前的码率是 %d Kbps，达不到要求的最低码率%d Kbps，需要不顾清晰度强制转化吗？根据你当前的分辨率推荐你使用 %d Kbps 以上的码率！",
            static_cast<int>(S / 1000), static_cast<int>(R / 5000), static_cast<int>(R / 2000));
        return kBitRateTooLow;
    }
    return kAccepted;
}

// Two tile stores let the next batch render while this one encodes, which saves the time of
// decoding; at large grids they cost gigabytes, so beyond this budget a job keeps one.
constexpr double kTwoStoreBudgetBytes = 4.0 * (1 << 30);

bool TwoTileStoresFit(int k, int eyes) {
    // Pages a one-eye buffer touches: its eye-0 luma and chroma and the level bytes.
    const double bufferBytes = eyes == 1 ? 26.0 * 4096 : static_cast<double>(kTileBufferBytes);
    return 2.0 * kBatchLimit * 6 * k * k * bufferBytes <= kTwoStoreBudgetBytes;
}

// The setup shared by file and frame-by-frame jobs. Pushed pictures (iPushFrameRate > 0) are not
// known yet: no size or bit-rate check, no source to reopen, and the pushes count the frames.
int StartJob(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR, int iSpeed, int iQuality,
             int iResolutionType, const char* szDstFile, int iPushFrameRate, VideoJobBody body, bool bRenders = true) {
    const bool bPush = iPushFrameRate > 0;
    if (pReader == nullptr || szDstFile == nullptr || (bPush && pReaderR != nullptr)) return kNotInitialised;
    if (omv.IsJobRunning()) {
        PostMessageText("当前正在处理其他VR视频的转化，请你等处理完后，再调用！");
        return kBusy;
    }
    ReleaseJobResources(omv);
    std::strncpy(omv.szOutputFile.data(), szDstFile, omv.szOutputFile.size() - 1);
    omv.szOutputFile.back() = '\0';

    const int faceEdge = (iResolutionType + 255) / 256 * 256;
    const int k = faceEdge / 256;
    if (k < 4) {
        PostMessageText("你选择的分辨率太低。当前，用户所能够选择的最低分辨率为 1024 * 1024 * 6，后期可能会根据情况调整！");
        return kResolutionOutOfRange;
    }
    if (k > omv::kMaxTiles) {
        PostMessageText("你选择的分辨率太高。当前，用户所能够选择的最高分辨率为 16384 * 16384 * 6，后期可能会根据情况调整！");
        return kResolutionOutOfRange;
    }
    omv.renderState = RenderState{};
    g_iTileBorder = TileBorderFor(k, pReader->isStereo);

    if (bPush) {
        // Nothing has been pushed yet; the first picture sets the depth (see the reader).
        g_bHighDepthSource = false;
        g_iLevelSpanMin = 108;
    } else {
        if (const int code = CheckSourceForOutput(*pReader, pReaderR, faceEdge, k); code != kAccepted) return code;
        // Decoding starts again at the first frame. Reopened before anything is created, so a
        // source that fails here leaves no part file and costs no buffer.
        const std::string path(pReader->m_path);
        pReader->CloseSource();
        if (!pReader->OpenSource(path.c_str())) return kSourceUnreadable;
        if (pReaderR != nullptr) {
            const std::string rightPath(pReaderR->m_path);
            pReaderR->CloseSource();
            if (!pReaderR->OpenSource(rightPath.c_str())) return kSourceUnreadable;
        }
    }

    for (auto& stream : omv.pipeline.layerStreams) stream.Clear();
    omv.iSpeed = iSpeed;
    omv.iQuality = iQuality;
    omv.iResolutionType = faceEdge;
    omv.N = k;

    // Leftovers of an interrupted job for this output are replaced; the output itself stays
    // until a complete container takes its place.
    const std::string output(omv.szOutputFile.data());
    for (const char* suffix : kVideoParts) DeleteFile(PartPath(output, suffix));
    DeleteFile(SavingPath(output));
    omv.pDataCb = std::make_unique<bsFileWrite>(PartPath(output, kPartRecords).c_str());
    omv.pDataBk = std::make_unique<bsFileWrite>(PartPath(output, kPartTileData).c_str());
    omv.pDataHi = std::make_unique<bsFileWrite>(PartPath(output, kPartDirectory).c_str());
    omv.partFiles.pDataCb = omv.pDataCb.get();
    omv.partFiles.pDataBk = omv.pDataBk.get();
    omv.partFiles.pDataHi = omv.pDataHi.get();
    omv.partFiles.nDataCbPosition = 0;
    omv.partFiles.iFramesCommitted = 0;
    omv.partFiles.nDataBkCommitted = 0;

    omv.pipeline.vTileFrameIndex.assign(static_cast<size_t>(kTileFrameRecordBytes) * 6 * k * k * kBatchLimit, 0);

    // A frame-by-frame job counts one frame more than it has been pushed until FinishedOMV, so
    // that the video loop waits for the next picture.
    omv.iFramesTotal = bPush ? 1 : static_cast<int32_t>(pReader->iVideoFrames);
    omv.iFramesDone = 0;
    omv.iAudioTotal = bPush ? 0 : static_cast<int32_t>(pReader->iAudioPackets);
    omv.iAudioDone = 0;
    omv.iSubtitleTotal = 0;
    omv.iSubtitleDone = 0;

    // A batch fills slots 0..30 only; a one-eye job never touches the eye-1 areas. Slots are
    // prepared as the renderer reaches them, so a short job pays for the slots it uses.
    const int eyes = (pReader->isStereo || pReaderR != nullptr) ? 2 : 1;
    omv.bSingleStoreJob = !TwoTileStoresFit(k, eyes);
    if (bRenders && !AllocateTileBuffers(omv.tileStores, k, omv.SingleStore(), kBatchLimit, eyes, true)) {
        PostMessageText("内存不足，无法分配视频转化所需的缓存！");
        ReleaseJobResources(omv);
        for (const char* suffix : kVideoParts) DeleteFile(PartPath(output, suffix));
        return kNotInitialised;
    }
    omv.bUniformLevels = false;
    omv.pipeline.ResetForJob();

    if (bPush) {
        pReader->iPushFrameRate = iPushFrameRate;
        pReader->bPushMode = true;
    }
    omv.pCurReader = pReader;
    omv.pCurReaderR = pReaderR;

    omv.stages.Set(bStagePrepare, true);
    std::thread(body, &omv).detach();
    return kAccepted;
}

}  // namespace

int StartVideoJob(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR, int iSpeed, int iQuality,
                  int iResolutionType, const char* szDstFile) {
    return StartJob(omv, pReader, pReaderR, iSpeed, iQuality, iResolutionType, szDstFile, 0, VideoJobThread);
}

int StartPushJob(OmvFile& omv, SourceReader* pReader, int iSpeed, int iQuality, int iFrameRate, int iResolutionType,
                 const char* szDstFile) {
    if (iFrameRate <= 0) return kFrameRateOutOfRange;
    return StartJob(omv, pReader, nullptr, iSpeed, iQuality, iResolutionType, szDstFile, iFrameRate, VideoJobThread);
}

int StartVideoJobWith(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR, int iSpeed, int iQuality,
                      int iResolutionType, const char* szDstFile, VideoJobBody body, bool bRenders) {
    if (body == nullptr) return kNotInitialised;
    return StartJob(omv, pReader, pReaderR, iSpeed, iQuality, iResolutionType, szDstFile, 0, body, bRenders);
}

void LeaveVideoJobThread(OmvFile& omv) { LeaveJobThread(omv); }

void VideoFrameRate(const SourceReader& reader, int& num, int& den) { SourceFrameRate(reader, num, den); }
