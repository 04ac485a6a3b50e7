// Engine-wide objects and flags, one set per process.
#pragma once

#include <atomic>
#include <string>

#include "ConvertOmvLib.h"
#include "frame/EngineLock.h"

class SourceReader;
struct JobStatus;

// The status part of the engine's converter object (g_pOmvFile), for the progress poller.
extern std::atomic<JobStatus*> g_pJobStatus;
extern std::atomic<SourceReader*> g_pMyMp4;   // main source; left eye of two-file stereo
extern std::atomic<SourceReader*> g_pMyMp4R;  // right eye of two-file stereo

extern std::atomic<ConvertOmvMessageCallback> g_pfnMessage;
extern std::atomic<ConvertOmvProgressCallback> g_pfnProgress;

// Folder of the mapping cache files; empty until InitConvertOMV sets it.
std::string WorkDir();
void SetWorkDir(const char* szWorkDir);

extern std::atomic<bool> g_bQualityBoost;

extern std::atomic<bool> g_bStopThreads;
extern std::atomic<bool> g_bMessageThreadRunning;
extern std::atomic<bool> g_bProgressThreadRunning;
extern std::atomic<bool> g_bJobActive;
extern std::atomic<bool> g_bJobActiveSeen;

// Held by every job thread for its whole run.
EngineLock& JobLock();
// Guards the release of a job's resources.
EngineLock& ReleaseLock();
