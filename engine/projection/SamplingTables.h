// The resampling tables in the form the renderer samples from: made from the stored records at
// load time, for lanes. A tile's records are ordered by entry count and taken sixteen at a time,
// one per lane; their entries lie lane by lane (entry k of all sixteen, then entry k + 1), with
// index and weight in separate little-endian arrays and the weight split at bit 32, so that
// 32 x 32 -> 64-bit lane multiplies add up the same exact sums as the stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/LargeBuffer.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <xmmintrin.h>
#endif

inline constexpr int kSampleLanes = 16;

// Sixteen records sampled side by side. A record with fewer entries than the group's count is
// padded with entries of weight 0 at its own first index; a tile's last group repeats its last
// record in the lanes it does not fill (same output, same value).
struct SampleGroup {
    uint32_t iFirstRow = 0;   // entry row (kSampleLanes entries) of the group's first entry
    uint16_t iEntries = 0;    // entries per lane
    uint16_t iWideLanes = 0;  // bit L: lane L's record has the wide weight scale
    uint16_t pos[kSampleLanes] = {};  // lane L's output pixel in its tile (row * tile edge + column)
};
static_assert(sizeof(SampleGroup) == 40);

// A run of source samples, first to last index (inclusive).
struct SourceRun {
    uint32_t first, last;
};

// One kind of record (luma or chroma) of one face.
struct SampleSet {
    std::vector<SampleGroup> vGroups;           // tile by tile (raster order of tiles)
    std::vector<uint32_t> vTileFirstGroup;      // N * N + 1
    std::vector<uint32_t> vTileMaxIndex;        // per tile, its largest source index
    std::vector<uint32_t> vTileRecords;         // per tile, its records with entries
    LargeArray<uint32_t> vIndex;                // per entry: source index (record base + relative)
    LargeArray<uint32_t> vWeightLow;            // per entry: weight bits 0-31
    LargeArray<uint8_t> vWeightHigh;            // per entry: weight bits 32-39
    // Per tile, the source samples its entries read, as ascending runs of whole 32-sample
    // pieces: what the renderer fetches into the cache while it samples the tile before.
    std::vector<uint32_t> vTileFirstRun;        // N * N + 1
    std::vector<SourceRun> vRuns;
    // Records whose weights do not sum to about 1, in raster order per tile: the sum as a
    // fraction of the record's scale (the renderer reports them with every frame).
    struct WeightOff {
        uint32_t tile;
        double fraction;
    };
    std::vector<WeightOff> vWeightOff;
    bool bBadRecords = false;  // a record points outside its blocks or past 2^31

    void Clear();
    size_t Bytes() const;
};

// What one kernel call samples: the groups of one tile over one plane (luma) or two (chroma).
// Luma values go by position into `values`, and each record's histogram bin (value / 256, at
// most 255) is counted in hist[lane % 4]; chroma values go as bytes (value / 255, at most 255)
// by position XOR `flip` into bytes[0] and bytes[1]. Lanes past `nRecords` in the last group
// repeat a record: they write the same value again and count nothing.
struct SampleCall {
    const SampleGroup* groups = nullptr;
    size_t nGroups = 0;
    uint32_t nRecords = 0;
    const uint32_t* index = nullptr;      // SampleSet::vIndex
    const uint32_t* weightLow = nullptr;  // SampleSet::vWeightLow
    const uint8_t* weightHigh = nullptr;  // SampleSet::vWeightHigh
    int nPlanes = 1;
    // Planes already moved by the eye offset. Kernels other than the reference may read the
    // two bytes after a sample, so the caller checks that the tile's largest index is below
    // the plane's last sample before it calls them.
    const uint16_t* planes[2] = {};
    double* values = nullptr;
    uint32_t (*hist)[256] = nullptr;
    uint8_t* bytes[2] = {};
    uint32_t flip = 0;
};

// A luma value's histogram bin and a chroma value's byte.
inline uint32_t LumaBin(double value) {
    const uint32_t bin = static_cast<uint32_t>(value * (1.0 / 256));
    return bin < 255 ? bin : 255;
}
inline uint8_t ChromaByte(double value) {
    const double v = value / 255;
    const uint64_t b = static_cast<uint64_t>(v);
    return static_cast<uint8_t>(b < 255 ? b : 255);
}

// The portable reference: every kernel gives exactly its values. With `limit` (the planes'
// last index) the indices are clamped to it and the result says whether none had to be.
void SampleGroupsReference(const SampleCall& call);
bool SampleGroupsClamped(const SampleCall& call, uint64_t limit);

struct SampleKernel {
    const char* szName;
    void (*run)(const SampleCall&);
    bool (*runsHere)();
};
// The kernels this processor runs, the portable reference first.
std::vector<const SampleKernel*> RunnableSampleKernels();
// The fastest of them; the renderer's choice.
const SampleKernel& ChosenSampleKernel();
// By name among the runnable ones, else null (tests).
const SampleKernel* FindSampleKernel(const char* szName);

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(CONVERTOMV_PORTABLE_LANES)
#define CONVERTOMV_SAMPLE_KERNELS_X86 1
void SampleGroupsAvx2(const SampleCall& call);
bool SampleAvx2RunsHere();
void SampleGroupsAvx512(const SampleCall& call);
bool SampleAvx512RunsHere();

// How far ahead of the entry row being summed the lane kernels ask for the entries' lines (32
// rows): the sampling form keeps ordinary pages, and the hardware fetches ahead only within a
// page, so these early requests also look up the next page's address before it is needed.
inline constexpr size_t kEntryFetchAhead = 32 * kSampleLanes;

// Asks for the line kEntryFetchAhead entries past p. The address may lie past the array's end,
// which a prefetch never reads, so it is formed as an integer.
template <typename T>
inline __attribute__((always_inline)) void FetchEntriesAhead(const T* p) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kEntryFetchAhead * sizeof(T)),
                 _MM_HINT_T0);
}
#endif

// The exact value of a weighted sum in sample units: sum / (2^bits - 1), split into the exact
// integer part and the remainder so that whole results stay exact. sum / (2^bits - 1) =
// q0 + (r0 + q0) / (2^bits - 1) with q0 = sum >> bits, and the second part needs at most one
// correction. Every kernel computes exactly these operations.
template <int kBits>
inline double DequantiseBits(uint64_t sum) {
    constexpr uint64_t scale = (uint64_t{1} << kBits) - 1;
    constexpr double inv = 1.0 / static_cast<double>(scale);
    uint64_t q = sum >> kBits;
    uint64_t r = (sum & scale) + q;
    if (r >= scale) {
        r -= scale;
        ++q;
    }
    return static_cast<double>(q) + static_cast<double>(r) * inv;
}
inline double DequantiseSum(uint64_t sum, bool bWide) {
    return bWide ? DequantiseBits<41>(sum) : DequantiseBits<40>(sum);
}
