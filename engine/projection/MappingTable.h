// Precomputed resampling tables: for every output pixel of every face, the source pixels
// that contribute to it and their fixed-point weights, and the cache file that keeps them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/FileIo.h"
#include "frame/LargeBuffer.h"
#include "projection/Projection.h"
#include "projection/SamplingTables.h"

struct JobStatus;
class SourceReader;

// --- Weight tables of the supersampled tent filter -------------------------------------

inline constexpr int kSamplesPerEdge = 97;

struct WeightTables {
    double p[kSamplesPerEdge];                   // sample positions (2k + 1) / 194
    double w[kSamplesPerEdge];                   // tent weights
    double W2[kSamplesPerEdge][kSamplesPerEdge];  // W2[j][i] = w[j] * w[i]
};
// Engine-wide, computed on first use and read-only afterwards.
const WeightTables& GetWeightTables();

// --- Stored tables -------------------------------------------------------------------

inline constexpr uint32_t kEntryBlockBytes = 0xFFFF00;  // 16,776,960
// The record's block number has 8 bits, so a face holds at most 256 blocks (about 4.3 GB of
// entries). A face that needs more is not widened into a new file version: the build stops
// with BuildResult::TooLarge, the message below is posted and the job refuses the resolution.
// Only extreme sources reach it (60 entries for nearly every pixel of an N = 24 face).
inline constexpr uint32_t kMaxEntryBlocks = 256;
inline constexpr uint32_t kMaxStoredEntries = 60;
// Lists hold at most this many entries while taps are accumulated.
inline constexpr uint32_t kMaxWorkingEntries = 255;
inline constexpr uint64_t kWeightScale = (uint64_t{1} << 40) - 1;
inline constexpr uint64_t kWideWeightScale = (uint64_t{1} << 41) - 1;

// 12 bytes, three little-endian words; also the on-disk form.
struct PixelRecord {
    uint32_t word0 = 0;  // bits 0-7 count, 8-15 block, 16 b3ByteIndex, 17 wide scale
    uint32_t word1 = 0;  // bits 0-29 byte offset of the first entry in the block
    uint32_t word2 = 0;  // base index: smallest source index of the list

    uint32_t Count() const { return word0 & 0xFF; }
    uint32_t Block() const { return (word0 >> 8) & 0xFF; }
    bool b3ByteIndex() const { return (word0 >> 16) & 1; }
    bool WideScale() const { return (word0 >> 17) & 1; }
    uint32_t Offset() const { return word1 & 0x3FFFFFFF; }
    uint32_t Base() const { return word2; }
    uint64_t Scale() const { return WideScale() ? kWideWeightScale : kWeightScale; }
    uint32_t EntryBytes() const { return b3ByteIndex() ? 8 : 7; }
};
static_assert(sizeof(PixelRecord) == 12);

// One stored entry, unpacked. On disk: the weight as 5 bytes then the index relative to the
// record's base as 2 or 3 bytes, both most significant byte first.
struct SampleEntry {
    uint64_t iThisWeight = 0;
    uint32_t relIndex = 0;
};

inline SampleEntry ReadSampleEntry(const uint8_t* p, bool b3ByteIndex) {
    SampleEntry e;
    e.iThisWeight = (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
                    (uint64_t{p[3]} << 8) | uint64_t{p[4]};
    e.relIndex = b3ByteIndex ? (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]
                             : (uint32_t{p[5]} << 8) | p[6];
    return e;
}
// Writes an entry; returns its size (7 or 8).
inline uint32_t WriteSampleEntry(uint8_t* p, const SampleEntry& e, bool b3ByteIndex) {
    for (int k = 0; k < 5; ++k)
        p[k] = static_cast<uint8_t>(e.iThisWeight >> (8 * (4 - k)));
    if (b3ByteIndex) {
        p[5] = static_cast<uint8_t>(e.relIndex >> 16);
        p[6] = static_cast<uint8_t>(e.relIndex >> 8);
        p[7] = static_cast<uint8_t>(e.relIndex);
        return 8;
    }
    p[5] = static_cast<uint8_t>(e.relIndex >> 8);
    p[6] = static_cast<uint8_t>(e.relIndex);
    return 7;
}

// A byte buffer of kEntryBlockBytes holding packed entries.
struct EntryBlock {
    LargeBuffer bytes;
    // Or, for a block read in place from a mapped cache file, its bytes there; such a block is
    // read-only.
    MappedRange inPlace;
    uint8_t* data() { return bytes.get(); }  // null for a block read in place
    const uint8_t* data() const { return bytes ? bytes.get() : inPlace.Data(); }
    static EntryBlock Allocate();  // zero-filled; throws std::bad_alloc
    static EntryBlock AllocateForReading();  // contents left to the reader; throws std::bad_alloc
    static EntryBlock InPlace(std::shared_ptr<const MappedFile> file, const uint8_t* p);
};

// The tables of one face. Luma and chroma records share the blocks. The stored form (records
// and blocks) is what is built, cached and checked; the renderer samples from the sampling
// form made from it (see PrepareSamplingTables).
struct MappingTable {
    std::vector<PixelRecord> vLuma;    // (256N)^2 records, raster order
    std::vector<PixelRecord> vChroma;  // (128N)^2 records, raster order
    std::vector<EntryBlock> vBlocks;
    uint32_t iFillOffset = 0;          // fill offset of the last block
    bool bOverflow = false;            // a list needed more than kMaxEntryBlocks blocks
    SampleSet sampleLuma, sampleChroma;

    void Clear();
    // Address of a record's first entry.
    const uint8_t* Entries(const PixelRecord& r) const { return vBlocks[r.Block()].data() + r.Offset(); }
};

// The six faces of a job's first source.
struct MappingTables {
    std::array<MappingTable, 6> faces;
    std::atomic<bool> bLoaded{false};
    int32_t N = 0;
    int32_t iTileBorder = 0;
    ProjectionSource source;
    int32_t iSamplingN = 0;  // N of the faces' sampling form when made, else 0
};

// Makes the sampling form of one face's records (N tiles per edge). Records that point outside
// their blocks are left out and mark the set. Throws std::bad_alloc.
void MakeSampleSets(const MappingTable& table, int32_t N, SampleSet& luma, SampleSet& chroma);

// Makes the sampling form of all six faces for tables.N, face by face, and then releases that
// face's stored form: the renderer needs only the sampling form, and the two together would
// hold the entries twice. Nothing to do when already made. False when memory ran out (the
// tables are then cleared).
bool PrepareSamplingTables(MappingTables& tables);

// The tables of the running job (one job at a time).
MappingTables& JobMappingTables();

// --- Building --------------------------------------------------------------------------

// One entry of a working list.
struct WorkEntry {
    uint32_t index = 0;
    double weight = 0;
};

// Direct form, one output pixel (the reference): footprint sampling, bilinear split and
// accumulation for ideal-face position (x, y) in a face of edge `edge`. `marker` has one word
// per source pixel of one eye; `tag` (1..2^24-1) must differ from every tag used since the
// markers were last cleared. Returns the accumulated list (not yet pruned).
void PixelListReference(const ProjectionSource& source, uint32_t tag, uint32_t* marker, bool bChroma,
                        int face, double x, double y, double edge, std::vector<WorkEntry>& list);

// Pruning, the limit of 60 entries and side-by-side index conversion.
void PrunePixelList(const ProjectionSource& source, bool bChroma, std::vector<WorkEntry>& list);

// Packs a pruned list into the face's blocks and fills record `outIndex`. False when the face
// would need more than kMaxEntryBlocks blocks (the table is then marked bOverflow).
bool StorePixelList(MappingTable& table, bool bChroma, uint32_t outIndex, const std::vector<WorkEntry>& list);

// Builds one face with the direct per-sample method; false when cancelled or overflowed.
bool BuildFaceTableReference(const ProjectionSource& source, int32_t N, int32_t b, int face,
                             MappingTable& table, const std::atomic<bool>* pCancel = nullptr,
                             std::atomic<int32_t>* pDone = nullptr);

// Progress and cancellation of a build.
struct BuildControl {
    const std::atomic<bool>* pCancel = nullptr;
    std::atomic<int32_t>* pDone = nullptr;   // tiles of one face done (all faces averaged)
    std::atomic<int32_t>* pTotal = nullptr;  // N * N
    int iThreads = 0;                        // 0: every processor
};

enum class BuildResult { Built, Cancelled, TooLarge };

// Builds all six faces with the fast method on a pool of threads. The tables do not depend on
// the thread count.
BuildResult BuildAllTables(const ProjectionSource& source, int32_t N, int32_t b, MappingTables& tables,
                           const BuildControl& control);

// --- Cache file ------------------------------------------------------------------------

// Layout: magic, version, then per face its three counts (luma records, chroma records,
// blocks), its records and blocks, and an XXH3-64 checksum (seeded with the face number) of
// everything from the counts to the last block byte; then the end marker, where the file
// ends. Version 1000001 files had no checksums.
inline constexpr uint64_t kMappingMagic = 0x79509F1D617243DAull;
inline constexpr uint64_t kMappingVersion = 1000002;
inline constexpr uint64_t kMappingEndMarker = 0x4FF47FA845E08EB1ull;

// workDir + separator + "MappingFile_%d_%d_%s.mapping".
std::string MappingCachePath(const std::string& workDir, int32_t N, int32_t b, const std::string& layoutName);
// What reading a cache file came to. Every outcome but Loaded leaves the tables cleared.
enum class CacheLoad {
    Loaded,
    Missing,     // no file under the name
    Outdated,    // a cache file of another version
    Damaged,     // foreign, inconsistent with N, cut short or lengthened, failing a face
                 // checksum, or holding a record that points outside its blocks (or, when the
                 // source is given, outside the source picture)
    Unreadable,  // present but not a file that opens, or no memory for its tables
};
CacheLoad ReadMappingCache(const std::string& path, int32_t N, MappingTables& tables,
                           const ProjectionSource* pSource = nullptr);
inline bool LoadMappingCache(const std::string& path, int32_t N, MappingTables& tables,
                             const ProjectionSource* pSource = nullptr) {
    return ReadMappingCache(path, N, tables, pSource) == CacheLoad::Loaded;
}
// Writes the tables into a temporary file of this process and thread beside `path` and renames
// the finished file into place; a failed save removes its temporary file.
bool SaveMappingCache(const std::string& path, const MappingTables& tables);

// Empties all records and blocks of the six faces and marks the tables not loaded.
void ClearTables(MappingTables& tables);

// Makes the six tables of the job's first source ready for N and the engine's tile border:
// at once when already loaded, else from the cache file in WorkDir(), else built (stage 8,
// progress in iFramesDone/iFramesTotal) and cached. A message says when a cache file that is
// present is rebuilt, and when the built tables could not be saved. Returns Built also for a
// loaded table; Cancelled when the job's bCancel stopped the build; TooLarge when a face needs
// more blocks than a record can address (a message is posted and the job must refuse the
// resolution). On any result but Built the tables are left empty.
BuildResult LoadOrBuildTables(JobStatus& job, const SourceReader& reader, int32_t N, MappingTables& tables);
BuildResult LoadOrBuildTables(JobStatus& job, const ProjectionSource& source, int32_t N, int32_t b,
                              MappingTables& tables);
