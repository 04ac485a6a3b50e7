// The CDN packaging export and its job thread: the export checks the names and reads the
// container on the caller's thread, the thread writes the index file and the pieces.
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "container/CdnPackager.h"
#include "container/ContainerReader.h"
#include "frame/EngineGlobals.h"
#include "frame/OutputFiles.h"
#include "jobs/CdnExport.h"
#include "jobs/OmvFile.h"

std::atomic<bool> g_bCdnBusy{false};

namespace {

// Filled by the export, then touched only by the job thread until it ends.
CdnPackage g_cdnPackage;
// Keeps a packaging of the same index file in another process out while this one runs.
OutputLock g_cdnLock;
// The container's own lock, the one its audio and subtitle rebuilds take: a rebuild swapping in
// a new container while the pieces are cut from the old one would leave pieces of neither.
OutputLock g_cdnContainerLock;

void ReleaseLocks() {
    g_cdnLock.Release();
    g_cdnContainerLock.Release();
}

// Header values no container of this engine holds; the job checks the rest (part sizes and
// the digest), which takes reading the records and the body and so is no work for the caller's
// thread.
int CheckHeader(const ContainerHeader& h) {
    return HeaderUnfitForPackaging(h).empty() ? kCdnAccepted : kCdnDamaged;
}

// The container read once whole before a file is written: its digest, and part sizes that
// match their contents. Pieces cut from a damaged container would pass the damage on where no
// digest covers it.
bool ContainerIsIntact(const std::string& container) {
    ContainerReader reader;
    return reader.Open(container, true) && reader.CheckPackagingProblems().empty();
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The index file is the container path with its extension replaced by the suffix: that path
// must end in an extension, and the suffix must neither be it (the index would replace the
// container) nor lead out of the folder.
bool NamesAreUsable(const std::string& container, const std::string& suffix) {
    for (char c : suffix)
        if (IsSeparator(c)) return false;
    const size_t n = container.size();
    if (container[n - 4] != '.') return false;
    for (size_t i = n - 3; i < n; ++i)
        if (IsSeparator(container[i])) return false;
    return Lower(suffix) != Lower(container.substr(n - 3));
}

int CheckDestination(const CdnPackage& package) {
    for (const std::string& name : CdnOutputNames(package))
        if (IsSameFile(name, package.szContainer)) return kCdnNameClash;
    std::error_code ec;
    const std::filesystem::path folder = Utf8Path(package.szFolder);
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty()) parent = ".";
    if (!std::filesystem::is_directory(parent, ec)) return kCdnFolderUnusable;
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) return kCdnFolderUnusable;
    return kCdnAccepted;
}

void CdnPackageThread(OmvFile* pOmv) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;

    bool ok = ContainerIsIntact(g_cdnPackage.szContainer);
    if (ok) {
        AttachCdnMedia(g_cdnPackage, &omv);
        ok = WriteCdnFiles(g_cdnPackage, &omv);
    }

    g_cdnPackage.Clear();
    omv.stages.Set(bSucceeded, ok);
    omv.stages.Set(bStageSave, false);
    ReleaseLocks();
    g_bCdnBusy = false;
    omv.bCancel = false;
    g_bJobActive = false;
}

int Accept(const char* szSrcFile, const char* szSuffix, ConvertOmvProgressCallback pfnProgress) {
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return kCdnNotInitialised;
    // The job takes over the converter's stage flags and save counters, so it cannot share
    // them with a running conversion.
    if (omv->IsJobRunning()) return kCdnBusy;
    if (szSrcFile == nullptr || szSuffix == nullptr) return kCdnNameMissing;
    const std::string container(szSrcFile), suffix(szSuffix);
    if (container.size() < 5 || suffix.empty()) return kCdnNameTooShort;
    if (!NamesAreUsable(container, suffix)) return kCdnNameClash;

    CdnPackage package;
    if (const int code = LoadCdnPackage(container, suffix, package); code != kCdnAccepted) return code;
    if (const int code = CheckHeader(package.header); code != kCdnAccepted) return code;
    if (const int code = CheckDestination(package); code != kCdnAccepted) return code;
    switch (g_cdnContainerLock.Acquire(container)) {
        case OutputLock::Result::Locked: break;
        case OutputLock::Result::Busy: return kCdnBusy;
        case OutputLock::Result::NotWritable: return kCdnFolderUnusable;
    }
    switch (g_cdnLock.Acquire(CdnIndexPath(package.szFolder, package.szSuffix))) {
        case OutputLock::Result::Locked: break;
        case OutputLock::Result::Busy: ReleaseLocks(); return kCdnBusy;
        case OutputLock::Result::NotWritable: ReleaseLocks(); return kCdnFolderUnusable;
    }

    const size_t batches = package.vBatches.size();
    g_cdnPackage = std::move(package);
    omv->nSaveTotal = batches * 10000;
    omv->nSaveDone = 0;
    for (StageFlag flag : {bStagePanorama, bStagePrepare, bStageVideo, bStageAudio, bSucceeded})
        omv->stages.Set(flag, false);
    omv->stages.Set(bStageSave, true);
    g_pfnProgress = pfnProgress;
    try {
        std::thread(CdnPackageThread, omv).detach();
    } catch (...) {
        omv->stages.Set(bStageSave, false);
        g_cdnPackage.Clear();
        ReleaseLocks();
        return kCdnNotInitialised;
    }
    return kCdnAccepted;
}

}  // namespace

int ConvToHttpCdnFile(const char* szSrcFile, const char* szSuffix, ConvertOmvProgressCallback pfnProgress) {
    bool idle = false;
    if (!g_bCdnBusy.compare_exchange_strong(idle, true)) return kCdnBusy;
    int code = kCdnNotInitialised;
    try {
        code = Accept(szSrcFile, szSuffix, pfnProgress);
    } catch (...) {
        ReleaseLocks();
        code = kCdnNotContainer;  // out of memory while reading the container
    }
    if (code != kCdnAccepted) g_bCdnBusy = false;
    return code;
}
