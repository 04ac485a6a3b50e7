#include "frame/Progress.h"

#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "jobs/OmvFile.h"

ProgressReport ComputeProgress(const OmvFile& omv) {
    const StageFlags& s = omv.stages;
    if (s.Get(bStagePrepare)) return {omv.iFramesDone, omv.iFramesTotal, kProgressPrepare};
    if (s.Get(bStageMapping)) return {omv.iFramesDone, omv.iFramesTotal, kProgressMapping};
    if (s.Get(bStagePanorama)) return {omv.iImagesDone, omv.iImagesTotal, kProgressPanorama};
    if (s.Get(bStageVideo)) return {omv.iFramesDone, omv.iFramesTotal, kProgressVideo};
    if (s.Get(bStageSubtitle)) return {omv.iSubtitleDone, omv.iSubtitleTotal, kProgressSubtitle};
    if (s.Get(bStageAudio)) return {omv.iAudioDone, omv.iAudioTotal, kProgressAudio};
    if (s.Get(bStageSave)) {
        return {static_cast<int>(omv.nSaveDone.load() / 10000u), static_cast<int>(omv.nSaveTotal.load() / 10000u),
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
            OmvFile* omv = g_pOmvFile.load();
            ConvertOmvProgressCallback callback = g_pfnProgress.load();
            if (omv != nullptr && callback != nullptr) {
                const ProgressReport report = ComputeProgress(*omv);
                callback(report.done, report.total, report.code);
            }
        }
        SleepMs(1000);
    }
    g_bProgressThreadRunning = false;
}
