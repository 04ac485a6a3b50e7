// Whole-table builds: the engine's builder against the direct per-sample build of a face, and
// the tables' independence of the thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include <algorithm>

#include "projection/MappingTable.h"

namespace {

// Builds small mapping tables and checks them in two ways. The first test compares one face per
// layout from BuildAllTables with the same face from BuildFaceTableReference, and the second
// compares builds by one and by three threads byte for byte. CompareFaces only adds to the counts
// in a Difference and fails at once on what may never differ; how many small differences are
// acceptable is decided by the test that calls it.
struct Difference {
    long records = 0, recordDiffs = 0, weights = 0, weightDiffs = 0, orderDiffs = 0;
};

// Records and entries of `fast` against `direct`, which must agree in everything but rare
// one-step differences of a quantised weight.
void CompareFaces(const MappingTable& direct, const MappingTable& fast, Difference& d) {
    ASSERT_EQ(direct.vLuma.size(), fast.vLuma.size());
    ASSERT_EQ(direct.vChroma.size(), fast.vChroma.size());
    ASSERT_EQ(direct.vBlocks.size(), fast.vBlocks.size());
    for (const bool bChroma : {false, true}) {
        const auto& a = bChroma ? direct.vChroma : direct.vLuma;
        const auto& b = bChroma ? fast.vChroma : fast.vLuma;
        for (size_t i = 0; i < a.size(); ++i) {
            ++d.records;
            // The words of a record include its block number, offset and base, so equal records
            // also mean equally placed entries. Only then can the one record r address the entries
            // of both tables below.
            if (std::memcmp(&a[i], &b[i], sizeof(PixelRecord)) != 0) {
                ++d.recordDiffs;
                continue;
            }
            const PixelRecord& r = a[i];
            // Entries of (nearly) equal weight may come in either order.
            std::vector<std::pair<uint32_t, uint64_t>> xs, ys;
            for (uint32_t k = 0; k < r.Count(); ++k) {
                const SampleEntry x = ReadSampleEntry(direct.Entries(r) + k * r.EntryBytes(), r.b3ByteIndex());
                const SampleEntry y = ReadSampleEntry(fast.Entries(r) + k * r.EntryBytes(), r.b3ByteIndex());
                xs.push_back({x.relIndex, x.iThisWeight});
                ys.push_back({y.relIndex, y.iThisWeight});
                // Counted per position: two neighbours that trade places add 2.
                if (x.relIndex != y.relIndex)
                    ++d.orderDiffs;
            }
            std::sort(xs.begin(), xs.end());
            std::sort(ys.begin(), ys.end());
            for (size_t k = 0; k < xs.size(); ++k) {
                // The pairs hold the index first so that they sort by it; SampleEntry takes the
                // weight first, hence the swap.
                const SampleEntry x{xs[k].second, xs[k].first}, y{ys[k].second, ys[k].first};
                ++d.weights;
                ASSERT_EQ(x.relIndex, y.relIndex);
                if (x.iThisWeight != y.iThisWeight) {
                    ++d.weightDiffs;
                    // The weights are unsigned, so 5 - 6 wraps round; the cast to a signed type
                    // turns that back into -1 before the absolute value is taken.
                    ASSERT_LE(std::llabs(static_cast<long long>(x.iThisWeight - y.iThisWeight)), 1);
                }
            }
        }
    }
}

}  // namespace

TEST(TableBuild, FastFacesMatchDirectFaces) {
    struct Case {
        bool sphere, stereo, half;
        int w, h, face;
    };
    // The pole face of a full sphere, and a seam face of a side-by-side half sphere.
    const Case cases[] = {{true, false, false, 480, 240, 4}, {false, true, false, 384, 192, 3}};
    for (const Case& c : cases) {
        const ProjectionSource src = MakeProjectionSource(c.sphere, c.stereo, c.half, c.w, c.h);
        SCOPED_TRACE(LayoutName(src));
        MappingTables fast;
        BuildControl control;
        ASSERT_EQ(BuildAllTables(src, 1, 1, fast, control), BuildResult::Built);
        MappingTable direct;
        ASSERT_TRUE(BuildFaceTableReference(src, 1, 1, c.face, direct));
        Difference d;
        CompareFaces(direct, fast.faces[c.face], d);
        // CompareFaces skips the entries of differing records, so the weight counts below cover
        // the whole face only when this is 0.
        EXPECT_EQ(d.recordDiffs, 0);
        // At most one weight in 200 may differ: 1000 weights allow 5.
        EXPECT_LE(d.weightDiffs * 200, d.weights) << d.weightDiffs << " of " << d.weights;
        EXPECT_LE(d.orderDiffs * 200, d.weights);
        std::printf("%s face %d: %ld of %ld weights differ by one step, %ld entries in another order\n",
                    LayoutName(src).c_str(), c.face, d.weightDiffs, d.weights, d.orderDiffs);
    }
}

// One thread finds every tile's left and upper neighbours finished, and takes the pixels it
// shares with them from their lists; as many threads as tiles have every tile under way before
// the first one ends, so that none takes any: the tables must be the same.
TEST(TableBuild, TablesDoNotDependOnTheThreadCount) {
    const ProjectionSource src = MakeProjectionSource(true, true, true, 320, 160);
    const int32_t N = 2;
    MappingTables one, many;
    std::atomic<int32_t> done{0}, total{0};
    BuildControl control;
    control.iThreads = 1;
    control.pDone = &done;
    control.pTotal = &total;
    ASSERT_EQ(BuildAllTables(src, N, 2, one, control), BuildResult::Built);
    EXPECT_EQ(done.load(), N * N);
    EXPECT_EQ(total.load(), N * N);
    control.iThreads = 6 * N * N;
    ASSERT_EQ(BuildAllTables(src, N, 2, many, control), BuildResult::Built);
    for (int f = 0; f < 6; ++f) {
        const MappingTable &a = one.faces[f], &b = many.faces[f];
        ASSERT_EQ(a.vBlocks.size(), b.vBlocks.size());
        EXPECT_EQ(std::memcmp(a.vLuma.data(), b.vLuma.data(), a.vLuma.size() * 12), 0);
        EXPECT_EQ(std::memcmp(a.vChroma.data(), b.vChroma.data(), a.vChroma.size() * 12), 0);
        for (size_t k = 0; k < a.vBlocks.size(); ++k)
            EXPECT_EQ(std::memcmp(a.vBlocks[k].data(), b.vBlocks[k].data(), kEntryBlockBytes), 0);
    }
}
