// CDN packaging: a finished container cut into one index file and one piece per frame batch,
// so that a player can fetch a stretch of the video from a plain HTTP download CDN. The
// container is read and checked by LoadCdnPackage (on the caller's thread, cheap: header,
// directory, audio index and subtitles only); WriteCdnFiles then writes the files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "container/ContainerFormat.h"

struct JobStatus;

inline constexpr int kCdnMaxAudioStreams = 12;

// One audio time step of the container: where each stream's packet lies in the audio data part.
struct CdnAudioFrame {
    uint32_t iFrameNumber = 0;
    std::array<uint64_t, kCdnMaxAudioStreams> nPosition{};
    std::array<uint32_t, kCdnMaxAudioStreams> iSize{};
};

struct CdnSubtitle {
    uint32_t iStart = 0;  // milliseconds
    uint32_t iEnd = 0;
    std::u16string text;  // at most 4096 code units
};

// One entry of the container's batch directory and the audio frames and subtitle entries that
// fall into it. The attached items are consecutive in the package's lists, so a range names them.
struct CdnBatch {
    uint32_t iFirstFrame = 0;
    uint32_t iEndFrame = 0;
    uint32_t iRecordPosition = 0;
    size_t nFirstAudio = 0;
    size_t nAudioCount = 0;
    size_t nFirstSubtitle = 0;
    size_t nSubtitleCount = 0;
};

// Everything the packaging job needs from the container besides the batch records and the
// stream bytes, which it reads batch by batch.
struct CdnPackage {
    std::string szContainer;
    std::string szSuffix;
    std::string szFolder;  // the container path without its last four characters
    ContainerHeader header;  // raw: none of OpenContainer's normalisations
    std::vector<uint8_t> vHeaderBytes;  // the container's bytes from iVersion to the comment's end
    int64_t nBodyStart = 0;
    int32_t iAudioStreams = 0;  // 0 for an unknown layout code
    std::vector<CdnBatch> vBatches;
    std::vector<CdnAudioFrame> vAudioFrames;
    std::vector<CdnSubtitle> vSubtitles;  // first subtitle layer only

    void Clear() { *this = CdnPackage(); }
};

// Index file: the folder path, ".", the suffix.
std::string CdnIndexPath(const std::string& szFolder, const std::string& szSuffix);
// Piece of batch `batch`: "<folder>/KALO_A<faceTiles, 2 digits><stereo>_<batch, 5 digits>.<suffix>".
std::string CdnPiecePath(const std::string& szFolder, int32_t iFaceTiles, int32_t iStereo, size_t batch,
                         const std::string& szSuffix);

// True when a file name (no folder) has the form of a piece with this suffix,
// "KALO_A<2+ digits><stereo digit>_<5+ digits>.<suffix>"; the batch number goes to *pBatch.
bool IsCdnPieceName(const std::string& name, const std::string& szSuffix, size_t* pBatch = nullptr);

// The names a package writes besides the pieces' folder: the index and every piece, each with
// its temporary name.
std::vector<std::string> CdnOutputNames(const CdnPackage& package);

// Reads and checks the container; returns 0 or kCdnNotContainer, kCdnOldVersion, kCdnDamaged.
// Every count and size is checked against the file's length before anything is sized from it.
// Zero frame-rate numerator and zero samples per audio frame are read as 1.
int LoadCdnPackage(const std::string& szContainer, const std::string& szSuffix, CdnPackage& package);

// The end of a batch in microseconds, end * den * 1,000,000 / num, truncated (num 0 reads as 1;
// saturates instead of overflowing).
int64_t CdnBatchEndMicros(uint32_t iEndFrame, int32_t iFrameRateNum, int32_t iFrameRateDen);

// Attaches audio frames and subtitle entries to the batches: a batch takes the audio frames that
// start before its end time and the subtitle entries whose start is before it, in list order.
void AttachCdnMedia(CdnPackage& package, JobStatus* job);

// Creates the pieces' folder and writes the index file and every piece, each under a temporary
// name renamed into place once complete; the index is renamed last, so it never lists a piece
// that is missing. Pieces of an earlier packaging that the new index does not list (names of
// the piece pattern with this suffix) are then removed. On a write failure or a record that points outside the container, the
// temporary file is removed and false returned.
bool WriteCdnFiles(const CdnPackage& package, JobStatus* job);
