// Packing of resampling lists, the mapping cache file and making a job's tables ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "jobs/OmvFile.h"
#include "projection/FastTableBuilder.h"
#include "projection/MappingTable.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

void NoMessages(const char*) {}

// Registers a message sink so that posted texts are queued and can be counted.
struct MessageSink {
    MessageSink() {
        g_pfnMessage = &NoMessages;
        ClearMessageQueue();
    }
    ~MessageSink() {
        ClearMessageQueue();
        g_pfnMessage = nullptr;
    }
};

MappingTable OneRecordTable() {
    MappingTable t;
    t.vLuma.resize(4);
    t.vChroma.resize(4);
    return t;
}

std::vector<WorkEntry> ListOf(std::initializer_list<std::pair<uint32_t, double>> entries) {
    std::vector<WorkEntry> list;
    for (auto [index, weight] : entries)
        list.push_back({index, weight});
    return list;
}

double DequantisedSum(const MappingTable& t, const PixelRecord& r) {
    double sum = 0;
    const uint8_t* p = t.Entries(r);
    for (uint32_t k = 0; k < r.Count(); ++k, p += r.EntryBytes())
        sum += static_cast<double>(ReadSampleEntry(p, r.b3ByteIndex()).iThisWeight) / static_cast<double>(r.Scale());
    return sum;
}

}  // namespace

TEST(StorePixelList, RecordFieldsAndEntryBytes) {
    MappingTable t = OneRecordTable();
    ASSERT_TRUE(StorePixelList(t, false, 1, ListOf({{1005, 0.75}, {1000, 0.25}})));
    const PixelRecord r = t.vLuma[1];
    EXPECT_EQ(r.Count(), 2u);
    EXPECT_EQ(r.Block(), 0u);
    EXPECT_FALSE(r.b3ByteIndex());
    EXPECT_FALSE(r.WideScale());  // one weight is above half the sum
    EXPECT_EQ(r.Offset(), 0u);
    EXPECT_EQ(r.Base(), 1000u);
    const uint8_t* p = t.Entries(r);
    // 0.75 * (2^40 - 1) + 0.5 truncated, five bytes most significant first, then index 5.
    const uint64_t q = static_cast<uint64_t>(0.75 * static_cast<double>(kWeightScale) + 0.5);
    const uint8_t expected[7] = {uint8_t(q >> 32), uint8_t(q >> 24), uint8_t(q >> 16), uint8_t(q >> 8), uint8_t(q), 0, 5};
    EXPECT_EQ(std::vector<uint8_t>(p, p + 7), std::vector<uint8_t>(expected, expected + 7));
    EXPECT_EQ(t.iFillOffset, 14u);

    // No weight near half of the sum: the wide scale.
    ASSERT_TRUE(StorePixelList(t, true, 2, ListOf({{7, 0.3}, {8, 0.3}, {9, 0.4}})));
    EXPECT_TRUE(t.vChroma[2].WideScale());
    EXPECT_EQ(t.vChroma[2].Offset(), 14u);
    EXPECT_NEAR(DequantisedSum(t, t.vChroma[2]), 1.0, 1e-12);

    // An empty list gets a zero count.
    ASSERT_TRUE(StorePixelList(t, false, 3, {}));
    EXPECT_EQ(t.vLuma[3].Count(), 0u);
}

TEST(StorePixelList, ThreeByteIndicesFromASpanOf65535) {
    MessageSink sink;
    MappingTable t = OneRecordTable();
    ASSERT_TRUE(StorePixelList(t, false, 0, ListOf({{100, 0.5}, {100 + 65534, 0.5}})));
    EXPECT_FALSE(t.vLuma[0].b3ByteIndex());
    EXPECT_EQ(QueuedMessageCount(), 0u);
    ASSERT_TRUE(StorePixelList(t, false, 1, ListOf({{100, 0.5}, {100 + 65535, 0.5}})));
    const PixelRecord r = t.vLuma[1];
    EXPECT_TRUE(r.b3ByteIndex());
    EXPECT_EQ(r.EntryBytes(), 8u);
    EXPECT_EQ(r.Offset(), 14u);
    EXPECT_EQ(ReadSampleEntry(t.Entries(r) + 8, true).relIndex, 65535u);
    EXPECT_EQ(t.iFillOffset, 14u + 16u);
    EXPECT_EQ(QueuedMessageCount(), 1u);  // "b3ByteIndex =  true"
}

TEST(StorePixelList, NewBlockWhenEightBytesPerEntryWouldNotFit) {
    MappingTable t = OneRecordTable();
    ASSERT_TRUE(StorePixelList(t, false, 0, ListOf({{1, 1.0}})));
    // Two entries need 16 bytes by the rule, even though they take 14.
    t.iFillOffset = kEntryBlockBytes - 16;
    ASSERT_TRUE(StorePixelList(t, false, 1, ListOf({{1, 0.5}, {2, 0.5}})));
    EXPECT_EQ(t.vBlocks.size(), 1u);
    EXPECT_EQ(t.iFillOffset, kEntryBlockBytes - 2);
    t.iFillOffset = kEntryBlockBytes - 15;
    ASSERT_TRUE(StorePixelList(t, false, 2, ListOf({{1, 0.5}, {2, 0.5}})));
    EXPECT_EQ(t.vBlocks.size(), 2u);
    EXPECT_EQ(t.vLuma[2].Block(), 1u);
    EXPECT_EQ(t.vLuma[2].Offset(), 0u);
}

// A record addresses 256 blocks (numbers 0..255); a face that needs a 257th is refused.
TEST(StorePixelList, MoreThan256BlocksIsRefused) {
    MappingTable t = OneRecordTable();
    t.vBlocks.resize(255);  // unallocated stand-ins for full blocks
    t.vBlocks.back() = EntryBlock::Allocate();
    t.iFillOffset = kEntryBlockBytes - 4;
    ASSERT_TRUE(StorePixelList(t, false, 0, ListOf({{1, 1.0}})));
    EXPECT_EQ(t.vBlocks.size(), 256u);
    EXPECT_EQ(t.vLuma[0].Block(), 255u);
    EXPECT_FALSE(t.bOverflow);
    t.iFillOffset = kEntryBlockBytes - 4;
    EXPECT_FALSE(StorePixelList(t, false, 1, ListOf({{1, 1.0}})));
    EXPECT_TRUE(t.bOverflow);
    EXPECT_EQ(t.vBlocks.size(), 256u);
}

TEST(PrunePixelList, KeepsTheStrongEntriesAndTenThirtySixthsOfTheSum) {
    const ProjectionSource mono = MakeProjectionSource(true, false, false, 100, 50);
    std::vector<WorkEntry> list = ListOf({{1, 0.1}, {2, 5.0}, {3, 4.0}, {4, 0.2}, {5, 3.0}});
    const double S = 12.3;
    PrunePixelList(mono, false, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].index, 2u);
    EXPECT_EQ(list[2].index, 5u);
    double sum = 0;
    for (const WorkEntry& e : list) {
        EXPECT_GE(e.weight, 0);
        sum += e.weight;
    }
    EXPECT_NEAR(sum, S * 10 / 36, 1e-12);

    // At most 60 entries stay.
    std::vector<WorkEntry> many;
    for (uint32_t i = 0; i < 100; ++i)
        many.push_back({i, 1.0 + i * 1e-3});
    PrunePixelList(mono, false, many);
    EXPECT_LE(many.size(), kMaxStoredEntries);
}

TEST(PrunePixelList, SideBySideIndicesBecomeFullPictureIndices) {
    const ProjectionSource sbs = MakeProjectionSource(true, true, true, 480, 240);
    std::vector<WorkEntry> list = ListOf({{240 * 3 + 7, 1.0}});  // eye row 3, column 7
    PrunePixelList(sbs, false, list);
    EXPECT_EQ(list[0].index, 480u * 3 + 7);
    std::vector<WorkEntry> chroma = ListOf({{120 * 5 + 9, 1.0}});
    PrunePixelList(sbs, true, chroma);
    EXPECT_EQ(chroma[0].index, 240u * 5 + 9);
}

// The same output pixels of a side-by-side source and of a mono source of one eye's size
// give the same source pixels, moved into the left half of the wider picture.
TEST(PixelLists, SideBySideMatchesMonoEye) {
    const ProjectionSource mono = MakeProjectionSource(true, false, true, 240, 240);
    const ProjectionSource sbs = MakeProjectionSource(true, true, true, 480, 240);
    HashLookup lookup;
    for (int face : {1, 2, 4}) {
        for (bool bChroma : {false, true}) {
            std::vector<WorkEntry> a, b;
            PixelListFast(mono, lookup, bChroma, face, 300, 400, bChroma ? 508 : 1016, a);
            PixelListFast(sbs, lookup, bChroma, face, 300, 400, bChroma ? 508 : 1016, b);
            PrunePixelList(mono, bChroma, a);
            PrunePixelList(sbs, bChroma, b);
            ASSERT_EQ(a.size(), b.size());
            const uint32_t w = bChroma ? 120 : 240;
            for (size_t k = 0; k < a.size(); ++k) {
                EXPECT_EQ(b[k].index, (a[k].index / w) * 2 * w + a[k].index % w);
                EXPECT_EQ(a[k].weight, b[k].weight);
            }
        }
    }
}

TEST(PixelLists, HalfSphereBehindTheViewerIsEmpty) {
    const ProjectionSource half = MakeProjectionSource(true, false, true, 400, 400);
    HashLookup lookup;
    std::vector<WorkEntry> list;
    PixelListFast(half, lookup, false, 0, 508, 508, 1016, list);  // face 0 looks at u = 0.25
    EXPECT_TRUE(list.empty());
    PixelListFast(half, lookup, false, 2, 508, 508, 1016, list);  // face 2: the picture's centre
    ASSERT_FALSE(list.empty());
    for (const WorkEntry& e : list)
        EXPECT_NEAR(static_cast<double>(e.index % 400), 200, 3);
}

TEST(PixelLists, YoutubeRowsAndColumnsNeverMix) {
    const ProjectionSource yt2 = MakeProjectionSource(false, false, false, 300, 200);
    const ProjectionSource yt3 = MakeProjectionSource(false, true, false, 400, 300);
    HashLookup lookup;
    std::vector<WorkEntry> list;
    for (int face = 0; face < 6; ++face) {
        for (double pos : {-2.0, 0.0, 1015.0, 1017.0}) {
            PixelListFast(yt2, lookup, false, face, pos, pos, 1016, list);
            PrunePixelList(yt2, false, list);
            ASSERT_FALSE(list.empty());
            for (const WorkEntry& e : list)
                EXPECT_EQ(e.index / 300 >= 100, face >= 3) << face << " " << pos;
            PixelListFast(yt3, lookup, true, face, pos / 2, pos / 2, 508, list);
            PrunePixelList(yt3, true, list);
            ASSERT_FALSE(list.empty());
            for (const WorkEntry& e : list) {
                const uint32_t column = e.index % 200;  // full chroma row of the stereo picture
                EXPECT_LT(column, 100u);                // eye 0 only
                EXPECT_EQ(column >= 50, face >= 3) << face << " " << pos;
            }
        }
    }
}

TEST(PixelLists, SeamTapReadsColumnZero) {
    const ProjectionSource s = MakeProjectionSource(true, false, false, 200, 100);
    HashLookup lookup;
    std::vector<WorkEntry> list;
    // Just left of face 3's centre (the seam) the footprint reaches past the last column,
    // which reads column 0.
    PixelListFast(s, lookup, false, 3, 506, 300, 1016, list);
    bool first = false, last = false;
    for (const WorkEntry& e : list) {
        first |= e.index % 200 == 0;
        last |= e.index % 200 == 199;
    }
    EXPECT_TRUE(first);
    EXPECT_TRUE(last);
}

// --- Cache file --------------------------------------------------------------------------

TEST(MappingCache, NameIdentifiesEveryInput) {
    const std::string base = MappingCachePath("work", 6, 1, "Sphere360_5760_2880");
    EXPECT_EQ(fs::path(base).filename().string(), "MappingFile_6_1_Sphere360_5760_2880.mapping");
    EXPECT_EQ(fs::path(base).parent_path().string(), "work");
    EXPECT_EQ(MappingCachePath("work/", 6, 1, "x"), MappingCachePath("work", 6, 1, "x"));
    EXPECT_EQ(MappingCachePath("", 4, 2, "Youtube2D_10_20"), "MappingFile_4_2_Youtube2D_10_20.mapping");
    const std::string others[] = {
        MappingCachePath("work", 7, 1, "Sphere360_5760_2880"), MappingCachePath("work", 6, 2, "Sphere360_5760_2880"),
        MappingCachePath("work", 6, 1, "Sphere180_5760_2880"), MappingCachePath("work", 6, 1, "Sphere360_3840_1920")};
    for (const std::string& o : others)
        EXPECT_NE(o, base);
}

namespace {

// Small tables for N = 1 with a few records and one block on two faces.
void FillSynthetic(MappingTables& tables) {
    ClearTables(tables);
    for (int f = 0; f < 6; ++f) {
        MappingTable& t = tables.faces[f];
        t.vLuma.assign(65536, PixelRecord{});
        t.vChroma.assign(16384, PixelRecord{});
        if (f % 3 != 0)
            continue;
        for (uint32_t i = 0; i < 300; ++i) {
            ASSERT_TRUE(StorePixelList(t, false, i * 7, ListOf({{i, 0.6}, {i + 1, 0.4}})));
            ASSERT_TRUE(StorePixelList(t, true, i * 3, ListOf({{i + 2, 0.2}, {i, 0.3}, {i + 9, 0.5}})));
        }
    }
}

bool SameTables(const MappingTables& a, const MappingTables& b) {
    for (int f = 0; f < 6; ++f) {
        const MappingTable &x = a.faces[f], &y = b.faces[f];
        if (x.vLuma.size() != y.vLuma.size() || x.vChroma.size() != y.vChroma.size() ||
            x.vBlocks.size() != y.vBlocks.size())
            return false;
        if (std::memcmp(x.vLuma.data(), y.vLuma.data(), x.vLuma.size() * 12) != 0 ||
            std::memcmp(x.vChroma.data(), y.vChroma.data(), x.vChroma.size() * 12) != 0)
            return false;
        for (size_t k = 0; k < x.vBlocks.size(); ++k)
            if (std::memcmp(x.vBlocks[k].data(), y.vBlocks[k].data(), kEntryBlockBytes) != 0)
                return false;
    }
    return true;
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> FolderListing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes of one face section from its counts to its last block byte (the checksummed part).
size_t SectionBytes(const std::vector<char>& bytes, size_t start) {
    uint32_t counts[3];
    std::memcpy(counts, bytes.data() + start, 12);
    return 12 + 12 * (size_t{counts[0]} + counts[1]) + size_t{counts[2]} * kEntryBlockBytes;
}

// Recomputes every face checksum, so that a patched file fails only the check it aims at.
void Reseal(std::vector<char>& bytes) {
    size_t start = 16;
    for (int face = 0; face < 6; ++face) {
        const size_t n = SectionBytes(bytes, start);
        const uint64_t checksum = XXH3_64bits_withSeed(bytes.data() + start, n, static_cast<XXH64_hash_t>(face));
        std::memcpy(bytes.data() + start + n, &checksum, 8);
        start += n + 8;
    }
}

}  // namespace

TEST(MappingCache, RoundTripAndLayout) {
    testsupport::ScratchDir dir("mapping_roundtrip");
    MappingTables tables;
    FillSynthetic(tables);
    const std::string path = dir.File("MappingFile_1_1_test.mapping");
    ASSERT_TRUE(SaveMappingCache(path, tables));
    EXPECT_EQ(FolderListing(dir.Path()), std::vector<fs::path>{path});
    const std::vector<char> bytes = ReadAll(path);
    // magic, version, per face three counts, records, blocks and checksum, end marker.
    const size_t records = (65536 + 16384) * 12;
    ASSERT_EQ(bytes.size(), 16 + 6 * (12 + records + 8) + 2 * size_t{kEntryBlockBytes} + 8);
    uint64_t magic, version, end;
    std::memcpy(&magic, bytes.data(), 8);
    std::memcpy(&version, bytes.data() + 8, 8);
    std::memcpy(&end, bytes.data() + bytes.size() - 8, 8);
    EXPECT_EQ(magic, kMappingMagic);
    EXPECT_EQ(version, 1000002u);
    EXPECT_EQ(end, kMappingEndMarker);
    uint32_t counts[3];
    std::memcpy(counts, bytes.data() + 16, 12);
    EXPECT_EQ(counts[0], 65536u);
    EXPECT_EQ(counts[1], 16384u);
    EXPECT_EQ(counts[2], 1u);
    // Each face ends with the XXH3-64 of its counts, records and blocks, seeded with its number.
    size_t start = 16;
    for (int face = 0; face < 6; ++face) {
        const size_t n = 12 + records + (face % 3 == 0 ? kEntryBlockBytes : 0);
        uint64_t checksum;
        std::memcpy(&checksum, bytes.data() + start + n, 8);
        EXPECT_EQ(checksum, XXH3_64bits_withSeed(bytes.data() + start, n, static_cast<XXH64_hash_t>(face))) << face;
        start += n + 8;
    }

    MappingTables loaded;
    ASSERT_TRUE(LoadMappingCache(path, 1, loaded));
    EXPECT_TRUE(SameTables(tables, loaded));
    // The wrong N is a foreign file.
    EXPECT_FALSE(LoadMappingCache(path, 2, loaded));
    EXPECT_TRUE(loaded.faces[0].vLuma.empty());
}

TEST(MappingCache, DamagedFilesAreRejected) {
    testsupport::ScratchDir dir("mapping_damaged");
    MappingTables tables;
    FillSynthetic(tables);
    const std::string good = dir.File("good.mapping"), bad = dir.File("bad.mapping");
    ASSERT_TRUE(SaveMappingCache(good, tables));
    const std::vector<char> bytes = ReadAll(good);
    const size_t face0Blocks = 16 + 12 + (65536 + 16384) * 12;

    // Cut short anywhere: in the header, the counts, the records, a block, the end marker.
    for (size_t length : {size_t{0}, size_t{12}, size_t{20}, size_t{5000}, face0Blocks + 100, bytes.size() - 1}) {
        WriteAll(bad, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
        MappingTables loaded;
        EXPECT_FALSE(LoadMappingCache(bad, 1, loaded)) << length;
        EXPECT_TRUE(loaded.faces[0].vBlocks.empty());
    }
    // Patches of the records are resealed: the record checks must catch them on their own.
    struct Patch {
        size_t offset;
        uint32_t value;
        bool bReseal;
        const char* what;
    };
    const Patch patches[] = {
        {0, 0x12345678, false, "magic"},
        {8, 1000002 + 1, false, "version"},
        {16, 65535, false, "luma count"},
        {20, 16385, false, "chroma count"},
        {24, 200, false, "block count the file cannot hold"},
        {24, 0xFFFFFFFF, false, "huge block count"},
        {28, (77u << 8) | 2u, true, "record naming a missing block"},
        {28 + 4, 0x3FFFFFF0, true, "entries beyond the block"},
        {28, 61, true, "more than 60 entries"},
        {bytes.size() - 8, 0, false, "end marker"},
    };
    for (const Patch& p : patches) {
        std::vector<char> copy = bytes;
        std::memcpy(copy.data() + p.offset, &p.value, 4);
        if (p.bReseal)
            Reseal(copy);
        WriteAll(bad, copy);
        MappingTables loaded;
        EXPECT_FALSE(LoadMappingCache(bad, 1, loaded)) << p.what;
        EXPECT_TRUE(loaded.faces[0].vLuma.empty()) << p.what;
    }
    // Resealing alone leaves a good file.
    std::vector<char> copy = bytes;
    Reseal(copy);
    WriteAll(bad, copy);
    MappingTables resealed;
    EXPECT_TRUE(LoadMappingCache(bad, 1, resealed));
    // Indices beyond the source picture are refused once the source is known.
    const ProjectionSource tiny = MakeProjectionSource(true, false, false, 16, 16);
    MappingTables loaded;
    EXPECT_FALSE(LoadMappingCache(good, 1, loaded, &tiny));
    const ProjectionSource big = MakeProjectionSource(true, false, false, 640, 320);
    EXPECT_TRUE(LoadMappingCache(good, 1, loaded, &big));
    // Garbage.
    WriteAll(bad, std::vector<char>(4096, '\x5a'));
    EXPECT_FALSE(LoadMappingCache(bad, 1, loaded));
    EXPECT_FALSE(LoadMappingCache(dir.File("missing.mapping"), 1, loaded));
}

TEST(MappingCache, FailedWriteLeavesNoFileUnderTheName) {
    testsupport::ScratchDir dir("mapping_write");
    MappingTables tables;
    FillSynthetic(tables);
    EXPECT_FALSE(SaveMappingCache(dir.File("no/such/folder/x.mapping"), tables));
    // The name is taken by a folder: the finished file cannot be renamed into place, and the
    // temporary file goes too.
    fs::create_directory(dir.File("taken.mapping"));
    EXPECT_FALSE(SaveMappingCache(dir.File("taken.mapping"), tables));
    EXPECT_TRUE(fs::is_directory(dir.File("taken.mapping")));
    EXPECT_EQ(FolderListing(dir.Path()), std::vector<fs::path>{dir.File("taken.mapping")});
}

// Two savers of one cache at the same time, first in two processes, then in two threads, each
// write their own temporary file: both succeed, and one complete file remains, the tables of
// one of them.
TEST(MappingCache, ConcurrentSavesLeaveOneCompleteFile) {
    testsupport::ScratchDir dir("mapping_concurrent");
    const std::string path = dir.File("MappingFile_1_1_test.mapping");
    MappingTables variants[2];
    for (int k = 0; k < 2; ++k) {
        FillSynthetic(variants[k]);
        variants[k].faces[1].vLuma[5].word2 = static_cast<uint32_t>(k);  // an empty record's base
    }
    const auto expectOneCompleteFile = [&] {
        EXPECT_EQ(FolderListing(dir.Path()), std::vector<fs::path>{path});
        MappingTables loaded;
        ASSERT_TRUE(LoadMappingCache(path, 1, loaded));
        EXPECT_TRUE(SameTables(loaded, variants[0]) || SameTables(loaded, variants[1]));
    };

    // The child saves on a copy of the forking thread, with its id and save count: only the
    // process tells the two temporary files apart.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(SaveMappingCache(path, variants[1]) ? 0 : 1);
    EXPECT_TRUE(SaveMappingCache(path, variants[0]));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectOneCompleteFile();

    bool bSaved[2] = {};
    std::thread savers[2];
    for (int k = 0; k < 2; ++k)
        savers[k] = std::thread([&, k] { bSaved[k] = SaveMappingCache(path, variants[k]); });
    for (std::thread& t : savers)
        t.join();
    EXPECT_TRUE(bSaved[0] && bSaved[1]);
    expectOneCompleteFile();
}

// --- Making a job's tables ready ---------------------------------------------------------

TEST(LoadOrBuildTables, CancelledBuildWritesNoCache) {
    testsupport::ScratchDir dir("mapping_cancel");
    SetWorkDir(dir.Path().string().c_str());
    OmvFile job(false, false);
    job.iFramesDone = 17;
    job.iFramesTotal = 99;
    job.bCancel = true;
    MappingTables tables;
    const ProjectionSource src = MakeProjectionSource(true, false, false, 64, 32);
    EXPECT_EQ(LoadOrBuildTables(job, src, 1, 1, tables), BuildResult::Cancelled);
    EXPECT_FALSE(tables.bLoaded);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    EXPECT_FALSE(job.stages.Get(bStageMapping));
    EXPECT_EQ(job.iFramesDone, 17);
    EXPECT_EQ(job.iFramesTotal, 99);
    SetWorkDir("");
}

// One whole build (N = 1, the smallest), then the same job shape again reads the cache.
TEST(LoadOrBuildTables, BuildsOnceThenReadsTheCache) {
    testsupport::ScratchDir dir("mapping_build");
    SetWorkDir(dir.Path().string().c_str());
    OmvFile job(false, false);
    const ProjectionSource src = MakeProjectionSource(true, false, false, 96, 48);
    MappingTables tables;
    ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, tables), BuildResult::Built);
    EXPECT_TRUE(tables.bLoaded);
    EXPECT_FALSE(job.stages.Get(bStageMapping));
    const std::string path = MappingCachePath(dir.Path().string(), 1, 1, "Sphere360_96_48");
    ASSERT_TRUE(fs::exists(path));

    // Every non-empty record's weights sum to 1; every pixel of a full sphere has entries.
    for (const MappingTable& t : tables.faces) {
        for (const auto* records : {&t.vLuma, &t.vChroma})
            for (const PixelRecord& r : *records) {
                ASSERT_GT(r.Count(), 0u);
                ASSERT_NEAR(DequantisedSum(t, r), 1.0, 1e-4);
            }
    }
    // Already loaded: nothing to do.
    EXPECT_EQ(LoadOrBuildTables(job, src, 1, 1, tables), BuildResult::Built);

    // A new job reads the file; a stamp on the file shows that it was not rewritten.
    const auto stamp = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, stamp);
    MappingTables again;
    ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, again), BuildResult::Built);
    EXPECT_EQ(fs::last_write_time(path), stamp);
    EXPECT_TRUE(SameTables(tables, again));
    // Copied instead of mapped, the file gives the same tables.
    MappedFile::EnableMapping(false);
    MappingTables copied;
    EXPECT_TRUE(LoadMappingCache(path, 1, copied, &src));
    MappedFile::EnableMapping(true);
    EXPECT_TRUE(SameTables(tables, copied));
    // Mapped tables outlive their file being replaced, as another saver would replace it.
    MappingTables mapped;
    ASSERT_TRUE(LoadMappingCache(path, 1, mapped, &src));
    WriteAll(path + ".new", std::vector<char>(fs::file_size(path), '\x5A'));
    fs::rename(path + ".new", path);
    EXPECT_TRUE(SameTables(tables, mapped));
    fs::remove(path);
    ASSERT_TRUE(PrepareSamplingTables(mapped));
    EXPECT_TRUE(mapped.faces[3].vBlocks.empty());
    EXPECT_GT(mapped.faces[3].sampleLuma.vIndex.size(), 0u);

    // A cache cut short is rebuilt and written again.
    MappingTables remade;
    ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, remade), BuildResult::Built);
    fs::resize_file(path, fs::file_size(path) - 3);
    MappingTables rebuilt;
    ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, rebuilt), BuildResult::Built);
    EXPECT_TRUE(SameTables(tables, rebuilt));
    MappingTables fromFile;
    EXPECT_TRUE(LoadMappingCache(path, 1, fromFile, &src));
    SetWorkDir("");
}

// A cache damaged anywhere is refused by the loader; making the tables ready then builds them
// again, equal to those of the good cache, and puts a good file in place of the damaged one.
TEST(LoadOrBuildTables, DamagedCacheIsRebuiltAndReplaced) {
    MessageSink sink;
    testsupport::ScratchDir dir("mapping_damaged_rebuild");
    SetWorkDir(dir.Path().string().c_str());
    OmvFile job(false, false);
    const ProjectionSource src = MakeProjectionSource(true, false, false, 32, 16);
    MappingTables good;
    ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, good), BuildResult::Built);
    const std::string path = MappingCachePath(dir.Path().string(), 1, 1, "Sphere360_32_16");
    const std::vector<char> bytes = ReadAll(path);
    EXPECT_TRUE(TakeQueuedMessages().empty());  // a missing cache is built without a word

    // Face 0 has one block; a pixel in its middle has 2-byte indices, and the block's last
    // byte lies beyond its entries.
    const size_t blocks = 16 + 12 + (65536 + 16384) * 12;
    const MappingTable& face0 = good.faces[0];
    ASSERT_EQ(face0.vBlocks.size(), 1u);
    ASSERT_LT(face0.iFillOffset, kEntryBlockBytes - 1);
    const PixelRecord middle = face0.vLuma[128 * 256 + 128];
    ASSERT_GT(middle.Count(), 0u);
    ASSERT_FALSE(middle.b3ByteIndex());
    const size_t entry = blocks + middle.Offset();

    using Edit = std::function<void(std::vector<char>&)>;
    const auto flip = [](size_t offset, uint8_t bits) -> Edit { return [=](std::vector<char>& b) { b[offset] ^= bits; }; };
    const std::string damaged = "映射缓存文件已损坏，正在重建映射表！\n";
    const struct {
        const char* what;
        Edit edit;
        CacheLoad outcome;
        std::string message;
    } damages[] = {
        {"magic", flip(3, 0x10), CacheLoad::Damaged, damaged},
        {"offset of record 1 (byte 44)", flip(44, 0x01), CacheLoad::Damaged, damaged},
        {"lowest weight bit", flip(entry + 4, 0x01), CacheLoad::Damaged, damaged},
        {"lowest index bit", flip(entry + 6, 0x01), CacheLoad::Damaged, damaged},
        {"padding of the block", flip(blocks + kEntryBlockBytes - 1, 0x80), CacheLoad::Damaged, damaged},
        {"checksum of face 5", flip(bytes.size() - 16, 0x01), CacheLoad::Damaged, damaged},
        {"cut short in a block", [](std::vector<char>& b) { b.resize(b.size() / 2); }, CacheLoad::Damaged, damaged},
        {"cut short by 3 bytes", [](std::vector<char>& b) { b.resize(b.size() - 3); }, CacheLoad::Damaged, damaged},
        {"8 bytes too many", [](std::vector<char>& b) { b.insert(b.end(), 8, '\0'); }, CacheLoad::Damaged, damaged},
        {"the version without checksums", [](std::vector<char>& b) { b[8] = static_cast<char>(1000001 & 0xFF); },
         CacheLoad::Outdated, "映射缓存文件版本不符，正在重建映射表！\n"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<char> damaged = bytes;
        d.edit(damaged);
        WriteAll(path, damaged);
        // Refused alike whether the file is mapped or copied.
        for (const bool bMapped : {true, false}) {
            MappedFile::EnableMapping(bMapped);
            MappingTables refused;
            EXPECT_EQ(ReadMappingCache(path, 1, refused, &src), d.outcome) << (bMapped ? "mapped" : "copied");
            EXPECT_TRUE(refused.faces[0].vLuma.empty());
            EXPECT_TRUE(refused.faces[0].vBlocks.empty());
        }
        MappedFile::EnableMapping(true);

        MappingTables rebuilt;
        ASSERT_EQ(LoadOrBuildTables(job, src, 1, 1, rebuilt), BuildResult::Built);
        EXPECT_TRUE(SameTables(good, rebuilt));
        EXPECT_TRUE(ReadAll(path) == bytes);
        EXPECT_EQ(TakeQueuedMessages(), std::vector<std::string>{d.message});
    }
    SetWorkDir("");
}

namespace {

// Builds small tables in `workDir`, where the cache cannot be saved: the tables still serve
// the job, the failure is reported and no temporary file stays behind.
void ExpectUnsavedCacheReported(const fs::path& workDir, const std::vector<std::string>& messages) {
    MessageSink sink;
    SetWorkDir(workDir.string().c_str());
    OmvFile job(false, false);
    const ProjectionSource src = MakeProjectionSource(true, false, false, 32, 16);
    const std::vector<fs::path> before = FolderListing(workDir);
    MappingTables tables;
    EXPECT_EQ(LoadOrBuildTables(job, src, 1, 1, tables), BuildResult::Built);
    EXPECT_TRUE(tables.bLoaded);
    EXPECT_EQ(tables.faces[5].vLuma.size(), 65536u);
    EXPECT_EQ(TakeQueuedMessages(), messages);
    EXPECT_EQ(FolderListing(workDir), before);
    SetWorkDir("");
}

}  // namespace

TEST(LoadOrBuildTables, FolderInPlaceOfTheCacheIsReported) {
    testsupport::ScratchDir dir("mapping_folder_in_place");
    fs::create_directory(MappingCachePath(dir.Path().string(), 1, 1, "Sphere360_32_16"));
    ExpectUnsavedCacheReported(dir.Path(), {"映射缓存文件无法读取，正在重建映射表！\n",
                                            "映射缓存文件保存失败，下次转化需要重建映射表！\n"});
}

TEST(LoadOrBuildTables, ReadOnlyWorkFolderIsReported) {
    testsupport::ScratchDir dir("mapping_read_only");
    const fs::path folder = dir.Path() / "readonly";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // In a child process that meets file permissions as an ordinary user does, also under root.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = testsupport::DropPermissionOverride() && access(folder.c_str(), W_OK) != 0;
            if (ok) {
                ExpectUnsavedCacheReported(folder, {"映射缓存文件保存失败，下次转化需要重建映射表！\n"});
                ok = !::testing::Test::HasFailure();
            }
            // The child leaves by _Exit: its own scratch folder is removed here.
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
            std::error_code ec;
            fs::remove_all(dir.Path(), ec);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
}
