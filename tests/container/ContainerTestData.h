// Small hand-made containers for the container tests: parts laid out as the video job writes
// them, joined by the engine, with known packets, audio and subtitles.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "container/ContainerFormat.h"
#include "frame/ByteStreams.h"

namespace containertest {

using Bytes = std::vector<uint8_t>;

// Little-endian whatever the host's byte order: 3072 (0x0C00) is stored as 00 0C 00 00.
inline void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Adds at most seven zeros, so 54 bytes become 56. A length that is already a multiple of eight,
// zero included, stays as it is.
inline void PadBytes(Bytes& b) {
    while (b.size() % 8 != 0) b.push_back(0);
}
// The caller must ensure that at + 3 lies inside b. The top byte is cast before the shift because
// a plain int shifted by 24 could run into the sign bit.
inline uint32_t GetU32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint64_t GetU64(const Bytes& b, size_t at) {
    return GetU32(b, at) | static_cast<uint64_t>(GetU32(b, at + 4)) << 32;
}

// Replaces the whole file, so a shorter version leaves no tail of the longer one behind.
inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// A file that cannot be opened gives an empty result, not an error.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Packet content that tells batch, frame, tile and layer apart.
inline Bytes TilePacketBytes(size_t batch, uint32_t frame, uint32_t tile, int layer) {
    if (layer >= 2) return {};  // the upper layers stay empty, as in the video job
    // Sizes run from 1 to 5. Batch 1, frame 2, tile 3, layer 1 gives 1 + 18 % 5 = 4 bytes of value
    // 64 + 32 + 6 + 1 = 103.
    const size_t size = 1 + (batch * 7 + frame * 3 + tile + layer * 2) % 5;
    return Bytes(size, static_cast<uint8_t>(batch * 64 + frame * 16 + tile * 2 + layer));
}

inline Bytes AudioPacketBytes(uint32_t frame, int stream) {
    // Frame 2 of stream 3 gives 3 + 13 % 9 = 7 bytes of value 0x93.
    return Bytes(3 + (frame * 5 + stream) % 9, static_cast<uint8_t>(0x80 + frame * 8 + stream));
}

// Holds the parts of one container in memory. Set N, batches, audio fields and packetBytes first,
// then call Build once, as it appends to the part buffers without clearing them. WritePartFiles
// and Header use what Build left there.
struct SampleParts {
    uint32_t N = 1;
    std::vector<std::pair<uint32_t, uint32_t>> batches = {{0, 3}, {3, 5}};
    int32_t iAudioLayoutCode = 3;
    uint32_t iAudioFrames = 3;
    // Tile packets by (batch, frame in the batch, tile, layer); real encoded ones where a test decodes them.
    std::function<Bytes(size_t, uint32_t, uint32_t, int)> packetBytes = TilePacketBytes;
    Bytes directory, records, tileData, audioIndex, audioData;

    uint32_t Tiles() const { return 6 * N * N; }

    void Build() {
        const uint32_t tiles = Tiles();
        int32_t streams = 1, channels = 1;
        AudioLayoutStreams(iAudioLayoutCode, streams, channels);
        for (size_t b = 0; b < batches.size(); ++b) {
            const auto [first, end] = batches[b];
            // A batch that ends at or before its first frame gets K = 0 and leaves only its offset
            // tables in the records. Longer batches are capped, so 40 frames are written as 31.
            const uint32_t K = end > first ? std::min<uint32_t>(end - first, 31) : 0;
            PutU32(directory, first);
            PutU32(directory, end);
            // Taken before this batch's records are appended, so it is their start, counted from
            // the beginning of the records part.
            PutU32(directory, static_cast<uint32_t>(records.size()));
            // One entry of 20 bytes per frame and tile: four flag bytes, one for each layer, then
            // four 32-bit packet sizes.
            Bytes index(static_cast<size_t>(K) * tiles * 20, 0);
            std::vector<uint64_t> offsets[4];
            for (uint32_t t = 0; t < tiles; ++t) {
                for (int j = 0; j < 4; ++j) {
                    // Tile data runs by tile, then layer, then frame. The K packets of one tile
                    // and layer therefore lie back to back, and one start offset plus the sizes in
                    // the index locates each of them.
                    offsets[j].push_back(tileData.size());
                    for (uint32_t f = 0; f < K; ++f) {
                        const Bytes packet = packetBytes(b, f, t, j);
                        tileData.insert(tileData.end(), packet.begin(), packet.end());
                        // The index runs by frame, then tile. With 24 tiles, frame 1 and tile 3
                        // start at 27 * 20 = 540, so layer 1 has its flag at 541 and its size at
                        // 548.
                        const size_t at = (static_cast<size_t>(f) * tiles + t) * 20;
                        index[at + j] = f == 0 ? 128 : 0;
                        for (int i = 0; i < 4; ++i)
                            index[at + 4 + 4 * j + i] = static_cast<uint8_t>(packet.size() >> (8 * i));
                    }
                }
            }
            records.insert(records.end(), index.begin(), index.end());
            for (const auto& table : offsets)
                for (uint64_t o : table) PutU64(records, o);
            for (uint32_t i = 0; i < K * 30 * N * N; ++i) records.push_back(static_cast<uint8_t>(i + b));
            for (uint32_t i = 0; i < K * 12 * (N + 1) * (N + 1); ++i) records.push_back(static_cast<uint8_t>(200 - i));
        }
        for (uint32_t f = 0; f < iAudioFrames; ++f) {
            for (int s = 0; s < streams; ++s) {
                const Bytes packet = AudioPacketBytes(f, s);
                // Each entry is size, then position in the audio data, with all streams of a frame
                // together. With four streams, frame 1 of stream 2 is entry 6, at byte 48.
                PutU32(audioIndex, static_cast<uint32_t>(packet.size()));
                PutU32(audioIndex, static_cast<uint32_t>(audioData.size()));
                audioData.insert(audioData.end(), packet.begin(), packet.end());
            }
        }
        // Padding comes last, so the offsets stored above are unaffected while the sizes that
        // Header reports include it. Batches inside the records are not padded one by one.
        PadBytes(directory);
        PadBytes(records);
        PadBytes(tileData);
        PadBytes(audioIndex);
        PadBytes(audioData);
    }

    void WritePartFiles(const std::string& container) const {
        WriteFile(PartPath(container, kPartDirectory), directory);
        WriteFile(PartPath(container, kPartRecords), records);
        WriteFile(PartPath(container, kPartTileData), tileData);
        WriteFile(PartPath(container, kPartAudioIndex), audioIndex);
        WriteFile(PartPath(container, kPartAudioData), audioData);
    }

    // Call after Build, since the size fields come from the finished parts. The frame count is the
    // end of the last batch, so batches must be in ascending order.
    ContainerHeader Header() const {
        ContainerHeader h = NewVideoContainerHeader();
        h.iStereo = 1;
        h.iFaceTiles = static_cast<int32_t>(N);
        h.iFrameCount = batches.empty() ? 0 : batches.back().second;
        h.iFrameRateNum = 30;
        h.iFrameRateDen = 1;
        h.SetAudioLayout(iAudioLayoutCode);
        h.lTotalAudioFrameNum = iAudioFrames;
        h.iAudioSampleRate = 44100;
        h.lDirectorySize = directory.size();
        h.lRecordsSize = records.size();
        h.lTileDataSize = tileData.size();
        h.lAudioHeadInfoSize = audioIndex.size();
        h.lAudioStreamTotalSize = audioData.size();
        h.iTileBorder = 2;
        return h;
    }
};

// A subtitle part: both counts, then the entries (start, end, units, UTF-16LE text), padded.
inline Bytes SubtitlePart(const std::vector<std::pair<uint32_t, std::u16string>>& first,
                          const std::vector<std::pair<uint32_t, std::u16string>>& second) {
    Bytes part;
    PutU32(part, static_cast<uint32_t>(first.size()));
    PutU32(part, static_cast<uint32_t>(second.size()));
    for (const auto* list : {&first, &second}) {
        for (const auto& [start, text] : *list) {
            PutU32(part, start);
            PutU32(part, start + 1000);
            // Counts UTF-16 units, not bytes: a text of two units is stored as 2 and followed by
            // four bytes.
            PutU32(part, static_cast<uint32_t>(text.size()));
            for (char16_t c : text) {
                part.push_back(static_cast<uint8_t>(c));
                part.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
    }
    // Only the end of the part is padded. Entries are packed, so after a one-unit text the next
    // one starts at byte 8 + 14 = 22.
    PadBytes(part);
    return part;
}

// Appends a preview block as the preview step does: padding, pictures, descriptors, marker.
inline void AppendPreviewBlock(const std::string& path, uint32_t w, uint32_t h, bool second) {
    Bytes file = ReadFile(path);
    // Pads the file as a whole, which puts the first picture at a multiple of eight from the start
    // of the file.
    PadBytes(file);
    const uint32_t size = w * h * 3;
    for (uint32_t i = 0; i < size; ++i) file.push_back(static_cast<uint8_t>(i));
    if (second)
        for (uint32_t i = 0; i < size; ++i) file.push_back(static_cast<uint8_t>(255 - i));
    // The fields are width, height, index and the end of the picture, counted from the start of
    // the first one. Two 4 x 3 pictures have ends 36 and 72.
    for (uint32_t v : {w, h, 0u, size}) PutU32(file, v);
    if (second) {
        for (uint32_t v : {w, h, 1u, 2 * size}) PutU32(file, v);
    } else {
        // Fills the place of the second descriptor, so the tail stays 48 bytes long with one
        // picture or two.
        for (uint32_t v : {3072u, 0u, 0u, 0u}) PutU32(file, v);
    }
    for (uint32_t v : {0x612DBE51u, 0x03C54303u, 0x9D69873Cu, 0xC05C1380u}) PutU32(file, v);
    WriteFile(path, file);
}

}  // namespace containertest
