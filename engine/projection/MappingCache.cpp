// The mapping cache file and the entry point that makes a job's tables ready.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "frame/ByteStreams.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "jobs/OmvFile.h"
#include "projection/MappingTable.h"
#include "source/SourceReader.h"

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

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

bool LoadMappingCache(const std::string& path, int32_t N, MappingTables& tables, const ProjectionSource* pSource) {
    bsFileRead file(path.c_str());
    if (!file.IsOpen())
        return false;
    uint64_t magic = 0, version = 0;
    file.Transfer(magic).Transfer(version);
    if (magic != kMappingMagic || version != kMappingVersion)
        return false;

    ClearTables(tables);
    const uint64_t lumaCount = uint64_t{256} * N * 256 * N, chromaCount = uint64_t{128} * N * 128 * N;
    // Source pixels of eye 0 that indices may address (checked only when the source is known).
    uint64_t lumaLimit = 0, chromaLimit = 0;
    if (pSource) {
        const EyeOffsets eye = EyeOffsetsOf(*pSource);
        const uint64_t W = pSource->iWidth, H = pSource->iHeight;
        lumaLimit = W * H - eye.luma;
        chromaLimit = (W / 2) * (H / 2) - eye.chroma;
    }
    bool ok = true;
    for (int face = 0; face < 6 && ok; ++face) {
        uint32_t luma = 0, chroma = 0, blocks = 0;
        file.Transfer(luma).Transfer(chroma).Transfer(blocks);
        // Counts are checked against N and the bytes the file still holds before anything is
        // sized from them.
        const uint64_t need = 12 * (lumaCount + chromaCount) + uint64_t{blocks} * kEntryBlockBytes + 8;
        if (luma != lumaCount || chroma != chromaCount || blocks > kMaxEntryBlocks ||
            file.GetPosition() < 0 || static_cast<uint64_t>(file.GetLength() - file.GetPosition()) < need) {
            ok = false;
            break;
        }
        const int64_t start = file.GetPosition();
        MappingTable& t = tables.faces[face];
        t.vLuma.resize(luma);
        t.vChroma.resize(chroma);
        file.Serialize(t.vLuma.data(), 12 * uint64_t{luma});
        file.Serialize(t.vChroma.data(), 12 * uint64_t{chroma});
        t.vBlocks.reserve(blocks);
        for (uint32_t k = 0; k < blocks; ++k) {
            t.vBlocks.push_back(EntryBlock::AllocateForReading());
            file.Serialize(t.vBlocks.back().data(), kEntryBlockBytes);
        }
        // The sizes were checked, so only a file shrinking under us could deliver less.
        if (file.GetPosition() != start + static_cast<int64_t>(need) - 8) {
            ok = false;
            break;
        }
        ok = RecordsValid(t.vLuma, t, lumaLimit) && RecordsValid(t.vChroma, t, chromaLimit);
    }
    uint64_t end = 0;
    if (ok)
        file.Transfer(end);
    if (!ok || end != kMappingEndMarker) {
        ClearTables(tables);
        return false;
    }
    tables.N = N;
    return true;
}

bool SaveMappingCache(const std::string& path, const MappingTables& tables) {
    // Written beside its name and renamed when complete, so that the cache name never holds
    // a half-written file.
    const std::string temp = path + ".part";
    bool ok;
    {
        bsFileWrite file(temp.c_str());
        if (!file.IsOpen())
            return false;
        uint64_t magic = kMappingMagic, version = kMappingVersion, end = kMappingEndMarker;
        file.Transfer(magic).Transfer(version);
        for (const MappingTable& t : tables.faces) {
            uint32_t luma = static_cast<uint32_t>(t.vLuma.size()), chroma = static_cast<uint32_t>(t.vChroma.size());
            uint32_t blocks = static_cast<uint32_t>(t.vBlocks.size());
            file.Transfer(luma).Transfer(chroma).Transfer(blocks);
            file.Serialize(const_cast<PixelRecord*>(t.vLuma.data()), 12 * uint64_t{luma});
            file.Serialize(const_cast<PixelRecord*>(t.vChroma.data()), 12 * uint64_t{chroma});
            for (const EntryBlock& block : t.vBlocks)
                file.Serialize(const_cast<uint8_t*>(block.data()), kEntryBlockBytes);
        }
        file.Transfer(end);
        ok = !file.HasFailed() && file.Close();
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

BuildResult LoadOrBuildTables(OmvFile& job, const SourceReader& reader, int32_t N, MappingTables& tables) {
    return LoadOrBuildTables(job, DescribeSource(reader), N, g_iTileBorder.load(), tables);
}

BuildResult LoadOrBuildTables(OmvFile& job, const ProjectionSource& source, int32_t N, int32_t b,
                              MappingTables& tables) {
    const auto sameSource = [&] {
        const ProjectionSource& s = tables.source;
        return s.layout == source.layout && s.isStereo == source.isStereo && s.iWidth == source.iWidth &&
               s.iHeight == source.iHeight;
    };
    if (tables.bLoaded && tables.N == N && tables.iTileBorder == b && sameSource())
        return BuildResult::Built;

    const std::string path = MappingCachePath(WorkDir(), N, b, LayoutName(source));
    if (LoadMappingCache(path, N, tables, &source)) {
        tables.iTileBorder = b;
        tables.source = source;
        tables.bLoaded = true;
        return BuildResult::Built;
    }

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
    if (result == BuildResult::Built)
        SaveMappingCache(path, tables);  // without a cache file the tables still serve this job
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
