// Start-up, shut-down, cancellation and the version of the engine.
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "ConvertOmvLib.h"
#include "frame/Diagnostics.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "frame/Progress.h"
#include "jobs/OmvFile.h"
#include "jobs/PushExports.h"
#include "projection/MappingTable.h"
#include "source/SourceReader.h"

std::atomic<OmvFile*> g_pOmvFile{nullptr};

namespace {

constexpr const char* kCancelMessage = "调用了CancelCurConvert，取消了转化！";

std::mutex g_lifecycleMutex;
std::thread g_messageThread;
std::thread g_progressThread;
bool g_bInitialised = false;

void RequestCancel(OmvFile& omv) {
    if (SourceReader* reader = omv.pCurReader.load()) reader->bAbort = true;
    omv.bCancel = true;
}

void StopThreads() {
    g_bStopThreads = true;
    while (g_bMessageThreadRunning.load() || g_bProgressThreadRunning.load()) SleepMs(20);
    if (g_messageThread.joinable()) g_messageThread.join();
    if (g_progressThread.joinable()) g_progressThread.join();
}

template <typename T>
void Destroy(std::atomic<T*>& pointer) {
    delete pointer.exchange(nullptr);
}

void DestroyConverter() {
    g_pJobStatus = nullptr;
    Destroy(g_pOmvFile);
}

void ShutDownLocked() {
    if (OmvFile* omv = g_pOmvFile.load(); omv != nullptr && omv->IsJobRunning()) {
        PostMessageText("%s", kCancelMessage);
        RequestCancel(*omv);
        while (omv->IsJobRunning() || omv->bCancel.load()) SleepMs(500);
    }
    // A job thread touches the converter until it leaves the job lock: wait for that before
    // anything is destroyed.
    { EngineLockGuard job(JobLock()); }
    if (SourceReader* reader = g_pMyMp4.load()) reader->CloseSource();
    if (SourceReader* reader = g_pMyMp4R.load()) reader->CloseSource();
    StopThreads();
    // Out of reach first, destroyed once no host thread is still inside a push.
    SourceReader* reader = g_pMyMp4.exchange(nullptr);
    SourceReader* readerR = g_pMyMp4R.exchange(nullptr);
    g_pJobStatus = nullptr;
    OmvFile* omv = g_pOmvFile.exchange(nullptr);
    WaitForHostCallsToLeave();
    delete reader;
    delete readerR;
    delete omv;
    // The tables stay between jobs for the next one of the same layout and size; a shut-down
    // hands them, and the memory the encoders kept, back to the system.
    ClearTables(JobMappingTables());
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    g_bInitialised = false;
}

}  // namespace

namespace {

// The encoders are opened and closed hundreds of times per batch, each time asking for a few
// megabytes. By default the C library hands such blocks back to the system on every close, and
// the next open pays a page fault for every 4 KiB again; keep them in the process instead.
void KeepEncoderMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

}  // namespace

bool InitConvertOMV(int iFlags, ConvertOmvMessageCallback pfnMessage, const char* szWorkDir) {
    std::lock_guard<std::mutex> guard(g_lifecycleMutex);
    KeepEncoderMemory();
    // A second start-up first shuts the running engine down (waiting for its job), so that
    // only one pair of service threads ever runs.
    if (g_bInitialised) ShutDownLocked();
    Destroy(g_pMyMp4);
    Destroy(g_pMyMp4R);
    DestroyConverter();

    g_pMyMp4 = new SourceReader();
    g_pMyMp4R = new SourceReader();
    g_pOmvFile = new OmvFile((iFlags & 1) != 0, (iFlags & 2) != 0);
    g_pJobStatus = g_pOmvFile.load();

    if (szWorkDir != nullptr) SetWorkDir(szWorkDir);
    // FFmpeg never writes to the console of the host program: what it has to say joins the
    // engine's own diagnostics.
    av_log_set_callback(FfmpegLogToDiagnostics);

    ClearMessageQueue();
    g_pfnMessage = pfnMessage;
    g_bJobActive = false;
    g_bJobActiveSeen = false;
    g_bStopThreads = false;
    ReloadTimeScale();
    g_bMessageThreadRunning = true;
    g_bProgressThreadRunning = true;
    g_messageThread = std::thread(MessageThread);
    g_progressThread = std::thread(ProgressThread);
    g_bInitialised = true;
    return true;
}

void UnInitConvertOMV() {
    std::lock_guard<std::mutex> guard(g_lifecycleMutex);
    ShutDownLocked();
}

void CancelCurConvert() {
    PostMessageText("%s", kCancelMessage);
    if (OmvFile* omv = g_pOmvFile.load()) RequestCancel(*omv);
}

const char* GetConOmvVersionString() { return "1.15H"; }
