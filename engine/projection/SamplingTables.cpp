// The sampling form of the tables, made from the stored records, its portable reference kernel
// and the choice among the kernels.

// Every kernel must round the dequantised values alike: no fused multiply-add.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include "projection/SamplingTables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "projection/MappingTable.h"
#include "projection/ParallelFor.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Swapping with empty temporaries gives the vectors' storage back, where clear() would keep the
// capacity. MakeSampleSet relies on this call coming first: its later resize calls then create
// every element afresh, so the offset tables start at 0 and iWideLanes, which is only ORed into,
// starts with no bit set.
void SampleSet::Clear() {
    std::vector<SampleGroup>().swap(vGroups);
    std::vector<uint32_t>().swap(vTileFirstGroup);
    std::vector<uint32_t>().swap(vTileMaxIndex);
    std::vector<uint32_t>().swap(vTileRecords);
    std::vector<uint32_t>().swap(vTileFirstRun);
    std::vector<SourceRun>().swap(vRuns);
    vIndex.Clear();
    vWeightLow.Clear();
    vWeightHigh.Clear();
    std::vector<WeightOff>().swap(vWeightOff);
    bBadRecords = false;
}

// Counts elements in use, not vector capacity. The 9 per entry is 4 bytes of index, 4 of low
// weight and 1 of high weight; the three arrays are allocated with the same size, so vIndex's size
// stands for all of them.
size_t SampleSet::Bytes() const {
    return vGroups.size() * sizeof(SampleGroup) + (vTileFirstGroup.size() + vTileMaxIndex.size() + vTileRecords.size()) * 4 +
           vIndex.size() * 9 + vWeightOff.size() * sizeof(WeightOff) + vTileFirstRun.size() * 4 +
           vRuns.size() * sizeof(SourceRun);
}

namespace {

// Weight sums outside 0.9999..1.0001 of the record's scale, as integer limits.
struct WeightLimits {
    uint64_t lo, hi;
};
// Index 0 is the normal scale, 1 the wide one. Truncating and adding 1 makes lo the first integer
// above the lower product, and hi is the last integer not above the upper one, so a sum equal to
// either limit still passes.
constexpr WeightLimits kLimits[2] = {
    {static_cast<uint64_t>(0.9999 * static_cast<double>(kWeightScale)) + 1,
     static_cast<uint64_t>(1.0001 * static_cast<double>(kWeightScale))},
    {static_cast<uint64_t>(0.9999 * static_cast<double>(kWideWeightScale)) + 1,
     static_cast<uint64_t>(1.0001 * static_cast<double>(kWideWeightScale))},
};

// Whether a record's entries lie inside its block.
bool RecordInBlocks(const MappingTable& t, const PixelRecord& r) {
    // The block number is checked before vBlocks is indexed with it, and the end of the entries is
    // computed in 64 bits so that a large offset cannot wrap round and pass.
    return r.Block() < t.vBlocks.size() && t.vBlocks[r.Block()].data() != nullptr &&
           uint64_t{r.Offset()} + uint64_t{r.Count()} * r.EntryBytes() <= kEntryBlockBytes;
}

// The group layout of one tile, from how many of its records have each entry count.
struct TileShape {
    uint32_t groups = 0;
    uint32_t rows = 0;
};
// Predicts, from counts alone, the layout pass 2 will produce. With 10 records of 2 entries and 10
// of 3, total is 20 and there are 2 groups: the first ends at record 15, which has 3 entries, the
// second at record 19, also 3, so rows is 6. Without records there are no groups, and total - 1 is
// never evaluated.
TileShape ShapeOf(const std::array<uint32_t, 256>& countOf) {
    TileShape s;
    uint32_t total = 0;
    for (uint32_t n : countOf)
        total += n;
    s.groups = (total + kSampleLanes - 1) / kSampleLanes;
    // Group g's entry count is that of its last record in ascending order.
    uint32_t c = 0, below = 0;  // records with a count < c
    for (uint32_t g = 0; g < s.groups; ++g) {
        const uint32_t last = std::min<uint32_t>(g * kSampleLanes + kSampleLanes - 1, total - 1);
        // c and below carry over between groups because the last record's position only grows. The
        // walk stays inside countOf, since the counts add up to total and last is below it.
        while (below + countOf[c] <= last)
            below += countOf[c++];
        s.rows += c;
    }
    return s;
}

// At most this many runs a tile: real tiles have some hundreds, one per source row they cross;
// the reads of a tile scattered wider than that are left to the processor to fetch.
constexpr size_t kMaxTileRuns = 16384;

// The runs of 32-sample pieces that `count` indices (all in lo..hi) fall in, through a bitmap of
// the pieces between lo and hi (at most kMaxTileRuns, the first ones).
void AddSourceRuns(const uint32_t* index, size_t count, uint32_t lo, uint32_t hi, std::vector<uint64_t>& bits,
                   std::vector<SourceRun>& runs) {
    constexpr int kPieceShift = 5;
    // Pieces are numbered from lo's piece so the bitmap covers only the tile's own range. For lo =
    // 100 and hi = 300 the pieces are 3 to 9, seven bits in one word.
    const uint32_t firstPiece = lo >> kPieceShift;
    const size_t pieces = (hi >> kPieceShift) - firstPiece + 1;
    bits.assign((pieces + 63) / 64, 0);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t piece = (index[k] >> kPieceShift) - firstPiece;
        bits[piece >> 6] |= uint64_t{1} << (piece & 63);
    }
    bool bOpen = false;
    for (size_t w = 0; w < bits.size(); ++w) {
        uint64_t word = bits[w];
        // An all-clear word can be skipped only while no run is open; otherwise its first bit has
        // to close the run.
        if (word == 0 && !bOpen)
            continue;
        for (int b = 0; b < 64; ++b) {
            const bool bSet = (word >> b) & 1;
            const uint32_t sample = (firstPiece + static_cast<uint32_t>(w * 64 + b)) << kPieceShift;
            if (bSet && !bOpen) {
                // The limit is tested only when a new run would start, so a run already open is
                // still finished. Leaving here keeps bOpen false, which also ends the outer loop.
                if (runs.size() == kMaxTileRuns)
                    break;
                // The first piece may begin before lo, hence the maximum: with lo = 100 its piece
                // starts at 96, but the run starts at 100. The 0 is replaced when the run closes.
                runs.push_back({std::max(sample, lo), 0});
                bOpen = true;
            } else if (!bSet && bOpen) {
                runs.back().last = sample - 1;
                bOpen = false;
            }
        }
        if (!bOpen && runs.size() == kMaxTileRuns)
            break;
    }
    // A run that a clear piece closed ends below hi's piece; only the last may reach past hi.
    if (bOpen)
        runs.back().last = hi;
}

void MakeSampleSet(const MappingTable& t, bool bChroma, int32_t N, SampleSet& s) {
    s.Clear();
    const std::vector<PixelRecord>& records = bChroma ? t.vChroma : t.vLuma;
    const int tileEdge = bChroma ? 128 : 256;
    const size_t edge = static_cast<size_t>(tileEdge) * N;
    const int tiles = N * N;
    // Maps a tile and a row and column within it to the face's raster order. With N = 2 and a tile
    // edge of 256, tile 3, row 1, column 5 is face row 257, column 261, so record 257 * 512 + 261
    // = 131845.
    auto recordAt = [&](int tile, int l, int k) -> const PixelRecord& {
        return records[(static_cast<size_t>(tile / N) * tileEdge + l) * edge + static_cast<size_t>(tile % N) * tileEdge + k];
    };

    // Pass 1: every tile's groups and entry rows.
    std::vector<TileShape> shapes(tiles);
    std::atomic<bool> bBad{false};
    // Each call writes only its own tile's shape. The records counted here must be the ones pass 2
    // accepts, or the groups and rows set aside for a tile would not match what pass 2 writes.
    ParallelFor(tiles, 0, [&](int tile) {
        std::array<uint32_t, 256> countOf{};
        for (int l = 0; l < tileEdge; ++l)
            for (int k = 0; k < tileEdge; ++k) {
                const PixelRecord& r = recordAt(tile, l, k);
                if (r.Count() == 0)
                    continue;
                if (RecordInBlocks(t, r))
                    ++countOf[r.Count()];
                else
                    bBad = true;
            }
        countOf[0] = 0;
        shapes[tile] = ShapeOf(countOf);
    });
    s.vTileFirstGroup.resize(tiles + 1);
    std::vector<uint64_t> firstRow(tiles + 1);
    for (int tile = 0; tile < tiles; ++tile) {
        s.vTileFirstGroup[tile + 1] = s.vTileFirstGroup[tile] + shapes[tile].groups;
        firstRow[tile + 1] = firstRow[tile] + shapes[tile].rows;
    }
    // Entry rows are numbered in 32 bits; a face's blocks hold far fewer.
    if (firstRow[tiles] >= (uint64_t{1} << 32))
        throw std::bad_alloc();
    s.vGroups.resize(s.vTileFirstGroup[tiles]);
    s.vTileMaxIndex.assign(tiles, 0);
    s.vTileRecords.assign(tiles, 0);
    // Pass 2 writes every entry of every row, padding included.
    const size_t entries = firstRow[tiles] * kSampleLanes;
    s.vIndex.AllocateUninitialised(entries);
    s.vWeightLow.AllocateUninitialised(entries);
    s.vWeightHigh.AllocateUninitialised(entries);

    // Pass 2: the groups and their entries, tile by tile.
    std::vector<std::vector<SampleSet::WeightOff>> off(tiles);
    std::vector<std::vector<SourceRun>> runs(tiles);
    std::atomic<bool> bNoMemory{false};
    ParallelFor(tiles, 0, [&](int tile) {
        struct Member {
            uint16_t pos;
            const PixelRecord* r;
        };
        std::vector<Member> sorted;
        std::vector<std::pair<uint16_t, double>> tileOff;
        try {
            // The allocations in this block are caught inside the worker and turned into a flag;
            // the exception is raised again after the parallel loop.
            sorted.reserve(static_cast<size_t>(tileEdge) * tileEdge);
            // Ascending entry count, raster order among equal counts.
            std::array<uint32_t, 257> start{};
            for (int l = 0; l < tileEdge; ++l)
                for (int k = 0; k < tileEdge; ++k) {
                    const PixelRecord& r = recordAt(tile, l, k);
                    if (r.Count() != 0 && RecordInBlocks(t, r))
                        ++start[r.Count() + 1];
                }
            // A counting sort: each count was tallied one slot up, so after this sum start[c] is
            // the number of records with fewer than c entries, the first free place for count c.
            // start[256] is the tile's total.
            for (int c = 1; c < 257; ++c)
                start[c] += start[c - 1];
            sorted.resize(start[256]);
            for (int l = 0; l < tileEdge; ++l)
                for (int k = 0; k < tileEdge; ++k) {
                    const PixelRecord& r = recordAt(tile, l, k);
                    if (r.Count() != 0 && RecordInBlocks(t, r))
                        sorted[start[r.Count()]++] = {static_cast<uint16_t>(l * tileEdge + k), &r};
                }
        } catch (const std::bad_alloc&) {
            // This tile's groups and entries stay unwritten, so bNoMemory has to be tested before
            // anything reads them.
            bNoMemory = true;
            return;
        }
        uint64_t maxIndex = 0, minIndex = UINT32_MAX;
        // Tiles write disjoint ranges and need no lock. The row advances by each group's entry
        // count and ends exactly at firstRow[tile + 1], because ShapeOf took the same last record
        // for each group.
        uint64_t row = firstRow[tile];
        const size_t total = sorted.size();
        s.vTileRecords[tile] = static_cast<uint32_t>(total);
        for (uint32_t g = s.vTileFirstGroup[tile]; g < s.vTileFirstGroup[tile + 1]; ++g) {
            const size_t first = (g - s.vTileFirstGroup[tile]) * size_t{kSampleLanes};
            SampleGroup& group = s.vGroups[g];
            group.iFirstRow = static_cast<uint32_t>(row);
            // The last record has the largest count in the group because of the sort, so no lane
            // has more entries than this.
            group.iEntries = static_cast<uint16_t>(sorted[std::min(first + kSampleLanes, total) - 1].r->Count());
            for (int L = 0; L < kSampleLanes; ++L) {
                const bool bRepeat = first + L >= total;
                // With 20 records, the second group holds records 16 to 19 in lanes 0 to 3 and
                // record 19 again in lanes 4 to 15. A repeated lane gets its wide bit and entries
                // like a real one, so kernels need no special case for its sum.
                const Member& m = sorted[std::min(first + L, total - 1)];
                const PixelRecord& r = *m.r;
                group.pos[L] = m.pos;
                if (r.WideScale())
                    group.iWideLanes |= static_cast<uint16_t>(1u << L);
                const uint8_t* p = t.Entries(r);
                const bool b3 = r.b3ByteIndex();
                uint64_t weightSum = 0, firstIndex = 0;
                for (uint32_t k = 0; k < group.iEntries; ++k) {
                    // The lanes of one entry row are adjacent: row 10, k = 2, lane 5 lands at 12 *
                    // 16 + 5 = 197.
                    const size_t at = (row + k) * kSampleLanes + L;
                    uint64_t index = firstIndex, weight = 0;
                    if (k < r.Count()) {
                        const SampleEntry e = ReadSampleEntry(p + k * r.EntryBytes(), b3);
                        index = uint64_t{r.Base()} + e.relIndex;
                        weight = e.iThisWeight;
                        if (k == 0)
                            firstIndex = index;
                    }
                    // The AVX-512 gather takes its indices as signed 32-bit numbers, so larger
                    // ones would turn negative. The entry reads sample 0 instead and the set is
                    // marked bad; padding copied from such a first index is caught here too.
                    if (index >= (uint64_t{1} << 31)) {
                        bBad = true;
                        index = 0;
                    }
                    maxIndex = std::max(maxIndex, index);
                    minIndex = std::min(minIndex, index);
                    weightSum += weight;
                    s.vIndex[at] = static_cast<uint32_t>(index);
                    s.vWeightLow[at] = static_cast<uint32_t>(weight);
                    s.vWeightHigh[at] = static_cast<uint8_t>(weight >> 32);
                }
                const WeightLimits& lim = kLimits[r.WideScale() ? 1 : 0];
                // Padding has weight 0 and leaves the sum unchanged. Repeated lanes are passed
                // over so that a record is listed once.
                if (!bRepeat && (weightSum < lim.lo || weightSum > lim.hi))
                    tileOff.push_back({m.pos, static_cast<double>(weightSum) / static_cast<double>(r.Scale())});
            }
            row += group.iEntries;
        }
        s.vTileMaxIndex[tile] = static_cast<uint32_t>(maxIndex);
        // A tile without records has no entries, and its minIndex is still the starting
        // UINT32_MAX, so there is no range to make runs from.
        if (total != 0) {
            try {
                std::vector<uint64_t> bits;
                const size_t at = firstRow[tile] * kSampleLanes;
                AddSourceRuns(s.vIndex.data() + at, (firstRow[tile + 1] - firstRow[tile]) * kSampleLanes,
                              static_cast<uint32_t>(minIndex), static_cast<uint32_t>(maxIndex), bits, runs[tile]);
            } catch (const std::bad_alloc&) {
                bNoMemory = true;
            }
        }
        // The records were visited by entry count; sorting by position brings the list back to
        // raster order.
        std::sort(tileOff.begin(), tileOff.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        try {
            for (const auto& [pos, fraction] : tileOff)
                off[tile].push_back({static_cast<uint32_t>(tile), fraction});
        } catch (const std::bad_alloc&) {
            bNoMemory = true;
        }
    });
    // Tested only after the parallel loop, so the exception leaves on the calling thread. The set
    // may be half built at this point, and PrepareSamplingTables clears the tables when it catches
    // this.
    if (bNoMemory)
        throw std::bad_alloc();
    for (const auto& list : off)
        s.vWeightOff.insert(s.vWeightOff.end(), list.begin(), list.end());
    // Tile t's runs are vRuns from vTileFirstRun[t] up to, but not including, vTileFirstRun[t +
    // 1]; a tile without runs has equal offsets.
    s.vTileFirstRun.resize(tiles + 1);
    for (int tile = 0; tile < tiles; ++tile)
        s.vTileFirstRun[tile + 1] = s.vTileFirstRun[tile] + static_cast<uint32_t>(runs[tile].size());
    s.vRuns.reserve(s.vTileFirstRun[tiles]);
    for (const auto& list : runs)
        s.vRuns.insert(s.vRuns.end(), list.begin(), list.end());
    s.bBadRecords = bBad;
}

}  // namespace

void MakeSampleSets(const MappingTable& table, int32_t N, SampleSet& luma, SampleSet& chroma) {
    MakeSampleSet(table, false, N, luma);
    MakeSampleSet(table, true, N, chroma);
}

bool PrepareSamplingTables(MappingTables& tables) {
    // Needed for correctness as well as speed: the conversion releases the stored records, so a
    // second pass over converted faces would find nothing to read.
    if (tables.iSamplingN == tables.N && tables.N > 0)
        return true;
    try {
        for (MappingTable& face : tables.faces) {
            // Both sets must be finished before the releases below, since luma and chroma records
            // read their entries from the same vBlocks. Releasing face by face keeps the two forms
            // from existing together for all faces.
            MakeSampleSets(face, tables.N, face.sampleLuma, face.sampleChroma);
            std::vector<PixelRecord>().swap(face.vLuma);
            std::vector<PixelRecord>().swap(face.vChroma);
            std::vector<EntryBlock>().swap(face.vBlocks);
            face.iFillOffset = 0;
#if defined(__GLIBC__)
            // The released blocks may sit inside the allocator's heaps, which keep freed memory
            // resident until asked to give it back; the next face's form would add to them.
            malloc_trim(0);
#endif
        }
    } catch (const std::bad_alloc&) {
        // Faces converted so far have already lost their stored records, so the tables cannot go
        // back to their former state and are cleared as a whole.
        ClearTables(tables);
        return false;
    }
    tables.iSamplingN = tables.N;
    return true;
}

// ---- The portable reference kernel -------------------------------------------------------

namespace {

// The clamping is a compile-time choice, so the plain form carries no test per entry and ignores
// limit. The clamped form keeps going after an index beyond limit and still writes every output;
// only the result turns false.
template <bool bClamp>
bool SampleGroupsPortable(const SampleCall& call, uint64_t limit) {
    bool ok = true;
    for (size_t g = 0; g < call.nGroups; ++g) {
        const SampleGroup& group = call.groups[g];
        const size_t first = size_t{group.iFirstRow} * kSampleLanes;
        // 64 bits hold any sum of a group built above: at most 255 entries, each a weight below
        // 2^40 times a sample below 2^16, stay below 2^64.
        uint64_t acc[2][kSampleLanes] = {};
        for (uint32_t k = 0; k < group.iEntries; ++k) {
            const size_t row = first + size_t{k} * kSampleLanes;
            for (int L = 0; L < kSampleLanes; ++L) {
                uint64_t index = call.index[row + L];
                if (bClamp) {
                    ok = ok && index <= limit;
                    index = std::min(index, limit);
                }
                const uint64_t w = (uint64_t{call.weightHigh[row + L]} << 32) | call.weightLow[row + L];
                for (int q = 0; q < call.nPlanes; ++q)
                    acc[q][L] += w * call.planes[q][index];
            }
        }
        for (int L = 0; L < kSampleLanes; ++L) {
            const bool bWide = (group.iWideLanes >> L) & 1;
            // g counts from the call's first group, so groups must point at the tile's first group
            // for nRecords to mark the right lanes.
            const bool bRepeat = g * kSampleLanes + L >= call.nRecords;
            const uint32_t pos = group.pos[L];
            if (call.nPlanes == 1) {
                const double value = DequantiseSum(acc[0][L], bWide);
                call.values[pos] = value;
                // Neighbouring lanes count in different tables, so equal bins in a row do not wait
                // for each other's increment. The full histogram is the sum of the four.
                if (!bRepeat)
                    ++call.hist[L & 3][LumaBin(value)];
            } else {
                // The XOR can mirror a tile whose edge is a power of two: with an edge of 128, a
                // flip of 127 would move column 3 to 124 and keep the row.
                for (int q = 0; q < 2; ++q)
                    call.bytes[q][pos ^ call.flip] = ChromaByte(DequantiseSum(acc[q][L], bWide));
            }
        }
    }
    return ok;
}

// Gives the portable kernel a runsHere that can be called like the others'.
bool Always() { return true; }

const SampleKernel kPortable{"portable", &SampleGroupsReference, &Always};
#if defined(CONVERTOMV_SAMPLE_KERNELS_X86)
const SampleKernel kAvx2{"avx2", &SampleGroupsAvx2, &SampleAvx2RunsHere};
const SampleKernel kAvx512{"avx512", &SampleGroupsAvx512, &SampleAvx512RunsHere};
#endif

}  // namespace

void SampleGroupsReference(const SampleCall& call) {
    SampleGroupsPortable<false>(call, 0);
}

bool SampleGroupsClamped(const SampleCall& call, uint64_t limit) {
    return SampleGroupsPortable<true>(call, limit);
}

std::vector<const SampleKernel*> RunnableSampleKernels() {
    std::vector<const SampleKernel*> kernels{&kPortable};
#if defined(CONVERTOMV_SAMPLE_KERNELS_X86)
    // The order matters: ChosenSampleKernel takes the last element, so a faster kernel has to come
    // after the slower ones.
    for (const SampleKernel* k : {&kAvx2, &kAvx512})
        if (k->runsHere())
            kernels.push_back(k);
#endif
    return kernels;
}

const SampleKernel& ChosenSampleKernel() {
    // Decided once, at the first call. The portable kernel is in every list, so back() has an
    // element, and the pointer outlives the temporary vector because the kernels are static
    // objects.
    static const SampleKernel* chosen = RunnableSampleKernels().back();
    return *chosen;
}

// The match is exact, including case, and szName must not be null. A kernel that is compiled in
// but cannot run on this processor also gives null.
const SampleKernel* FindSampleKernel(const char* szName) {
    for (const SampleKernel* k : RunnableSampleKernels())
        if (std::strcmp(k->szName, szName) == 0)
            return k;
    return nullptr;
}
