// ConvertOmvLib: converts panoramic VR media into tiled, streamable VR containers (.omb).
//
// The library does all media work on threads of its own and reports through two callbacks:
// every text message goes to the message callback given to InitConvertOMV (UTF-8, one line
// feed at the end, valid only during the call), and progress goes once a second to the
// progress callback of the running job as (done, total, stage code).
//
// Stage codes: 1 pre-processing, 2 video, 3 audio, 4 subtitles, 5 saving (units of 10,000
// bytes), 8 building the mapping tables, 9 panorama pictures; 6 success, 7 failure or cancel.
//
// Functions keep C++ linkage: a function is exported together with its parameter list.
#ifndef CONVERTOMV_LIB_H
#define CONVERTOMV_LIB_H

#include <cstdint>

#if defined(_WIN32)
#  if defined(CONVERTOMV_BUILDING_LIBRARY)
#    define CONVERTOMV_API __declspec(dllexport)
#  else
#    define CONVERTOMV_API __declspec(dllimport)
#  endif
#else
#  define CONVERTOMV_API __attribute__((visibility("default")))
#endif

// Receives every engine message.
typedef void (*ConvertOmvMessageCallback)(const char* text);
// Receives (done, total, stage code) once a second while a job runs, and once after it ends.
typedef void (*ConvertOmvProgressCallback)(int done, int total, int code);

// One picture plane pushed by a host program (frame-by-frame creation).
struct bsPtrDataPitch {
    uint8_t* data;   // first byte of the plane's first row
    int32_t pitch;   // bytes from the start of one row to the start of the next
    int32_t size;    // number of bytes of the plane to take, counted from data
};

// --- Engine control --------------------------------------------------------------------------
// iFlags bit 0: one frame-batch work area instead of two; bit 1: half the encoding workers.
// szWorkDir: folder for the mapping cache files.
CONVERTOMV_API bool InitConvertOMV(int iFlags, ConvertOmvMessageCallback pfnMessage, const char* szWorkDir);
CONVERTOMV_API void UnInitConvertOMV();
CONVERTOMV_API void CancelCurConvert();
CONVERTOMV_API const char* GetConOmvVersionString();

// --- Video conversion ------------------------------------------------------------------------
// Return codes (ConvertOmvFormat.h): 0 accepted; 1 output name or suffix, or its folder is
// missing or cannot be written; 2 resolution not a multiple of 256; 3 resolution out of range;
// 4 source unreadable; 5 the output (or a part file beside it) is one of the sources;
// 6 source picture too small; 7 source bit rate too low; 8 engine not initialised or a name
// missing; 9 another job running, another job writing the same output, or the two eye
// sources differ in size.
// An existing output is replaced only when the new container is complete; a failed or
// cancelled job leaves it as it was.
// uOptions: 0x2 Ambisonic W,X,Y,Z; 0x4 Ambisonic W,Y,Z,X (neither: quad surround);
// 0x40 flip the source upside down; 0x80 quality boost.
CONVERTOMV_API int ConvertOMV(bool isSphere, bool isStereo, const char* szSrcFile, const char* szDstFile,
                              int iSpeed, int iQuality, int iResolutionType,
                              ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions);
CONVERTOMV_API int ConvertOMV180(bool isStereo, const char* szSrcFile, const char* szDstFile,
                                 int iSpeed, int iQuality, int iResolutionType,
                                 ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions);
CONVERTOMV_API int ConvertOMV_3D2S(const char* szLeftFile, const char* szRightFile, const char* szDstFile,
                                   int iSpeed, int iQuality, int iResolutionType,
                                   ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions);

// --- Frame-by-frame creation -----------------------------------------------------------------
// A host that makes 360-degree pictures itself (top-bottom stereo with isStereo) builds a
// container from them: CreateOMV_OneFrame, one push per picture, then FinishedOMV, which returns
// once the container is saved (CancelCurConvert instead ends the job without it).
// CreateOMV_OneFrame returns the video exports' codes 0, 1, 2, 3, 8 and 9, and 10 for a frame
// rate outside 1..1000. uOptions: 0x2 / 0x4 as above; 0x40 clear: every picture is turned upside
// down (stored bottom-up), 0x40 set: pictures are taken top row first.
// Pushes take the picture's planes (Y, U, V for the planar formats 1..9, one packed plane for
// 10..15; see PushPixelFormat) and copy them before they return, so the buffers may be reused at
// once. Every picture of a job has the size of its first one. bKeyFrame starts a new key-frame
// range (the first picture always does, and every 31st picture after a range start). A push
// waits while two pictures are queued. Codes (PushCode in ConvertOmvFormat.h): 0 queued;
// -1 engine not initialised; -2 a plane pointer is null; -3 no frame-by-frame job accepts
// pictures (none started, FinishedOMV or a cancel came first, the job has ended, also while
// waiting); -4 format code not 1..15; -5 width or height not positive, too large, or unlike the
// job's first picture; -6 a plane the format needs does not cover the picture (null data, pitch
// shorter than a row, size below pitch x (rows - 1) + one row). Refused pictures are not queued.
// FinishedOMV always returns 0; with no frame-by-frame job running it returns at once.
CONVERTOMV_API int CreateOMV_OneFrame(bool isStereo, const char* szDstFile, int iSpeed, int iQuality,
                                      int iFrameRate, int iDestResolutionType,
                                      ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions);
CONVERTOMV_API int AddOneFrameImageYUV(bsPtrDataPitch* pY, bsPtrDataPitch* pU, bsPtrDataPitch* pV,
                                       bool bKeyFrame, int iFormatCode, int iWidth, int iHeight);
CONVERTOMV_API int AddOneFrameImageRGB(bsPtrDataPitch* pRGB, bool bKeyFrame, int iFormatCode,
                                       int iWidth, int iHeight);
CONVERTOMV_API int FinishedOMV();

// --- Panorama pictures -----------------------------------------------------------------------
CONVERTOMV_API int CreateOMVStaticImage(bool isStereo, const char** pszSrcFiles, const char** pszDstFiles,
                                        int iCount, int iDestResolutionType,
                                        ConvertOmvProgressCallback pfnProgress);

// --- Audio and subtitle replacement ----------------------------------------------------------
CONVERTOMV_API int AddAudioData(const char* szAudioFile, const char* szDstFile,
                                ConvertOmvProgressCallback pfnProgress, unsigned long long uOptions);
CONVERTOMV_API int AddSubTitlesData(const char* szSubtitleFile1, const char* szSubtitleFile2,
                                    const char* szDstFile, ConvertOmvProgressCallback pfnProgress);

// --- CDN packaging ---------------------------------------------------------------------------
// Cuts the container szSrcFile (D:/v/movie.omb) into the index file D:/v/movie.<szSuffix> and
// one piece per frame batch in the folder D:/v/movie. Posts no messages. Return codes
// (CdnExportCode in ConvertOmvFormat.h): 0 accepted; 1 a packaging job (or another job) is
// running; 2 engine not initialised; 3 a name is null; 4 the path is shorter than 5 characters
// or the suffix is empty; 5 not a container; 6 container version below 10013; 7 an output
// would be the container (suffix equal to its extension, no extension, same file); 8 the
// folder cannot take the files; 9 the container is damaged or shorter than its sizes claim.
// Every file is written under a temporary name and renamed when complete, the index last.
CONVERTOMV_API int ConvToHttpCdnFile(const char* szSrcFile, const char* szSuffix,
                                     ConvertOmvProgressCallback pfnProgress);

#endif
