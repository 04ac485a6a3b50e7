// `convertomv verify FILE.omb --cdn SUFFIX`: rebuilds every CDN file from the container with
// the checked container reader (not with the engine's packager) and compares it byte for byte
// with the file on disk.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CdnFiles.h"
#include "Cli.h"
#include "container/ContainerReader.h"
#include "frame/FileIo.h"

namespace cli {
namespace {

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    FileHandle file(path, FileMode::Read);
    if (!file.IsOpen()) return false;
    const int64_t size = file.Size();
    if (size < 0) return false;
    bytes.resize(static_cast<size_t>(size));
    return file.Read(bytes.data(), bytes.size());
}

// Streams per audio frame by the layout code; 0 for a code outside the table.
int StreamsOfLayout(int32_t code) {
    switch (code) {
        case 0: case 1: return 1;
        case 2: return 6;
        case 3: return 4;
        case 4: return 7;
        default: return 0;
    }
}

// Saturated to the 64-bit range, as the packager's arithmetic is: a hostile frame rate or
// frame number must not make the conversion undefined.
int64_t Saturated(long double v) {
    if (!(v < 9.2e18L)) return INT64_MAX;
    if (v <= -9.2e18L) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int64_t EndMicros(uint32_t end, int64_t num, int64_t den) {
    return Saturated(static_cast<long double>(end) * den * 1000000 / (num == 0 ? 1 : num));
}

// "" when equal, else where the two differ.
std::string Compare(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    const size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i)
        if (expected[i] != actual[i]) return "differs at byte " + std::to_string(i);
    if (expected.size() != actual.size())
        return std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size());
    return {};
}

}  // namespace

std::string CdnFolderOf(const std::string& container) { return container.substr(0, container.size() - 4); }

std::string CdnIndexOf(const std::string& container, const std::string& suffix) {
    return CdnFolderOf(container) + "." + suffix;
}

std::string CdnPieceName(int faceTiles, int stereo, size_t batch, const std::string& suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "KALO_A%02d%d_%05zu.", faceTiles, stereo, batch);
    return name + suffix;
}

std::string CdnPieceOf(const std::string& container, int faceTiles, int stereo, size_t batch, const std::string& suffix) {
    return CdnFolderOf(container) + "/" + CdnPieceName(faceTiles, stereo, batch, suffix);
}

int VerifyCdnFiles(const std::string& path, const std::string& suffix) {
    ContainerReader reader;
    if (!OpenReader(path, reader, true)) return kExitVerifyFailed;
    const ContainerHeader& h = reader.Header();
    int failures = 0;
    auto check = [&](const std::string& file, const std::vector<uint8_t>& expected) {
        std::vector<uint8_t> actual;
        std::string problem = ReadWhole(file, actual) ? Compare(expected, actual) : "missing";
        if (!problem.empty()) {
            ++failures;
            std::printf("%s: %s\n", file.c_str(), problem.c_str());
        }
    };

    // Index: the header fields as stored (from the version to the comment's end), padding,
    // then the batch list.
    std::vector<uint8_t> raw(static_cast<size_t>(kHeaderFixedSize + h.sComment.size()));
    FileHandle container(path, FileMode::Read);
    if (!container.Read(raw.data(), raw.size())) {
        std::printf("%s: cannot read the header\n", path.c_str());
        return kExitVerifyFailed;
    }
    std::vector<uint8_t> index(raw.begin() + 16, raw.end());
    while (index.size() % 8 != 0) index.push_back(0);
    const auto& directory = reader.Directory();
    PutU32(index, static_cast<uint32_t>(directory.size()));
    for (const BatchEntry& e : directory) {
        PutU32(index, e.iFirstFrame);
        PutU32(index, e.iEndFrame);
    }
    check(CdnIndexOf(path, suffix), index);

    const uint32_t k = static_cast<uint32_t>(h.iFaceTiles);
    const uint32_t tiles = 6 * k * k;
    const int streams = StreamsOfLayout(h.iAudioLayoutCode);
    const auto& subtitles = reader.Subtitles()[0];
    int64_t nextAudio = 0;
    size_t nextSubtitle = 0;
    for (size_t b = 0; b < directory.size(); ++b) {
        BatchRecords records;
        if (!reader.ReadBatchRecords(b, records)) {
            std::printf("batch %zu: %s\n", b, reader.Error().c_str());
            return kExitVerifyFailed;
        }
        std::vector<uint8_t> piece;
        PutU32(piece, 0);
        for (const TileFrameIndex& r : records.vIndex) {
            piece.push_back(r.marker[0]);
            PutU32(piece, r.size[0]);
        }
        Append(piece, records.vExposure);
        Append(piece, records.vCornerLevels);
        for (uint32_t t = 0; t < tiles; ++t) {
            std::vector<TilePacket> packets;
            if (!reader.ReadTilePackets(records, t, 0, packets)) {
                std::printf("batch %zu tile %u: %s\n", b, t, reader.Error().c_str());
                return kExitVerifyFailed;
            }
            for (const TilePacket& p : packets) Append(piece, p.data);
        }
        // The batch takes the audio frames that start before its end, and the subtitles too.
        const int64_t end = EndMicros(directory[b].iEndFrame, h.iFrameRateNum, h.iFrameRateDen);
        const int64_t audioEnd = std::min<int64_t>(
            Saturated(static_cast<long double>(h.iAudioSampleRate) * end /
                      (static_cast<long double>(h.iSamplesPerAudioFrame) * 1000000)),
            h.lTotalAudioFrameNum);
        const int64_t firstAudio = nextAudio;
        nextAudio = std::max(nextAudio, audioEnd);
        const size_t firstSubtitle = nextSubtitle;
        while (nextSubtitle < subtitles.size() && int64_t{subtitles[nextSubtitle].iStart} * 1000 < end) ++nextSubtitle;
        PutU32(piece, static_cast<uint32_t>(nextAudio - firstAudio));
        PutU32(piece, static_cast<uint32_t>(nextSubtitle - firstSubtitle));
        if (nextAudio > firstAudio) PutU32(piece, static_cast<uint32_t>(firstAudio));
        for (int64_t f = firstAudio; f < nextAudio; ++f) {
            for (int s = 0; s < streams; ++s) {
                std::vector<uint8_t> packet;
                if (!reader.ReadAudioPacket(static_cast<uint32_t>(f), s, packet)) {
                    std::printf("audio frame %" PRId64 ": %s\n", f, reader.Error().c_str());
                    return kExitVerifyFailed;
                }
                if (packet.empty()) continue;
                PutU32(piece, static_cast<uint32_t>(packet.size()));
                Append(piece, packet);
            }
        }
        for (size_t i = firstSubtitle; i < nextSubtitle; ++i) {
            PutU32(piece, subtitles[i].iStart);
            PutU32(piece, subtitles[i].iEnd);
            PutU32(piece, static_cast<uint32_t>(subtitles[i].text.size()));
            for (char16_t c : subtitles[i].text) {
                piece.push_back(static_cast<uint8_t>(c));
                piece.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
        check(CdnPieceOf(path, h.iFaceTiles, h.iStereo, b, suffix), piece);
    }
    std::printf("cdn: index and %zu piece(s)%s\n", directory.size(), failures ? "" : ": ok");
    std::printf("%s\n", failures ? "FAILED" : "OK");
    return failures ? kExitVerifyFailed : kExitOk;
}

int RunVerifyCdn(const std::vector<std::string>& args) {
    std::string path, suffix;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cdn") {
            if (i + 1 >= args.size()) return UsageError("--cdn needs the suffix of the CDN files");
            suffix = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return UsageError("unknown option '" + args[i] + "'");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return UsageError("verify takes one container file");
        }
    }
    if (path.empty() || suffix.empty()) return UsageError("verify --cdn takes a container file and a suffix");
    if (path.size() < 5) return UsageError("the container's name has no extension");
    return VerifyCdnFiles(path, suffix);
}

}  // namespace cli
