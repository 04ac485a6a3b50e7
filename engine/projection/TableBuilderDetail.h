// Internals shared by the table builders (not part of the engine's interface).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "ConvertOmvFormat.h"
#include "projection/MappingTable.h"

namespace tables_detail {

struct PlaneSize {
    int32_t w, h;
};
// Per-eye luma plane, or its 4:2:0 chroma plane.
PlaneSize PlaneOf(const ProjectionSource& source, bool bChroma);

// The one interpolation formula of footprint sampling; every builder must use exactly this.
inline double Lerp(double a, double b, double t) { return a + (b - a) * t; }

// Packs `n` pruned entries into the face's blocks (see StorePixelList).
bool StoreEntries(MappingTable& table, bool bChroma, uint32_t outIndex, const WorkEntry* entries, uint32_t n);

// Largest weight first; equal weights by source index so that the order is reproducible.
inline void SortByWeight(std::vector<WorkEntry>& list) {
    std::sort(list.begin(), list.end(), [](const WorkEntry& l, const WorkEntry& r) {
        return l.weight != r.weight ? l.weight > r.weight : l.index < r.index;
    });
}

// PrunePixelList with `sort` in place of SortByWeight; it must give SortByWeight's order.
void PruneSortedBy(void (*sort)(std::vector<WorkEntry>&), const ProjectionSource& source, bool bChroma,
                   std::vector<WorkEntry>& list);

// Footprint sampling, bilinear split and accumulation sample by sample. `lookup.Find(index,
// pos)` returns the list position of an index already in the list, or -1 after noting that
// the index is about to be appended at `pos`.
template <typename Lookup>
void PixelListDirect(const ProjectionSource& source, Lookup& lookup, bool bChroma, int face, double x,
                     double y, double edge, std::vector<WorkEntry>& list) {
    list.clear();
    const WeightTables& wt = GetWeightTables();
    const auto k = FootprintCorners(source, face, x, y, edge);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const int32_t w = plane.w, h = plane.h;
    const bool b180 = source.layout == SourceLayout::Sphere180;

    auto addTap = [&](int32_t tx, int32_t ty, double weight) {
        if (!(weight > omv::kTapWeightThreshold) || tx < 0 || tx >= w)
            return;
        if (list.size() >= kMaxWorkingEntries)
            return;
        const uint32_t index = static_cast<uint32_t>(ty) * static_cast<uint32_t>(w) + static_cast<uint32_t>(tx);
        const int pos = lookup.Find(index, static_cast<uint32_t>(list.size()));
        if (pos < 0)
            list.push_back({index, weight});
        else
            list[pos].weight += weight;
    };

    for (int j = 0; j < kSamplesPerEdge; ++j) {
        const double Lu = Lerp(k[0].u, k[1].u, wt.p[j]), Lv = Lerp(k[0].v, k[1].v, wt.p[j]);
        const double Ru = Lerp(k[2].u, k[3].u, wt.p[j]), Rv = Lerp(k[2].v, k[3].v, wt.p[j]);
        for (int i = 0; i < kSamplesPerEdge; ++i) {
            const double u = Lerp(Lu, Ru, wt.p[i]), v = Lerp(Lv, Rv, wt.p[i]);
            const double sw = wt.W2[j][i];
            const double fx = b180 ? (2 * u - 1) * w : u * w;
            const double fy = v * h;
            int32_t x0 = static_cast<int32_t>(fx), y0 = static_cast<int32_t>(fy);
            const double ax = fx - std::floor(fx), ay = fy - std::floor(fy);
            ClampSourcePixel(source, face, x0, y0, w, h);
            int32_t x1 = x0 + 1, y1 = y0 + 1;
            ClampSourcePixel(source, face, x1, y1, w, h);
            addTap(x0, y0, std::clamp((1 - ax) * (1 - ay), 0.0, 1.0) * sw);
            addTap(x1, y0, std::clamp(ax * (1 - ay), 0.0, 1.0) * sw);
            addTap(x0, y1, std::clamp((1 - ax) * ay, 0.0, 1.0) * sw);
            addTap(x1, y1, std::clamp(ax * ay, 0.0, 1.0) * sw);
        }
    }
}

}  // namespace tables_detail
