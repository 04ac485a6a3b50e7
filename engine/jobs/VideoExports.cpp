// The video conversion exports: the shared argument checks, then the video job.
#include "ConvertOmvLib.h"
#include "frame/EngineGlobals.h"
#include "frame/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"

namespace {

int StartOnEngine(SourceReader* main, SourceReader* right, int iSpeed, int iQuality, int iResolutionType,
                  const char* szDstFile) {
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) return kNotInitialised;
    return StartVideoJob(*omv, main, right, iSpeed, iQuality, iResolutionType, szDstFile);
}

}  // namespace

int ConvertOMV(bool isSphere, bool isStereo, const char* szSrcFile, const char* szDstFile, int iSpeed, int iQuality,
               int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    VideoExportRequest r;
    r.kind = VideoExportKind::Sphere360;
    r.isSphere = isSphere;
    r.isStereo = isStereo;
    r.szSrcFile = szSrcFile;
    r.szDstFile = szDstFile;
    r.iSpeed = iSpeed;
    r.iQuality = iQuality;
    r.iResolutionType = iResolutionType;
    r.pfnProgress = pfnProgress;
    r.uOptions = uOptions;
    return RunVideoExport(r, StartOnEngine);
}

int ConvertOMV180(bool isStereo, const char* szSrcFile, const char* szDstFile, int iSpeed, int iQuality,
                  int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    VideoExportRequest r;
    r.kind = VideoExportKind::Sphere180;
    r.isSphere = true;
    r.isStereo = isStereo;
    r.szSrcFile = szSrcFile;
    r.szDstFile = szDstFile;
    r.iSpeed = iSpeed;
    r.iQuality = iQuality;
    r.iResolutionType = iResolutionType;
    r.pfnProgress = pfnProgress;
    r.uOptions = uOptions;
    return RunVideoExport(r, StartOnEngine);
}

int ConvertOMV_3D2S(const char* szLeftFile, const char* szRightFile, const char* szDstFile, int iSpeed, int iQuality,
                    int iResolutionType, ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions) {
    VideoExportRequest r;
    r.kind = VideoExportKind::TwoFiles;
    r.szSrcFile = szLeftFile;
    r.szRightFile = szRightFile;
    r.szDstFile = szDstFile;
    r.iSpeed = iSpeed;
    r.iQuality = iQuality;
    r.iResolutionType = iResolutionType;
    r.pfnProgress = pfnProgress;
    r.uOptions = uOptions;
    return RunVideoExport(r, StartOnEngine);
}
