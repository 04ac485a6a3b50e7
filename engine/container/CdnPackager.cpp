#include "container/CdnPackager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "ConvertOmvFormat.h"
#include "container/FilePaths.h"
#include "frame/ByteStreams.h"
#include "frame/JobStatus.h"
#include "frame/OutputFiles.h"

namespace {

constexpr uint32_t kMaxSubtitleUnits = 4096;
constexpr uint64_t kCopyChunk = 64 * 1024;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Sizes of the per-batch records of K frames with k tiles per face edge, in file order.
struct RecordSizes {
    uint64_t index, offsetTables, exposure, corners;
    uint64_t Total() const { return index + offsetTables + exposure + corners; }
};

RecordSizes BatchRecordSizes(uint64_t K, uint64_t k) {
    const uint64_t tiles = 6 * k * k;
    return {K * tiles * omv::kTileFrameRecordBytes, 4 * tiles * 8, K * omv::kExposureBytesPerTileFrame * k * k,
            K * omv::kCornerBytesPerPointFrame * (k + 1) * (k + 1)};
}

// a * b / c truncated, in a width that cannot overflow for any 32-bit operands, saturated to
// the 64-bit range.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
    if (c == 0) return 0;
#if defined(__SIZEOF_INT128__)
    __extension__ typedef __int128 Wide;
    const Wide q = static_cast<Wide>(a) * b / c;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
#else
    const long double q = static_cast<long double>(a) * b / c;
    if (q >= 9.2e18L) return std::numeric_limits<int64_t>::max();
    if (q <= -9.2e18L) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
#endif
}

// True when [start, start + size) lies inside [0, limit).
bool Fits(uint64_t start, uint64_t size, uint64_t limit) { return start <= limit && size <= limit - start; }

bool ReadAt(bsFileRead& file, uint64_t at, void* p, uint64_t n) {
    if (n == 0) return true;
    if (!file.Seek(static_cast<int64_t>(at), SEEK_SET)) return false;
    file.Serialize(p, n);
    return file.GetPosition() == static_cast<int64_t>(at + n);
}

// Copies n bytes from the container at `at` into the piece, one chunk at a time.
bool CopyRange(bsFileRead& in, uint64_t at, uint64_t n, bsFileWrite& out, std::vector<uint8_t>& buffer) {
    if (n == 0) return true;
    if (!in.Seek(static_cast<int64_t>(at), SEEK_SET)) return false;
    while (n > 0) {
        const uint64_t step = std::min(n, kCopyChunk);
        const int64_t before = in.GetPosition();
        in.Serialize(buffer.data(), step);
        if (in.GetPosition() - before != static_cast<int64_t>(step)) return false;
        out.Serialize(buffer.data(), step);
        if (out.HasFailed()) return false;
        n -= step;
    }
    return true;
}

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t GetU64(const uint8_t* p) { return GetU32(p) | static_cast<uint64_t>(GetU32(p + 4)) << 32; }

// Offsets of the parts inside the file.
struct PartOffsets {
    uint64_t directory, records, audioIndex, tileData, audioData, subtitles, end;
};

PartOffsets Offsets(const CdnPackage& p) {
    const ContainerHeader& h = p.header;
    PartOffsets o{};
    o.directory = static_cast<uint64_t>(p.nBodyStart);
    o.records = o.directory + h.lDirectorySize;
    o.audioIndex = o.records + h.lRecordsSize;
    o.tileData = o.audioIndex + h.lAudioHeadInfoSize;
    o.audioData = o.tileData + h.lTileDataSize;
    o.subtitles = o.audioData + h.lAudioStreamTotalSize;
    o.end = o.subtitles + h.iSubtitleSize;
    return o;
}

int LoadDirectory(bsFileRead& file, const PartOffsets& at, CdnPackage& p) {
    const ContainerHeader& h = p.header;
    const uint64_t count = h.lDirectorySize / 12;
    std::vector<uint8_t> bytes(static_cast<size_t>(count * 12));
    if (!ReadAt(file, at.directory, bytes.data(), bytes.size())) return kCdnDamaged;
    p.vBatches.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        CdnBatch batch;
        batch.iFirstFrame = GetU32(&bytes[i * 12]);
        batch.iEndFrame = GetU32(&bytes[i * 12 + 4]);
        batch.iRecordPosition = GetU32(&bytes[i * 12 + 8]);
        // A batch never holds more frames than the encoder's batch limit; an entry that ends
        // before it starts or spans more would size the records from garbage.
        if (batch.iEndFrame < batch.iFirstFrame || batch.iEndFrame - batch.iFirstFrame > omv::kBatchFrames)
            return kCdnDamaged;
        const uint64_t size = BatchRecordSizes(batch.iEndFrame - batch.iFirstFrame, h.iFaceTiles).Total();
        if (!Fits(batch.iRecordPosition, size, h.lRecordsSize)) return kCdnDamaged;
        p.vBatches.push_back(batch);
    }
    return kCdnAccepted;
}

int LoadSubtitles(bsFileRead& file, const PartOffsets& at, CdnPackage& p) {
    const uint32_t size = p.header.iSubtitleSize;
    if (size == 0) return kCdnAccepted;
    bsMemRead part;
    part.Buffer().resize(size);
    if (!ReadAt(file, at.subtitles, part.Buffer().data(), size)) return kCdnDamaged;
    uint32_t first = 0, second = 0;
    part.Transfer(first).Transfer(second);
    for (uint32_t i = 0; i < first; ++i) {
        // Every entry takes at least 12 bytes, so a count beyond the part is caught here before
        // it sizes the list.
        if (part.GetLength() - part.GetPosition() < 12) return kCdnDamaged;
        CdnSubtitle entry;
        uint32_t units = 0;
        part.Transfer(entry.iStart).Transfer(entry.iEnd).Transfer(units);
        units = std::min(units, kMaxSubtitleUnits);
        if (static_cast<uint64_t>(part.GetLength() - part.GetPosition()) < uint64_t{units} * 2) return kCdnDamaged;
        entry.text.resize(units);
        for (char16_t& c : entry.text) {
            uint16_t unit = 0;
            part.Transfer(unit);
            c = static_cast<char16_t>(unit);
        }
        p.vSubtitles.push_back(std::move(entry));
    }
    return kCdnAccepted;
}

int LoadAudioIndex(bsFileRead& file, const PartOffsets& at, CdnPackage& p) {
    const ContainerHeader& h = p.header;
    int32_t streams = 0, channels = 0;
    if (!AudioLayoutStreams(h.iAudioLayoutCode, streams, channels)) streams = 0;
    p.iAudioStreams = std::clamp(streams, 0, kCdnMaxAudioStreams);
    const uint64_t frames = h.lTotalAudioFrameNum;
    if (frames == 0) return kCdnAccepted;
    // Every audio frame has at least one pair in the index, also under a layout code this
    // engine does not know; a count the index cannot hold is damage, not a size to allocate.
    const uint64_t pairsPerFrame = std::max<uint64_t>(p.iAudioStreams, 1);
    if (frames > h.lAudioHeadInfoSize / (8 * pairsPerFrame)) return kCdnDamaged;
    std::vector<uint8_t> index(static_cast<size_t>(frames * p.iAudioStreams * 8));
    if (!ReadAt(file, at.audioIndex, index.data(), index.size())) return kCdnDamaged;
    p.vAudioFrames.resize(static_cast<size_t>(frames));
    const uint8_t* pair = index.data();
    for (uint64_t i = 0; i < frames; ++i) {
        CdnAudioFrame& frame = p.vAudioFrames[i];
        frame.iFrameNumber = static_cast<uint32_t>(i);
        for (int j = 0; j < p.iAudioStreams; ++j, pair += 8) {
            frame.iSize[j] = GetU32(pair);
            frame.nPosition[j] = GetU32(pair + 4);
            if (!Fits(frame.nPosition[j], frame.iSize[j], h.lAudioStreamTotalSize)) return kCdnDamaged;
        }
    }
    return kCdnAccepted;
}

bool RemoveAndFail(const std::string& temporary) {
    RemoveFile(temporary);
    return false;
}

bool WriteIndex(const CdnPackage& p, const std::string& temporary) {
    bsFileWrite out(temporary.c_str());
    std::vector<uint8_t> head = p.vHeaderBytes;
    out.Serialize(head.data(), head.size());
    PadToEight(out);
    std::vector<uint8_t> list;
    PutU32(list, static_cast<uint32_t>(p.vBatches.size()));
    for (const CdnBatch& b : p.vBatches) {
        PutU32(list, b.iFirstFrame);
        PutU32(list, b.iEndFrame);
    }
    out.Serialize(list.data(), list.size());
    return out.IsOpen() && !out.HasFailed() && out.Close();
}

// Writes piece `b` under `temporary`; removes it again on failure.
bool WritePiece(const CdnPackage& p, size_t b, bsFileRead& in, std::vector<uint8_t>& buffer,
                const std::string& temporary) {
    const ContainerHeader& h = p.header;
    const CdnBatch& batch = p.vBatches[b];
    const PartOffsets at = Offsets(p);
    const uint64_t k = static_cast<uint64_t>(h.iFaceTiles);
    const uint64_t tiles = 6 * k * k;
    const uint64_t K = batch.iEndFrame - batch.iFirstFrame;
    const RecordSizes sizes = BatchRecordSizes(K, k);

    // The records lie inside the file: LoadCdnPackage checked them against the records part.
    std::vector<uint8_t> records(static_cast<size_t>(sizes.Total()));
    if (!ReadAt(in, at.records + batch.iRecordPosition, records.data(), records.size())) return false;
    const uint8_t* index = records.data();
    const uint8_t* offsets = index + sizes.index;  // table 0; tables 1 to 3 are not packaged
    const uint8_t* exposure = offsets + sizes.offsetTables;

    bsFileWrite out(temporary.c_str());
    if (!out.IsOpen()) return RemoveAndFail(temporary);

    std::vector<uint8_t> head;
    head.reserve(static_cast<size_t>(4 + 5 * K * tiles));
    PutU32(head, 0);
    for (uint64_t r = 0; r < K * tiles; ++r) {
        const uint8_t* record = index + r * omv::kTileFrameRecordBytes;
        head.push_back(record[0]);
        PutU32(head, GetU32(record + 4));
    }
    out.Serialize(head.data(), head.size());
    out.Serialize(const_cast<uint8_t*>(exposure), sizes.exposure + sizes.corners);

    for (uint64_t t = 0; t < tiles; ++t) {
        uint64_t length = 0;
        for (uint64_t f = 0; f < K; ++f) length += GetU32(index + (f * tiles + t) * omv::kTileFrameRecordBytes + 4);
        if (length == 0) continue;
        const uint64_t start = GetU64(offsets + t * 8);
        // A stream that would reach past the tile data part points into other parts or beyond
        // the file: the container is damaged and the piece would be garbage.
        if (!Fits(start, length, h.lTileDataSize)) return RemoveAndFail(temporary);
        if (!CopyRange(in, at.tileData + start, length, out, buffer)) return RemoveAndFail(temporary);
    }

    std::vector<uint8_t> counts;
    PutU32(counts, static_cast<uint32_t>(batch.nAudioCount));
    PutU32(counts, static_cast<uint32_t>(batch.nSubtitleCount));
    if (batch.nAudioCount > 0) PutU32(counts, p.vAudioFrames[batch.nFirstAudio].iFrameNumber);
    out.Serialize(counts.data(), counts.size());
    for (size_t i = 0; i < batch.nAudioCount; ++i) {
        const CdnAudioFrame& frame = p.vAudioFrames[batch.nFirstAudio + i];
        for (int j = 0; j < p.iAudioStreams; ++j) {
            if (frame.iSize[j] == 0) continue;
            uint32_t size = frame.iSize[j];
            out.Transfer(size);
            if (!CopyRange(in, at.audioData + frame.nPosition[j], size, out, buffer))
                return RemoveAndFail(temporary);
        }
    }
    for (size_t i = 0; i < batch.nSubtitleCount; ++i) {
        const CdnSubtitle& entry = p.vSubtitles[batch.nFirstSubtitle + i];
        std::vector<uint8_t> bytes;
        PutU32(bytes, entry.iStart);
        PutU32(bytes, entry.iEnd);
        PutU32(bytes, static_cast<uint32_t>(entry.text.size()));
        for (char16_t c : entry.text) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        out.Serialize(bytes.data(), bytes.size());
    }
    if (out.HasFailed() || !out.Close()) return RemoveAndFail(temporary);
    return true;
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the pieces an earlier packaging left in the folder that the new index does not list:
// more batches then, or another tile grid. Only names of the piece pattern with this suffix
// are touched; anything else in the folder is the user's.
void RemoveStalePieces(const CdnPackage& p) {
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(Utf8Path(p.szFolder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string u8 = it->path().filename().u8string();
        const std::string name(u8.begin(), u8.end());
        size_t batch = 0;
        if (!IsCdnPieceName(name, p.szSuffix, &batch)) continue;
        const std::u8string expected =
            Utf8Path(CdnPiecePath(p.szFolder, p.header.iFaceTiles, p.header.iStereo, batch, p.szSuffix)).filename().u8string();
        if (batch < p.vBatches.size() && std::string(expected.begin(), expected.end()) == name) continue;
        stale.push_back(it->path());
    }
    for (const std::filesystem::path& path : stale) std::filesystem::remove(path, ec);
}

}  // namespace

bool IsCdnPieceName(const std::string& name, const std::string& szSuffix, size_t* pBatch) {
    const std::string prefix = "KALO_A";
    const std::string tail = "." + szSuffix;
    if (name.size() <= prefix.size() + tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
    const size_t cut = middle.find('_');
    if (cut == std::string::npos) return false;
    const std::string grid = middle.substr(0, cut), batch = middle.substr(cut + 1);
    // Two or more digits of tiles per face edge, the stereo digit, five or more batch digits.
    if (grid.size() < 3 || !AllDigits(grid) || batch.size() < 5 || !AllDigits(batch) || batch.size() > 18) return false;
    if (pBatch != nullptr) *pBatch = static_cast<size_t>(std::stoull(batch));
    return true;
}

std::string CdnIndexPath(const std::string& szFolder, const std::string& szSuffix) { return szFolder + "." + szSuffix; }

std::string CdnPiecePath(const std::string& szFolder, int32_t iFaceTiles, int32_t iStereo, size_t batch,
                         const std::string& szSuffix) {
    char name[64];
    std::snprintf(name, sizeof name, "KALO_A%02d%d_%05zu.", iFaceTiles, iStereo, batch);
    return szFolder + kSeparator + name + szSuffix;
}

std::vector<std::string> CdnOutputNames(const CdnPackage& p) {
    std::vector<std::string> names;
    const std::string index = CdnIndexPath(p.szFolder, p.szSuffix);
    names.push_back(index);
    names.push_back(SavingPath(index));
    names.push_back(OutputLock::LockPath(index));
    for (size_t b = 0; b < p.vBatches.size(); ++b) {
        const std::string piece = CdnPiecePath(p.szFolder, p.header.iFaceTiles, p.header.iStereo, b, p.szSuffix);
        names.push_back(piece);
        names.push_back(SavingPath(piece));
    }
    return names;
}

int LoadCdnPackage(const std::string& szContainer, const std::string& szSuffix, CdnPackage& p) {
    p.Clear();
    bsFileRead file(szContainer.c_str());
    if (!file.IsOpen()) return kCdnNotContainer;
    std::array<uint8_t, 16> signature{};
    file.Serialize(signature.data(), signature.size());
    if (signature != kContainerSignature && signature != kContainerSignatureAlt) return kCdnNotContainer;

    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(file.GetLength(), 0));
    ContainerHeader& h = p.header;
    h.TransferFields(file);
    uint64_t commentLength = 0;
    file.Transfer(commentLength);
    if (length < static_cast<uint64_t>(kHeaderFixedSize)) return kCdnDamaged;
    if (static_cast<uint32_t>(h.iVersion) < kCdnMinVersion) return kCdnOldVersion;
    if (commentLength > length - kHeaderFixedSize) return kCdnDamaged;
    h.sComment.resize(static_cast<size_t>(commentLength));
    if (commentLength > 0) file.Serialize(h.sComment.data(), commentLength);

    bsMemWrite raw;
    h.TransferFields(raw);
    raw.Transfer(commentLength);
    if (commentLength > 0) raw.Serialize(h.sComment.data(), commentLength);
    p.vHeaderBytes = raw.Buffer();

    p.szContainer = szContainer;
    p.szSuffix = szSuffix;
    p.szFolder = szContainer.substr(0, szContainer.size() - 4);
    p.nBodyStart = static_cast<int64_t>(h.BodyStart());

    // The tile grid sizes every record; the piece names hold it in two digits.
    if (h.iFaceTiles < 1 || h.iFaceTiles > 32) return kCdnDamaged;
    // The packager divides by these; a zero reads as 1, as OpenContainer reads it.
    if (h.iFrameRateNum == 0) h.iFrameRateNum = 1;
    if (h.iSamplesPerAudioFrame == 0) h.iSamplesPerAudioFrame = 1;

    uint64_t end = static_cast<uint64_t>(p.nBodyStart);
    for (uint64_t size : {h.lDirectorySize, h.lRecordsSize, h.lAudioHeadInfoSize, h.lTileDataSize,
                          h.lAudioStreamTotalSize, uint64_t{h.iSubtitleSize}}) {
        if (!Fits(end, size, length)) return kCdnDamaged;
        end += size;
    }
    const PartOffsets at = Offsets(p);
    if (const int code = LoadDirectory(file, at, p); code != kCdnAccepted) return code;
    if (const int code = LoadSubtitles(file, at, p); code != kCdnAccepted) return code;
    return LoadAudioIndex(file, at, p);
}

int64_t CdnBatchEndMicros(uint32_t iEndFrame, int32_t iFrameRateNum, int32_t iFrameRateDen) {
    const int64_t num = iFrameRateNum == 0 ? 1 : iFrameRateNum;
    return MulDiv(static_cast<int64_t>(iEndFrame) * iFrameRateDen, 1000000, num);
}

void AttachCdnMedia(CdnPackage& p, JobStatus* job) {
    const ContainerHeader& h = p.header;
    const int64_t audioFrames = static_cast<int64_t>(p.vAudioFrames.size());
    const int64_t samplesPerFrame = h.iSamplesPerAudioFrame == 0 ? 1 : h.iSamplesPerAudioFrame;
    int64_t a = 0;
    size_t s = 0;
    for (size_t i = 0; i < p.vBatches.size(); ++i) {
        if (job != nullptr) job->nSaveDone = i * 1000;
        CdnBatch& batch = p.vBatches[i];
        const int64_t t = CdnBatchEndMicros(batch.iEndFrame, h.iFrameRateNum, h.iFrameRateDen);
        // The audio frames whose start lies before the batch's end.
        const int64_t e = std::min(MulDiv(h.iAudioSampleRate, t, samplesPerFrame * 1000000), audioFrames);
        batch.nFirstAudio = static_cast<size_t>(a);
        batch.nAudioCount = 0;
        if (e > a) {
            batch.nAudioCount = static_cast<size_t>(e - a);
            a = e;
        }
        batch.nFirstSubtitle = s;
        while (s < p.vSubtitles.size() && static_cast<int64_t>(p.vSubtitles[s].iStart) * 1000 < t) ++s;
        batch.nSubtitleCount = s - batch.nFirstSubtitle;
    }
}

bool WriteCdnFiles(const CdnPackage& p, JobStatus* job) {
    std::error_code ec;
    const std::filesystem::path folder = Utf8Path(p.szFolder);
    const bool bMadeFolder = std::filesystem::create_directory(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return false;

    // Every file is written under a temporary name first and the set is renamed into place only
    // when all of it is written: a failure leaves an earlier set whole, never old pieces mixed
    // with new ones, and a folder made for this set goes again.
    const std::string index = CdnIndexPath(p.szFolder, p.szSuffix);
    const size_t batches = p.vBatches.size();
    std::vector<std::string> pieces, temporaries;
    for (size_t b = 0; b < batches; ++b) {
        pieces.push_back(CdnPiecePath(p.szFolder, p.header.iFaceTiles, p.header.iStereo, b, p.szSuffix));
        temporaries.push_back(SavingPath(pieces.back()));
    }
    pieces.push_back(index);
    temporaries.push_back(SavingPath(index));
    auto fail = [&]() {
        for (const std::string& temporary : temporaries) RemoveFile(temporary);
        if (bMadeFolder) std::filesystem::remove(folder, ec);  // only while it is empty
        return false;
    };

    bsFileRead in(p.szContainer.c_str());
    if (!in.IsOpen()) return fail();
    std::vector<uint8_t> buffer(static_cast<size_t>(kCopyChunk));
    for (size_t b = 0; b < batches; ++b) {
        if (job != nullptr) job->nSaveDone = 9 * b * 1000;
        if (!WritePiece(p, b, in, buffer, temporaries[b])) return fail();
    }
    if (!WriteIndex(p, temporaries.back())) return fail();
    if (job != nullptr) job->nSaveDone = batches * 9000;
    // The index last: until it is renamed, the earlier index describes what players fetch.
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!ReplaceWithFinished(temporaries[i], pieces[i])) return fail();
    }
    if (job != nullptr) job->nSaveDone = batches * 10000;
    // Once the new index is in place nothing lists the old pieces any more.
    RemoveStalePieces(p);
    return true;
}
