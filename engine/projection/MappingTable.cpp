/*
 * Computes the 97-point sample weights once, allocates or borrows the entry blocks, and empties
 * mapping tables. A block either owns a buffer or views a range of a mapped cache file. The
 * process-wide tables outlive the call that fills them.
 */
#include "projection/MappingTable.h"

#include <cstring>
#include <new>
#include <utility>

#include "source/SourceReader.h"

const WeightTables& GetWeightTables() {
    static const WeightTables tables = [] {
        WeightTables t{};
        for (int k = 0; k < kSamplesPerEdge; ++k) {
            t.p[k] = (2.0 * k + 1) / 194;
            // A tent peaking at the middle sample: k = 48 gives 2 * 48.5 / 97 = 1, and k = 0 and k
            // = 96 both give 1/97.
            t.w[k] = k <= 48 ? 2 * (k + 0.5) / 97 : 2 * (1 - (k + 0.5) / 97);
        }
        for (int j = 0; j < kSamplesPerEdge; ++j)
            for (int i = 0; i < kSamplesPerEdge; ++i)
                t.W2[j][i] = t.w[j] * t.w[i];
        return t;
    }();
    return tables;
}

EntryBlock EntryBlock::Allocate() {
    EntryBlock b = AllocateForReading();
    // The cache writer stores and hashes whole blocks, so bytes no entry fills must be defined
    // too.
    std::memset(b.bytes.get(), 0, kEntryBlockBytes);
    return b;
}

// Skips the zeroing because the cache loader overwrites the whole block.
EntryBlock EntryBlock::AllocateForReading() {
    EntryBlock b;
    b.bytes = AllocateLargeBuffer(kEntryBlockBytes);
    if (!b.bytes)
        throw std::bad_alloc();
    return b;
}

EntryBlock EntryBlock::InPlace(std::shared_ptr<const MappedFile> file, const uint8_t* p) {
    EntryBlock b;
    b.inPlace = MappedRange(std::move(file), p, kEntryBlockBytes);
    return b;
}

void MappingTable::Clear() {
    // Swapping with a temporary releases the memory; clear() would keep the capacity.
    std::vector<PixelRecord>().swap(vLuma);
    std::vector<PixelRecord>().swap(vChroma);
    std::vector<EntryBlock>().swap(vBlocks);
    iFillOffset = 0;
    bOverflow = false;
    sampleLuma.Clear();
    sampleChroma.Clear();
}

MappingTables& JobMappingTables() {
    static MappingTables tables;
    return tables;
}

void ClearTables(MappingTables& tables) {
    for (auto& face : tables.faces)
        face.Clear();
    tables.iSamplingN = 0;
    // N, border and source stay as they were; LoadOrBuildTables disregards them while this is
    // false.
    tables.bLoaded = false;
}
