// Sample containers for the CDN tests and the CDN files expected from them, built from the
// format description and the sample's known packets (never with the packager's own code).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "container/ContainerTestData.h"

namespace cdntest {

using containertest::Bytes;
using containertest::PutU32;

using Subtitles = std::vector<std::pair<uint32_t, std::u16string>>;

// Two batches (frames 0-2 and 3-4) at 30 frames per second, 44100 Hz, 1024 samples a frame:
// the batches end at 100,000 and 166,666 microseconds.
struct SampleContainer {
    containertest::SampleParts parts;
    Subtitles firstLayer, secondLayer;

    SampleContainer(int32_t layoutCode, uint32_t audioFrames, Subtitles first = {}, Subtitles second = {})
        : firstLayer(std::move(first)), secondLayer(std::move(second)) {
        parts.N = 2;
        parts.iAudioLayoutCode = layoutCode;
        parts.iAudioFrames = audioFrames;
        parts.Build();
    }

    // Joins the parts into `path` and, with subtitles, rebuilds it with a subtitle part.
    bool Write(const std::string& path) const {
        parts.WritePartFiles(path);
        const bool joined = JoinContainer(path.c_str(), parts.Header(), nullptr);
        for (const char* suffix : {kPartDirectory, kPartRecords, kPartTileData, kPartAudioIndex, kPartAudioData})
            std::filesystem::remove(PartPath(path, suffix));
        if (!joined) return false;
        if (firstLayer.empty() && secondLayer.empty()) return true;
        const Bytes subtitles = containertest::SubtitlePart(firstLayer, secondLayer);
        containertest::WriteFile(PartPath(path, kPartSubtitles), subtitles);
        ContainerHeader old;
        auto body = OpenContainer(path.c_str(), old);
        if (!body) return false;
        if (!RebuildWithSubtitles(path.c_str(), old, *body, static_cast<uint32_t>(subtitles.size()), nullptr))
            return false;
        body.reset();
        std::filesystem::remove(PartPath(path, kPartSubtitles));
        const bool committed = CommitRebuild(path.c_str());
        std::filesystem::remove(path + kBackupSuffix);
        return committed;
    }

    // Index file: header bytes 16..151 of the container, then the batch count and ranges.
    Bytes ExpectedIndex(const Bytes& container) const {
        Bytes index(container.begin() + 16, container.begin() + 152);
        PutU32(index, static_cast<uint32_t>(parts.batches.size()));
        for (const auto& [first, end] : parts.batches) {
            PutU32(index, first);
            PutU32(index, end);
        }
        return index;
    }

    // Piece of batch b holding audio frames [audioFirst, audioEnd) with `streams` packets each,
    // and the given subtitle entries (each ends 1000 ms after it starts).
    Bytes ExpectedPiece(size_t b, int streams, uint32_t audioFirst, uint32_t audioEnd, const Subtitles& subtitles) const {
        const uint32_t N = parts.N, T = parts.Tiles();
        const auto [first, end] = parts.batches[b];
        const uint32_t K = end - first;
        Bytes piece;
        PutU32(piece, 0);
        for (uint32_t f = 0; f < K; ++f) {
            for (uint32_t t = 0; t < T; ++t) {
                piece.push_back(f == 0 ? 128 : 0);
                PutU32(piece, static_cast<uint32_t>(containertest::TilePacketBytes(b, f, t, 0).size()));
            }
        }
        for (uint32_t i = 0; i < K * 30 * N * N; ++i) piece.push_back(static_cast<uint8_t>(i + b));
        for (uint32_t i = 0; i < K * 12 * (N + 1) * (N + 1); ++i) piece.push_back(static_cast<uint8_t>(200 - i));
        for (uint32_t t = 0; t < T; ++t) {
            for (uint32_t f = 0; f < K; ++f) {
                const Bytes packet = containertest::TilePacketBytes(b, f, t, 0);
                piece.insert(piece.end(), packet.begin(), packet.end());
            }
        }
        PutU32(piece, audioEnd - audioFirst);
        PutU32(piece, static_cast<uint32_t>(subtitles.size()));
        if (audioEnd > audioFirst) PutU32(piece, audioFirst);
        for (uint32_t f = audioFirst; f < audioEnd; ++f) {
            for (int s = 0; s < streams; ++s) {
                const Bytes packet = containertest::AudioPacketBytes(f, s);
                PutU32(piece, static_cast<uint32_t>(packet.size()));
                piece.insert(piece.end(), packet.begin(), packet.end());
            }
        }
        for (const auto& [start, text] : subtitles) {
            PutU32(piece, start);
            PutU32(piece, start + 1000);
            PutU32(piece, static_cast<uint32_t>(text.size()));
            for (char16_t c : text) {
                piece.push_back(static_cast<uint8_t>(c));
                piece.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
        return piece;
    }
};

// The pieces' folder and names of a container at `path` with two tiles per face edge, stereo.
inline std::string Folder(const std::string& path) { return path.substr(0, path.size() - 4); }
inline std::string Piece(const std::string& path, size_t b, const std::string& suffix) {
    return Folder(path) + "/KALO_A021_0000" + std::to_string(b) + "." + suffix;
}

}  // namespace cdntest
