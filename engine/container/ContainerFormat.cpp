/*
 * Writes, opens and swaps container files. Joining and rebuilding write a header first, then
 * stream the body parts through a small buffer while an MD5 digest and the job's progress counter
 * run along, and append the digest last. Part sizes are taken from the header and never measured,
 * so the header must be filled in beforehand. A rebuild reads the old stream strictly forward from
 * where OpenContainer left it and writes to a side file, which CommitRebuild then exchanges with
 * the container.
 */
#include "container/ContainerFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "container/FilePaths.h"
#include "frame/JobStatus.h"

namespace {

// av_md5_alloc takes its memory from libavutil's allocator, so it has to go back through av_free
// and not through delete.
struct Md5Deleter {
    void operator()(AVMD5* p) const { av_free(p); }
};
using Md5 = std::unique_ptr<AVMD5, Md5Deleter>;

// Null when the allocation fails. Callers must test for that before they rely on a digest, because
// a null context makes CopyPart skip the hashing silently.
Md5 StartMd5() {
    Md5 md5(av_md5_alloc());
    if (md5) av_md5_init(md5.get());
    return md5;
}

constexpr size_t kChunk = 1024;

// Reads exactly n bytes; false when the source holds fewer (a missing file holds none).
bool ReadChunk(iLoadArc& source, uint8_t* buffer, size_t n) {
    // The distance the position moved is the evidence of a full read, so a short read shows up as
    // a smaller difference than n.
    const int64_t before = source.GetPosition();
    source.Serialize(buffer, n);
    return source.GetPosition() - before == static_cast<int64_t>(n);
}

// Copies `size` bytes in 1024-byte chunks from `source` to `out`, feeding the digest and the
// job's save counter, and `oldMd5` (the digest of the body being copied from) when given.
// False, with the copy stopped, when the source is null or ends early: the container would
// otherwise hold zeros where the part's data belongs.
bool CopyPart(iLoadArc* source, uint64_t size, iArc& out, AVMD5* md5, JobStatus* job, AVMD5* oldMd5 = nullptr) {
    uint8_t buffer[kChunk];
    while (size > 0) {
        // The last chunk takes the rest: a part of 2500 bytes goes through as 1024, 1024 and 452.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kChunk));
        // An empty part never gets here, so its source may be null or a file that does not exist.
        if (source == nullptr || !ReadChunk(*source, buffer, n)) return false;
        out.Serialize(buffer, n);
        if (md5 != nullptr) av_md5_update(md5, buffer, static_cast<int>(n));
        if (oldMd5 != nullptr) av_md5_update(oldMd5, buffer, static_cast<int>(n));
        // Only copied bytes count. HashPart leaves the counter alone, which lets nSaveDone end
        // exactly at the new body's size.
        if (job != nullptr) job->nSaveDone += n;
        size -= n;
    }
    return true;
}

// Reads past an old part that the rebuild replaces, feeding it to the old body's digest only.
bool HashPart(iLoadArc& source, uint64_t size, AVMD5* oldMd5) {
    uint8_t buffer[kChunk];
    while (size > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kChunk));
        // The read also moves the old stream past the replaced part, so that the next CopyPart
        // starts at the right place.
        if (!ReadChunk(source, buffer, n)) return false;
        av_md5_update(oldMd5, buffer, static_cast<int>(n));
        size -= n;
    }
    return true;
}

// After the old body has been read to its end: whether the digest stored there is the one of
// the bytes read. A rebuild writes a fresh digest, so it must not carry damage over under it.
bool OldDigestMatches(iLoadArc& oldBody, AVMD5* oldMd5) {
    // The stream must stand directly behind the last old part. Finalising ends the digest context,
    // so this can be asked once per context.
    uint8_t stored[kDigestSize] = {};
    uint8_t computed[kDigestSize] = {};
    if (!ReadChunk(oldBody, stored, sizeof stored)) return false;
    av_md5_final(oldMd5, computed);
    return std::memcmp(stored, computed, sizeof stored) == 0;
}

// A null context yields sixteen zero bytes. JoinContainer can reach that case, but then reports
// failure to FinishOutput and the file is removed.
void WriteDigest(iArc& out, AVMD5* md5) {
    uint8_t digest[16] = {};
    if (md5 != nullptr) av_md5_final(md5, digest);
    out.Serialize(digest, sizeof digest);
}

// Only the text is folded to lower case, so the suffix must be passed in lower case: ".OMB"
// matches ".omb".
bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be;
        // hence the detour through unsigned char.
        const auto a = static_cast<unsigned char>(text[text.size() - n + i]);
        if (std::tolower(a) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

}  // namespace

// Adds up the parts from the stream position without ever letting a sum wrap. With a start of 152
// and a length of 1000, parts of 832 bytes end at 984 and leave exactly the 16 digest bytes; 833
// would fail.
bool ContainerBodyIsComplete(const ContainerHeader& h, const bsFileRead& body) {
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(body.GetLength(), 0));
    const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(body.GetPosition(), 0));
    const uint64_t sizes[] = {h.lDirectorySize, h.lRecordsSize, h.lTileDataSize, h.lAudioHeadInfoSize,
                              h.lAudioStreamTotalSize, h.iSubtitleSize};
    uint64_t end = start;
    for (uint64_t s : sizes) {
        // The first test keeps length - s from wrapping below zero, and the second keeps end
        // within the file after every step.
        if (s > length || end > length - s) return false;
        end += s;
    }
    // The loop guarantees end <= length, even if all sizes are zero, so this subtraction cannot
    // wrap.
    return static_cast<uint64_t>(kDigestSize) <= length - end;
}

namespace {

// Closes a joined or rebuilt file; when it is incomplete (bComplete false, a write or the close
// failed) removes it, so that no half-written file is left under the name.
bool FinishOutput(bsFileWrite& out, const std::string& target, bool bComplete) {
    // After a failed write the chain stops before Close, so the failure branch closes the file
    // itself before removing it.
    const bool ok = !out.HasFailed() && out.Close() && bComplete;
    if (!ok) {
        out.Close();
        RemoveFile(target);
    }
    return ok;
}

}  // namespace

// The suffix is appended and replaces no extension: "a.omb" gives "a.omb.datahi", and the backup
// becomes "a.ombbk.omb".
std::string PartPath(const std::string& szContainer, const char* szSuffix) {
    return szContainer + szSuffix;
}

// Going through uint32_t first keeps a negative value from being sign-extended to 64 bits. For 300
// frames at 30000/1001 the result is 300 * 1001 * 1000 / 30000 = 10010 ms.
uint64_t VideoDurationMs(uint32_t iFrames, int32_t iFrameRateNum, int32_t iFrameRateDen) {
    const uint64_t num = static_cast<uint32_t>(iFrameRateNum);
    const uint64_t den = static_cast<uint32_t>(iFrameRateDen);
    return num == 0 ? 0 : iFrames * den * 1000 / num;
}

// An unknown code leaves both outputs untouched, which SetAudioLayout relies on to keep the
// earlier counts.
bool AudioLayoutStreams(int32_t code, int32_t& iStreams, int32_t& iChannels) {
    switch (code) {
        case 0: iStreams = 1; iChannels = 1; return true;
        case 1: iStreams = 1; iChannels = 2; return true;
        case 2: iStreams = 6; iChannels = 1; return true;
        case 3: iStreams = 4; iChannels = 1; return true;
        case 4: iStreams = 7; iChannels = 1; return true;
        default: return false;
    }
}

// The result is dropped, so the code is stored even when it is unknown. A caller that must refuse
// such a code asks AudioLayoutStreams directly, as ContainerReader does.
void ContainerHeader::SetAudioLayout(int32_t code) {
    iAudioLayoutCode = code;
    AudioLayoutStreams(code, iAudioStreams, iAudioStreamChannels);
}

// Without a comment this is 152, already a multiple of 8; a comment of 3 bytes ends at 155 and
// moves the body to 160.
uint64_t ContainerHeader::BodyStart() const {
    return (static_cast<uint64_t>(kHeaderFixedSize) + sComment.size() + 7) / 8 * 8;
}

// The sum is not checked for overflow. The rebuild functions therefore run ContainerBodyIsComplete
// on the old header before they use it.
uint64_t ContainerHeader::BodySize() const {
    return lDirectorySize + lRecordsSize + lTileDataSize + lAudioHeadInfoSize + lAudioStreamTotalSize +
           iSubtitleSize;
}

// Reading and writing share this one list, so its order and the field widths are the file layout.
// It covers 128 bytes: with the 16 of the signature before it and the 8 of the comment length
// after it, that makes kHeaderFixedSize, 152.
void ContainerHeader::TransferFields(iArc& ar) {
    ar.Transfer(iVersion).Transfer(iVideoCodec).Transfer(iStereo).Transfer(iFaceTiles).Transfer(iFrameCount);
    ar.Transfer(iReservedA).Transfer(iFrameRateNum).Transfer(iFrameRateDen);
    ar.Transfer(iAudioCodec).Transfer(iAudioLayoutCode).Transfer(lTotalAudioFrameNum);
    ar.Transfer(iAudioSampleRate).Transfer(iAudioSampleFormat).Transfer(iSamplesPerAudioFrame);
    ar.Transfer(lDirectorySize).Transfer(lRecordsSize).Transfer(lTileDataSize);
    ar.Transfer(lAudioHeadInfoSize).Transfer(lAudioStreamTotalSize);
    ar.Transfer(iReserved112).Transfer(iTileBorder).Transfer(iReservedB).Transfer(iSubtitleSize);
    for (uint32_t& word : iReservedTail) ar.Transfer(word);
}

void WriteContainerHeader(iArc& ar, const ContainerHeader& header) {
    std::array<uint8_t, 16> signature = kContainerSignature;
    ar.Serialize(signature.data(), signature.size());
    // TransferFields takes its fields by reference for both directions and is not const, so a copy
    // is needed to write from a const header.
    ContainerHeader copy = header;
    copy.TransferFields(ar);
    uint64_t length = copy.sComment.size();
    ar.Transfer(length);
    if (length > 0) ar.Serialize(copy.sComment.data(), length);
    PadToEight(ar);
}

// Only zeros and large borders are replaced. Negative values pass through, and running it twice
// changes nothing more.
void NormaliseHeader(ContainerHeader& h) {
    if (h.iVersion < 10008)
        h.iTileBorder = 0;
    else
        h.iTileBorder = std::min(h.iTileBorder, 16);
    if (h.iFrameRateDen == 0) h.iFrameRateDen = 1;
    if (h.iFrameRateNum == 0) h.iFrameRateNum = 1;
    if (h.iAudioSampleRate == 0) h.iAudioSampleRate = 1;
    if (h.iSamplesPerAudioFrame == 0) h.iSamplesPerAudioFrame = 1;
}

// The caller's header is assigned only at the very end, so it keeps its old content whenever null
// is returned.
std::unique_ptr<bsFileRead> OpenContainer(const char* szPath, ContainerHeader& header) {
    if (szPath == nullptr) return nullptr;
    const std::string path = szPath;
    // Five characters are the four of the extension and at least one in front of it.
    if (path.size() < 5 || !(EndsWithNoCase(path, ".omv") || EndsWithNoCase(path, ".omb"))) return nullptr;
    auto stream = std::make_unique<bsFileRead>(szPath);
    if (!stream->IsOpen() || stream->GetLength() == 0) return nullptr;

    std::array<uint8_t, 16> signature{};
    stream->Serialize(signature.data(), signature.size());
    if (signature != kContainerSignature && signature != kContainerSignatureAlt) return nullptr;

    ContainerHeader h;
    h.TransferFields(*stream);
    uint64_t length = 0;
    stream->Transfer(length);
    // The text cannot be longer than what is left of the file; reading stops at its end.
    const uint64_t left = static_cast<uint64_t>(std::max<int64_t>(stream->GetLength() - stream->GetPosition(), 0));
    h.sComment.reserve(static_cast<size_t>(std::min<uint64_t>(length, 1000)));
    // A stated length of 5000 with 100 bytes left in the file gives a text of 100 bytes.
    h.sComment.resize(static_cast<size_t>(std::min(length, left)));
    if (!h.sComment.empty()) stream->Serialize(h.sComment.data(), h.sComment.size());
    NormaliseHeader(h);
    // The stream counts are not in the file and must be derived after reading. An unknown code
    // leaves the defaults, one stream of two channels.
    h.SetAudioLayout(h.iAudioLayoutCode);
    // This puts the stream at the body start, the position from which ContainerBodyIsComplete and
    // the rebuilds count.
    PadToEight(*stream);
    header = std::move(h);
    return stream;
}

// Fields not assigned here keep the struct defaults, such as nine face tiles and a rate of 1/1.
// The frame counts are assigned because their default is 1 and not 0.
ContainerHeader NewVideoContainerHeader() {
    ContainerHeader h;
    h.iVersion = kContainerVersion;
    h.iVideoCodec = kCodecH264;
    h.iFrameCount = 0;
    h.iReservedA = 8;
    h.iAudioCodec = kCodecFlac;
    h.SetAudioLayout(0);
    h.lTotalAudioFrameNum = 0;
    h.iAudioSampleRate = 48000;
    h.iAudioSampleFormat = kSampleFormatS16;
    h.iSamplesPerAudioFrame = kSamplesPerAudioFrame;
    h.iReservedB = 2;
    return h;
}

bool JoinContainer(const char* szPath, const ContainerHeader& values, JobStatus* job, const char* szPartBase) {
    if (szPath == nullptr) return false;
    const std::string path = szPartBase != nullptr ? szPartBase : szPath;
    // Working on a copy keeps the forced values below from reaching the caller's header.
    ContainerHeader h = values;
    h.iVersion = kContainerVersion;
    h.iVideoCodec = kCodecH264;
    h.iReservedA = 8;
    h.iAudioCodec = kCodecFlac;
    h.iSamplesPerAudioFrame = kSamplesPerAudioFrame;
    h.iReserved112 = 0;
    h.iReservedB = 2;
    // No subtitle part is copied below, so any other size would make readers look for bytes that
    // are not there. It has to be zero before BodySize sets the progress total.
    h.iSubtitleSize = 0;
    h.iReservedTail = {};
    h.sComment.clear();

    if (job != nullptr) {
        job->nSaveTotal = h.BodySize();
        job->nSaveDone = 0;
    }
    bsFileRead directory(PartPath(path, kPartDirectory).c_str());
    bsFileRead records(PartPath(path, kPartRecords).c_str());
    bsFileRead audioIndex(PartPath(path, kPartAudioIndex).c_str());
    bsFileRead tileData(PartPath(path, kPartTileData).c_str());
    bsFileRead audioData(PartPath(path, kPartAudioData).c_str());
    bsFileWrite out(szPath);
    if (!out.IsOpen()) return false;

    WriteContainerHeader(out, h);
    Md5 md5 = StartMd5();
    // The body order differs from the header fields: the audio index comes before the tile data
    // here, while the header stores the tile data size first. ContainerReader::ReadHeader computes
    // its offsets in this same order. The chain stops at the first part that fails.
    const bool bCopied = CopyPart(&directory, h.lDirectorySize, out, md5.get(), job) &&
                         CopyPart(&records, h.lRecordsSize, out, md5.get(), job) &&
                         CopyPart(&audioIndex, h.lAudioHeadInfoSize, out, md5.get(), job) &&
                         CopyPart(&tileData, h.lTileDataSize, out, md5.get(), job) &&
                         CopyPart(&audioData, h.lAudioStreamTotalSize, out, md5.get(), job);
    if (bCopied) WriteDigest(out, md5.get());
    // What was written goes under the name it was written to, never under the parts' base.
    return FinishOutput(out, szPath, bCopied && md5 != nullptr);
}

// Needs oldBody at the body start and uses it up, so another rebuild needs a newly opened stream.
// Fields without a counterpart in the new audio, such as the version, the comment and the subtitle
// size, are carried over.
bool RebuildWithAudio(const char* szPath, const ContainerHeader& oldHeader, bsFileRead& oldBody,
                      const NewAudioParts& audio, JobStatus* job, bool* pDamaged) {
    if (pDamaged != nullptr) *pDamaged = false;
    if (szPath == nullptr || !ContainerBodyIsComplete(oldHeader, oldBody)) return false;
    const std::string path = szPath;
    ContainerHeader h = oldHeader;
    h.iAudioCodec = kCodecFlac;
    h.SetAudioLayout(audio.iAudioLayoutCode);
    h.lTotalAudioFrameNum = audio.lTotalAudioFrameNum;
    h.iAudioSampleRate = audio.iAudioSampleRate;
    h.iAudioSampleFormat = audio.iAudioSampleFormat;
    h.lAudioHeadInfoSize = audio.lAudioHeadInfoSize;
    h.lAudioStreamTotalSize = audio.lAudioStreamTotalSize;
    if (job != nullptr) {
        job->nSaveTotal = h.BodySize();
        job->nSaveDone = 0;
    }

    bsFileRead newIndex(PartPath(path, kPartAudioIndex).c_str());
    bsFileRead newData(PartPath(path, kPartAudioData).c_str());
    const std::string target = PartPath(path, kRebuildSuffix);
    bsFileWrite out(target.c_str());
    if (!out.IsOpen()) return false;
    WriteContainerHeader(out, h);
    Md5 md5 = StartMd5();
    // Two digests run side by side. Kept parts feed both, new parts feed only md5, and replaced
    // parts feed only oldMd5. All reads of oldBody must follow the old file's part order, or the
    // old digest cannot match.
    Md5 oldMd5 = StartMd5();
    if (!md5 || !oldMd5) return FinishOutput(out, target, false);
    // The old parts that are replaced are still read, for the old body's digest.
    const bool bCopied = CopyPart(&oldBody, oldHeader.lDirectorySize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lRecordsSize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&newIndex, h.lAudioHeadInfoSize, out, md5.get(), job) &&
                         HashPart(oldBody, oldHeader.lAudioHeadInfoSize, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lTileDataSize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&newData, h.lAudioStreamTotalSize, out, md5.get(), job) &&
                         HashPart(oldBody, oldHeader.lAudioStreamTotalSize, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.iSubtitleSize, out, md5.get(), job, oldMd5.get());
    const bool bOldIntact = bCopied && OldDigestMatches(oldBody, oldMd5.get());
    // Set only when everything was copied and the old digest then failed. A copy that stopped
    // early returns false with the flag still clear.
    if (bCopied && !bOldIntact && pDamaged != nullptr) *pDamaged = true;
    if (bOldIntact) WriteDigest(out, md5.get());
    return FinishOutput(out, target, bOldIntact);
}

// A size of 0 removes the subtitles, and the ".datasubt" file is then not needed.
bool RebuildWithSubtitles(const char* szPath, const ContainerHeader& oldHeader, bsFileRead& oldBody,
                          uint32_t iSubtitleSize, JobStatus* job, bool* pDamaged) {
    if (pDamaged != nullptr) *pDamaged = false;
    if (szPath == nullptr || !ContainerBodyIsComplete(oldHeader, oldBody)) return false;
    const std::string path = szPath;
    ContainerHeader h = oldHeader;
    h.iAudioCodec = kCodecFlac;
    h.iSubtitleSize = iSubtitleSize;
    if (job != nullptr) {
        job->nSaveTotal = h.BodySize();
        job->nSaveDone = 0;
    }

    bsFileRead newSubtitles(PartPath(path, kPartSubtitles).c_str());
    const std::string target = PartPath(path, kRebuildSuffix);
    bsFileWrite out(target.c_str());
    if (!out.IsOpen()) return false;
    WriteContainerHeader(out, h);
    Md5 md5 = StartMd5();
    Md5 oldMd5 = StartMd5();
    if (!md5 || !oldMd5) return FinishOutput(out, target, false);
    // The old subtitles are hashed last among the old parts, which leaves the old stream at its
    // stored digest, where OldDigestMatches expects it.
    const bool bCopied = CopyPart(&oldBody, oldHeader.lDirectorySize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lRecordsSize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lAudioHeadInfoSize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lTileDataSize, out, md5.get(), job, oldMd5.get()) &&
                         CopyPart(&oldBody, oldHeader.lAudioStreamTotalSize, out, md5.get(), job, oldMd5.get()) &&
                         HashPart(oldBody, oldHeader.iSubtitleSize, oldMd5.get()) &&
                         CopyPart(&newSubtitles, h.iSubtitleSize, out, md5.get(), job);
    const bool bOldIntact = bCopied && OldDigestMatches(oldBody, oldMd5.get());
    if (bCopied && !bOldIntact && pDamaged != nullptr) *pDamaged = true;
    if (bOldIntact) WriteDigest(out, md5.get());
    return FinishOutput(out, target, bOldIntact);
}

bool CommitRebuild(const char* szPath) {
    if (szPath == nullptr) return false;
    const std::string path = szPath;
    const std::string rebuilt = PartPath(path, kRebuildSuffix);
    const std::string backup = PartPath(path, kBackupSuffix);
    // Tested before anything is touched; otherwise a missing rebuild would cost the earlier backup
    // and move the container away for nothing.
    if (!FileExists(rebuilt)) return false;
    RemoveFile(backup);
    // When this fails the container still has its own name, but the earlier backup is already
    // gone.
    if (!RenameFile(path, backup)) return false;
    if (RenameFile(rebuilt, path)) return true;
    RenameFile(backup, path);
    return false;
}
