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

void ProgressThread();
