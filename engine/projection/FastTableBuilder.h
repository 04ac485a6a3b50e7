// The lane-wise pixel list of the engine's table builder, exposed for tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "projection/MappingTable.h"

struct LaneScratch;
struct LaneScratchDeleter {
    void operator()(LaneScratch* p) const;
};

// Small per-thread map from source index to list position, in place of a marker word for
// every source pixel. Lists hold at most 255 entries, so 1024 slots never fill up.
class HashLookup {
public:
    void NewPixel();
    int Find(uint32_t index, uint32_t pos) {
        uint32_t slot = (index * 0x9E3779B1u) >> (32 - kBits);
        while (m_stamps[slot] == m_stamp) {
            if (m_keys[slot] == index)
                return m_pos[slot];
            slot = (slot + 1) & (kSlots - 1);
        }
        m_stamps[slot] = m_stamp;
        m_keys[slot] = index;
        m_pos[slot] = static_cast<uint8_t>(pos);
        return -1;
    }

    // Per-thread scratch of the lane-wise builder, kept with the lookup.
    LaneScratch& Scratch();

private:
    std::unique_ptr<LaneScratch, LaneScratchDeleter> m_scratch;
    static constexpr int kBits = 10;
    static constexpr uint32_t kSlots = 1u << kBits;
    uint32_t m_stamp = 0;
    uint32_t m_stamps[kSlots] = {};
    uint32_t m_keys[kSlots] = {};
    uint8_t m_pos[kSlots] = {};
};

// The accumulated (unpruned) list of one output pixel, as PixelListReference gives it up to
// summation order. Returns false when the pixel had to take the direct per-sample form.
bool PixelListFast(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                   double y, double edge, std::vector<WorkEntry>& list);

// Tests and benchmarks: true restricts the builder to its portable kernel (the tables are the
// same either way).
void UsePortableLaneKernel(bool bPortable);
