// ConvertOmvLib: the numbers that callers, the engine and readers of its files share — the
// exports' return codes, option bits and progress stage codes, the limits of a job, and the
// fixed sizes of the container's records. Header only: including it links nothing.
#ifndef CONVERTOMV_FORMAT_H
#define CONVERTOMV_FORMAT_H

#include <cstdint>

// --- Export return codes of the video exports --------------------------------------------------
enum ExportCode : int {
    kAccepted = 0,
    kBadOutputName = 1,
    kResolutionNotMultiple = 2,
    kResolutionOutOfRange = 3,
    kSourceUnreadable = 4,
    kOutputIsSource = 5,  // the output, or a file written beside it, is one of the sources
    kSourceTooSmall = 6,
    kBitRateTooLow = 7,
    kNotInitialised = 8,
    kBusy = 9,
};

// --- Return codes of ConvToHttpCdnFile ------------------------------------------------------------
enum CdnExportCode : int {
    kCdnAccepted = 0,
    kCdnBusy = 1,            // a packaging job runs (here, or for the same index file in another
                             // process), or another job of the engine does
    kCdnNotInitialised = 2,  // the engine's converter object is missing
    kCdnNameMissing = 3,     // the container path or the suffix is null
    kCdnNameTooShort = 4,    // the container path has fewer than 5 characters, or the suffix is empty
    kCdnNotContainer = 5,    // the file cannot be read or starts with neither container signature
    kCdnOldVersion = 6,      // the container's version is below 10013
    kCdnNameClash = 7,       // an output would be the container itself: the suffix is the container's
                             // own extension (any letter case) or a path, the path has no extension,
                             // or an output name leads to the container's file
    kCdnFolderUnusable = 8,  // the folder beside the container cannot take the output files
    kCdnDamaged = 9,         // the container is shorter than its sizes claim, or its directory,
                             // audio index or subtitles contradict its header
};

inline constexpr uint32_t kCdnMinVersion = 10013;

// --- Frame-by-frame creation -------------------------------------------------------------------
// CreateOMV_OneFrame returns the video exports' codes (0, 1, 2, 3, 8, 9) and this one:
enum FrameByFrameCode : int {
    kFrameRateOutOfRange = 10,  // iFrameRate is not 1 .. omv::kMaxPushFrameRate pictures a second
};

// Return codes of AddOneFrameImageYUV and AddOneFrameImageRGB. A refused picture is not queued
// and the job (if any) goes on.
enum PushCode : int {
    kPushQueued = 0,
    kPushNotInitialised = -1,  // the engine's converter object or main source reader is missing
    kPushNullPlane = -2,       // a plane descriptor pointer is null
    kPushNoJob = -3,           // no frame-by-frame job accepts pictures: none was started, FinishedOMV
                               // or a cancel came first, or the job has ended (also for a push that
                               // was waiting for room in the queue when that happened)
    kPushBadFormat = -4,       // iFormatCode is not one of the PushPixelFormat codes 1 .. 15
    kPushBadSize = -5,         // width or height is not positive or too large for a picture, or
                               // differs from the size of the job's first picture
    kPushPlanesTooSmall = -6,  // a plane the format needs does not cover the picture: its data is
                               // null, its pitch is shorter than one row, or its size is below
                               // pitch x (rows - 1) + the bytes of one row
};

// iFormatCode of a pushed picture; the names are FFmpeg's pixel format names.
enum PushPixelFormat : int {
    kPushYuv420p = 1,      // planar Y, U, V
    kPushYuv422p = 2,
    kPushYuv444p = 3,
    kPushYuv420p10le = 4,  // 16-bit little-endian samples from here to code 9
    kPushYuv422p10le = 5,
    kPushYuv444p10le = 6,
    kPushYuv420p12le = 7,
    kPushYuv422p12le = 8,
    kPushYuv444p12le = 9,
    kPushRgb24 = 10,       // one packed plane from here on
    kPushBgr24 = 11,
    kPushRgba = 12,
    kPushBgra = 13,
    kPushArgb = 14,
    kPushAbgr = 15,
};

// --- Stage codes of the progress callback ------------------------------------------------------
enum ProgressCode : int {
    kProgressIdle = 0,  // never sent by the engine; front-ends show it before the first report
    kProgressPrepare = 1,
    kProgressVideo = 2,
    kProgressAudio = 3,
    kProgressSubtitle = 4,
    kProgressSave = 5,  // counts in units of kSaveProgressUnit bytes
    kProgressSucceeded = 6,
    kProgressFailed = 7,
    kProgressMapping = 8,
    kProgressPanorama = 9,
};

namespace omv {

inline constexpr uint64_t kSaveProgressUnit = 10000;

// --- Option bits of the video exports ----------------------------------------------------------
inline constexpr unsigned long long kOptionAmbisonicWxyz = 0x2;  // sound is Ambisonic W,X,Y,Z
inline constexpr unsigned long long kOptionAmbisonicWyzx = 0x4;  // sound is Ambisonic W,Y,Z,X
inline constexpr unsigned long long kOptionFlip = 0x40;          // source is upside down
inline constexpr unsigned long long kOptionBoost = 0x80;         // quality boost
// CreateOMV_OneFrame reads kOptionFlip the other way round: without it every pushed picture is
// turned upside down (pictures stored bottom-up), with it pictures are taken top row first.

// Highest frame rate of a frame-by-frame job, in pictures a second.
inline constexpr int kMaxPushFrameRate = 1000;

// --- Faces and tiles ---------------------------------------------------------------------------
inline constexpr int kFaces = 6;
inline constexpr int kTileEdge = 256;        // luma pixels per tile edge; the face edge is N tiles
inline constexpr int kTileChromaEdge = kTileEdge / 2;
inline constexpr int kMinTilesMono = 5;      // N of a mono job
inline constexpr int kMinTilesStereo = 4;    // N of a stereo job
inline constexpr int kMaxTiles = 24;
inline constexpr int kMinSourceEdge = 5760;  // a video source must be at least this wide or high
// Overlap of neighbouring tiles in pixels.
inline constexpr int kMinTileBorder = 1;
inline constexpr int kMaxTileBorder = 4;

// --- Sound -------------------------------------------------------------------------------------
// The sample rates a container's sound is written with (the nearest to the source's).
inline constexpr int32_t kAudioSampleRates[4] = {8000, 44100, 48000, 192000};
// The rate stated by a container without sound.
inline constexpr int32_t kSilentSampleRate = 48000;

// --- Batches -----------------------------------------------------------------------------------
// Frames are rendered, encoded and written in batches of at most this many; a key-frame range
// of the source is never longer either.
inline constexpr int kBatchFrames = 31;
// Tile-picture slots of a tile store: one per batch frame and one spare.
inline constexpr int kTileSlots = 32;
static_assert(kTileSlots == kBatchFrames + 1);

// --- Per-batch records of the container --------------------------------------------------------
// Index record of one tile and frame: four layer markers, then four uint32 packet sizes.
inline constexpr int kTileFrameRecordBytes = 4 + 4 * 4;
static_assert(kTileFrameRecordBytes == 20);
// Exposure statistics of one tile and frame.
inline constexpr int kExposureBytesPerTileFrame = 30;
inline constexpr int kExposureBytesPerTileBatch = kBatchFrames * kExposureBytesPerTileFrame;
static_assert(kExposureBytesPerTileBatch == 930);
// Corner levels of one grid point and frame: a black level and a white clip on each face.
inline constexpr int kCornerBytesPerPointFrame = 2 * kFaces;
static_assert(kCornerBytesPerPointFrame == 12);
inline constexpr int kCornerBytesPerPointBatch = kBatchFrames * kCornerBytesPerPointFrame;
static_assert(kCornerBytesPerPointBatch == 372);

// --- Preview block at the end of a container ---------------------------------------------------
// One or two BGR pictures of this size, two 16-byte descriptors and a closing marker.
inline constexpr int kPreviewWidth = 1024;
inline constexpr int kPreviewHeight = 512;
inline constexpr uint32_t kPreviewPictureBytes = kPreviewWidth * kPreviewHeight * 3;
inline constexpr uint32_t kPreviewClosingMarker[4] = {0x612DBE51, 0x03C54303, 0x9D69873C, 0xC05C1380};
// Descriptor 1 of a block that holds picture 0 only.
inline constexpr uint32_t kPreviewNoSecondPicture[4] = {3072, 0, 0, 0};
inline constexpr int kPreviewDescriptorBytes = 16;
inline constexpr int kPreviewMarkerBytes = 16;

// --- Resampling tables -------------------------------------------------------------------------
// A footprint tap counts only above this weight; every table builder must apply the same test
// for the tables to come out identical.
inline constexpr double kTapWeightThreshold = 0.001;

}  // namespace omv

#endif
