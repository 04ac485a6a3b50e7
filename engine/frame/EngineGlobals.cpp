/*
 * Defines the engine's shared state: atomics for single pointers and flags, a mutex-guarded string
 * for the work folder, and two locks built on first use.
 */
#include "frame/EngineGlobals.h"

#include <mutex>

std::atomic<JobStatus*> g_pJobStatus{nullptr};
std::atomic<SourceReader*> g_pMyMp4{nullptr};
std::atomic<SourceReader*> g_pMyMp4R{nullptr};
std::atomic<ConvertOmvMessageCallback> g_pfnMessage{nullptr};
std::atomic<ConvertOmvProgressCallback> g_pfnProgress{nullptr};
std::atomic<bool> g_bQualityBoost{false};
std::atomic<bool> g_bStopThreads{false};
std::atomic<bool> g_bMessageThreadRunning{false};
std::atomic<bool> g_bProgressThreadRunning{false};
std::atomic<bool> g_bJobActive{false};
std::atomic<bool> g_bJobActiveSeen{false};

namespace {
std::mutex g_workDirMutex;
std::string g_strWorkDir;
}  // namespace

// Returns a copy made under the mutex, so a later SetWorkDir cannot change the string a caller
// holds.
std::string WorkDir() {
    std::lock_guard<std::mutex> guard(g_workDirMutex);
    return g_strWorkDir;
}

void SetWorkDir(const char* szWorkDir) {
    std::lock_guard<std::mutex> guard(g_workDirMutex);
    g_strWorkDir = szWorkDir != nullptr ? szWorkDir : "";
}

EngineLock& JobLock() {
    // A function-local static is constructed once even when threads race here.
    static EngineLock lock;
    return lock;
}

EngineLock& ReleaseLock() {
    static EngineLock lock;
    return lock;
}
