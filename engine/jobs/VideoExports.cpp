// The video conversion exports: the shared argument checks, then the video job.
#include "ConvertOmvLib.h"
#include "frame/EngineGlobals.h"
#include "jobs/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"

namespace {

// Handed to RunVideoExport as the step that starts the job; a null `right` means one source
// carries the whole picture.
int StartOnEngine(SourceReader* main, SourceReader* right, int iSpeed, int iQuality, int iResolutionType,
                  const char* szDstFile) {
    OmvFile* omv = g_pOmvFile.load();
    // Unlike the refusals inside StartVideoJob, this one posts no message, so the caller has only
    // the code to go by.
    if (omv == nullptr) return kNotInitialised;
    // Returns once the detached job thread is started, so kAccepted does not mean converted. The
    // job rounds iResolutionType up to a multiple of 256: 1900 becomes 2048, a grid of 8 tiles per
    // face edge, and fewer than 4 is refused.
    return StartVideoJob(*omv, main, right, iSpeed, iQuality, iResolutionType, szDstFile);
}

// Gathers the arguments of all three exports into one request, so they pass the same checks and
// differ only in kind, flags and right-eye file.
int Run(VideoExportKind kind, bool isSphere, bool isStereo, const char* szSrcFile, const char* szRightFile,
        const char* szDstFile, int iSpeed, int iQuality, int iResolutionType, ConvertOmvProgressCallback pfnProgress,
        unsigned long long uOptions) {
    VideoExportRequest r;
    r.kind = kind;
    r.isSphere = isSphere;
    r.isStereo = isStereo;
    r.szSrcFile = szSrcFile;
    r.szRightFile = szRightFile;
    r.szDstFile = szDstFile;
    r.iSpeed = iSpeed;
    r.iQuality = iQuality;
    r.iResolutionType = iResolutionType;
    r.pfnProgress = pfnProgress;
    r.uOptions = uOptions;
    return RunVideoExport(r, StartOnEngine);
}

}  // namespace

int ConvertOMV(bool isSphere, bool isStereo, const char* szSrcFile, const char* szDstFile, int iSpeed, int iQuality,
               int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    return Run(VideoExportKind::Sphere360, isSphere, isStereo, szSrcFile, nullptr, szDstFile, iSpeed, iQuality,
               iResolutionType, pfnProgress, uOptions);
}

int ConvertOMV180(bool isStereo, const char* szSrcFile, const char* szDstFile, int iSpeed, int iQuality,
                  int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    // The 180 export has no isSphere parameter and fixes it to true.
    return Run(VideoExportKind::Sphere180, true, isStereo, szSrcFile, nullptr, szDstFile, iSpeed, iQuality,
               iResolutionType, pfnProgress, uOptions);
}

int ConvertOMV_3D2S(const char* szLeftFile, const char* szRightFile, const char* szDstFile, int iSpeed, int iQuality,
                    int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    // isStereo stays false although the result is stereo: the job sets the header's stereo flag
    // and allocates two eyes when a second reader is present.
    return Run(VideoExportKind::TwoFiles, true, false, szLeftFile, szRightFile, szDstFile, iSpeed, iQuality,
               iResolutionType, pfnProgress, uOptions);
}
