// The progress poller: once a second it turns the running job's stage flags and counters into
// one (done, total, code) report for the job's progress callback.
#pragma once

#include "ConvertOmvFormat.h"

struct JobStatus;

struct ProgressReport {
    int done = 0;
    int total = 0;
    int code = kProgressFailed;
};

// The report for the converter's current state (first matching stage wins).
ProgressReport ComputeProgress(const JobStatus& status);

inline bool IsFinalProgressCode(int code) { return code == kProgressSucceeded || code == kProgressFailed; }

// What one cycle of the progress thread tells the caller. A job that is still active (its thread
// may be saving, removing part files or renaming) is never reported as ended: a moment without a
// running stage flag repeats the last running report, or says nothing when there was none yet.
// The final code goes out once, in the first cycle after the job thread has let go of
// everything; `bActive` is g_bJobActive as read at the start of the cycle.
struct ProgressCycle {
    bool bActiveSeen = false;
    bool bHaveRunning = false;
    ProgressReport lastRunning;

    // True when `report` is to be sent.
    bool Next(bool bActive, const JobStatus& status, ProgressReport& report);
};

void ProgressThread();
