// The engine's only way to get pictures and audio packets out of a source: a video file
// read through FFmpeg, a Radiance HDR picture, or pictures pushed by a host program. Pictures
// are always delivered as 16-bit planar YUV.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ConvertOmvLib.h"
#include "frame/EngineLock.h"
#include "frame/FfmpegPtr.h"

struct JobStatus;

// One queued picture of frame-by-frame mode; the reader owns the plane copies.
struct PushedFrame {
    int32_t width = 0;
    int32_t height = 0;
    int32_t iFormatCode = 0;
    std::vector<std::vector<uint8_t>> planeData;  // owned copies of the caller's planes
    std::vector<bsPtrDataPitch> planes;           // data points into planeData
    bool bKeyFrame = false;
    bool bYuvPush = false;
};

// Key-frame plan entry: frames [first, end); the first frame of each range is a key frame.
struct KeyRange {
    uint32_t first = 0;
    uint32_t end = 0;
    bool operator==(const KeyRange&) const = default;
};

// Set whenever a source is opened, for the stages after the reader: whether the source has
// more than 8 bits per sample, and the smallest level span of the per-face level stretch.
extern std::atomic<bool> g_bHighDepthSource;
extern std::atomic<int> g_iLevelSpanMin;

// Paths ending in ".hdr", ".rgbe" or ".xyze" (any case) are Radiance pictures.
bool IsHdrSourcePath(const char* szPath);
// The pixel format of a pushed frame's iFormatCode (1 ... 15); AV_PIX_FMT_NONE otherwise.
AVPixelFormat PixelFormatForCode(int iFormatCode);
// Whether a pixel format carries more than 8 bits per sample.
bool IsHighDepthFormat(int iPixelFormat);
// Whether `count` plane descriptors cover a width x height picture of `format`: every plane the
// format has is there with data, a pitch of at least one row and a size of at least
// pitch x (rows - 1) + one row. Planes beyond the format's own are not looked at.
bool PushedPlanesCover(AVPixelFormat format, int width, int height, const bsPtrDataPitch* planes, std::size_t count);

// Key-frame planning. Ranges shorter than this are merged into a neighbour.
constexpr uint32_t kMinKeyRange = 496;
// Longest range for a frame rate: 1.2 seconds of frames, at most 31 and at least 1.
uint32_t LongestKeyRange(int64_t numerator, int64_t denominator);
// Removes ranges shorter than kMinKeyRange, giving their frames to a neighbour.
void MergeShortRanges(std::vector<KeyRange>& plan);
// Cuts every range longer than `longest` into near-equal pieces.
void SplitLongRanges(std::vector<KeyRange>& plan, uint32_t longest);

class SourceReader {
public:
    SourceReader();
    virtual ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Opens a source video (an audio-only file when bAllowNoVideo) or an HDR picture.
    bool OpenSource(const char* szPath, bool bAllowNoVideo = false);
    // Releases everything that belongs to the open source; the job settings stay.
    void CloseSource();
    // Closes and reopens the same file so that reading starts again at its beginning.
    void ReopenSource();
    // Reads all packets once: counts frames into the reader and the job, builds vKeyPlan.
    void ScanSource(JobStatus* job);
    // True when a new picture is in the planes; false at the end of the source or on failure.
    // In push mode a frame of unknown format, or whose planes are smaller than its size and
    // format need, is dropped and gives false.
    bool NextPicture();
    // File sources: from now on each picture is decoded on a thread of its own while the caller
    // works on the one before, for the first `pictures` pictures; NextPicture hands them over in
    // order, with the same results as reading them itself. Anything else reads as before.
    void StartReadingAhead(uint32_t pictures);
    // Ends reading ahead (waiting for a picture being decoded); one decoded and not taken is
    // dropped, so the reader stands past it.
    void StopReadingAhead();
    // Makes the scaler fit a pushed frame; false for a frame without a known pixel format.
    bool PreparePushScaler(const PushedFrame& frame);

    // Frame-by-frame mode: extends the key-frame plan by one pushed picture (under lockQueue,
    // as the plan then grows on the pushing thread while the job reads it).
    void ExtendPushPlan(bool bKeyFrame);
    // Frame-by-frame mode: waits until a pushed picture is queued or bAbort is set (so that the
    // plan already holds that picture's key flag); true when one is queued.
    bool WaitForPushedPicture();
    // Frame-by-frame mode: the job has ended; no further picture is taken and the queued ones
    // are dropped.
    void EndPushing();
    // True when frame n starts a key-frame range (or is frame 0).
    bool IsKeyFrameStart(uint32_t n) const;
    // Whether pictures are now converted through tables read off the scaler (see SampleTables).
    bool ConvertsByTables() const { return m_sampleTables.bVerified; }

    std::vector<KeyRange> vKeyPlan;
    std::atomic<bool> bPushMode{false};
    std::atomic<bool> bAbort{false};
    int32_t iPushFrameRate = 30;
    mutable EngineLock lockQueue;
    std::vector<PushedFrame> vFrameQueue;
    // Size of the first picture pushed into the running frame-by-frame job (0 before it);
    // guarded by lockQueue.
    int32_t iPushWidth = 0;
    int32_t iPushHeight = 0;
    int32_t iAudioLayout = 1;
    bool bOutput444 = false;
    bool bFlipSource = false;
    bool isSphere = true;
    bool isStereo = false;
    bool is180 = false;
    bool bHdrSource = false;
    int32_t iHdrWidth = 0;
    int32_t iHdrHeight = 0;
    std::vector<uint16_t> vHdrPixels;
    std::vector<uint16_t> vPlaneY;
    std::vector<uint16_t> vPlaneU;
    std::vector<uint16_t> vPlaneV;
    bool bSnapshotTaken = false;
    ff::InputFormat m_in_fmt_ctx;
    ff::CodecContext m_in_dec_ctx;
    uint32_t iVideoFrames = 0;
    uint32_t iAudioPackets = 0;
    int64_t nVideoBitRate = 0;
    ff::CodecContext m_in_audio_ctx;
    ff::Packet m_packet;
    int iPixelFormat = 0;
    char m_path[1024] = {};
    int32_t iSourceWidth = 0;
    int32_t iSourceHeight = 0;
    int32_t iPictureWidth = 0;
    int32_t iPictureHeight = 0;
    int32_t m_video_index = -1;
    int32_t m_audio_index = -1;
    ff::Sws m_sws_ctx;
    ff::Frame m_frame;

private:
    bool OpenVideoDecoder();
    bool OpenAudioDecoder();
    bool NextFilePicture(std::vector<uint16_t>& y, std::vector<uint16_t>& u, std::vector<uint16_t>& v);
    bool NextPushedPicture();
    bool TakeAheadPicture();
    void ReadAheadLoop();
    // Makes m_sws_ctx convert w x h pictures of `format` into `target`.
    bool EnsureScaler(int width, int height, int format, int target);
    // Converts one picture into the planes y, u and v (by default the delivered ones).
    bool ConvertPicture(const uint8_t* const src[4], const int srcStride[4], int width, int height, int format,
                        bool output444);
    bool ConvertPicture(const uint8_t* const src[4], const int srcStride[4], int width, int height, int format,
                        bool output444, std::vector<uint16_t>& y, std::vector<uint16_t>& u,
                        std::vector<uint16_t>& v);

    struct ReadAhead;
    std::unique_ptr<ReadAhead> m_ahead;

    // Where the scaler's conversion takes every sample on its own (8-bit planar sources whose
    // chroma keeps its size), a table per plane gives the same values for a fraction of the
    // work. The tables are read off the scaler for the job's exact picture size and formats,
    // and used only after the first real picture came out of both alike.
    struct SampleTables {
        bool bTried = false;     // made (or found not to apply) for the current scaler
        bool bReady = false;     // every plane's conversion is one value per sample value
        bool bVerified = false;  // a real picture came out the same from the tables
        uint16_t plane[3][256] = {};
    };
    // Reads the tables off the current scaler; false where its conversion is not sample by
    // sample or the format is not one the tables serve.
    bool MakeSampleTables(int width, int height, int format, int target);
    void MapPlane(int p, const uint8_t* src, int srcStride, int w, int h, uint16_t* out) const;
    void MapPlanes(const uint8_t* const src[4], const int srcStride[4], int width, int height, bool output444,
                   std::vector<uint16_t>& y, std::vector<uint16_t>& u, std::vector<uint16_t>& v) const;
    bool EnsureScaledFrame(int width, int height, int target);
    SampleTables m_sampleTables;

    ff::Frame m_scaled;        // padded scaler output, copied into the planes
    std::vector<uint8_t> m_pushInput[4];  // padded copies of a pushed frame's planes
    bool m_bDraining = false;  // the end-of-stream packet has gone to the decoder
    int m_swsFormat = -1;      // source and target formats m_sws_ctx was made for
    int m_swsTarget = -1;
};
