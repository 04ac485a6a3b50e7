// The engine's table builder. It produces the lists of the direct per-sample form, but
// evaluates the footprint samples of eight rows at a time and adds up the taps that land on
// the same source pixel cell before touching the list, so that each output pixel costs a
// few hundred list operations instead of some 35,000. Summation is always done in eight
// lanes in a fixed order (see FastTableKernels.h), so every kernel, processor type and thread
// count gives the same tables. This file picks the kernel and drives it: tiles are computed by
// a pool of threads and stored per face in tile order, which keeps block numbers and offsets
// independent of the scheduling.

// Fused multiply-add would round the sample positions differently from the direct form.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/EngineClock.h"
#include "projection/FastTableBuilder.h"
#include "projection/FastTableKernels.h"
#include "projection/KernelChoice.h"
#include "projection/TableBuilderDetail.h"

using namespace tables_detail;

namespace {

// From the portable reference to the most specific; the builder takes the last one the
// processor runs.
const TableKernel kTableKernels[] = {
    {"portable", &lanes_detail::PixelListLanes, &RunsEverywhere, &SortByWeight},
#if defined(CONVERTOMV_AVX512_KERNEL)
    {"avx512", &lanes_detail::PixelListAvx512, &lanes_detail::Avx512RunsHere, &lanes_detail::SortByWeightAvx512},
#endif
};

// Chosen once, as the library starts: every table of the process comes from the same kernel.
const TableKernel* const g_pActiveKernel = MostSpecificKernel(kTableKernels);

}  // namespace

std::vector<const TableKernel*> RunnableTableKernels() { return RunnableKernels(kTableKernels); }

const TableKernel& ActiveTableKernel() { return *g_pActiveKernel; }

const TableKernel* FindTableKernel(std::string_view name) {
    for (const TableKernel* kernel : RunnableTableKernels())
        if (name == kernel->szName)
            return kernel;
    return nullptr;
}

void LaneScratchDeleter::operator()(LaneScratch* p) const { delete p; }

LaneScratch& HashLookup::Scratch() {
    if (!m_scratch)
        m_scratch.reset(new LaneScratch());
    return *m_scratch;
}

void HashLookup::NewPixel() {
    if (++m_stamp == 0) {
        std::memset(m_stamps, 0, sizeof m_stamps);
        m_stamp = 1;
    }
}

void PruneFastList(const TableKernel& kernel, const ProjectionSource& source, bool bChroma,
                   std::vector<WorkEntry>& list) {
    PruneSortedBy(kernel.pfnSortByWeight, source, bChroma, list);
}

bool PixelListFast(const TableKernel& kernel, const ProjectionSource& source, HashLookup& lookup, bool bChroma,
                   int face, const std::array<SourceUV, 4>& corners, double x, double y, double edge,
                   std::vector<WorkEntry>& list) {
    lookup.NewPixel();
    if (kernel.pfnPixelList(source, lookup, bChroma, face, corners, list))
        return true;
    // Past the working limit the order of the taps decides which pixels stay in: redo it
    // sample by sample.
    lookup.NewPixel();
    PixelListDirect(source, lookup, bChroma, face, x, y, edge, list);
    return false;
}

bool PixelListFast(const TableKernel& kernel, const ProjectionSource& source, HashLookup& lookup, bool bChroma,
                   int face, double x, double y, double edge, std::vector<WorkEntry>& list) {
    return PixelListFast(kernel, source, lookup, bChroma, face, FootprintCorners(source, face, x, y, edge), x, y,
                         edge, list);
}

bool PixelListFast(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face, double x,
                   double y, double edge, std::vector<WorkEntry>& list) {
    return PixelListFast(*g_pActiveKernel, source, lookup, bChroma, face, x, y, edge, list);
}

// ---------------------------------------------------------------------------------------

namespace {

// The pruned lists of one tile, luma pixels then chroma pixels, in storing order.
struct TileLists {
    std::vector<WorkEntry> entries;
    std::vector<uint8_t> counts;
};

// The footprint corners of a tile's pixels. A pixel's corners lie half a pixel before and one
// and a half after it in each direction, so pixels two apart share corners: working out the
// (n + 2)^2 corners of an n x n picture once costs a quarter of four per pixel.
class CornerGrid {
public:
    // Corners of the pixels (x0 + k, y0 + l), k, l < n, of a face of edge `edge`.
    void Fill(const ProjectionSource& source, int face, double x0, double y0, int n, double edge) {
        m_source = &source;
        m_face = face;
        m_stride = n + 2;
        m_uv.resize(static_cast<size_t>(m_stride) * m_stride);
        for (int row = 0; row < m_stride; ++row) {
            const double t = (y0 + row - 0.5) / edge;
            for (int col = 0; col < m_stride; ++col)
                m_uv[static_cast<size_t>(row) * m_stride + col] =
                    FootprintCorner(source, face, (x0 + col - 0.5) / edge, t);
        }
    }
    // FootprintCorners of pixel (x0 + k, y0 + l).
    std::array<SourceUV, 4> Pixel(int k, int l) const {
        const SourceUV* top = m_uv.data() + static_cast<size_t>(l) * m_stride + k;
        const SourceUV* bottom = top + 2 * m_stride;
        std::array<SourceUV, 4> corners = {top[0], bottom[0], top[2], bottom[2]};
        JoinCornersAcrossSeam(*m_source, m_face, corners);
        return corners;
    }

private:
    const ProjectionSource* m_source = nullptr;
    int m_face = 0;
    int m_stride = 0;
    std::vector<SourceUV> m_uv;
};

void ComputeTile(const ProjectionSource& source, int32_t N, int32_t b, int face, int r, int c,
                 HashLookup& lookup, CornerGrid& grid, std::vector<WorkEntry>& list, TileLists& out) {
    const TableKernel& kernel = ActiveTableKernel();
    const double F = IdealFaceEdge(N, b);
    const int32_t step = 256 - 2 * b;
    out.entries.clear();
    out.counts.resize(65536 + 16384);
    size_t n = 0;
    auto keep = [&](bool bChroma) {
        PruneFastList(kernel, source, bChroma, list);
        out.counts[n++] = static_cast<uint8_t>(list.size());
        out.entries.insert(out.entries.end(), list.begin(), list.end());
    };
    // Pixel positions are whole or half numbers, so x0 + k is the x of the direct form exactly.
    const double lumaX0 = c * step - b, lumaY0 = r * step - b;
    grid.Fill(source, face, lumaX0, lumaY0, 256, F);
    for (int l = 0; l < 256; ++l)
        for (int k = 0; k < 256; ++k) {
            PixelListFast(kernel, source, lookup, false, face, grid.Pixel(k, l), lumaX0 + k, lumaY0 + l, F, list);
            keep(false);
        }
    const double x0 = (c * step - b) / 2.0, y0 = (r * step - b) / 2.0;
    grid.Fill(source, face, x0, y0, 128, F / 2);
    for (int l = 0; l < 128; ++l)
        for (int k = 0; k < 128; ++k) {
            PixelListFast(kernel, source, lookup, true, face, grid.Pixel(k, l), x0 + k, y0 + l, F / 2, list);
            keep(true);
        }
}

bool StoreTile(MappingTable& table, int32_t N, int r, int c, const TileLists& lists) {
    const WorkEntry* e = lists.entries.data();
    size_t n = 0;
    for (int l = 0; l < 256; ++l)
        for (int k = 0; k < 256; ++k) {
            const uint32_t count = lists.counts[n++];
            const uint32_t out = static_cast<uint32_t>((256 * r + l) * 256 * N + 256 * c + k);
            if (!StoreEntries(table, false, out, e, count))
                return false;
            e += count;
        }
    for (int l = 0; l < 128; ++l)
        for (int k = 0; k < 128; ++k) {
            const uint32_t count = lists.counts[n++];
            const uint32_t out = static_cast<uint32_t>((128 * r + l) * 128 * N + 128 * c + k);
            if (!StoreEntries(table, true, out, e, count))
                return false;
            e += count;
        }
    return true;
}

}  // namespace

BuildResult BuildAllTables(const ProjectionSource& source, int32_t N, int32_t b, MappingTables& tables,
                           const BuildControl& control) {
    ClearTables(tables);
    for (MappingTable& t : tables.faces) {
        t.vLuma.assign(static_cast<size_t>(N) * N * 65536, PixelRecord{});
        t.vChroma.assign(static_cast<size_t>(N) * N * 16384, PixelRecord{});
    }
    const int tilesPerFace = N * N;
    const int items = 6 * tilesPerFace;
    if (control.pTotal)
        *control.pTotal = tilesPerFace;
    if (control.pDone)
        *control.pDone = 0;

    // Per face: tiles computed ahead of their turn wait here until every earlier tile of the
    // face is stored.
    struct FaceQueue {
        std::mutex lock;
        int iNextTile = 0;
        std::vector<std::unique_ptr<TileLists>> pending;
    };
    std::array<FaceQueue, 6> queues;
    for (FaceQueue& q : queues)
        q.pending.resize(tilesPerFace);
    std::atomic<int> nextItem{0};
    std::atomic<int> stored{0};
    std::atomic<bool> bStop{false};
    std::atomic<bool> bTooLarge{false};
    // Stored tiles' lists, kept for reuse: a tile's lists grow to some megabytes.
    std::mutex spareLock;
    std::vector<std::unique_ptr<TileLists>> spare;

    auto worker = [&] {
        auto lookup = std::make_unique<HashLookup>();
        CornerGrid grid;
        std::vector<WorkEntry> list;
        list.reserve(kMaxWorkingEntries + 1);
        for (;;) {
            if (bStop || (control.pCancel && *control.pCancel)) {
                bStop = true;
                return;
            }
            const int item = nextItem.fetch_add(1);
            if (item >= items)
                return;
            // Tile-major order keeps all six faces advancing together. The faces at the poles,
            // whose tiles of a sphere take the longest, come first in each round, so that the
            // last items are short ones and no thread waits long for the others at the end.
            constexpr int kFaceOrder[6] = {4, 5, 0, 1, 2, 3};
            const int tile = item / 6, face = kFaceOrder[item % 6];
            std::unique_ptr<TileLists> lists;
            {
                std::lock_guard<std::mutex> guard(spareLock);
                if (!spare.empty()) {
                    lists = std::move(spare.back());
                    spare.pop_back();
                }
            }
            if (!lists)
                lists = std::make_unique<TileLists>();
            ComputeTile(source, N, b, face, tile / N, tile % N, *lookup, grid, list, *lists);

            FaceQueue& q = queues[face];
            std::lock_guard<std::mutex> guard(q.lock);
            q.pending[tile] = std::move(lists);
            while (q.iNextTile < tilesPerFace && q.pending[q.iNextTile]) {
                const int t = q.iNextTile;
                if (!bStop && !StoreTile(tables.faces[face], N, t / N, t % N, *q.pending[t])) {
                    bTooLarge = true;
                    bStop = true;
                }
                {
                    std::lock_guard<std::mutex> spareGuard(spareLock);
                    spare.push_back(std::move(q.pending[t]));
                }
                ++q.iNextTile;
                const int done = ++stored;
                if (control.pDone)
                    *control.pDone = done / 6;
            }
        }
    };

    const int threads = std::max(1, control.iThreads > 0 ? control.iThreads : ProcessorCount());
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();

    if (bTooLarge) {
        ClearTables(tables);
        return BuildResult::TooLarge;
    }
    if (bStop || stored.load() != items) {
        ClearTables(tables);
        return BuildResult::Cancelled;
    }
    tables.N = N;
    tables.iTileBorder = b;
    tables.source = source;
    return BuildResult::Built;
}
