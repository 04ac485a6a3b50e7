// Hand-made resampling tables for the renderer tests: records are filled through a callback
// that lists (source index, weight) pairs per output pixel and are packed like stored tables.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "projection/MappingTable.h"

namespace rendertest {

struct Tap {
    uint32_t index;
    double weight;
};
// (face, chroma?, x, y in the face picture) -> taps; an empty list leaves the record empty.
using TapFunction = std::function<void(int face, bool bChroma, int x, int y, std::vector<Tap>& taps)>;

inline void PackList(MappingTable& t, PixelRecord& rec, const std::vector<Tap>& taps) {
    if (taps.empty()) {
        rec = PixelRecord{};
        return;
    }
    uint32_t base = taps[0].index, maxIndex = taps[0].index;
    double sum = 0, largest = 0;
    for (const Tap& tap : taps) {
        base = std::min(base, tap.index);
        maxIndex = std::max(maxIndex, tap.index);
        sum += tap.weight;
        largest = std::max(largest, tap.weight);
    }
    const bool b3 = maxIndex - base >= 65535;
    const bool wide = sum * 0.499 > largest;
    const uint64_t scale = wide ? kWideWeightScale : kWeightScale;
    const uint32_t bytes = (b3 ? 8 : 7) * static_cast<uint32_t>(taps.size());
    if (t.vBlocks.empty() || t.iFillOffset + bytes > kEntryBlockBytes) {
        t.vBlocks.push_back(EntryBlock::Allocate());
        t.iFillOffset = 0;
    }
    const uint32_t offset = t.iFillOffset;
    for (const Tap& tap : taps) {
        SampleEntry e;
        e.iThisWeight = static_cast<uint64_t>(static_cast<double>(scale) * tap.weight / sum + 0.5);
        e.iThisWeight = std::min(e.iThisWeight, kWeightScale);
        e.relIndex = tap.index - base;
        t.iFillOffset += WriteSampleEntry(t.vBlocks.back().data() + t.iFillOffset, e, b3);
    }
    rec.word0 = static_cast<uint32_t>(taps.size()) | (static_cast<uint32_t>(t.vBlocks.size() - 1) << 8) |
                (b3 ? 1u << 16 : 0u) | (wide ? 1u << 17 : 0u);
    rec.word1 = offset;
    rec.word2 = base;
}

// Fills all six faces for N tiles per edge. `onlyTiles`, when given, limits the filled records
// to the tiles it accepts (face, row, column); the others stay empty.
inline void MakeTables(MappingTables& tables, int32_t N, const TapFunction& fn,
                       const std::function<bool(int, int, int)>& onlyTiles = {}) {
    std::vector<Tap> taps;
    for (int f = 0; f < 6; ++f) {
        MappingTable& t = tables.faces[f];
        t.Clear();
        t.vLuma.assign(static_cast<size_t>(256 * N) * (256 * N), PixelRecord{});
        t.vChroma.assign(static_cast<size_t>(128 * N) * (128 * N), PixelRecord{});
        for (int chroma = 0; chroma < 2; ++chroma) {
            const int edge = chroma ? 128 * N : 256 * N;
            const int tileEdge = chroma ? 128 : 256;
            auto& records = chroma ? t.vChroma : t.vLuma;
            for (int y = 0; y < edge; ++y)
                for (int x = 0; x < edge; ++x) {
                    if (onlyTiles && !onlyTiles(f, y / tileEdge, x / tileEdge))
                        continue;
                    taps.clear();
                    fn(f, chroma != 0, x, y, taps);
                    PackList(t, records[static_cast<size_t>(y) * edge + x], taps);
                }
        }
    }
    tables.N = N;
    tables.bLoaded = true;
}

// Moves the entries of `records` (all of face table `t`) into one new block, packed so that the
// last record's entries end exactly at the block's end.
inline void MoveToBlockEnd(MappingTable& t, const std::vector<PixelRecord*>& records) {
    uint32_t bytes = 0;
    for (const PixelRecord* r : records)
        bytes += r->Count() * r->EntryBytes();
    t.vBlocks.push_back(EntryBlock::Allocate());
    uint32_t offset = kEntryBlockBytes - bytes;
    for (PixelRecord* r : records) {
        const uint32_t n = r->Count() * r->EntryBytes();
        std::memcpy(t.vBlocks.back().data() + offset, t.Entries(*r), n);
        r->word0 = (r->word0 & ~0xFF00u) | (static_cast<uint32_t>(t.vBlocks.size() - 1) << 8);
        r->word1 = offset;
        offset += n;
    }
    t.iFillOffset = kEntryBlockBytes;
}

// A record's value in sample units read straight from the stored entries, index by index.
inline double StoredValue(const MappingTable& t, const PixelRecord& r, const uint16_t* plane) {
    uint64_t sum = 0;
    const uint8_t* p = t.Entries(r);
    for (uint32_t k = 0; k < r.Count(); ++k, p += r.EntryBytes()) {
        const SampleEntry e = ReadSampleEntry(p, r.b3ByteIndex());
        sum += e.iThisWeight * plane[r.Base() + e.relIndex];
    }
    return DequantiseSum(sum, r.WideScale());
}

}  // namespace rendertest
