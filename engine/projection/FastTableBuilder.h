// The lane-wise pixel list of the engine's table builder and its kernels, exposed for tests and
// benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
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

// One implementation of the lane-wise list: the portable reference, or one written for an
// instruction set. All give the same lists bit for bit; they differ in speed only.
struct TableKernel {
    const char* szName;
    // The list of one output pixel; false when it reached the working limit (the list is
    // then cut short and PixelListFast redoes the pixel sample by sample).
    bool (*pfnPixelList)(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face,
                         const std::array<SourceUV, 4>& corners, std::vector<WorkEntry>& list);
    // Whether this processor has the instructions the kernel needs.
    bool (*pfnRunsHere)();
    // The order PrunePixelList sorts a list in (largest weight first, equal weights by
    // index), reached faster; source indices are unique within a list.
    void (*pfnSortByWeight)(std::vector<WorkEntry>& list);
};

// The kernels of this build that this processor runs, from the portable reference
// ("portable") to the most specific.
std::vector<const TableKernel*> RunnableTableKernels();
// The kernel PixelListFast takes: the last runnable one, chosen once at start-up.
const TableKernel& ActiveTableKernel();
// The runnable kernel of that name, or null.
const TableKernel* FindTableKernel(std::string_view name);

// PrunePixelList with the kernel's sort: the same pruned list.
void PruneFastList(const TableKernel& kernel, const ProjectionSource& source, bool bChroma,
                   std::vector<WorkEntry>& list);

// PixelListFast with the given kernel, for tests and benchmarks.
bool PixelListFast(const TableKernel& kernel, const ProjectionSource& source, HashLookup& lookup, bool bChroma,
                   int face, double x, double y, double edge, std::vector<WorkEntry>& list);
// The same with the pixel's footprint corners already worked out (FootprintCorners(source,
// face, x, y, edge)), as the builder shares them between neighbouring pixels.
bool PixelListFast(const TableKernel& kernel, const ProjectionSource& source, HashLookup& lookup, bool bChroma,
                   int face, const std::array<SourceUV, 4>& corners, double x, double y, double edge,
                   std::vector<WorkEntry>& list);
