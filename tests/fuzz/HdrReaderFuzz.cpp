// The Radiance HDR reader: the exposure analysis pass and the tone-mapped read, each with the
// buffer its caller sizes from the header, as a picture source is opened.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "frame/FileIo.h"
#include "source/HdrReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile memory;
    const std::string& path = memory.Fill(data, size);
    // The tone-mapping parameters carry over between pictures; every input starts from the same.
    dHdrScale = 1.0;
    dHdrGamma = 0.36;
    dHdrNorm = 1.5;
    AnalyseHdrExposure(path);

    FileHandle file(path, FileMode::Read);
    int width = 0, height = 0;
    HdrHeaderInfo info;
    if (ReadHdrHeader(file, &width, &height, &info) != 0) return 0;
    std::vector<uint16_t> rgb(static_cast<size_t>(width) * height * 3);
    ReadHdrRgb16(file, rgb.data(), width, height);
    return 0;
}
