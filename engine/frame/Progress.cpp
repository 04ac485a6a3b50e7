/*
 * Turns the job's stage flags and counters into progress reports and sends them to the callback
 * from a background thread. Each cycle of ProgressThread reads the shared job globals and passes
 * them to ProgressCycle::Next, which calls ComputeProgress and decides whether the result may go
 * out. The cycle object lives as long as the thread, so it carries what was last reported from one
 * pass to the next.
 */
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
    // Both counters are divided by the same unit, so their ratio survives apart from rounding
    // down.
    if (s.Get(bStageSave)) {
        return {static_cast<int>(status.nSaveDone.load() / omv::kSaveProgressUnit),
                static_cast<int>(status.nSaveTotal.load() / omv::kSaveProgressUnit),
                kProgressSave};
    }
    if (s.Get(bSucceeded)) return {0, 0, kProgressSucceeded};
    return {0, 0, kProgressFailed};
}

bool ProgressCycle::Next(bool bActive, const JobStatus& status, ProgressReport& report) {
    // Clearing bActiveSeen on the ending cycle makes the next idle cycle stop here, so the final
    // code is not sent twice.
    if (!bActive && !bActiveSeen) return false;
    const bool bEnded = !bActive;
    bActiveSeen = bActive;
    report = ComputeProgress(status);
    if (bEnded) {
        bHaveRunning = false;
        // Everything the job thread did is done: only its outcome is left to say.
        if (!IsFinalProgressCode(report.code)) report = {0, 0, kProgressFailed};
        return true;
    }
    // Still active but between stages: with no earlier running report the return value is false,
    // and the caller must ignore `report`.
    if (IsFinalProgressCode(report.code)) {
        report = lastRunning;
        return bHaveRunning;
    }
    lastRunning = report;
    bHaveRunning = true;
    return true;
}

void ProgressThread() {
    g_bProgressThreadRunning = true;
    ProgressCycle cycle;
    while (!g_bStopThreads.load()) {
        // A job thread sets g_bJobActiveSeen when it begins, so a job that starts and ends
        // between two cycles is still reported once.
        if (g_bJobActiveSeen.exchange(false)) cycle.bActiveSeen = true;
        // Read before the status: a job thread stores its outcome first and clears g_bJobActive
        // afterwards, so an idle reading here guarantees that the outcome Next sees is settled.
        const bool active = g_bJobActive.load();
        const JobStatus* status = g_pJobStatus.load();
        ProgressReport report;
        if (status != nullptr && cycle.Next(active, *status, report)) {
            if (ConvertOmvProgressCallback callback = g_pfnProgress.load())
                callback(report.done, report.total, report.code);
        }
        SleepMs(1000);
    }
    // StopThreads polls this flag before it joins the thread, so it is cleared last.
    g_bProgressThreadRunning = false;
}
