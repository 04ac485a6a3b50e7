// libFuzzer entry for the container reader: every input is written to a scratch file and
// opened, and whatever opens is read completely.
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "container/ContainerReader.h"

// Every path returns 0, so a finding shows up as a crash or a sanitizer report and never through
// the return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes off each other's file. The name is built
    // once, and every input truncates and refills the same file.
    static const std::string path = "/tmp/container_reader_fuzz_" + std::to_string(::getpid()) + ".omb";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    ContainerReader reader;
    // The flag follows the input's length, so both of its values get exercised: 4095 bytes pass
    // true, 4096 pass false.
    if (!reader.Open(path, size < 4096)) return 0;
    for (size_t b = 0; b < reader.Directory().size(); ++b) {
        BatchRecords records;
        // A batch that cannot be read is skipped and the later ones are still tried.
        if (!reader.ReadBatchRecords(b, records)) continue;
        const uint32_t tiles = 6u * reader.Header().iFaceTiles * reader.Header().iFaceTiles;
        for (uint32_t t = 0; t < tiles; ++t)
            for (int layer = 0; layer < 4; ++layer) {
                std::vector<TilePacket> packets;
                reader.ReadTilePackets(records, t, layer, packets);
            }
    }
    for (int s = 0; s < reader.Header().iAudioStreams; ++s) {
        std::vector<std::vector<uint8_t>> packets;
        reader.ReadAudioStream(s, packets);
    }
    for (size_t i = 0; i < reader.Previews().size(); ++i) {
        std::vector<uint8_t> bgr;
        reader.ReadPreview(i, bgr);
    }
    return 0;
}
