// The mapping cache loader. A cache file holds megabytes of records and 16 MB entry blocks
// behind per-face checksums, which blind mutation never gets past; so the input describes a
// file instead: for N = 1, which faces have an entry block, records and entry bytes to set,
// the face checksums made to match (as a hostile writer would), then bytes to change and a
// length to cut to after that. The file goes to a memory file and the loader reads it, with
// and without a source to check the indices against.
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "projection/MappingTable.h"
#include "projection/Projection.h"

namespace {

constexpr int32_t kN = 1;
constexpr uint64_t kLuma = uint64_t{256} * kN * 256 * kN;
constexpr uint64_t kChroma = uint64_t{128} * kN * 128 * kN;

// The records and the one entry block are allocated once and put back to zeros after each
// input, so that a run costs what the loader costs.
struct Face {
    std::vector<PixelRecord> records = std::vector<PixelRecord>(kLuma + kChroma);  // luma, then chroma
    std::vector<const std::vector<uint8_t>*> blocks;
    uint32_t declaredBlocks = 0;
};

uint64_t FaceChecksum(int face, const Face& f) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset_withSeed(state, static_cast<XXH64_hash_t>(face));
    const uint32_t counts[3] = {static_cast<uint32_t>(kLuma), static_cast<uint32_t>(kChroma), f.declaredBlocks};
    XXH3_64bits_update(state, counts, sizeof counts);
    XXH3_64bits_update(state, f.records.data(), f.records.size() * sizeof(PixelRecord));
    for (const auto* block : f.blocks) XXH3_64bits_update(state, block->data(), block->size());
    const uint64_t sum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return sum;
}

// Lays the file out as the cache writer does: magic, version, six face sections (counts,
// records, blocks, checksum), end marker. Returns the length.
uint64_t WriteFile(fuzz::MemoryFile& file, const std::array<Face, 6>& faces) {
    file.Resize(0);
    uint64_t at = 0;
    auto put = [&](const void* p, size_t n) {
        file.WriteAt(at, p, n);
        at += n;
    };
    const uint64_t head[2] = {kMappingMagic, kMappingVersion};
    put(head, sizeof head);
    for (int face = 0; face < 6; ++face) {
        const Face& f = faces[face];
        const uint32_t counts[3] = {static_cast<uint32_t>(kLuma), static_cast<uint32_t>(kChroma), f.declaredBlocks};
        put(counts, sizeof counts);
        put(f.records.data(), f.records.size() * sizeof(PixelRecord));
        for (const auto* block : f.blocks) put(block->data(), block->size());
        const uint64_t sum = FaceChecksum(face, f);
        put(&sum, sizeof sum);
    }
    const uint64_t end = kMappingEndMarker;
    put(&end, sizeof end);
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    fuzz::InputCursor in(data, size);
    const uint8_t flags = in.U8();

    // One entry block in the whole file keeps a run within memory and time.
    static std::array<Face, 6> faces;
    static std::vector<uint8_t> block(kEntryBlockBytes);
    std::vector<std::pair<Face*, uint32_t>> changedRecords;
    std::vector<uint32_t> changedBytes;
    int blocksLeft = 1;
    for (Face& f : faces) {
        const uint8_t b = in.U8();
        const uint32_t blocks = blocksLeft > 0 ? b % 2 : 0;
        blocksLeft -= static_cast<int>(blocks);
        f.blocks.assign(blocks, &block);
        // The high bit states a count other than the blocks that follow.
        f.declaredBlocks = b & 0x80 ? in.U16() % 300 : blocks;
    }
    for (int n = in.U8(); n > 0 && in.Left() > 0; --n) {
        Face& f = faces[in.U8() % 6];
        const uint32_t i = in.U32() % f.records.size();
        PixelRecord& r = f.records[i];
        r.word0 = in.U32();
        r.word1 = in.U32();
        r.word2 = in.U32();
        changedRecords.emplace_back(&f, i);
    }
    for (int n = in.U8(); n > 0 && in.Left() > 0; --n) {
        const uint32_t offset = in.U32() % kEntryBlockBytes;
        block[offset] = in.U8();
        changedBytes.push_back(offset);
    }
    uint64_t length = WriteFile(file, faces);
    for (const auto& [f, i] : changedRecords) f->records[i] = PixelRecord{};
    for (const uint32_t offset : changedBytes) block[offset] = 0;

    // Damage after the checksums were made.
    for (int n = in.U8() % 4; n > 0 && in.Left() > 0; --n) {
        const uint64_t offset = in.U32() % length;
        const uint8_t value = in.U8();
        file.WriteAt(offset, &value, 1);
    }
    if (flags & 1) {
        length = in.U32() % (length + 1);
        file.Resize(length);
    }

    MappingTables tables;
    ReadMappingCache(file.Path(), kN, tables, nullptr);
    if (flags & 2) {
        const int32_t w = 2 * (1 + in.U16() % 512), h = 2 * (1 + in.U16() % 512);
        const ProjectionSource source = MakeProjectionSource(true, flags & 4, flags & 8, w, h);
        ReadMappingCache(file.Path(), kN, tables, &source);
    }
    return 0;
}
