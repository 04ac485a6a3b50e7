// The strict .omp reader: every input is read as a panorama file; what it accepts must hold
// the sizes its header promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "container/PanoramaFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    PanoramaContents contents;
    std::string error;
    if (!ReadPanoramaFile(file.Fill(data, size), contents, error)) return 0;
    const int32_t N = contents.header.iFaceTiles;
    if (N < kPanoramaMinTiles || N > kPanoramaMaxTiles || contents.tiles.size() != static_cast<size_t>(6 * N * N) ||
        static_cast<int64_t>(contents.exposure.size()) != PanoramaExposureBytes(N) ||
        static_cast<int64_t>(contents.blackLevels.size()) != PanoramaCornerPoints(N) ||
        static_cast<int64_t>(contents.whiteClips.size()) != PanoramaCornerPoints(N) || contents.nFileLength != size)
        std::abort();
    return 0;
}
