// The frame-by-frame exports: CreateOMV_OneFrame starts the video job on the main reader in push
// mode, the pushes queue the host's pictures for it, and FinishedOMV ends it and waits for the
// container.
#include "jobs/PushExports.h"

#include <atomic>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "jobs/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"
#include "source/SourceReader.h"

namespace {

// Pictures that may wait in the reader's queue; a further push waits for room.
constexpr std::size_t kQueuedPictures = 2;

std::atomic<int> g_iHostCallsInFlight{0};

// Counted while a host call may touch the engine objects (see WaitForHostCallsToLeave).
class HostCall {
public:
    HostCall() { g_iHostCallsInFlight.fetch_add(1); }
    ~HostCall() { g_iHostCallsInFlight.fetch_sub(1); }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

// Asked under reader.lockQueue: whether a frame-by-frame job on `reader` still takes pictures.
// The job owns the reader from its setup to its last act, which sets bAbort under that lock.
bool AcceptsPictures(const OmvFile& omv, const SourceReader& reader) {
    return reader.bPushMode.load() && !reader.bAbort.load() && omv.pCurReader.load() == &reader;
}

bool SizeDiffers(const SourceReader& reader, int iWidth, int iHeight) {
    return reader.iPushWidth != 0 && (reader.iPushWidth != iWidth || reader.iPushHeight != iHeight);
}

int Push(bsPtrDataPitch* const* planes, std::size_t count, bool bKeyFrame, int iFormatCode, int iWidth, int iHeight,
         bool bYuv) {
    HostCall call;
    OmvFile* omv = g_pOmvFile.load();
    SourceReader* reader = g_pMyMp4.load();
    if (omv == nullptr || reader == nullptr) return kPushNotInitialised;
    for (std::size_t p = 0; p < count; ++p)
        if (planes[p] == nullptr) return kPushNullPlane;
    const AVPixelFormat format = PixelFormatForCode(iFormatCode);
    if (format == AV_PIX_FMT_NONE) return kPushBadFormat;
    if (iWidth <= 0 || iHeight <= 0 || av_image_check_size(iWidth, iHeight, 0, nullptr) < 0) return kPushBadSize;
    std::vector<bsPtrDataPitch> descriptors;
    for (std::size_t p = 0; p < count; ++p) descriptors.push_back(*planes[p]);
    // The reader converts the copies row by row with their pitch: planes that do not hold the
    // whole picture would make it read past the caller's bytes.
    if (!PushedPlanesCover(format, iWidth, iHeight, descriptors.data(), descriptors.size()))
        return kPushPlanesTooSmall;
    {
        EngineLockGuard guard(reader->lockQueue);
        if (!AcceptsPictures(*omv, *reader)) return kPushNoJob;
        if (SizeDiffers(*reader, iWidth, iHeight)) return kPushBadSize;
    }

    // The planes the format uses are copied (size bytes each); any further plane is queued empty.
    PushedFrame frame;
    frame.width = iWidth;
    frame.height = iHeight;
    frame.iFormatCode = iFormatCode;
    frame.bKeyFrame = bKeyFrame;
    frame.bYuvPush = bYuv;
    const std::size_t used = static_cast<std::size_t>(av_pix_fmt_count_planes(format));
    frame.planeData.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        const bsPtrDataPitch& plane = descriptors[p];
        if (p < used) {
            frame.planeData[p].assign(plane.data, plane.data + plane.size);
            frame.planes.push_back({frame.planeData[p].data(), plane.pitch, plane.size});
        } else {
            frame.planes.push_back({nullptr, 0, 0});
        }
    }

    for (;;) {
        {
            EngineLockGuard guard(reader->lockQueue);
            if (!AcceptsPictures(*omv, *reader)) return kPushNoJob;
            if (SizeDiffers(*reader, iWidth, iHeight)) return kPushBadSize;
            if (reader->vFrameQueue.size() < kQueuedPictures) {
                reader->iPushWidth = iWidth;
                reader->iPushHeight = iHeight;
                reader->vFrameQueue.push_back(std::move(frame));
                reader->ExtendPushPlan(bKeyFrame);
                omv->iFramesTotal.fetch_add(1);
                return kPushQueued;
            }
        }
        SleepMs(200);
    }
}

// Stages during which FinishedOMV keeps waiting.
bool JobStillEnding(const OmvFile& omv) {
    for (StageFlag flag : {bStagePrepare, bStageVideo, bStageMapping, bStageAudio, bStageSave})
        if (omv.stages.Get(flag)) return true;
    return omv.bCancel.load();
}

}  // namespace

void WaitForHostCallsToLeave() {
    while (g_iHostCallsInFlight.load() != 0) SleepMs(20);
}

int CreateOMV_OneFrame(bool isStereo, const char* szDstFile, int iSpeed, int iQuality, int iFrameRate,
                       int iDestResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    VideoExportRequest r;
    r.kind = VideoExportKind::Pushed;
    r.isSphere = true;
    r.isStereo = isStereo;
    r.szDstFile = szDstFile;
    r.iSpeed = iSpeed;
    r.iQuality = iQuality;
    r.iResolutionType = iDestResolutionType;
    r.pfnProgress = pfnProgress;
    r.uOptions = uOptions;
    r.iFrameRate = iFrameRate;
    return RunVideoExport(r, [iFrameRate](SourceReader* main, SourceReader*, int speed, int quality, int resolution,
                                          const char* dst) {
        OmvFile* omv = g_pOmvFile.load();
        if (omv == nullptr) return static_cast<int>(kNotInitialised);
        return StartPushJob(*omv, main, speed, quality, iFrameRate, resolution, dst);
    });
}

int AddOneFrameImageYUV(bsPtrDataPitch* pY, bsPtrDataPitch* pU, bsPtrDataPitch* pV, bool bKeyFrame, int iFormatCode,
                        int iWidth, int iHeight) {
    bsPtrDataPitch* const planes[3] = {pY, pU, pV};
    return Push(planes, 3, bKeyFrame, iFormatCode, iWidth, iHeight, true);
}

int AddOneFrameImageRGB(bsPtrDataPitch* pRGB, bool bKeyFrame, int iFormatCode, int iWidth, int iHeight) {
    bsPtrDataPitch* const planes[1] = {pRGB};
    return Push(planes, 1, bKeyFrame, iFormatCode, iWidth, iHeight, false);
}

int FinishedOMV() {
    HostCall call;
    PostMessageText("调用了FinishedOMV！");
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return 0;
    // Only a frame-by-frame job is finished here: a file job's frame count is left alone.
    SourceReader* reader = omv->pCurReader.load();
    if (reader == nullptr || !reader->bPushMode.load()) return 0;
    {
        EngineLockGuard guard(reader->lockQueue);
        if (AcceptsPictures(*omv, *reader)) {
            // The frame the video loop was waiting for will not come; the reader delivers what
            // is queued and then reports the end.
            omv->iFramesTotal.fetch_sub(1);
            reader->bAbort = true;
        }
    }
    // The job lets go of the reader as its last act.
    while (omv->pCurReader.load() == reader || JobStillEnding(*omv)) SleepMs(500);
    return 0;
}
