/*
 * Stores one panorama picture as a file and loads it back: magic, header words, length-prefixed
 * tile records, zero padding to a multiple of eight, then exposure, black level and white clip
 * bytes. The writer works out the offsets first and then only moves forward. The reader accepts
 * exactly that layout, checks each size against the file before allocating from it, and reads
 * front to back without seeking. Both share one header routine, so the field order is kept in one
 * place.
 */
#include "container/PanoramaFile.h"

#include <cstring>
#include <limits>

#include "frame/FileIo.h"

namespace {

// The archive decides whether this loads or stores, so the order of these calls is the file
// format; moving one makes existing files unreadable. The magic is handled by the callers.
void TransferHeader(iArc& ar, PanoramaHeader& h) {
    ar.Transfer(h.iVersion).Transfer(h.iVideoCodec).Transfer(h.iStereo).Transfer(h.iFaceTiles);
    ar.Transfer(h.iConstant).Transfer(h.iReserved36);
    ar.Transfer(h.iTileRecordsOffset).Transfer(h.iTileRecordsLength);
    ar.Transfer(h.iLevelBlockOffset).Transfer(h.iLevelBlockLength);
    ar.Transfer(h.iTileBorder);
    for (int32_t& word : h.iReserved) ar.Transfer(word);
    ar.Transfer(h.nCommentLength);
}

// Meant for values that are not negative: 89 becomes 96, and 96 stays 96.
int64_t RoundUpToEight(int64_t v) { return (v + 7) / 8 * 8; }

// Assembles little-endian bytes independently of the host's byte order: 01 02 00 00 gives 513.
uint32_t LoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Returns false so that a caller can set the text and leave in one statement.
bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

}  // namespace

// A false return comes before the first output byte, so nothing half-written is left. Offsets
// count from the magic, so the picture has to start at the beginning of the file.
bool WritePanoramaFile(iStoreArc& out, const PanoramaPicture& picture) {
    const int32_t N = picture.iFaceTiles;
    if (N < 1 || N > kPanoramaMaxTiles) return false;
    const size_t tiles = static_cast<size_t>(6) * N * N;
    if (picture.tiles.size() != tiles || static_cast<int64_t>(picture.exposure.size()) != PanoramaExposureBytes(N) ||
        static_cast<int64_t>(picture.blackLevels.size()) != PanoramaCornerPoints(N) ||
        static_cast<int64_t>(picture.whiteClips.size()) != PanoramaCornerPoints(N))
        return false;

    // Every position is known before the first byte: the header is written once, complete.
    int64_t recordsLength = 0;
    // The 4 is the length word in front of each tile; an empty tile still takes those four bytes.
    for (const auto& tile : picture.tiles) recordsLength += 4 + static_cast<int64_t>(tile.size());
    // With 101 bytes of records, 88 + 101 = 189 rounds up to 192, leaving three bytes of padding.
    const int64_t levelOffset = RoundUpToEight(kPanoramaHeaderBytes + recordsLength);
    const int64_t levelLength = PanoramaLevelBlockBytes(N);
    // Summed in 64 bits because the header stores 32-bit signed words; past this check the casts
    // below, including each tile's length, cannot truncate.
    if (levelOffset + levelLength > std::numeric_limits<int32_t>::max()) return false;

    PanoramaHeader header;
    header.iStereo = picture.iStereo;
    header.iFaceTiles = N;
    header.iTileRecordsOffset = static_cast<int32_t>(kPanoramaHeaderBytes);
    header.iTileRecordsLength = static_cast<int32_t>(recordsLength);
    header.iLevelBlockOffset = static_cast<int32_t>(levelOffset);
    header.iLevelBlockLength = static_cast<int32_t>(levelLength);
    header.iTileBorder = picture.iTileBorder;

    std::array<uint8_t, 16> magic = kPanoramaMagic;
    out.Serialize(magic.data(), magic.size());
    TransferHeader(out, header);
    for (const auto& tile : picture.tiles) {
        int32_t length = static_cast<int32_t>(tile.size());
        out.Transfer(length);
        if (!tile.empty()) out.Serialize(const_cast<uint8_t*>(tile.data()), tile.size());
    }
    const uint8_t zeros[8] = {};
    // The gap is 0 to 7 bytes, so the eight zeros are always enough.
    out.Serialize(const_cast<uint8_t*>(zeros), static_cast<uint64_t>(levelOffset - kPanoramaHeaderBytes - recordsLength));
    for (const auto part : {picture.exposure, picture.blackLevels, picture.whiteClips})
        out.Serialize(const_cast<uint8_t*>(part.data()), part.size());
    return true;
}

// Contents are reset first and filled as reading proceeds, so after a false return they may be
// partial; the file length is already set when the header is refused.
bool ReadPanoramaFile(const std::string& path, PanoramaContents& contents, std::string& error) {
    contents = PanoramaContents{};
    FileHandle file(path, FileMode::Read);
    if (!file.IsOpen()) return Fail(error, "cannot open the file");
    const int64_t size = file.Size();
    if (size < 0) return Fail(error, "cannot tell the file's length");
    contents.nFileLength = static_cast<uint64_t>(size);
    if (size < kPanoramaHeaderBytes) return Fail(error, "shorter than the 88-byte header");

    uint8_t head[kPanoramaHeaderBytes];
    if (!file.Read(head, sizeof head)) return Fail(error, "the header cannot be read");
    if (std::memcmp(head, kPanoramaMagic.data(), kPanoramaMagic.size()) != 0)
        return Fail(error, "not a panorama file (wrong magic)");
    // The first 16 bytes were the magic; the rest is parsed from memory by the routine that wrote
    // it.
    bsMemRead fields;
    fields.Buffer().assign(head + 16, head + sizeof head);
    PanoramaHeader& h = contents.header;
    TransferHeader(fields, h);

    const int32_t N = h.iFaceTiles;
    if (h.iVersion != kPanoramaVersion) return Fail(error, "unknown version " + std::to_string(h.iVersion));
    if (h.iVideoCodec != kPanoramaCodecH264) return Fail(error, "codec " + std::to_string(h.iVideoCodec) + " is not H.264");
    if (h.iStereo != 0 && h.iStereo != 1) return Fail(error, "stereo flag " + std::to_string(h.iStereo));
    // N has to be bounded here, since the tile count and block sizes below are computed from it.
    if (N < kPanoramaMinTiles || N > kPanoramaMaxTiles) return Fail(error, "tiles per face edge " + std::to_string(N));
    if (h.iConstant != kPanoramaConstant || h.iReserved36 != 0) return Fail(error, "unexpected constant words");
    if (h.iTileBorder < 1 || h.iTileBorder > 4) return Fail(error, "tile border " + std::to_string(h.iTileBorder));
    for (const int32_t word : h.iReserved)
        if (word != 0) return Fail(error, "reserved words are not zero");
    if (h.nCommentLength != 0) return Fail(error, "a comment text, which panorama files do not carry");

    const int64_t tiles = int64_t{6} * N * N;
    const int64_t recordsOffset = h.iTileRecordsOffset;
    const int64_t recordsLength = h.iTileRecordsLength;
    if (recordsOffset != kPanoramaHeaderBytes) return Fail(error, "tile records do not follow the header");
    // Each tile needs at least its length word, so N = 2 means 24 tiles and no fewer than 96
    // bytes. This also refuses negative lengths and ties the tile vector's size to the real file.
    if (recordsLength < 4 * tiles || recordsOffset + recordsLength > size)
        return Fail(error, "tile records length " + std::to_string(recordsLength) + " does not fit the file");
    const int64_t levelOffset = h.iLevelBlockOffset;
    const int64_t levelLength = h.iLevelBlockLength;
    // Equality keeps the padding below eight bytes, which the fixed buffer further down relies on.
    if (levelOffset != RoundUpToEight(recordsOffset + recordsLength))
        return Fail(error, "level block offset " + std::to_string(levelOffset) + " is not after the tile records");
    if (levelLength != PanoramaLevelBlockBytes(N))
        return Fail(error, "level block length " + std::to_string(levelLength) + " is not " +
                               std::to_string(PanoramaLevelBlockBytes(N)));
    // Refuses both a truncated file and extra bytes after the level block.
    if (levelOffset + levelLength != size)
        return Fail(error, "the file is " + std::to_string(size) + " bytes, its parts end at " +
                               std::to_string(levelOffset + levelLength));

    contents.tiles.resize(static_cast<size_t>(tiles));
    int64_t position = recordsOffset;
    const int64_t recordsEnd = recordsOffset + recordsLength;
    for (int64_t t = 0; t < tiles; ++t) {
        uint8_t word[4];
        if (position + 4 > recordsEnd) return Fail(error, "tile record " + std::to_string(t) + " lies beyond the records");
        if (!file.Read(word, 4)) return Fail(error, "the file ended early");
        // Read as signed, so FF FF FF FF becomes -1 and is refused below.
        const int64_t length = static_cast<int32_t>(LoadU32(word));
        position += 4;
        // Compared with what is left of the records before the resize: with 10 bytes left, 10
        // passes and 11 fails.
        if (length < 0 || length > recordsEnd - position)
            return Fail(error, "tile " + std::to_string(t) + " claims " + std::to_string(length) + " bytes");
        contents.tiles[static_cast<size_t>(t)].resize(static_cast<size_t>(length));
        if (length > 0 && !file.Read(contents.tiles[static_cast<size_t>(t)].data(), static_cast<uint64_t>(length)))
            return Fail(error, "the file ended early");
        position += length;
    }
    // Leftover bytes after the last tile would also put the sequential reads below at the wrong
    // place.
    if (position != recordsEnd) return Fail(error, "the tile records length does not match its records");
    uint8_t padding[8] = {};
    const int64_t paddingBytes = levelOffset - recordsEnd;
    if (!file.Read(padding, static_cast<uint64_t>(paddingBytes))) return Fail(error, "the file ended early");
    for (int64_t i = 0; i < paddingBytes; ++i)
        if (padding[i] != 0) return Fail(error, "padding before the level block is not zero");

    // The three parts have no offsets of their own; their sizes follow from N, and they must be
    // read in the order the writer used.
    contents.exposure.resize(static_cast<size_t>(PanoramaExposureBytes(N)));
    contents.blackLevels.resize(static_cast<size_t>(PanoramaCornerPoints(N)));
    contents.whiteClips.resize(static_cast<size_t>(PanoramaCornerPoints(N)));
    for (auto* part : {&contents.exposure, &contents.blackLevels, &contents.whiteClips})
        if (!file.Read(part->data(), part->size())) return Fail(error, "the file ended early");
    return true;
}
