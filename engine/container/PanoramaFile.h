// The .omp still container: one panorama picture as 6 x N x N independent H.264 tiles (one 4:4:4
// picture each), followed by the picture's exposure bytes and the black levels and white clips
// of every tile-corner point. All integers little-endian.
//
//   0   16  magic
//   16  4   version (10015)          20  4  codec (27, H.264)
//   24  4   stereo (0 / 1)           28  4  N, tiles per face edge
//   32  4   8                        36  4  0
//   40  4   tile records offset (88) 44  4  tile records length
//   48  4   level block offset       52  4  level block length
//   56  4   tile border              60  20 five zero words
//   80  8   comment length (0, no text follows)
//   88      tile records, face, row, column order: int32 length L, then L bytes
//           zero bytes up to a multiple of 8
//           level block: 30 N^2 exposure bytes, 6 (N+1)^2 black levels, 6 (N+1)^2 white clips
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/ByteStreams.h"

inline constexpr std::array<uint8_t, 16> kPanoramaMagic = {0x70, 0xF6, 0x16, 0xD2, 0x52, 0xA6, 0x7D, 0x4D,
                                                           0xBC, 0x9F, 0x9E, 0x22, 0xB7, 0xF6, 0x85, 0x90};
inline constexpr int32_t kPanoramaVersion = 10015;
inline constexpr int32_t kPanoramaCodecH264 = 27;
inline constexpr int32_t kPanoramaConstant = 8;  // the word at offset 32; carries no variable information
inline constexpr int64_t kPanoramaHeaderBytes = 88;
// N of a panorama file: 5..24 tiles per face edge.
inline constexpr int32_t kPanoramaMinTiles = 5;
inline constexpr int32_t kPanoramaMaxTiles = 24;

struct PanoramaHeader {
    int32_t iVersion = kPanoramaVersion;
    int32_t iVideoCodec = kPanoramaCodecH264;
    int32_t iStereo = 0;
    int32_t iFaceTiles = 0;
    int32_t iConstant = kPanoramaConstant;
    int32_t iReserved36 = 0;
    int32_t iTileRecordsOffset = 0;
    int32_t iTileRecordsLength = 0;
    int32_t iLevelBlockOffset = 0;
    int32_t iLevelBlockLength = 0;
    int32_t iTileBorder = 0;
    std::array<int32_t, 5> iReserved{};
    uint64_t nCommentLength = 0;
};

// Bytes of the level block of an N-tile picture: exposure bytes, black levels, white clips.
inline int64_t PanoramaExposureBytes(int32_t N) { return int64_t{30} * N * N; }
inline int64_t PanoramaCornerPoints(int32_t N) { return int64_t{6} * (N + 1) * (N + 1); }
inline int64_t PanoramaLevelBlockBytes(int32_t N) { return PanoramaExposureBytes(N) + 2 * PanoramaCornerPoints(N); }

// What one picture's file carries, in file order.
struct PanoramaPicture {
    int32_t iStereo = 0;
    int32_t iFaceTiles = 0;
    int32_t iTileBorder = 0;
    // 6 N^2 tile streams, tile (face, row, column) at (face * N + row) * N + column.
    std::vector<std::span<const uint8_t>> tiles;
    std::span<const uint8_t> exposure;     // 30 N^2 bytes
    std::span<const uint8_t> blackLevels;  // 6 (N+1)^2 bytes, face, point row, point column
    std::span<const uint8_t> whiteClips;   // the same points
};

// Writes the whole file through `out`. False (nothing written) when the picture's parts do not
// have the sizes N asks for or an offset or length would not fit in 32 bits.
bool WritePanoramaFile(iStoreArc& out, const PanoramaPicture& picture);

// A file read back by the strict reader, for tools and tests.
struct PanoramaContents {
    PanoramaHeader header;
    std::vector<std::vector<uint8_t>> tiles;
    std::vector<uint8_t> exposure;
    std::vector<uint8_t> blackLevels;
    std::vector<uint8_t> whiteClips;
    uint64_t nFileLength = 0;
};

// Reads and checks a whole .omp file: the magic and every header field, each tile record's
// length against the records' extent and that against the file, the padding, and the level
// block's place and length; nothing is sized from a number before it was checked against the
// file's length. False with a reason in `error`.
bool ReadPanoramaFile(const std::string& path, PanoramaContents& contents, std::string& error);
