// The .omb container: signature, fixed header, six body parts, MD5 digest of the body and an
// optional preview block at the end. Parts are produced into files beside the output and
// joined once; the audio and subtitle jobs rebuild a container into ".ombsk" and swap it in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/ByteStreams.h"

struct JobStatus;

// The signature every container is written with, and an older one that readers still accept.
inline constexpr std::array<uint8_t, 16> kContainerSignature = {
    0xa8, 0x85, 0xa3, 0x66, 0x18, 0x4a, 0x8a, 0x4f, 0xac, 0xd4, 0x62, 0xaf, 0x76, 0x9a, 0x59, 0xd0};
inline constexpr std::array<uint8_t, 16> kContainerSignatureAlt = {
    0x86, 0xfb, 0x0a, 0xe7, 0xfa, 0x76, 0x35, 0x4b, 0x8c, 0xfc, 0x28, 0x72, 0x70, 0xb4, 0x20, 0x8c};

inline constexpr int32_t kContainerVersion = 10015;
inline constexpr int32_t kCodecH264 = 27;   // AV_CODEC_ID_H264
inline constexpr int32_t kCodecFlac = 86028;  // AV_CODEC_ID_FLAC
inline constexpr int32_t kSampleFormatS16 = 1;  // AV_SAMPLE_FMT_S16
inline constexpr int32_t kSamplesPerAudioFrame = 1024;
// Offset of the comment text; the body starts here rounded up to a multiple of 8.
inline constexpr int64_t kHeaderFixedSize = 152;
inline constexpr int64_t kDigestSize = 16;

// Suffixes of the files kept beside a container (appended to its full path).
inline constexpr const char* kPartDirectory = ".datahi";
inline constexpr const char* kPartRecords = ".datacb";
inline constexpr const char* kPartTileData = ".databk";
inline constexpr const char* kPartAudioIndex = ".dataau0";
inline constexpr const char* kPartAudioData = ".dataau1";
inline constexpr const char* kPartSubtitles = ".datasubt";
inline constexpr const char* kPartSnapshot = ".imagebk";
inline constexpr const char* kRebuildSuffix = ".ombsk";
inline constexpr const char* kBackupSuffix = "bk.omb";

std::string PartPath(const std::string& szContainer, const char* szSuffix);

// Streams and channels per stream of an audio layout code; false for an unknown code.
bool AudioLayoutStreams(int32_t iAudioLayoutCode, int32_t& iStreams, int32_t& iChannels);

// Length of a video in milliseconds, frames * den * 1000 / num in unsigned 64-bit arithmetic
// (0 for a zero numerator); the limit for its audio and the range of its subtitles.
uint64_t VideoDurationMs(uint32_t iFrames, int32_t iFrameRateNum, int32_t iFrameRateDen);

// In-memory form of the header fields, in file order. The defaults are those of a header that
// has not been read or filled yet (they are not the values a new container is written with).
struct ContainerHeader {
    int32_t iVersion = 0;
    int32_t iVideoCodec = 28;
    int32_t iStereo = 0;
    int32_t iFaceTiles = 9;
    uint32_t iFrameCount = 1;
    int32_t iReservedA = 8;
    int32_t iFrameRateNum = 1;
    int32_t iFrameRateDen = 1;
    int32_t iAudioCodec = kCodecFlac;
    int32_t iAudioLayoutCode = 0;
    uint32_t lTotalAudioFrameNum = 1;
    int32_t iAudioSampleRate = 0;
    int32_t iAudioSampleFormat = 0;
    int32_t iSamplesPerAudioFrame = kSamplesPerAudioFrame;
    uint64_t lDirectorySize = 0;
    uint64_t lRecordsSize = 0;
    uint64_t lTileDataSize = 0;
    uint64_t lAudioHeadInfoSize = 0;
    uint64_t lAudioStreamTotalSize = 0;
    uint32_t iReserved112 = 0;
    int32_t iTileBorder = 0;
    int32_t iReservedB = 0;
    uint32_t iSubtitleSize = 0;
    std::array<uint32_t, 4> iReservedTail{};
    std::string sComment;

    // Not stored: derived from iAudioLayoutCode.
    int32_t iAudioStreams = 1;
    int32_t iAudioStreamChannels = 2;
    int32_t iUnused = 0;

    // Sets the layout code together with its derived stream counts (unknown codes keep them).
    void SetAudioLayout(int32_t code);
    // Body start: the comment end rounded up to a multiple of 8.
    uint64_t BodyStart() const;
    uint64_t DurationMs() const { return VideoDurationMs(iFrameCount, iFrameRateNum, iFrameRateDen); }
    // Sum of the six part sizes (directory to subtitles).
    uint64_t BodySize() const;
    // Fields from iVersion to the last reserved word, without signature or comment.
    void TransferFields(iArc& ar);
};

// Writes signature, fields, comment and the padding that ends the header.
void WriteContainerHeader(iArc& ar, const ContainerHeader& header);
// Zero tile border for versions before 10008 (else at most 16); zero rates and frame sizes
// read as 1.
void NormaliseHeader(ContainerHeader& header);

// Opens a ".omb" or ".omv" container and reads its header; the stream is left at the body.
// Null for a wrong extension, an unopenable or empty file or a foreign signature.
std::unique_ptr<bsFileRead> OpenContainer(const char* szPath, ContainerHeader& header);

// True when the parts the header names and the digest after them all lie inside the file,
// counted from the stream's position (the body start, as OpenContainer leaves it).
bool ContainerBodyIsComplete(const ContainerHeader& header, const bsFileRead& body);

// Header of a container written by the video job: the constant fields set, no audio yet
// (layout 0, 0 frames, 48000 Hz, signed 16-bit). The job fills in the rest.
ContainerHeader NewVideoContainerHeader();

// Joins the five part files beside szPath, or beside szPartBase when the container is written
// under another name (directory, records, audio index, tile data, audio data) into it, copying exactly the sizes in `header` and writing the MD5 of the
// body after them. The constant header fields are forced to their written values and the
// subtitle part is empty. A part file missing or shorter than its recorded size fails the
// join, which then removes the unfinished container rather than leave it. Progress goes to
// the job's save counters. False when the container could not be written completely.
bool JoinContainer(const char* szPath, const ContainerHeader& header, JobStatus* job,
                   const char* szPartBase = nullptr);

// The new audio of an audio replacement.
struct NewAudioParts {
    int32_t iAudioLayoutCode = 0;
    uint32_t lTotalAudioFrameNum = 0;
    int32_t iAudioSampleRate = 48000;
    int32_t iAudioSampleFormat = kSampleFormatS16;
    uint64_t lAudioHeadInfoSize = 0;
    uint64_t lAudioStreamTotalSize = 0;
};

// Rebuild the container at szPath into szPath + ".ombsk" from the old header and body stream
// (as OpenContainer left them), with the audio parts taken from the ".dataau0"/".dataau1" files
// or the subtitle part from the ".datasubt" file. The old container is never modified. The old
// body is read whole (also the parts that are replaced) and checked against its stored digest
// on the way, so no damage is passed on under a fresh digest. False, with the unfinished
// ".ombsk" removed, when the old body is incomplete or its digest does not match (then
// *pDamaged is set), a new part file is missing or shorter than its recorded size, or the new
// file could not be written completely.
bool RebuildWithAudio(const char* szPath, const ContainerHeader& oldHeader, bsFileRead& oldBody,
                      const NewAudioParts& audio, JobStatus* job, bool* pDamaged = nullptr);
bool RebuildWithSubtitles(const char* szPath, const ContainerHeader& oldHeader, bsFileRead& oldBody,
                          uint32_t iSubtitleSize, JobStatus* job, bool* pDamaged = nullptr);

// Puts a finished rebuild in place: deletes the old backup (szPath + "bk.omb"), renames the
// container to the backup name and the ".ombsk" file to the container. When the last rename
// fails the container is moved back, so the path never ends up empty.
bool CommitRebuild(const char* szPath);
