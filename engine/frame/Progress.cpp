#include "frame/Progress.h"

#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/JobStatus.h"

ProgressReport ComputeProgress(const JobStatus& status) {
    const StageFlags& s = status.stages;
    if (s.Get(bStagePrepare)) return {status.iFramesDone, status.iFramesTotal, kProgressPrepare};
    if (s.Get(bStageMapping)) return {status.iFramesDone, status.iFramesTotal, kProgressMapping};
    if (s.Get(bStagePanorama)) return {status.iImagesDone, status.iImagesTotal, kProgressPanorama};
    if (s.Get(bStageVideo)) return {status.iFramesDone, status.iFramesTotal, kProgressVideo};
    if (s.Get(bStageSubtitle)) return {status.iSubtitleDone, status.iSubtitleTotal, kProgressSubtitle};
    if (s.Get(bStageAudio)) return {status.iAudioDone, status.iAudioTotal, kProgressAudio};
    if (s.Get(bStageSave)) {
        return {static_cast<int>(status.nSaveDone.load() / omv::kSaveProgressUnit),
                static_cast<int>(status.nSaveTotal.load() / omv::kSaveProgressUnit),
                kProgressSave};
    }
    if (s.Get(bSucceeded)) return {0, 0, kProgressSucceeded};
    return {0, 0, kProgressFailed};
}

void ProgressThread() {
    g_bProgressThreadRunning = true;
    while (!g_bStopThreads.load()) {
        const bool active = g_bJobActive.load();
        // Reports run while a job is active and once more in the cycle after it ended.
        if (active || g_bJobActiveSeen.load()) {
            g_bJobActiveSeen = active;
            const JobStatus* status = g_pJobStatus.load();
            ConvertOmvProgressCallback callback = g_pfnProgress.load();
            if (status != nullptr && callback != nullptr) {
                const ProgressReport report = ComputeProgress(*status);
                callback(report.done, report.total, report.code);
            }
        }
        SleepMs(1000);
    }
    g_bProgressThreadRunning = false;
}
