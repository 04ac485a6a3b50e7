// The progress poller: once a second it turns the running job's stage flags and counters into
// one (done, total, code) report for the job's progress callback.
#pragma once

class OmvFile;

// Stage codes of the progress callback.
enum ProgressCode : int {
    kProgressPrepare = 1,
    kProgressVideo = 2,
    kProgressAudio = 3,
    kProgressSubtitle = 4,
    kProgressSave = 5,
    kProgressSucceeded = 6,
    kProgressFailed = 7,
    kProgressMapping = 8,
    kProgressPanorama = 9,
};

struct ProgressReport {
    int done = 0;
    int total = 0;
    int code = kProgressFailed;
};

// The report for the converter's current state (first matching stage wins).
ProgressReport ComputeProgress(const OmvFile& omv);

void ProgressThread();
