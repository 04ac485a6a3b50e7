// The mapping cache file and the entry point that makes a job's tables ready.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#include <xxhash.h>

#include "frame/ByteStreams.h"
#include "frame/EngineGlobals.h"
#include "frame/JobStatus.h"
#include "frame/Messages.h"
#include "projection/MappingTable.h"
#include "projection/ParallelFor.h"
#include "source/SourceReader.h"

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Savers in other processes and threads may write the same cache at the same time: each one
// writes a file of its own beside the name, and the last complete file renamed into place wins.
std::string TemporaryCachePath(const std::string& path) {
    static std::atomic<uint32_t> iSaves{0};
#if defined(_WIN32)
    const long long nProcessId = _getpid();
#else
    const long long nProcessId = getpid();
#endif
    const unsigned long long nThreadId = std::hash<std::thread::id>{}(std::this_thread::get_id());
    char szSuffix[80];
    std::snprintf(szSuffix, sizeof szSuffix, ".%lld-%llx-%u.part", nProcessId, nThreadId, ++iSaves);
    return path + szSuffix;
}

// Files are read and written in pieces of this size, each hashed right after its transfer
// while it is still in the processor's cache.
constexpr uint64_t kHashPiece = uint64_t{1} << 20;

struct HashStateFree {
    void operator()(XXH3_state_t* p) const { XXH3_freeState(p); }
};
using FaceHash = std::unique_ptr<XXH3_state_t, HashStateFree>;

// The checksum of a face section is seeded with the face number, so sections that trade
// places do not pass either.
FaceHash StartFaceHash(int face) {
    FaceHash hash(XXH3_createState());
    if (!hash || XXH3_64bits_reset_withSeed(hash.get(), static_cast<XXH64_hash_t>(face)) != XXH_OK)
        throw std::bad_alloc();
    return hash;
}

// Moves n bytes through the stream (either direction) and adds them to the face checksum.
void TransferHashed(iArc& ar, XXH3_state_t* hash, void* p, uint64_t n) {
    auto* bytes = static_cast<uint8_t*>(p);
    for (uint64_t done = 0; done < n;) {
        const uint64_t piece = std::min(kHashPiece, n - done);
        ar.Serialize(bytes + done, piece);
        XXH3_64bits_update(hash, bytes + done, static_cast<size_t>(piece));
        done += piece;
    }
}

// The whole file, in the order the loader expects; throws std::bad_alloc.
void WriteCacheFile(iArc& file, const MappingTables& tables) {
    uint64_t magic = kMappingMagic, version = kMappingVersion, end = kMappingEndMarker;
    file.Transfer(magic).Transfer(version);
    for (int face = 0; face < 6; ++face) {
        const MappingTable& t = tables.faces[face];
        const FaceHash hash = StartFaceHash(face);
        uint32_t counts[3] = {static_cast<uint32_t>(t.vLuma.size()), static_cast<uint32_t>(t.vChroma.size()),
                              static_cast<uint32_t>(t.vBlocks.size())};
        TransferHashed(file, hash.get(), counts, sizeof counts);
        TransferHashed(file, hash.get(), const_cast<PixelRecord*>(t.vLuma.data()), 12 * uint64_t{counts[0]});
        TransferHashed(file, hash.get(), const_cast<PixelRecord*>(t.vChroma.data()), 12 * uint64_t{counts[1]});
        for (const EntryBlock& block : t.vBlocks)
            TransferHashed(file, hash.get(), const_cast<uint8_t*>(block.data()), kEntryBlockBytes);
        uint64_t checksum = XXH3_64bits_digest(hash.get());
        file.Transfer(checksum);
    }
    file.Transfer(end);
}

// Every stored record must point inside its face's blocks and at source pixels of eye 0, so
// that the renderer can trust the tables without checking again.
bool RecordsValid(const std::vector<PixelRecord>& records, const MappingTable& table, uint64_t indexLimit) {
    const uint32_t blocks = static_cast<uint32_t>(table.vBlocks.size());
    for (const PixelRecord& r : records) {
        const uint32_t n = r.Count();
        if (n == 0)
            continue;
        if (n > kMaxStoredEntries || r.Block() >= blocks ||
            uint64_t{r.Offset()} + uint64_t{n} * r.EntryBytes() > kEntryBlockBytes)
            return false;
        if (indexLimit == 0)
            continue;
        const uint8_t* p = table.Entries(r);
        for (uint32_t k = 0; k < n; ++k, p += r.EntryBytes())
            if (uint64_t{r.Base()} + ReadSampleEntry(p, r.b3ByteIndex()).relIndex >= indexLimit)
                return false;
    }
    return true;
}

}  // namespace

std::string MappingCachePath(const std::string& workDir, int32_t N, int32_t b, const std::string& layoutName) {
    std::string path = workDir;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += kSeparator;
    char name[256];
    std::snprintf(name, sizeof name, "MappingFile_%d_%d_%s.mapping", N, b, layoutName.c_str());
    return path + name;
}

CacheLoad ReadMappingCache(const std::string& path, int32_t N, MappingTables& tables, const ProjectionSource* pSource) {
    ClearTables(tables);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(path), ec);
    if (!std::filesystem::exists(status))
        return CacheLoad::Missing;
    if (!std::filesystem::is_regular_file(status))
        return CacheLoad::Unreadable;
    // Mapped where the system allows, so that the blocks are read in place; else read.
    const std::shared_ptr<const MappedFile> mapped = MappedFile::Open(path);
    const auto openReader = [&]() -> std::unique_ptr<iLoadArc> {
        if (mapped)
            return std::make_unique<bsViewRead>(mapped->Data(), mapped->Size());
        auto reader = std::make_unique<bsFileRead>(path.c_str());
        return reader->IsOpen() ? std::move(reader) : nullptr;
    };
    const std::unique_ptr<iLoadArc> opened = openReader();
    if (!opened)
        return CacheLoad::Unreadable;
    iLoadArc& file = *opened;
    uint64_t magic = 0, version = 0;
    file.Transfer(magic).Transfer(version);
    if (magic != kMappingMagic)
        return CacheLoad::Damaged;
    if (version != kMappingVersion)
        return CacheLoad::Outdated;

    const uint64_t lumaCount = uint64_t{256} * N * 256 * N, chromaCount = uint64_t{128} * N * 128 * N;
    // Source pixels of eye 0 that indices may address (checked only when the source is known).
    uint64_t lumaLimit = 0, chromaLimit = 0;
    if (pSource) {
        const EyeOffsets eye = EyeOffsetsOf(*pSource);
        const uint64_t W = pSource->iWidth, H = pSource->iHeight;
        lumaLimit = W * H - eye.luma;
        chromaLimit = (W / 2) * (H / 2) - eye.chroma;
    }

    // The face sections first: their counts are checked against N and the bytes the file holds
    // before anything is sized from them, and their positions let the faces load side by side.
    struct FaceSection {
        int64_t start = 0;  // the face's counts
        uint32_t blocks = 0;
    };
    const uint64_t recordBytes = 12 * (lumaCount + chromaCount);
    const auto sectionBytes = [&](uint32_t blocks) {
        return 12 + recordBytes + uint64_t{blocks} * kEntryBlockBytes + 8;
    };
    std::array<FaceSection, 6> sections;
    const int64_t length = file.GetLength();
    int64_t position = file.GetPosition();
    for (FaceSection& section : sections) {
        uint32_t luma = 0, chroma = 0, blocks = 0;
        if (position < 0 || !file.Seek(position, SEEK_SET))
            return CacheLoad::Damaged;
        file.Transfer(luma).Transfer(chroma).Transfer(blocks);
        if (luma != lumaCount || chroma != chromaCount || blocks > kMaxEntryBlocks ||
            file.GetPosition() != position + 12 ||
            static_cast<uint64_t>(length - position) < sectionBytes(blocks) + 8)
            return CacheLoad::Damaged;
        section.start = position;
        section.blocks = blocks;
        position += static_cast<int64_t>(sectionBytes(blocks));
    }
    // Bytes after the end marker mean the file is not what was written.
    uint64_t end = 0;
    if (position + 8 != length || !file.Seek(position, SEEK_SET))
        return CacheLoad::Damaged;
    file.Transfer(end);
    if (end != kMappingEndMarker)
        return CacheLoad::Damaged;

    std::atomic<bool> bDamaged{false}, bUnreadable{false};
    ParallelFor(6, 0, [&](int face) {
        const FaceSection& section = sections[face];
        const std::unique_ptr<iLoadArc> opened = openReader();
        MappingTable& t = tables.faces[face];
        uint64_t stored = 0, computed = 0;
        if (!opened || !opened->Seek(section.start, SEEK_SET)) {
            bUnreadable = true;
            return;
        }
        iLoadArc& reader = *opened;
        try {
            const FaceHash hash = StartFaceHash(face);
            uint32_t counts[3] = {};
            TransferHashed(reader, hash.get(), counts, sizeof counts);
            t.vLuma.resize(lumaCount);
            t.vChroma.resize(chromaCount);
            TransferHashed(reader, hash.get(), t.vLuma.data(), 12 * lumaCount);
            TransferHashed(reader, hash.get(), t.vChroma.data(), 12 * chromaCount);
            t.vBlocks.reserve(section.blocks);
            for (uint32_t k = 0; k < section.blocks; ++k) {
                if (mapped) {
                    // The sizes were checked against the mapping, so every block is there.
                    const uint8_t* p = static_cast<bsViewRead&>(reader).Take(kEntryBlockBytes);
                    if (p == nullptr)
                        break;
                    XXH3_64bits_update(hash.get(), p, kEntryBlockBytes);
                    t.vBlocks.push_back(EntryBlock::InPlace(mapped, p));
                } else {
                    t.vBlocks.push_back(EntryBlock::AllocateForReading());
                    TransferHashed(reader, hash.get(), t.vBlocks.back().data(), kEntryBlockBytes);
                }
            }
            computed = XXH3_64bits_digest(hash.get());
            reader.Transfer(stored);
        } catch (const std::bad_alloc&) {
            bUnreadable = true;
            return;
        }
        // The sizes were checked, so only a file shrinking under us could deliver less.
        const int64_t expected = section.start + static_cast<int64_t>(sectionBytes(section.blocks));
        if (reader.GetPosition() != expected || stored != computed || !RecordsValid(t.vLuma, t, lumaLimit) ||
            !RecordsValid(t.vChroma, t, chromaLimit))
            bDamaged = true;
    });
    if (bUnreadable || bDamaged) {
        ClearTables(tables);
        return bUnreadable ? CacheLoad::Unreadable : CacheLoad::Damaged;
    }
    tables.N = N;
    return CacheLoad::Loaded;
}

bool SaveMappingCache(const std::string& path, const MappingTables& tables) {
    // Written beside its name and renamed when complete, so that the cache name never holds
    // a half-written file.
    const std::string temp = TemporaryCachePath(path);
    bool ok = false;
    {
        bsFileWrite file(temp.c_str());
        if (!file.IsOpen())
            return false;
        try {
            WriteCacheFile(file, tables);
            ok = !file.HasFailed();
        } catch (const std::bad_alloc&) {
        }
        ok = file.Close() && ok;
    }
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(std::filesystem::u8path(temp), std::filesystem::u8path(path), ec);
        ok = !ec;
    }
    if (!ok)
        std::filesystem::remove(std::filesystem::u8path(temp), ec);
    return ok;
}

BuildResult LoadOrBuildTables(JobStatus& job, const SourceReader& reader, int32_t N, MappingTables& tables) {
    return LoadOrBuildTables(job, DescribeSource(reader), N, g_iTileBorder.load(), tables);
}

BuildResult LoadOrBuildTables(JobStatus& job, const ProjectionSource& source, int32_t N, int32_t b,
                              MappingTables& tables) {
    const auto sameSource = [&] {
        const ProjectionSource& s = tables.source;
        return s.layout == source.layout && s.isStereo == source.isStereo && s.iWidth == source.iWidth &&
               s.iHeight == source.iHeight;
    };
    if (tables.bLoaded && tables.N == N && tables.iTileBorder == b && sameSource())
        return BuildResult::Built;

    const std::string path = MappingCachePath(WorkDir(), N, b, LayoutName(source));
    const CacheLoad cache = ReadMappingCache(path, N, tables, &source);
    if (cache == CacheLoad::Loaded) {
        tables.iTileBorder = b;
        tables.source = source;
        tables.bLoaded = true;
        return BuildResult::Built;
    }
    // A missing file is the normal first use; one that is there but unusable gets replaced.
    if (cache == CacheLoad::Damaged)
        PostMessageText("映射缓存文件已损坏，正在重建映射表！");
    else if (cache == CacheLoad::Outdated)
        PostMessageText("映射缓存文件版本不符，正在重建映射表！");
    else if (cache == CacheLoad::Unreadable)
        PostMessageText("映射缓存文件无法读取，正在重建映射表！");

    // The build borrows the frame counters for its progress.
    const int32_t framesDone = job.iFramesDone, framesTotal = job.iFramesTotal;
    job.stages.Set(bStageMapping, true);
    BuildControl control;
    control.pCancel = &job.bCancel;
    control.pDone = &job.iFramesDone;
    control.pTotal = &job.iFramesTotal;
    BuildResult result = BuildAllTables(source, N, b, tables, control);
    job.stages.Set(bStageMapping, false);
    if (result == BuildResult::Built && job.bCancel)
        result = BuildResult::Cancelled;
    // Without a cache file the tables still serve this job.
    if (result == BuildResult::Built && !SaveMappingCache(path, tables))
        PostMessageText("映射缓存文件保存失败，下次转化需要重建映射表！");
    job.iFramesDone = framesDone;
    job.iFramesTotal = framesTotal;
    if (result == BuildResult::TooLarge)
        PostMessageText("分辨率过高，映射表超出容量，请降低分辨率！");
    if (result != BuildResult::Built) {
        ClearTables(tables);
        return result;
    }
    tables.bLoaded = true;
    return result;
}
