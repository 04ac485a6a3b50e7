// The engine's fast table builder against the direct per-sample form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "projection/FastTableBuilder.h"
#include "projection/MappingTable.h"

namespace {

struct LayoutCase {
    const char* name;
    bool isSphere, isStereo, is180;
    int32_t width, height;
};

const LayoutCase kLayouts[] = {
    {"Sphere360 mono", true, false, false, 480, 240},
    {"Sphere360 top-bottom", true, true, false, 480, 480},
    {"Sphere180 mono", true, false, true, 240, 240},
    {"Sphere180 side-by-side", true, true, true, 480, 240},
    {"Youtube2D", false, false, false, 384, 256},
    {"Youtube3D", false, true, false, 512, 384},
};

// Quantised stored form of a list, as the renderer reads it back.
struct Stored {
    std::vector<uint32_t> index;
    std::vector<uint64_t> weight;
    uint32_t word0 = 0;
};

Stored StoreOne(const ProjectionSource& src, bool bChroma, std::vector<WorkEntry> list) {
    PrunePixelList(src, bChroma, list);
    MappingTable table;
    table.vLuma.resize(1);
    table.vChroma.resize(1);
    EXPECT_TRUE(StorePixelList(table, bChroma, 0, list));
    const PixelRecord r = bChroma ? table.vChroma[0] : table.vLuma[0];
    Stored s;
    s.word0 = r.word0;
    const uint8_t* p = r.Count() ? table.Entries(r) : nullptr;
    for (uint32_t k = 0; k < r.Count(); ++k, p += r.EntryBytes()) {
        const SampleEntry e = ReadSampleEntry(p, r.b3ByteIndex());
        s.index.push_back(r.Base() + e.relIndex);
        s.weight.push_back(e.iThisWeight);
    }
    return s;
}

void SortByIndex(Stored& s) {
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    for (size_t k = 0; k < s.index.size(); ++k)
        entries.push_back({s.index[k], s.weight[k]});
    std::sort(entries.begin(), entries.end());
    for (size_t k = 0; k < entries.size(); ++k) {
        s.index[k] = entries[k].first;
        s.weight[k] = entries[k].second;
    }
}

// The kernels this processor runs, the portable reference first. Names them in the test's
// record and output, so that every run shows what it compared.
std::vector<const TableKernel*> RunnableKernelsNoted() {
    const std::vector<const TableKernel*> kernels = RunnableTableKernels();
    std::string names;
    for (const TableKernel* kernel : kernels)
        names += (names.empty() ? "" : ", ") + std::string(kernel->szName);
    ::testing::Test::RecordProperty("kernels", names);
    std::cout << "[ kernels  ] " << names << std::endl;
    return kernels;
}

// One output pixel of a comparison.
struct PixelCase {
    int face;
    bool bChroma;
    double x, y, edge;
};

// Wide footprints: N = 1 on sources of 1440 columns makes an output pixel several source
// pixels wide (and hundreds wide around the poles), so lanes change cell at many steps, several
// cells meet in one step, more cells are open than the builder keeps at once, and the poles'
// centres pass the working limit and are redone sample by sample.
const LayoutCase kWideLayouts[] = {
    {"Sphere360 mono", true, false, false, 1440, 720},
    {"Sphere180 side-by-side", true, true, true, 1440, 720},
    {"Youtube3D", false, true, false, 1536, 512},
};

std::vector<PixelCase> WidePixels() {
    const double F = IdealFaceEdge(1, 1);
    std::vector<PixelCase> pixels;
    for (int face = 0; face < 6; ++face) {
        for (int n = 0; n < 18; ++n) {
            const bool bChroma = n % 4 == 3;
            const double edge = bChroma ? F / 2 : F;
            // Edges and beyond, centres, and (n = 16, 17) just off the centre, where a pole
            // face's footprints are longest.
            const double xs[] = {-1, 0, edge / 2 - 0.5, edge / 2, edge - 1, edge, 37.25, edge * 0.8};
            const double x = n == 16 ? edge / 2 + 7.5 : n == 17 ? edge / 2 + 12.25 : xs[n % 8];
            const double y = n == 16 ? edge / 2 + 3.5 : n == 17 ? edge / 2 - 6 : xs[(n * 5 + face) % 8];
            pixels.push_back({face, bChroma, x, y, edge});
        }
    }
    return pixels;
}

// Ordinary footprints (N = 4) scattered over every face, borders included.
std::vector<PixelCase> ScatteredPixels() {
    const double F = IdealFaceEdge(4, 2);
    std::vector<PixelCase> pixels;
    for (int face = 0; face < 6; ++face) {
        for (int n = 0; n < 12; ++n) {
            const bool bChroma = n % 3 == 2;
            const double edge = bChroma ? F / 2 : F;
            const double x = (n * 97 + face * 13) % 1000 - 2 + (bChroma ? 0.5 : 0), y = (n * 211 + face * 7) % 1000 - 2;
            pixels.push_back({face, bChroma, x / (bChroma ? 2 : 1), y / (bChroma ? 2 : 1), edge});
        }
    }
    return pixels;
}

}  // namespace

// Output pixels across every face, including borders beyond the face edge, the seam faces and
// the poles; each must give the same source pixels and (up to a rounding) the same weights.
TEST(TableEquivalence, FastListsMatchDirectListsForEveryLayout) {
    const int32_t N = 4, b = 1;
    const double F = IdealFaceEdge(N, b);
    std::vector<uint32_t> marker;
    HashLookup lookup;
    uint32_t tag = 0;
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        const ProjectionSource src = MakeProjectionSource(c.isSphere, c.isStereo, c.is180, c.width, c.height);
        marker.assign(static_cast<size_t>(src.iEyeWidth) * src.iEyeHeight, 0);
        int compared = 0, weightDiffs = 0, weights = 0;
        for (int face = 0; face < 6; ++face) {
            for (int n = 0; n < 40; ++n) {
                const bool bChroma = n % 4 == 3;
                const double edge = bChroma ? F / 2 : F;
                // A spread of positions: corners and edges of the face, beyond them, and inside.
                const double xs[] = {-1, 0, 0.5, edge / 2, edge - 1, edge, 7.5, edge * 0.37};
                const double x = xs[n % 8], y = xs[(n * 3 + face) % 8];
                std::vector<WorkEntry> direct, fast;
                PixelListReference(src, ++tag, marker.data(), bChroma, face, x, y, edge, direct);
                PixelListFast(src, lookup, bChroma, face, x, y, edge, fast);
                const Stored a = StoreOne(src, bChroma, direct), d = StoreOne(src, bChroma, fast);
                ASSERT_EQ(a.index, d.index) << "face " << face << " x " << x << " y " << y;
                ASSERT_EQ(a.word0, d.word0);
                for (size_t k = 0; k < a.weight.size(); ++k) {
                    ++weights;
                    if (a.weight[k] != d.weight[k]) {
                        ++weightDiffs;
                        EXPECT_LE(std::llabs(static_cast<long long>(a.weight[k] - d.weight[k])), 1);
                    }
                }
                ++compared;
            }
        }
        EXPECT_EQ(compared, 240);
        EXPECT_LE(weightDiffs * 100, weights) << "rounding differences must stay rare";
    }
}

// Every kernel the processor runs gives the portable kernel's lists bit for bit, on ordinary
// and on wide footprints (many cell changes, overflowing open cells, full lists).
TEST(TableEquivalence, KernelsAgreeBitForBit) {
    const std::vector<const TableKernel*> kernels = RunnableKernelsNoted();
    ASSERT_FALSE(kernels.empty());
    const TableKernel& reference = *kernels.front();
    ASSERT_EQ(&reference, FindTableKernel("portable"));
    // The builder takes the most specific kernel this processor runs.
    EXPECT_EQ(&ActiveTableKernel(), kernels.back());
    if (kernels.size() < 2)
        GTEST_SKIP() << "only the portable kernel runs here: no other kernel to compare with it";

    struct PixelSet {
        const LayoutCase* layouts;
        size_t count;
        std::vector<PixelCase> pixels;
    };
    const PixelSet sets[] = {{kLayouts, std::size(kLayouts), ScatteredPixels()},
                             {kWideLayouts, std::size(kWideLayouts), WidePixels()}};
    HashLookup lookup;
    for (size_t k = 1; k < kernels.size(); ++k) {
        const TableKernel& kernel = *kernels[k];
        SCOPED_TRACE(kernel.szName);
        std::cout << "[ kernels  ] " << kernel.szName << " against " << reference.szName << std::endl;
        for (const PixelSet& set : sets) {
            for (size_t l = 0; l < set.count; ++l) {
                const LayoutCase& c = set.layouts[l];
                SCOPED_TRACE(c.name);
                const ProjectionSource src = MakeProjectionSource(c.isSphere, c.isStereo, c.is180, c.width, c.height);
                for (const PixelCase& p : set.pixels) {
                    std::vector<WorkEntry> expected, actual;
                    const bool bWhole = PixelListFast(reference, src, lookup, p.bChroma, p.face, p.x, p.y, p.edge, expected);
                    EXPECT_EQ(PixelListFast(kernel, src, lookup, p.bChroma, p.face, p.x, p.y, p.edge, actual), bWhole);
                    ASSERT_EQ(actual.size(), expected.size()) << "face " << p.face << " x " << p.x << " y " << p.y;
                    for (size_t e = 0; e < actual.size(); ++e) {
                        ASSERT_EQ(actual[e].index, expected[e].index) << "face " << p.face << " x " << p.x << " y " << p.y;
                        ASSERT_EQ(actual[e].weight, expected[e].weight) << "face " << p.face << " x " << p.x << " y " << p.y;
                    }
                }
            }
        }
    }
}

// Every kernel's sort puts a list in the pruning order (largest weight first, equal weights by
// index), at lengths around its blocks of eight and past the longest list it counts, with
// weights all distinct or mostly tied.
TEST(TableEquivalence, KernelSortsGiveThePruningOrder) {
    std::mt19937 rng(26);
    for (const TableKernel* kernel : RunnableKernelsNoted()) {
        SCOPED_TRACE(kernel->szName);
        for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
            for (int round = 0; round < 20; ++round) {
                const bool bTies = round % 2 == 1;
                std::vector<WorkEntry> list(n);
                for (size_t i = 0; i < n; ++i) {
                    list[i].index = static_cast<uint32_t>(i * 7919 % 100003);  // distinct
                    list[i].weight = bTies ? (rng() % 4) * 0.25 : std::ldexp(static_cast<double>(rng() % 100000 + 1), -17);
                }
                std::shuffle(list.begin(), list.end(), rng);
                std::vector<WorkEntry> expected = list;
                std::sort(expected.begin(), expected.end(), [](const WorkEntry& l, const WorkEntry& r) {
                    return l.weight != r.weight ? l.weight > r.weight : l.index < r.index;
                });
                kernel->pfnSortByWeight(list);
                ASSERT_EQ(list.size(), n);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(list[i].index, expected[i].index) << "length " << n << " place " << i;
                    ASSERT_EQ(list[i].weight, expected[i].weight) << "length " << n << " place " << i;
                }
            }
        }
    }
}

// Wide footprints (see kWideLayouts) against the direct per-sample form, in every kernel.
TEST(TableEquivalence, WideFootprintsMatchDirectListsInEveryKernel) {
    const std::vector<PixelCase> pixels = WidePixels();
    std::vector<uint32_t> marker;
    HashLookup lookup;
    uint32_t tag = 0;
    for (const TableKernel* kernel : RunnableKernelsNoted()) {
        SCOPED_TRACE(kernel->szName);
        for (const LayoutCase& c : kWideLayouts) {
            SCOPED_TRACE(c.name);
            const ProjectionSource src = MakeProjectionSource(c.isSphere, c.isStereo, c.is180, c.width, c.height);
            marker.assign(static_cast<size_t>(src.iEyeWidth) * src.iEyeHeight, 0);
            int redone = 0, longLists = 0, weightDiffs = 0, weights = 0;
            for (const PixelCase& p : pixels) {
                std::vector<WorkEntry> direct, fast;
                PixelListReference(src, ++tag, marker.data(), p.bChroma, p.face, p.x, p.y, p.edge, direct);
                if (!PixelListFast(*kernel, src, lookup, p.bChroma, p.face, p.x, p.y, p.edge, fast))
                    ++redone;
                else if (fast.size() >= 100)
                    ++longLists;
                // Symmetric footprints give entries of equal weight, which may come in either
                // order: compare them by source index.
                Stored a = StoreOne(src, p.bChroma, direct), d = StoreOne(src, p.bChroma, fast);
                ASSERT_EQ(a.word0, d.word0) << "face " << p.face << " x " << p.x << " y " << p.y;
                SortByIndex(a);
                SortByIndex(d);
                ASSERT_EQ(a.index, d.index) << "face " << p.face << " x " << p.x << " y " << p.y;
                for (size_t k = 0; k < a.weight.size(); ++k) {
                    ++weights;
                    if (a.weight[k] != d.weight[k]) {
                        ++weightDiffs;
                        EXPECT_LE(std::llabs(static_cast<long long>(a.weight[k] - d.weight[k])), 1);
                    }
                }
            }
            if (c.isSphere && !c.is180) {
                EXPECT_GT(redone, 0);
                EXPECT_GT(longLists, 0);
            }
            EXPECT_LE(weightDiffs * 100, weights) << "rounding differences must stay rare";
        }
    }
}

// Around a pole's centre a footprint spans every column of the source: thousands of cells,
// far more source pixels than the working limit lets into the list. Every kernel must stop
// gathering at the limit and give the direct form's list.
TEST(TableEquivalence, PoleCentreStopsAtTheWorkingLimit) {
    const ProjectionSource src = MakeProjectionSource(true, false, false, 2880, 1440);
    const int32_t N = 6, b = TileBorderFor(N, false);
    const double F = IdealFaceEdge(N, b);
    std::vector<uint32_t> marker(static_cast<size_t>(src.iEyeWidth) * src.iEyeHeight, 0);
    HashLookup lookup;
    for (const TableKernel* kernel : RunnableKernelsNoted()) {
        SCOPED_TRACE(kernel->szName);
        for (const int face : {4, 5}) {
            std::vector<WorkEntry> direct, fast;
            PixelListReference(src, 1, marker.data(), false, face, F / 2 - 0.5, F / 2 - 0.5, F, direct);
            std::fill(marker.begin(), marker.end(), 0);
            EXPECT_FALSE(PixelListFast(*kernel, src, lookup, false, face, F / 2 - 0.5, F / 2 - 0.5, F, fast));
            ASSERT_EQ(direct.size(), kMaxWorkingEntries);
            ASSERT_EQ(fast.size(), direct.size());
            for (size_t k = 0; k < fast.size(); ++k) {
                EXPECT_EQ(fast[k].index, direct[k].index);
                EXPECT_EQ(fast[k].weight, direct[k].weight);
            }
        }
    }
}

// The builder works out each tile's footprint corners once on a grid shared by neighbouring
// pixels; every stored record must still be the one the pixel gives on its own: the tile's
// edges, where the grid ends, and a spread inside, on the seam and pole faces of a full sphere
// and on a side-by-side half sphere (wider border, half-pixel chroma positions).
TEST(TableEquivalence, BuiltRecordsMatchPixelByPixelLists) {
    std::cout << "[ kernels  ] builder with " << ActiveTableKernel().szName << std::endl;
    const LayoutCase layouts[] = {{"Sphere360 mono", true, false, false, 240, 120},
                                  {"Sphere180 side-by-side", true, true, true, 240, 120}};
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.name);
        const ProjectionSource src = MakeProjectionSource(c.isSphere, c.isStereo, c.is180, c.width, c.height);
        const int32_t N = 1, b = c.isStereo ? 2 : 1;
        MappingTables tables;
        ASSERT_EQ(BuildAllTables(src, N, b, tables, BuildControl{}), BuildResult::Built);
        const double F = IdealFaceEdge(N, b);
        const int32_t step = 256 - 2 * b;
        HashLookup lookup;
        // One block, refilled for every pixel: a block is 16 MB.
        MappingTable single;
        single.vLuma.resize(1);
        single.vChroma.resize(1);
        int compared = 0;
        for (int face = 0; face < 6; ++face) {
            const MappingTable& table = tables.faces[face];
            for (const bool bChroma : {false, true}) {
                const int size = bChroma ? 128 : 256;
                for (int r = 0; r < N; ++r)
                    for (int tc = 0; tc < N; ++tc)
                        for (int l = 0; l < size; ++l)
                            for (int k = 0; k < size; ++k) {
                                // Every tile's edges, its corners' neighbours and a spread inside.
                                const bool bEdge = l < 2 || k < 2 || l >= size - 2 || k >= size - 2;
                                if (!bEdge && (l * 7 + k * 3 + face) % 97 != 0)
                                    continue;
                                const double x = bChroma ? (tc * step - b) / 2.0 + k : tc * step + k - b;
                                const double y = bChroma ? (r * step - b) / 2.0 + l : r * step + l - b;
                                std::vector<WorkEntry> list;
                                PixelListFast(src, lookup, bChroma, face, x, y, bChroma ? F / 2 : F, list);
                                PrunePixelList(src, bChroma, list);
                                single.iFillOffset = 0;
                                ASSERT_TRUE(StorePixelList(single, bChroma, 0, list));
                                const PixelRecord& want = bChroma ? single.vChroma[0] : single.vLuma[0];
                                const uint32_t out = static_cast<uint32_t>((size * r + l) * size * N + size * tc + k);
                                const PixelRecord& rec = bChroma ? table.vChroma[out] : table.vLuma[out];
                                // Block numbers and offsets differ: the builder fills many blocks.
                                ASSERT_EQ(rec.word0 & ~0xFF00u, want.word0 & ~0xFF00u)
                                    << "face " << face << " x " << x << " y " << y;
                                ASSERT_EQ(rec.word2, want.word2);
                                if (rec.Count() != 0) {
                                    ASSERT_EQ(std::memcmp(table.Entries(rec), single.Entries(want),
                                                          rec.Count() * rec.EntryBytes()),
                                              0)
                                        << "face " << face << " x " << x << " y " << y;
                                }
                                ++compared;
                            }
            }
        }
        EXPECT_GT(compared, 6 * 3000);
    }
}
