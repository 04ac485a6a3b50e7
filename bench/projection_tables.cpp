// Figures for the resampling tables: per-pixel speed of the engine's builder against the
// direct per-sample form on the same pixels, how often their stored weights differ, and the
// full build, cache write and cache load of one layout and size.
//
//   projection_tables compare <layout> <width> <height> <N> [pixels]
//   projection_tables build   <layout> <width> <height> <N> [threads] [cache folder]
//   projection_tables load    <layout> <width> <height> <N> [cache folder]
//   projection_tables fast    <layout> <width> <height> <N> [pixels] [kernel]
//
// layout: sphere360, sphere360tb, sphere180, sphere180sbs, youtube2d, youtube3d.
// kernel: one of the table kernels this processor runs (portable, avx512, ...); fast times
// each of them when none is named, the other commands use the one the builder takes.
// Peak memory: run under /usr/bin/time -v.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "frame/EngineClock.h"
#include "projection/FastTableBuilder.h"
#include "projection/MappingTable.h"

namespace {

using Clock = std::chrono::steady_clock;
// The earlier time goes first; swapping the two gives a negative duration. A double representation
// keeps the fraction of a second.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Looks the name up by exact, case-sensitive match. `out` is written only on a match, so a caller
// must not use it after false.
bool ParseLayout(const char* name, int32_t w, int32_t h, ProjectionSource& out) {
    struct Entry { const char* name; bool sphere, stereo, half; };
    const Entry entries[] = {{"sphere360", true, false, false}, {"sphere360tb", true, true, false},
                             {"sphere180", true, false, true},  {"sphere180sbs", true, true, true},
                             {"youtube2d", false, false, false}, {"youtube3d", false, true, false}};
    for (const Entry& e : entries)
        if (std::strcmp(e.name, name) == 0) {
            out = MakeProjectionSource(e.sphere, e.stereo, e.half, w, h);
            return true;
        }
    return false;
}

// x and y are a position on the ideal face in pixels of the pixel's own picture, and edge is the
// ideal face edge in the same unit. A chroma pixel therefore carries half the luma edge.
struct Pixel { int face; bool bChroma; double x, y, edge; };

// `count` pixels spread evenly over the luma and chroma pictures of all six faces.
std::vector<Pixel> SpreadPixels(int32_t N, int32_t b, int count) {
    const double F = IdealFaceEdge(N, b);
    // Neighbouring tiles overlap: each spans 256 luma pixels but starts only 256 - 2b after the
    // one before. With b = 4 the step is 248, so pixel 252 of tile 0 and pixel 4 of tile 1 both
    // lie at position 248.
    const int step = 256 - 2 * b;
    // All pixels are numbered in one run, face by face, with a face's luma before its chroma. For
    // N = 6 a face has 2359296 luma and 589824 chroma pixels, so the six faces hold 17694720.
    const long long luma = 65536LL * N * N, chroma = 16384LL * N * N, perFace = luma + chroma;
    std::vector<Pixel> pixels;
    const long long total = 6 * perFace;
    // At least 1, so the loop still advances when more pixels are asked for than exist. For N = 6
    // and 2000 pixels the stride is 8847.
    const long long stride = std::max<long long>(1, total / count);
    // Starting half a stride in takes the middle of each interval instead of its edge. The stride
    // is rounded down, so the walk could yield more than `count` pixels; the size test stops it
    // there.
    for (long long n = stride / 2; n < total && static_cast<int>(pixels.size()) < count; n += stride) {
        const int face = static_cast<int>(n / perFace);
        long long i = n % perFace;
        const bool bChroma = i >= luma;
        if (bChroma) i -= luma;
        const int edgePx = (bChroma ? 128 : 256) * N;
        const int row = static_cast<int>(i / edgePx), col = static_cast<int>(i % edgePx);
        const int tileSize = bChroma ? 128 : 256;
        // r and c select the tile, l and k the pixel inside it. With b = 4, luma column 300 is c =
        // 1, k = 44 and lands at x = 248 + 44 - 4 = 288.
        const int r = row / tileSize, l = row % tileSize, c = col / tileSize, k = col % tileSize;
        Pixel p{face, bChroma, 0, 0, bChroma ? F / 2 : F};
        if (bChroma) {
            // Tile step and border are both halved for chroma; dividing by 2.0 keeps the half
            // pixel that an odd b leaves. With b = 4, chroma column 150 gives (248 - 4) / 2 + 22 =
            // 144.
            p.x = (c * step - b) / 2.0 + k;
            p.y = (r * step - b) / 2.0 + l;
        } else {
            p.x = c * step + k - b;
            p.y = r * step + l - b;
        }
        pixels.push_back(p);
    }
    return pixels;
}

// The engine's lists alone, for profiling: with the named kernel, or with each kernel this
// processor runs.
int FastOnly(const ProjectionSource& src, int32_t N, int count, const char* szKernel) {
    std::vector<const TableKernel*> kernels = RunnableTableKernels();
    if (szKernel != nullptr) {
        const TableKernel* kernel = FindTableKernel(szKernel);
        if (kernel == nullptr) {
            std::fprintf(stderr, "kernel %s does not run here\n", szKernel);
            return 2;
        }
        // The named kernel replaces the whole list, so the loop below times it alone.
        kernels = {kernel};
    }
    const int32_t b = TileBorderFor(N, src.isStereo);
    const std::vector<Pixel> pixels = SpreadPixels(N, b, count);
    // One lookup and one list serve all pixels and kernels, which keeps their construction out of
    // the timed loops.
    HashLookup lookup;
    std::vector<WorkEntry> list;
    for (const TableKernel* kernel : kernels) {
        auto t0 = Clock::now();
        for (const Pixel& p : pixels) {
            PixelListFast(*kernel, src, lookup, p.bChroma, p.face, p.x, p.y, p.edge, list);
            PruneFastList(*kernel, src, p.bChroma, list);
        }
        // Pruning is part of the time. Half a second for 2000 pixels prints as 250 us/pixel.
        std::printf("fast (%s): %.2f us/pixel\n", kernel->szName, Seconds(t0, Clock::now()) * 1e6 / pixels.size());
    }
    return 0;
}

// Builds the lists of the same pixels three times, direct, fast on one thread and fast on all
// processors, then compares the first two in stored form. Only a difference in list structure
// makes the exit status 1; differing weights are just reported.
int Compare(const ProjectionSource& src, int32_t N, int count) {
    const int32_t b = TileBorderFor(N, src.isStereo);
    const std::vector<Pixel> pixels = SpreadPixels(N, b, count);
    // Starts at zero and is not cleared between pixels. Each direct call gets a new tag instead,
    // counting from 1, so no tag equals the initial zero or that of an earlier pixel.
    std::vector<uint32_t> marker(static_cast<size_t>(src.iEyeWidth) * src.iEyeHeight, 0);
    HashLookup lookup;
    // The lists are kept for every pixel so that the comparison can run after the last time is
    // taken.
    std::vector<std::vector<WorkEntry>> ref(pixels.size()), fast(pixels.size());

    auto t0 = Clock::now();
    uint32_t tag = 0;
    for (size_t n = 0; n < pixels.size(); ++n) {
        const Pixel& p = pixels[n];
        PixelListReference(src, ++tag, marker.data(), p.bChroma, p.face, p.x, p.y, p.edge, ref[n]);
        PrunePixelList(src, p.bChroma, ref[n]);
    }
    auto t1 = Clock::now();
    int fallbacks = 0;
    for (size_t n = 0; n < pixels.size(); ++n) {
        const Pixel& p = pixels[n];
        // A false return only raises the count reported as redone sample by sample; the list is
        // pruned and compared like the others.
        if (!PixelListFast(src, lookup, p.bChroma, p.face, p.x, p.y, p.edge, fast[n]))
            ++fallbacks;
        PrunePixelList(src, p.bChroma, fast[n]);
    }
    auto t2 = Clock::now();
    // The same pixels on every processor, as the engine's builder runs.
    const int threads = ProcessorCount();
    // Sized before the threads start and never resized while they run, so each thread can write
    // its own elements without a lock.
    std::vector<std::vector<WorkEntry>> par(pixels.size());
    {
        std::atomic<size_t> next{0};
        auto work = [&] {
            // Every fast call works on its lookup, so each thread needs one of its own.
            HashLookup own;
            // fetch_add hands each index to exactly one thread, and a thread that finishes early
            // simply takes the next one. The loop ends at the first index past the last pixel.
            for (size_t n; (n = next.fetch_add(1)) < pixels.size();) {
                const Pixel& p = pixels[n];
                PixelListFast(src, own, p.bChroma, p.face, p.x, p.y, p.edge, par[n]);
                PrunePixelList(src, p.bChroma, par[n]);
            }
        };
        std::vector<std::thread> pool;
        // Counts from 1 because the calling thread does a share too: 8 processors start 7 extra
        // threads.
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
        // Joining before the next time is taken makes the parallel figure cover all the work,
        // including starting and ending the threads.
        for (std::thread& t : pool)
            t.join();
    }
    auto t3 = Clock::now();

    long long listDiffs = 0, weights = 0, weightDiffs = 0, maxDiff = 0;
    MappingTable a, d;
    // Each table needs just one record, since every pixel is stored at luma index 0, chroma pixels
    // included.
    a.vLuma.resize(1); a.vChroma.resize(1); d.vLuma.resize(1); d.vChroma.resize(1);
    for (size_t n = 0; n < pixels.size(); ++n) {
        a.iFillOffset = d.iFillOffset = 0;  // one block, reused for every pixel
        StorePixelList(a, false, 0, ref[n]);
        StorePixelList(d, false, 0, fast[n]);
        const PixelRecord ra = a.vLuma[0], rd = d.vLuma[0];
        // When these words differ the entries may not pair up, so the list counts once as
        // different and none of its weights are compared.
        if (ra.word0 != rd.word0 || ra.word2 != rd.word2) { ++listDiffs; continue; }
        for (uint32_t k = 0; k < ra.Count(); ++k) {
            const SampleEntry ea = ReadSampleEntry(a.Entries(ra) + k * ra.EntryBytes(), ra.b3ByteIndex());
            const SampleEntry ed = ReadSampleEntry(d.Entries(rd) + k * rd.EntryBytes(), rd.b3ByteIndex());
            ++weights;
            // A differing index ends this list, because later entries may belong to different
            // samples. Weights compared before it stay in the totals.
            if (ea.relIndex != ed.relIndex) { ++listDiffs; break; }
            if (ea.iThisWeight != ed.iThisWeight) {
                ++weightDiffs;
                // Both weights are widened before subtracting so that a smaller first one gives a
                // negative difference: 10 and 12 give -2, counted as 2.
                maxDiff = std::max<long long>(maxDiff, std::llabs((long long)ea.iThisWeight - (long long)ed.iThisWeight));
            }
        }
    }
    const double usRef = Seconds(t0, t1) * 1e6 / pixels.size(), usFast = Seconds(t1, t2) * 1e6 / pixels.size();
    std::printf("layout %s N=%d b=%d pixels=%zu kernel=%s\n", LayoutName(src).c_str(), N, b, pixels.size(),
                ActiveTableKernel().szName);
    std::printf("  direct: %.2f us/pixel   fast (one thread): %.2f us/pixel   ratio %.1fx\n", usRef, usFast,
                usRef / usFast);
    const double usPar = Seconds(t2, t3) * 1e6 / pixels.size();
    std::printf("  fast on %d threads: %.2f us/pixel wall   ratio %.1fx\n", threads, usPar, usRef / usPar);
    std::printf("  pixels redone sample by sample: %d\n", fallbacks);
    std::printf("  lists differing in count, flags or indices: %lld\n", listDiffs);
    std::printf("  weights differing: %lld of %lld (%.4f%%), largest difference %lld\n", weightDiffs, weights,
                weights ? 100.0 * weightDiffs / weights : 0.0, maxDiff);
    return listDiffs == 0 ? 0 : 1;
}

// Times a full build, saves it to the cache and loads it back into the same tables. A failed build
// returns before anything is saved.
int Build(const ProjectionSource& src, int32_t N, int threads, const std::string& folder) {
    const int32_t b = TileBorderFor(N, src.isStereo);
    MappingTables tables;
    // The build control holds pointers to these counters, so they must outlive the build call.
    std::atomic<int32_t> done{0}, total{0};
    BuildControl control;
    control.pDone = &done;
    control.pTotal = &total;
    control.iThreads = threads;
    auto t0 = Clock::now();
    const BuildResult result = BuildAllTables(src, N, b, tables, control);
    auto t1 = Clock::now();
    if (result != BuildResult::Built) {
        std::printf("build failed\n");
        return 1;
    }
    long long blocks = 0, entries = 0;
    for (const MappingTable& t : tables.faces) {
        // Blocks and entries are counted here because the tables are emptied before the load.
        blocks += t.vBlocks.size();
        for (const PixelRecord& r : t.vLuma) entries += r.Count();
        for (const PixelRecord& r : t.vChroma) entries += r.Count();
    }
    const std::string path = MappingCachePath(folder, N, b, LayoutName(src));
    const bool saved = SaveMappingCache(path, tables);
    auto t2 = Clock::now();
    // Emptied between two time readings, so releasing the built tables counts neither as writing
    // nor as loading.
    ClearTables(tables);
    auto t3 = Clock::now();
    const bool loaded = LoadMappingCache(path, N, tables, &src);
    auto t4 = Clock::now();
    std::error_code ec;
    // The error_code form does not throw when the file is missing, so the report is still printed
    // after a failed save.
    const auto size = std::filesystem::file_size(path, ec);
    // Computed in double, so a large N cannot overflow an integer. N = 6 gives 17694720 output
    // pixels.
    const double pixels = 6.0 * (65536.0 + 16384.0) * N * N;
    std::printf("layout %s N=%d b=%d threads=%d kernel=%s\n", LayoutName(src).c_str(), N, b,
                threads > 0 ? threads : ProcessorCount(), ActiveTableKernel().szName);
    std::printf("  build %.1f s wall (%.2f us per output pixel wall), %lld entries (%.2f per pixel), %lld blocks\n",
                Seconds(t0, t1), Seconds(t0, t1) * 1e6 / pixels, entries, entries / pixels, blocks);
    std::printf("  cache write %s %.1f s, load %s %.2f s, file %.1f MB (%s)\n", saved ? "ok" : "FAILED",
                Seconds(t1, t2), loaded ? "ok" : "FAILED", Seconds(t3, t4), size / 1e6, path.c_str());
    return saved && loaded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The five fixed arguments are required by every command, so argv[1] to argv[5] can be read
    // without further tests below.
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s compare|build <layout> <width> <height> <N> [pixels|threads] [folder]\n", argv[0]);
        return 2;
    }
    ProjectionSource src;
    if (!ParseLayout(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), src)) {
        std::fprintf(stderr, "unknown layout %s\n", argv[2]);
        return 2;
    }
    const int32_t N = std::atoi(argv[5]);
    if (std::strcmp(argv[1], "fast") == 0)
        return FastOnly(src, N, argc > 6 ? std::atoi(argv[6]) : 2000, argc > 7 ? argv[7] : nullptr);
    if (std::strcmp(argv[1], "compare") == 0)
        return Compare(src, N, argc > 6 ? std::atoi(argv[6]) : 2000);
    if (std::strcmp(argv[1], "load") == 0) {
        // Loads an existing cache file with every check the engine makes.
        const std::string folder = argc > 6 ? argv[6] : std::filesystem::temp_directory_path().string();
        // Built from the same folder, N, border and layout name as in Build, so it finds the file
        // an earlier build saved there.
        const std::string path = MappingCachePath(folder, N, TileBorderFor(N, src.isStereo), LayoutName(src));
        MappingTables tables;
        auto t0 = Clock::now();
        const bool ok = LoadMappingCache(path, N, tables, &src);
        std::printf("load %s %.2f s (%s)\n", ok ? "ok" : "FAILED", Seconds(t0, Clock::now()), path.c_str());
        return ok ? 0 : 1;
    }
    // The folder is the seventh argument here but the sixth for load, because the thread count
    // comes before it. Without one, both use the system's temporary folder.
    const std::string folder = argc > 7 ? argv[7] : std::filesystem::temp_directory_path().string();
    return Build(src, N, argc > 6 ? std::atoi(argv[6]) : 0, folder);
}
