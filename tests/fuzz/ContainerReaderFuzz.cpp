// The checked container reader and the engine's container opening: every input, with its
// digest made to match, is opened, read part by part and compared with the written form.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "container/ContainerFormat.h"
#include "container/ContainerReader.h"

namespace {

void ReadEverything(ContainerReader& reader) {
    const uint32_t tiles = 6u * reader.Header().iFaceTiles * reader.Header().iFaceTiles;
    for (size_t b = 0; b < reader.Directory().size(); ++b) {
        BatchRecords records;
        if (!reader.ReadBatchRecords(b, records)) continue;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    static fuzz::ScratchFolder scratch;
    // The engine opens only names with a container's extension: a link gives the memory file one.
    static const std::string path = [] {
        const std::string link = scratch / "input.omb";
        std::filesystem::create_symlink(file.Path(), link);
        return link;
    }();
    std::vector<uint8_t> bytes(data, data + size);
    fuzz::FixContainerDigest(bytes);
    file.Fill(bytes.data(), bytes.size());

    ContainerReader reader;
    if (reader.Open(path, true)) ReadEverything(reader);
    reader.CheckWrittenForm(true);

    // The engine's own opening, as the audio and subtitle jobs use it before a rebuild.
    ContainerHeader header;
    if (auto body = OpenContainer(path.c_str(), header)) ContainerBodyIsComplete(header, *body);
    return 0;
}
