// The direct per-sample form of the resampling lists, and the steps shared by every builder:
// pruning and packing a list into a face's entry blocks.

// Fused multiply-add would round the sample positions differently in different builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "frame/Messages.h"
#include "projection/MappingTable.h"
#include "projection/TableBuilderDetail.h"

namespace tables_detail {

// Integer halving drops the last column or row of an odd size, so every index into a chroma plane
// has to use this width.
PlaneSize PlaneOf(const ProjectionSource& source, bool bChroma) {
    return bChroma ? PlaneSize{source.iEyeWidth / 2, source.iEyeHeight / 2}
                   : PlaneSize{source.iEyeWidth, source.iEyeHeight};
}

}  // namespace tables_detail

using namespace tables_detail;

namespace {

// Accumulation through the tagged marker array: one word per source pixel of one eye.
struct MarkerLookup {
    // Each word holds the tag of the last list that touched the pixel in its low 24 bits and the
    // pixel's position in that list in the high 8. A stale tag reads as "not in the list", so
    // nothing has to be cleared between two output pixels.
    uint32_t* marker;
    // Has to be nonzero, because zeroed words mean "no list yet", and has to fit in 24 bits.
    uint32_t tag;
    // Position of `index` in the list, or -1 after recording that it will be appended at `pos`.
    int Find(uint32_t index, uint32_t pos) {
        const uint32_t m = marker[index];
        if ((m & 0xFFFFFF) == tag)
            return static_cast<int>(m >> 24);
        // The position is shifted into the top byte, so `pos` must stay below 256.
        marker[index] = tag | (pos << 24);
        return -1;
    }
};

}  // namespace

// `marker` needs one word per pixel of the one-eye luma plane; the smaller chroma plane uses the
// same words. Luma and chroma indices therefore overlap, and each call needs a tag not used since
// the tags were last cleared, or it would pick up positions that belong to another list.
void PixelListReference(const ProjectionSource& source, uint32_t tag, uint32_t* marker, bool bChroma,
                        int face, double x, double y, double edge, std::vector<WorkEntry>& list) {
    MarkerLookup lookup{marker, tag};
    PixelListDirect(source, lookup, bChroma, face, x, y, edge, list);
}

void PrunePixelList(const ProjectionSource& source, bool bChroma, std::vector<WorkEntry>& list) {
    PruneSortedBy(&SortByWeight, source, bChroma, list);
}

// Takes 26/36 of the total weight away, as evenly as possible, without making a weight negative:
// entries too small to pay an equal share are dropped whole and the rest pay equally. Weights 18,
// 12, 4, 2 sum to 36, so T is 26; dropping 2 and 4 leaves T at 20, the cut is 10 each, and 8 and 2
// remain.
void tables_detail::PruneSortedBy(void (*sort)(std::vector<WorkEntry>&), const ProjectionSource& source,
                                  bool bChroma, std::vector<WorkEntry>& list) {
    if (list.empty())
        return;
    double S = 0;
    for (const WorkEntry& e : list)
        S += e.weight;
    double T = S * 26 / 36;
    sort(list);
    // This needs the smallest weight at the back, hence the sort first. The loop ends once the
    // smallest entry can pay its share, and one entry is always kept.
    while (list.size() > 1 && static_cast<double>(list.size()) * list.back().weight < T) {
        T -= list.back().weight;
        list.pop_back();
    }
    const double cut = T / static_cast<double>(list.size());
    for (WorkEntry& e : list)
        e.weight -= cut;
    // The list is still in descending order, so this drops the smallest weights. StoreEntries
    // divides by the sum of what is left, so the loss needs no correction here.
    if (list.size() > kMaxStoredEntries)
        list.resize(kMaxStoredEntries);
    if (source.IsSideBySide()) {
        const uint32_t h = bChroma ? static_cast<uint32_t>(source.iWidth / 2 / 2)
                                   : static_cast<uint32_t>(source.iWidth / 2);
        // Turns an index with one-eye rows into one with rows of both eyes: y * h + x becomes y *
        // 2h + x. With h 100, index 305 (row 3, column 5) becomes 610 - 5 = 605. It is done in
        // place, so it must run just once per list.
        for (WorkEntry& e : list)
            e.index = 2 * e.index - e.index % h;
    }
}

bool StorePixelList(MappingTable& table, bool bChroma, uint32_t outIndex, const std::vector<WorkEntry>& list) {
    return StoreEntries(table, bChroma, outIndex, list.data(), static_cast<uint32_t>(list.size()));
}

// Writes one output pixel's list at the end of the newest block and points the pixel's record at
// it. Weights are stored as shares of the list's sum and indices as offsets from the smallest one.
// False means that the blocks ran out; the record is then left as it was.
bool tables_detail::StoreEntries(MappingTable& table, bool bChroma, uint32_t outIndex, const WorkEntry* entries,
                                 uint32_t n) {
    const std::span<const WorkEntry> list(entries, n);
    PixelRecord& record = bChroma ? table.vChroma[outIndex] : table.vLuma[outIndex];
    // Room is reserved at 8 bytes per entry, before the real entry size is known. A list that
    // might not fit starts a new block, because the record has space for just one block number and
    // one start offset.
    if (table.vBlocks.empty() || table.iFillOffset + 8 * n > kEntryBlockBytes) {
        // The record's block number has 8 bits: a 257th block cannot be addressed.
        if (table.vBlocks.size() >= kMaxEntryBlocks) {
            table.bOverflow = true;
            return false;
        }
        table.vBlocks.push_back(EntryBlock::Allocate());
        table.iFillOffset = 0;
    }
    if (n == 0) {
        record = PixelRecord{};
        return true;
    }
    // The list is ordered by weight, not by index, so the smallest index has to be searched for.
    uint32_t base = list[0].index;
    double sum = 0, largest = 0;
    for (const WorkEntry& e : list) {
        base = std::min(base, e.index);
        sum += e.weight;
        largest = std::max(largest, e.weight);
    }
    // The larger scale is used only if no entry has 49.9% of the sum or more. Weights 4, 3, 3 give
    // 4.99 > 4 and are wide; 8 and 2 give 4.99 < 8 and are not.
    const bool bWide = sum * 0.499 > largest;
    const double scale = static_cast<double>(bWide ? kWideWeightScale : kWeightScale);
    bool b3 = false;
    // One far entry switches the whole list: an offset of 65534 still takes the short form, 65535
    // does not.
    for (const WorkEntry& e : list)
        if (e.index - base >= 65535)
            b3 = true;
    if (b3)
        PostMessageText("b3ByteIndex =  true");

    uint8_t* out = table.vBlocks.back().data();
    const uint32_t start = table.iFillOffset;
    uint32_t offset = start;
    for (const WorkEntry& e : list) {
        double q = std::trunc(scale * e.weight / sum + 0.5);
        if (q > static_cast<double>(kWeightScale)) {
            PostMessageText("Error iThisWeight=%lld", static_cast<long long>(q));
            q = static_cast<double>(kWeightScale);
        }
        // Written as a negation so that NaN, the result of 0 / 0 when the sum is zero, also
        // becomes 0 before the cast to an integer.
        if (!(q >= 0))
            q = 0;
        offset += WriteSampleEntry(out + offset, {static_cast<uint64_t>(q), e.index - base}, b3);
    }
    table.iFillOffset = offset;
    // Bits 0 to 7 hold the count, 8 to 15 the block number, 16 the index form and 17 the weight
    // scale. A count above 255 would spill into the block number.
    record.word0 = n | (static_cast<uint32_t>(table.vBlocks.size() - 1) << 8) | (b3 ? 1u << 16 : 0) |
                   (bWide ? 1u << 17 : 0);
    record.word1 = start;
    record.word2 = base;
    return true;
}

// Fills the table tile by tile, luma before chroma, so the entries of both planes share the same
// blocks. False means cancelled or out of blocks, and the table is then only partly filled.
bool BuildFaceTableReference(const ProjectionSource& source, int32_t N, int32_t b, int face,
                             MappingTable& table, const std::atomic<bool>* pCancel,
                             std::atomic<int32_t>* pDone) {
    table.Clear();
    table.vLuma.assign(static_cast<size_t>(N) * N * 65536, PixelRecord{});
    table.vChroma.assign(static_cast<size_t>(N) * N * 16384, PixelRecord{});
    std::vector<uint32_t> marker(static_cast<size_t>(source.iEyeWidth) * source.iEyeHeight, 0);
    std::vector<WorkEntry> list;
    const double F = IdealFaceEdge(N, b);
    // Neighbouring tiles overlap by 2 * b pixels. With b 8 the step is 240: tile 0 covers
    // positions -8 to 247 and tile 1 covers 232 to 487.
    const int32_t step = 256 - 2 * b;
    uint32_t tag = 0;
    int tileCount = 0;
    for (int r = 0; r < N; ++r) {
        if (pCancel && *pCancel)
            return false;
        for (int c = 0; c < N; ++c, ++tileCount) {
            if (pCancel && *pCancel)
                return false;
            // This is the number of the tile being started, so it ends at N * N - 1, not N * N.
            if (pDone)
                *pDone = r * N + c;
            // Tags have 24 bits: restart them before they could run out.
            if (tileCount % 34 == 33) {
                // A tile uses 65536 + 16384 = 81920 tags, so 34 tiles use 2,785,280 of about 16.7
                // million. The old tags must be wiped before counting restarts, or they would
                // match the new ones.
                for (uint32_t& m : marker)
                    m &= 0xFF000000u;
                tag = 0;
            }
            for (int l = 0; l < 256; ++l) {
                for (int k = 0; k < 256; ++k) {
                    PixelListReference(source, ++tag, marker.data(), false, face, c * step + k - b,
                                       r * step + l - b, F, list);
                    PrunePixelList(source, false, list);
                    // Records are in raster order over the whole face, 256 * N to a row, not tile
                    // after tile.
                    const uint32_t out = static_cast<uint32_t>((256 * r + l) * 256 * N + 256 * c + k);
                    if (!StorePixelList(table, false, out, list))
                        return false;
                }
            }
            // Divided as doubles, because an odd b puts the chroma origin on a half pixel.
            const double x0 = (c * step - b) / 2.0, y0 = (r * step - b) / 2.0;
            for (int l = 0; l < 128; ++l) {
                for (int k = 0; k < 128; ++k) {
                    PixelListReference(source, ++tag, marker.data(), true, face, x0 + k, y0 + l, F / 2, list);
                    PrunePixelList(source, true, list);
                    const uint32_t out = static_cast<uint32_t>((128 * r + l) * 128 * N + 128 * c + k);
                    if (!StorePixelList(table, true, out, list))
                        return false;
                }
            }
        }
    }
    return true;
}
