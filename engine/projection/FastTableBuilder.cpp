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

// Neighbouring tiles of a face overlap by twice the border (the border in chroma pixels): a
// tile's last columns are the first columns of the next tile in its row, its last rows the
// first rows of the tile below, at the same face positions, so their lists are the same bit
// for bit. A finished tile hands those pixels' pruned lists on, and the neighbour, if it has
// not started yet, takes them instead of working them out again.
struct SharedEdge {
    // Pixels by overlap line, then along it: luma lines, then chroma lines.
    std::vector<WorkEntry> entries;
    std::vector<uint32_t> ends;  // end of each pixel's entries
    std::atomic<bool> bReady{false};

    const WorkEntry* Begin(size_t pixel) const { return entries.data() + (pixel ? ends[pixel - 1] : 0); }
    const WorkEntry* End(size_t pixel) const { return entries.data() + ends[pixel]; }
};

// The right and bottom edges of every tile of the six faces.
struct TileEdges {
    SharedEdge right, bottom;
};

// The overlap of neighbouring tiles, in luma and in chroma pixels.
struct Overlap {
    int luma, chroma;
};

Overlap OverlapFor(int32_t b) { return {2 * b, b}; }

// Fills the edges of a computed tile that a neighbour will need: its last columns (`right`)
// and its last rows (`bottom`), either of which may be missing.
void HandOn(const TileLists& lists, Overlap ov, SharedEdge* right, SharedEdge* bottom) {
    if (right == nullptr && bottom == nullptr)
        return;
    // Where each pixel's entries start in the tile's lists.
    std::vector<uint32_t> first(lists.counts.size() + 1, 0);
    for (size_t i = 0; i < lists.counts.size(); ++i)
        first[i + 1] = first[i] + lists.counts[i];
    for (SharedEdge* edge : {right, bottom}) {
        if (edge == nullptr)
            continue;
        edge->entries.clear();
        edge->ends.clear();
        for (const bool bChroma : {false, true}) {
            const int size = bChroma ? 128 : 256, lines = bChroma ? ov.chroma : ov.luma;
            const size_t base = bChroma ? 65536 : 0;
            for (int o = 0; o < lines; ++o)
                for (int t = 0; t < size; ++t) {
                    const size_t line = static_cast<size_t>(size - lines + o);
                    const size_t pixel = base + (edge == right ? t * size + line : line * size + t);
                    edge->entries.insert(edge->entries.end(), lists.entries.begin() + first[pixel],
                                         lists.entries.begin() + first[pixel + 1]);
                    edge->ends.push_back(static_cast<uint32_t>(edge->entries.size()));
                }
        }
        edge->bReady.store(true, std::memory_order_release);
    }
}

void ComputeTile(const ProjectionSource& source, int32_t N, int32_t b, int face, int r, int c,
                 const SharedEdge* left, const SharedEdge* top, HashLookup& lookup, CornerGrid& grid,
                 std::vector<WorkEntry>& list, TileLists& out) {
    const TableKernel& kernel = ActiveTableKernel();
    const double F = IdealFaceEdge(N, b);
    const int32_t step = 256 - 2 * b;
    const Overlap ov = OverlapFor(b);
    out.entries.clear();
    out.counts.resize(65536 + 16384);
    size_t n = 0;
    auto keep = [&](bool bChroma) {
        PruneFastList(kernel, source, bChroma, list);
        out.counts[n++] = static_cast<uint8_t>(list.size());
        out.entries.insert(out.entries.end(), list.begin(), list.end());
    };
    // Pixel (k, l) from the edge a neighbour handed on, if it lies there.
    auto takeShared = [&](bool bChroma, int k, int l) {
        const int size = bChroma ? 128 : 256, lines = bChroma ? ov.chroma : ov.luma;
        const size_t base = bChroma ? static_cast<size_t>(ov.luma) * 256 : 0;
        size_t pixel;
        const SharedEdge* edge;
        if (left != nullptr && k < lines) {
            edge = left;
            pixel = base + static_cast<size_t>(k) * size + l;
        } else if (top != nullptr && l < lines) {
            edge = top;
            pixel = base + static_cast<size_t>(l) * size + k;
        } else {
            return false;
        }
        out.counts[n++] = static_cast<uint8_t>(edge->End(pixel) - edge->Begin(pixel));
        out.entries.insert(out.entries.end(), edge->Begin(pixel), edge->End(pixel));
        return true;
    };
    // Pixel positions are whole or half numbers, so x0 + k is the x of the direct form exactly.
    const double lumaX0 = c * step - b, lumaY0 = r * step - b;
    grid.Fill(source, face, lumaX0, lumaY0, 256, F);
    for (int l = 0; l < 256; ++l)
        for (int k = 0; k < 256; ++k) {
            if (takeShared(false, k, l))
                continue;
            PixelListFast(kernel, source, lookup, false, face, grid.Pixel(k, l), lumaX0 + k, lumaY0 + l, F, list);
            keep(false);
        }
    const double x0 = (c * step - b) / 2.0, y0 = (r * step - b) / 2.0;
    grid.Fill(source, face, x0, y0, 128, F / 2);
    for (int l = 0; l < 128; ++l)
        for (int k = 0; k < 128; ++k) {
            if (takeShared(true, k, l))
                continue;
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
    const Overlap overlap = OverlapFor(b);
    const std::unique_ptr<TileEdges[]> edges(new TileEdges[static_cast<size_t>(items)]);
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
            constexpr int kRoundPlace[6] = {2, 3, 4, 5, 0, 1};  // a face's place in kFaceOrder
            const int tile = item / 6, face = kFaceOrder[item % 6];
            // Whether the work on another tile of this face has begun.
            auto begun = [&](int other) { return nextItem.load() > other * 6 + kRoundPlace[face]; };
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
            const int r = tile / N, c = tile % N;
            TileEdges* faceEdges = edges.get() + static_cast<size_t>(face) * tilesPerFace;
            auto ready = [](const SharedEdge& e) { return e.bReady.load(std::memory_order_acquire); };
            SharedEdge* left = c > 0 && ready(faceEdges[tile - 1].right) ? &faceEdges[tile - 1].right : nullptr;
            SharedEdge* top = r > 0 && ready(faceEdges[tile - N].bottom) ? &faceEdges[tile - N].bottom : nullptr;
            ComputeTile(source, N, b, face, r, c, left, top, *lookup, grid, list, *lists);
            // The tile was the only one to need the edges it took.
            for (SharedEdge* taken : {left, top})
                if (taken != nullptr) {
                    std::vector<WorkEntry>().swap(taken->entries);
                    std::vector<uint32_t>().swap(taken->ends);
                }
            // Edges are handed on only to neighbours that have not begun (with many threads the
            // next tiles are often under way already).
            if (overlap.luma > 0)
                HandOn(*lists, overlap, c + 1 < N && !begun(tile + 1) ? &faceEdges[tile].right : nullptr,
                       r + 1 < N && !begun(tile + N) ? &faceEdges[tile].bottom : nullptr);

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
