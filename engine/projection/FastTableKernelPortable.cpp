// The portable reference kernel of the table builder: the eight-lane walks in GCC vector
// extensions (plain lane arrays on other compilers), cloned for AVX2 where the compiler can.
// Kernels for particular instruction sets must give exactly its lists.

// Fused multiply-add would round the sample positions differently from the direct form.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <bit>
#include <cstring>
#include <vector>

#include "ConvertOmvFormat.h"
#include "projection/FastTableKernels.h"

using namespace tables_detail;

namespace lanes_detail {

// Returns false when the list reached the working limit; the caller then takes the direct form.
CONVERTOMV_CLONES
bool PixelListLanes(const ProjectionSource& source, HashLookup& lookup, bool bChroma, int face,
                    const std::array<SourceUV, 4>& k, std::vector<WorkEntry>& list) {
    list.clear();
    const PaddedWeights& pw = Padded();
    const FootprintRows rows(k, pw);
    const PlaneSize plane = PlaneOf(source, bChroma);
    const bool b180 = source.layout == SourceLayout::Sphere180;
    FastPixel px{source, lookup, list, face, plane.w, plane.h};
    OpenCells& cells = lookup.Scratch().cells;
    cells.Reset();

    // Whole-vector constants: a scalar operand would be spread across the lanes at every use.
    const V8 zero = Broadcast(0.0), one = Broadcast(1.0), two = Broadcast(2.0);
    const V8 w = Broadcast(plane.w), h = Broadcast(plane.h);
    // `at(n, P, SW)` gives the lanes' sample positions along their rows and weights at step n.
    auto walk = [&](V8 Lu, V8 du, V8 Lv, V8 dv, int steps, auto at) LANES_INLINE {
        V8 sums[4] = {zero, zero, zero, zero};     // running sums
        V8 entered[4] = {zero, zero, zero, zero};  // running sums on entering the current cells
        I8 cellX, cellY;                           // the lanes' current cells
        int32_t curX[8], curY[8];                  // the same, for closing
        // Hands what the lanes in `lanes` gathered in their cells to those cells.
        auto close = [&](unsigned lanes) LANES_INLINE {
            while (lanes) {
                const int lead = std::countr_zero(lanes);
                V8* cell = cells.sums[cells.Find(px, curX[lead], curY[lead])];
                for (int L = lead; L < 8; ++L) {
                    if (!(lanes >> L & 1) || curX[L] != curX[lead] || curY[L] != curY[lead])
                        continue;
                    for (int t = 0; t < 4; ++t) {
                        cell[t][L] += sums[t][L] - entered[t][L];
                        entered[t][L] = sums[t][L];
                    }
                    lanes &= ~(1u << L);
                }
            }
        };
        for (int n = 0; n < steps; ++n) {
            V8 P, SW;
            at(n, P, SW);
            const V8 U = Lu + du * P;
            const V8 V = Lv + dv * P;
            const V8 FX = b180 ? (two * U - one) * w : U * w;
            const V8 FY = V * h;
            const I8 IX = Truncate(FX), IY = Truncate(FY);
            const V8 AX = FX - FloorFrom(FX, IX), AY = FY - FloorFrom(FY, IY);
            const V8 BX = one - AX, BY = one - AY;
            if (n == 0) {
                cellX = IX;
                cellY = IY;
            }
            if (const unsigned changed = ChangedLanes(IX, cellX, IY, cellY)) {
                std::memcpy(curX, &cellX, sizeof curX);
                std::memcpy(curY, &cellY, sizeof curY);
                close(changed);
                cellX = IX;
                cellY = IY;
            }
            sums[0] += KeepAbove((BX * BY) * SW, omv::kTapWeightThreshold);
            sums[1] += KeepAbove((AX * BY) * SW, omv::kTapWeightThreshold);
            sums[2] += KeepAbove((BX * AY) * SW, omv::kTapWeightThreshold);
            sums[3] += KeepAbove((AX * AY) * SW, omv::kTapWeightThreshold);
        }
        std::memcpy(curX, &cellX, sizeof curX);
        std::memcpy(curY, &cellY, sizeof curY);
        close(0xFF);
    };
    for (int g = 0; g < kGroups; ++g) {
        walk(Load(rows.Lu + 8 * g), Load(rows.du + 8 * g), Load(rows.Lv + 8 * g), Load(rows.dv + 8 * g),
             kSamplesPerEdge, [&](int i, V8& P, V8& SW) {
                 P = Broadcast(pw.p[i]);
                 SW = Load(pw.W2[i] + 8 * g);
             });
        if (px.bFull)
            return false;
    }
    walk(Broadcast(rows.Lu[kLastRow]), Broadcast(rows.du[kLastRow]), Broadcast(rows.Lv[kLastRow]),
         Broadcast(rows.dv[kLastRow]), kChunks, [&](int c, V8& P, V8& SW) {
             P = Load(pw.p + 8 * c);
             SW = Load(pw.W2[kLastRow] + 8 * c);
         });
    cells.FlushAll(px);
    return !px.bFull;
}

}  // namespace lanes_detail
