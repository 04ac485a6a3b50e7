// The argument checks and the admission rule shared by the video export functions: each
// refusal posts exactly one message and returns its code; an accepted call opens the source
// readers and hands over to the job setup, which starts the job thread.
#pragma once

#include <cstdint>
#include <functional>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"

class SourceReader;

enum class VideoExportKind {
    Sphere360,   // ConvertOMV: a 360-degree or YouTube cube-face source
    Sphere180,   // ConvertOMV180
    TwoFiles,    // ConvertOMV_3D2S: a stereo pair in two 360-degree files
    Pushed,      // CreateOMV_OneFrame: 360-degree pictures pushed by the caller, no source file
};

struct VideoExportRequest {
    VideoExportKind kind = VideoExportKind::Sphere360;
    bool isSphere = true;
    bool isStereo = false;
    const char* szSrcFile = nullptr;    // left eye for TwoFiles
    const char* szRightFile = nullptr;  // TwoFiles only
    const char* szDstFile = nullptr;
    int iSpeed = 0;
    int iQuality = 0;
    int iResolutionType = 0;
    ConvertOmvProgressCallback pfnProgress = nullptr;
    uint64_t uOptions = 0;
    int iFrameRate = 0;  // Pushed only
};


// Starts the job on the prepared readers; returns the export's code.
using VideoJobSetup = std::function<int(SourceReader* main, SourceReader* right, int iSpeed, int iQuality,
                                        int iResolutionType, const char* szDstFile)>;

// The checks that precede any change to the engine: names, resolution and admission.
// Returns 0 when the call may go on, else the refusal code (its message already posted).
int CheckVideoExport(const VideoExportRequest& request);

// The whole export: the checks, then the reader settings and source opening, the clamping
// of speed and quality, and the hand-over to `setup`.
int RunVideoExport(const VideoExportRequest& request, const VideoJobSetup& setup);

// Reader settings derived from the option bits.
int AudioLayoutFromOptions(uint64_t uOptions);
