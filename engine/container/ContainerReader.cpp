/*
 * Opens a container for reading at arbitrary offsets and compares it with the form the writer
 * gives it. Open first parses the header, which fixes the absolute start of each body part, and
 * the directory, audio index, subtitles and preview steps build on those offsets. A structural
 * error stops Open and leaves its text in m_error, while packets and pictures are fetched later on
 * demand. The check functions collect texts about departures from the written form and do not stop
 * at the first one. Two headers are kept for this: a normalised one for computing the layout and
 * the one exactly as stored.
 */
#include "container/ContainerReader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "ConvertOmvFormat.h"

namespace {

// Bounds N in the size formulas: 24 gives 6 * 24 * 24 = 3456 tiles, so the 64-bit products built
// from it stay far from overflow.
constexpr uint32_t kMaxFaceTiles = 24;
constexpr uint32_t kMaxBatchFrames = omv::kBatchFrames;
// Counted in 16-bit units, so one text takes at most 8192 bytes.
constexpr uint32_t kMaxSubtitleText = 4096;
// With both edges at this limit a picture takes 65536 * 65536 * 3 bytes, which needs 64-bit
// arithmetic but cannot overflow it.
constexpr uint32_t kMaxPreviewEdge = 65536;
const uint32_t* const kPreviewMarker = omv::kPreviewClosingMarker;
const uint32_t* const kNoSecondPreview = omv::kPreviewNoSecondPicture;

// Puts the bytes together lowest first, whatever the host's byte order or the pointer's alignment:
// 01 02 00 00 gives 513. The casts come before the shifts so that a high top byte does not shift
// into a sign bit.
uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t LoadU64(const uint8_t* p) { return LoadU32(p) | static_cast<uint64_t>(LoadU32(p + 4)) << 32; }

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// a + b <= limit without overflow.
bool FitsIn(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

ContainerReader::ContainerReader() = default;
ContainerReader::~ContainerReader() = default;

// Adds up the four sections in which ReadBatchRecords walks a batch, so both must change together.
// With the 20, 30 and 12 bytes used there, K = 2 and N = 3 give 54 tiles: 2160 for the index, 1728
// for the four offset tables, 540 for the exposure and 384 for the 16 corners, together 4812
// bytes.
uint64_t ContainerReader::BatchRecordsSize(uint32_t K, uint32_t N) {
    const uint64_t tiles = 6ull * N * N;
    const uint64_t corners = static_cast<uint64_t>(N + 1) * (N + 1);
    return K * tiles * omv::kTileFrameRecordBytes + 4 * tiles * 8 + K * uint64_t{omv::kExposureBytesPerTileFrame} * N * N +
           K * uint64_t{omv::kCornerBytesPerPointFrame} * corners;
}

// Returns false so that callers can write "return Fail(...)". A later failure replaces the earlier
// text.
bool ContainerReader::Fail(std::string text) {
    m_error = std::move(text);
    return false;
}

// Takes an absolute file offset and tests the range before seeking. The other methods turn
// part-relative positions into absolute ones before they call it.
bool ContainerReader::ReadAt(uint64_t offset, void* p, uint64_t n) {
    if (!m_file || !FitsIn(offset, n, m_length)) return Fail("read past the end of the file");
    // An empty read succeeds without using p, which may be null when it comes from an empty
    // vector. The offset must still lie within the file.
    if (n == 0) return true;
    m_file->Seek(static_cast<int64_t>(offset), SEEK_SET);
    m_file->Serialize(p, n);
    if (static_cast<uint64_t>(m_file->GetPosition()) != offset + n) return Fail("short read from the file");
    return true;
}

bool ContainerReader::Open(const std::string& path, bool bVerifyDigest) {
    // Everything from an earlier file is dropped first, so one reader can open several files in
    // turn and a failed Open leaves no old entries behind.
    m_file.reset();
    m_error.clear();
    m_header = ContainerHeader();
    m_directory.clear();
    m_audioIndex.clear();
    m_subtitles = {};
    m_previews.clear();
    m_bHeaderRead = false;
    m_bBodyRead = false;
    m_file = std::make_unique<bsFileRead>(path.c_str());
    if (!m_file->IsOpen()) return Fail("cannot open " + path);
    m_length = static_cast<uint64_t>(std::max<int64_t>(m_file->GetLength(), 0));
    // The order matters: the directory needs the tile count and the part offsets, and the audio
    // index needs the stream count, all of which ReadHeader sets.
    if (!ReadHeader() || !ReadDirectory() || !ReadAudioIndex() || !ReadSubtitles()) return false;
    // Set before the preview and the digest are looked at, so that the check functions can still
    // examine a file in which one of these two fails.
    m_bBodyRead = true;
    if (!ReadPreviewBlock()) return false;
    if (bVerifyDigest && !VerifyDigest()) return false;
    return true;
}

bool ContainerReader::ReadHeader() {
    if (m_length < static_cast<uint64_t>(kHeaderFixedSize))
        return Fail("file ends inside its header (" + std::to_string(m_length) + " of " +
                    std::to_string(kHeaderFixedSize) + " bytes)");
    uint8_t fixed[kHeaderFixedSize];
    if (!ReadAt(0, fixed, sizeof fixed)) return false;
    std::array<uint8_t, 16> signature{};
    std::memcpy(signature.data(), fixed, 16);
    if (signature != kContainerSignature && signature != kContainerSignatureAlt)
        return Fail("not a container (unknown signature)");

    bsMemRead fields;
    // The signature is skipped. The remaining 136 bytes are 128 of fields and 8 of comment length.
    fields.Buffer().assign(fixed + 16, fixed + kHeaderFixedSize);
    ContainerHeader& h = m_header;
    h.TransferFields(fields);
    uint64_t commentLength = 0;
    fields.Transfer(commentLength);
    // The length test at the top keeps this subtraction from wrapping, and testing before the
    // resize keeps a wrong length from asking for a huge buffer.
    if (commentLength > m_length - kHeaderFixedSize) return Fail("comment longer than the file");
    h.sComment.resize(static_cast<size_t>(commentLength));
    if (!ReadAt(kHeaderFixedSize, h.sComment.data(), commentLength)) return false;
    // Copied before NormaliseHeader runs, so that the checks see what the file holds: a stored
    // rate of 0/0 is 1/1 in m_header but still 0/0 here.
    m_storedHeader = h;
    m_bHeaderRead = true;
    NormaliseHeader(h);
    // An unknown code must fail here, because the stream count it gives sets the number of audio
    // index entries.
    if (!AudioLayoutStreams(h.iAudioLayoutCode, h.iAudioStreams, h.iAudioStreamChannels))
        return Fail("unknown audio layout code " + std::to_string(h.iAudioLayoutCode));
    if (h.iFaceTiles < 1 || static_cast<uint32_t>(h.iFaceTiles) > kMaxFaceTiles)
        return Fail("tiles per face edge out of range: " + std::to_string(h.iFaceTiles));
    // NormaliseHeader caps the border only from above, so a negative one gets this far.
    if (h.iTileBorder < 0) return Fail("negative tile border");

    m_bodyStart = h.BodyStart();
    // Sizes and starts are paired by position and stand in body order, with the audio index before
    // the tile data, unlike the order of the header fields.
    const uint64_t sizes[] = {h.lDirectorySize, h.lRecordsSize, h.lAudioHeadInfoSize, h.lTileDataSize,
                              h.lAudioStreamTotalSize, h.iSubtitleSize};
    uint64_t* starts[] = {&m_directoryAt, &m_recordsAt, &m_audioIndexAt, &m_tileDataAt, &m_audioDataAt,
                          &m_subtitlesAt};
    // With a body at 152, a directory of 16 bytes and records of 4816, the records start at 168
    // and the audio index at 4984.
    uint64_t at = m_bodyStart;
    for (size_t i = 0; i < 6; ++i) {
        // The limit leaves room for the digest size, so that adding it to the end of the last part
        // cannot wrap.
        if (!FitsIn(at, sizes[i], ~0ull - kDigestSize)) return Fail("part sizes exceed any file");
        *starts[i] = at;
        at += sizes[i];
    }
    // Said in bytes, so a cut file shows how much of its body and digest is missing.
    if (at + kDigestSize > m_length)
        return Fail("file is " + Bytes(at + kDigestSize - m_length) + " shorter than its body and digest");
    m_digestAt = at;
    return ReadAt(m_digestAt, m_digest.data(), m_digest.size());
}

bool ContainerReader::ReadDirectory() {
    const ContainerHeader& h = m_header;
    const uint64_t count = h.lDirectorySize / 12;
    // Padding to 8 adds at most 7 bytes. One entry of 12 is stored as 16, remainder 4, which
    // passes; a part of 20 bytes leaves 8 and is refused.
    if (h.lDirectorySize % 12 >= 8) return Fail("directory size is not whole entries plus padding");
    std::vector<uint8_t> raw(static_cast<size_t>(h.lDirectorySize));
    if (!ReadAt(m_directoryAt, raw.data(), raw.size())) return false;
    const uint32_t N = static_cast<uint32_t>(h.iFaceTiles);
    m_directory.resize(static_cast<size_t>(count));
    // If 0x100000200 is expected and 0x200 is stored, the low halves agree and the 64-bit value is
    // used. If they differ, the stored value is taken as it stands.
    uint64_t expected = 0;  // records are written batch after batch
    for (size_t i = 0; i < m_directory.size(); ++i) {
        BatchEntry& e = m_directory[i];
        e.iFirstFrame = LoadU32(&raw[i * 12]);
        e.iEndFrame = LoadU32(&raw[i * 12 + 4]);
        e.iRecordPosition = LoadU32(&raw[i * 12 + 8]);
        // An empty or reversed range becomes 0 frames and a long one is cut to the batch limit,
        // which bounds the record size computed next. The raw frame numbers stay in the entry for
        // CheckPartSizes to report.
        e.iFrames = e.iEndFrame > e.iFirstFrame ? std::min(e.iEndFrame - e.iFirstFrame, kMaxBatchFrames) : 0;
        // Positions are stored in 32 bits; past 4 GiB the running position supplies the rest.
        e.nRecordOffset = (expected & 0xFFFFFFFFull) == e.iRecordPosition ? expected : e.iRecordPosition;
        const uint64_t size = BatchRecordsSize(e.iFrames, N);
        if (!FitsIn(e.nRecordOffset, size, h.lRecordsSize))
            return Fail("records of batch " + std::to_string(i) + " lie outside the records part");
        // Continues from the offset that was chosen, so a gap between two batches does not disturb
        // the ones after it.
        expected = e.nRecordOffset + size;
    }
    return true;
}

// Entries are ordered by frame and then by stream. An index larger than its entries need is
// accepted here, as it may be padded; CheckPartSizes compares the exact size.
bool ContainerReader::ReadAudioIndex() {
    const ContainerHeader& h = m_header;
    // The layout check has limited the streams to at most 7, so neither this product nor its
    // multiple of 8 can overflow 64 bits.
    const uint64_t entries = static_cast<uint64_t>(h.lTotalAudioFrameNum) * static_cast<uint64_t>(h.iAudioStreams);
    if (entries * 8 > h.lAudioHeadInfoSize) return Fail("audio frame count exceeds the audio index");
    std::vector<uint8_t> raw(static_cast<size_t>(entries * 8));
    if (!ReadAt(m_audioIndexAt, raw.data(), raw.size())) return false;
    m_audioIndex.resize(static_cast<size_t>(entries));
    for (size_t i = 0; i < m_audioIndex.size(); ++i) {
        AudioPacketRef& r = m_audioIndex[i];
        r.iSize = LoadU32(&raw[i * 8]);
        r.iPosition = LoadU32(&raw[i * 8 + 4]);
        // Checking each packet once here lets ReadAudioPacket use position and size without
        // testing them again.
        if (!FitsIn(r.iPosition, r.iSize, h.lAudioStreamTotalSize))
            return Fail("audio packet " + std::to_string(i) + " lies outside the audio data");
    }
    return true;
}

// The part holds two 32-bit counts, then the entries of layer 0 and of layer 1. An entry is a
// start, an end, a number of text units and the text itself.
bool ContainerReader::ReadSubtitles() {
    const uint64_t size = m_header.iSubtitleSize;
    if (size == 0) return true;
    if (size < 8) return Fail("subtitle part too short");
    std::vector<uint8_t> raw(static_cast<size_t>(size));
    if (!ReadAt(m_subtitlesAt, raw.data(), raw.size())) return false;
    // Kept in 64 bits so that the sum and its multiple of 12 cannot wrap. A part of 44 bytes has
    // room for at most (44 - 8) / 12 = 3 entries.
    const uint64_t counts[2] = {LoadU32(&raw[0]), LoadU32(&raw[4])};
    // Each entry takes at least 12 bytes.
    if ((counts[0] + counts[1]) * 12 > size - 8) return Fail("subtitle counts exceed the subtitle part");
    uint64_t at = 8;
    for (int layer = 0; layer < 2; ++layer) {
        auto& list = m_subtitles[layer];
        list.resize(static_cast<size_t>(counts[layer]));
        for (ContainerSubtitle& entry : list) {
            // The count test assumed empty texts. Real ones use up space, so each entry head has
            // to be checked again.
            if (!FitsIn(at, 12, size)) return Fail("subtitle entry cut off");
            entry.iStart = LoadU32(&raw[at]);
            entry.iEnd = LoadU32(&raw[at + 4]);
            const uint32_t units = LoadU32(&raw[at + 8]);
            at += 12;
            if (units > kMaxSubtitleText) return Fail("subtitle text longer than 4096 units");
            if (!FitsIn(at, 2ull * units, size)) return Fail("subtitle text cut off");
            // Texts are 16-bit units with the low byte first, so the bytes 41 00 become the letter
            // A.
            entry.text.resize(units);
            for (uint32_t u = 0; u < units; ++u)
                entry.text[u] = static_cast<char16_t>(raw[at + 2 * u] | raw[at + 2 * u + 1] << 8);
            at += 2ull * units;
        }
    }
    return true;
}

// Works backwards from the end of the file, where two descriptors of four words and a marker of
// four words close the block. A file without the marker has no preview, which is no error.
bool ContainerReader::ReadPreviewBlock() {
    const uint64_t bodyEnd = m_digestAt + kDigestSize;
    // ReadHeader has made sure that the digest lies inside the file, so the difference cannot
    // wrap.
    if (m_length - bodyEnd < 48) return true;
    uint8_t tail[48];
    if (!ReadAt(m_length - 48, tail, sizeof tail)) return false;
    uint32_t words[12];
    for (int i = 0; i < 12; ++i) words[i] = LoadU32(tail + 4 * i);
    if (!std::equal(words + 8, words + 12, kPreviewMarker)) return true;  // no preview block

    const uint32_t* d0 = words;
    const uint32_t* d1 = words + 4;
    const bool second = !std::equal(d1, d1 + 4, kNoSecondPreview);
    if (d0[0] > kMaxPreviewEdge || d0[1] > kMaxPreviewEdge || (second && (d1[0] > kMaxPreviewEdge || d1[1] > kMaxPreviewEdge)))
        return Fail("preview picture size out of range");
    const uint64_t size0 = static_cast<uint64_t>(d0[0]) * d0[1] * 3;
    const uint64_t size1 = second ? static_cast<uint64_t>(d1[0]) * d1[1] * 3 : 0;
    // The third word is the picture's number and the fourth is where it ends, counted from the
    // first picture. Two pictures of 4 by 2 pixels take 24 bytes each, so the descriptors must say
    // 24 and 48.
    if (d0[2] != 0 || d0[3] != size0 || (second && (d1[2] != 1 || d1[3] != size0 + size1)))
        return Fail("preview descriptors are inconsistent");
    const uint64_t pictures = size0 + size1;
    if (pictures > m_length - bodyEnd - 48) return Fail("preview block larger than the file");
    const uint64_t start = m_length - 48 - pictures;
    // The block begins at the first multiple of 8 after the digest. If the digest ends at 5004, a
    // start of 5008 is accepted and 5016 is refused. The size test above ensures that start is not
    // before bodyEnd.
    if (start % 8 != 0 || start - bodyEnd > 7) return Fail("preview block does not follow the digest");
    m_previews.push_back({d0[0], d0[1], 0, start, size0});
    if (second) m_previews.push_back({d1[0], d1[1], 1, start + size0, size1});
    return true;
}

// Hashes from the body start up to the stored digest. The header and the preview block are not
// covered, so changes there go unnoticed by this test.
bool ContainerReader::VerifyDigest() {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) return Fail("out of memory");
    av_md5_init(md5);
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t at = m_bodyStart;
    bool ok = true;
    // A failed read ends the loop without returning, so that the context below is still finalised
    // and freed.
    while (ok && at < m_digestAt) {
        const uint64_t n = std::min<uint64_t>(buffer.size(), m_digestAt - at);
        ok = ReadAt(at, buffer.data(), n);
        if (ok) av_md5_update(md5, buffer.data(), static_cast<int>(n));
        at += n;
    }
    uint8_t digest[16] = {};
    av_md5_final(md5, digest);
    av_free(md5);
    // ReadAt has already set the error text.
    if (!ok) return false;
    if (std::memcmp(digest, m_digest.data(), 16) != 0) return Fail("digest does not match the body");
    return true;
}

// Reads the whole batch in one go and then walks it with p. The walk must consume exactly what
// BatchRecordsSize computed, since p itself is not checked.
bool ContainerReader::ReadBatchRecords(size_t batch, BatchRecords& out) {
    if (batch >= m_directory.size()) return Fail("no such batch");
    const BatchEntry& e = m_directory[batch];
    const uint32_t N = static_cast<uint32_t>(m_header.iFaceTiles);
    const uint64_t tiles = 6ull * N * N;
    const uint32_t K = e.iFrames;
    std::vector<uint8_t> raw(static_cast<size_t>(BatchRecordsSize(K, N)));
    if (!ReadAt(m_recordsAt + e.nRecordOffset, raw.data(), raw.size())) return false;

    out.iFrames = K;
    const uint8_t* p = raw.data();
    // One record per tile and frame, all tiles of a frame together, so tile t of frame f is at f *
    // tiles + t. A record is four marker bytes followed by four 32-bit sizes, one of each per
    // layer.
    out.vIndex.resize(static_cast<size_t>(K * tiles));
    for (TileFrameIndex& r : out.vIndex) {
        std::memcpy(r.marker.data(), p, 4);
        for (int j = 0; j < 4; ++j) r.size[j] = LoadU32(p + 4 + 4 * j);
        p += 20;
    }
    // These offsets exist once per tile and layer and not per frame: each is where the tile's
    // stream for the whole batch begins in the tile data.
    for (auto& table : out.vStreamOffsets) {
        table.resize(static_cast<size_t>(tiles));
        for (uint64_t& offset : table) {
            offset = LoadU64(p);
            p += 8;
        }
    }
    // 30 bytes for each of the N * N positions in each frame; the 64-bit constant widens the
    // product.
    out.vExposure.assign(p, p + K * 30ull * N * N);
    p += out.vExposure.size();
    // A grid of N by N tiles has (N + 1) * (N + 1) corner points, 16 for N = 3, with 12 bytes each
    // per frame.
    out.vCornerLevels.assign(p, p + K * 12ull * (N + 1) * (N + 1));
    return true;
}

// The packets of one tile and layer lie end to end over the frames of a batch, so one read fetches
// them all and the index sizes cut them apart.
bool ContainerReader::ReadTilePackets(const BatchRecords& records, uint32_t tile, int layer,
                                      std::vector<TilePacket>& out) {
    const uint64_t tiles = 6ull * m_header.iFaceTiles * m_header.iFaceTiles;
    if (tile >= tiles || layer < 0 || layer > 3) return Fail("no such tile or layer");
    // The records come from the caller and may be empty or belong to another container. Matching
    // sizes keep the index lookups below within bounds.
    if (records.vStreamOffsets[layer].size() != tiles || records.vIndex.size() != records.iFrames * tiles)
        return Fail("batch records do not belong to this container");
    uint64_t total = 0;
    // Sizes of 100, 40 and 60 give a read of 200 bytes and packets that start at 0, 100 and 140.
    for (uint32_t f = 0; f < records.iFrames; ++f) total += records.vIndex[f * tiles + tile].size[layer];
    const uint64_t offset = records.vStreamOffsets[layer][tile];
    if (!FitsIn(offset, total, m_header.lTileDataSize)) return Fail("tile stream lies outside the tile data");
    std::vector<uint8_t> raw(static_cast<size_t>(total));
    if (!ReadAt(m_tileDataAt + offset, raw.data(), raw.size())) return false;
    // Cleared only after the read has succeeded, so on failure the caller's packets are unchanged.
    out.clear();
    out.resize(records.iFrames);
    uint64_t at = 0;
    for (uint32_t f = 0; f < records.iFrames; ++f) {
        const TileFrameIndex& r = records.vIndex[f * tiles + tile];
        // Each layer has its own marker byte, and only the value 128 counts as a segment start.
        out[f].bSegmentStart = r.marker[layer] == 128;
        out[f].data.assign(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + r.size[layer]));
        at += r.size[layer];
    }
    return true;
}

// Call it after a successful Open, which fills the index. The stored position is relative to the
// audio data part.
bool ContainerReader::ReadAudioPacket(uint32_t frame, int stream, std::vector<uint8_t>& out) {
    if (stream < 0 || stream >= m_header.iAudioStreams || frame >= m_header.lTotalAudioFrameNum)
        return Fail("no such audio packet");
    // With 6 streams, stream 3 of frame 2 is entry 2 * 6 + 3 = 15.
    const AudioPacketRef& r = m_audioIndex[static_cast<size_t>(frame) * m_header.iAudioStreams + stream];
    out.resize(r.iSize);
    return ReadAt(m_audioDataAt + r.iPosition, out.data(), r.iSize);
}

// Gives one packet per audio frame, in frame order. When a packet fails, out still holds the ones
// read before it.
bool ContainerReader::ReadAudioStream(int stream, std::vector<std::vector<uint8_t>>& out) {
    if (stream < 0 || stream >= m_header.iAudioStreams) return Fail("no such audio stream");
    out.clear();
    out.resize(m_header.lTotalAudioFrameNum);
    for (uint32_t f = 0; f < m_header.lTotalAudioFrameNum; ++f)
        if (!ReadAudioPacket(f, stream, out[f])) return false;
    return true;
}

bool ContainerReader::ReadPreview(size_t i, std::vector<uint8_t>& bgr) {
    if (i >= m_previews.size()) return Fail("no such preview picture");
    bgr.resize(static_cast<size_t>(m_previews[i].nSize));
    // Preview offsets are absolute, unlike the positions of records, tiles and audio packets, so
    // no part start is added.
    return ReadAt(m_previews[i].nOffset, bgr.data(), bgr.size());
}

// --- Comparison with what the video job writes ---------------------------------------------------

namespace {

// 13 becomes 16, and 16 stays 16.
uint64_t RoundUpToEight(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The 48 bytes after the pictures of a block as the preview step writes it.
std::array<uint32_t, 12> WrittenTrailer(bool bTwoPictures) {
    std::array<uint32_t, 12> words{};
    const uint32_t first[4] = {omv::kPreviewWidth, omv::kPreviewHeight, 0, omv::kPreviewPictureBytes};
    // The last word is the end of both pictures together, the same running end that
    // ReadPreviewBlock requires of a second descriptor.
    const uint32_t second[4] = {omv::kPreviewWidth, omv::kPreviewHeight, 1, 2 * omv::kPreviewPictureBytes};
    std::copy(first, first + 4, words.begin());
    std::copy(bTwoPictures ? second : omv::kPreviewNoSecondPicture, (bTwoPictures ? second : omv::kPreviewNoSecondPicture) + 4,
              words.begin() + 4);
    std::copy(omv::kPreviewClosingMarker, omv::kPreviewClosingMarker + 4, words.begin() + 8);
    return words;
}

// The words are spelled out as bytes, lowest first, so that a trailer cut in the middle of a word
// can still be compared with what the file holds.
std::vector<uint8_t> TrailerBytes(bool bTwoPictures) {
    std::vector<uint8_t> bytes;
    for (const uint32_t w : WrittenTrailer(bTwoPictures))
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

}  // namespace

// An empty list means something only together with the result of Open: when the header could not
// be read nothing is checked, and when only the body failed just the header fields are.
std::vector<std::string> ContainerReader::CheckWrittenForm(bool bRequirePreview) {
    std::vector<std::string> problems;
    if (m_bHeaderRead) CheckHeaderFields(problems);
    if (!m_bBodyRead) return problems;
    CheckPartSizes(problems);
    CheckPreviewTail(bRequirePreview, problems);
    return problems;
}

std::vector<std::string> ContainerReader::CheckPartSizes() {
    std::vector<std::string> problems;
    if (m_bBodyRead) CheckPartSizes(problems);
    return problems;
}

// Much narrower than CheckHeaderFields: older versions pass and only newer ones are named. It
// needs the header as stored, because normalising turns a zero rate into 1 and would hide it.
std::vector<std::string> HeaderUnfitForPackaging(const ContainerHeader& h) {
    std::vector<std::string> problems;
    if (h.iVersion > kContainerVersion)
        problems.push_back("header: version " + std::to_string(h.iVersion) + " is newer than " +
                           std::to_string(kContainerVersion));
    if (h.iFrameRateNum <= 0 || h.iFrameRateDen <= 0)
        problems.push_back("header: frame rate " + std::to_string(h.iFrameRateNum) + "/" +
                           std::to_string(h.iFrameRateDen) + " is not positive");
    return problems;
}

std::vector<std::string> ContainerReader::CheckPackagingProblems() {
    if (!m_bBodyRead) return {};
    std::vector<std::string> problems = HeaderUnfitForPackaging(m_storedHeader);
    CheckPartSizes(problems);
    return problems;
}

void ContainerReader::CheckHeaderFields(std::vector<std::string>& problems) const {
    const ContainerHeader& h = m_storedHeader;
    auto expect = [&](bool ok, const std::string& text) {
        if (!ok) problems.push_back("header: " + text);
    };
    // Both values are widened to 64 bits so that signed and unsigned fields compare without a
    // change of sign.
    auto constant = [&](int64_t value, int64_t written, const char* what) {
        expect(value == written, what + (" is " + std::to_string(value)) + ", written as " + std::to_string(written));
    };
    constant(h.iVersion, kContainerVersion, "version");
    constant(h.iVideoCodec, kCodecH264, "video codec");
    expect(h.iStereo == 0 || h.iStereo == 1, "stereo flag " + std::to_string(h.iStereo) + " is neither 0 nor 1");
    // A flag other than 1 is measured against the mono minimum, so a bad flag still gives a
    // definite range to report.
    const int minTiles = h.iStereo == 1 ? omv::kMinTilesStereo : omv::kMinTilesMono;
    expect(h.iFaceTiles >= minTiles && h.iFaceTiles <= omv::kMaxTiles,
           std::to_string(h.iFaceTiles) + " tiles per face edge out of range " + std::to_string(minTiles) + ".." +
               std::to_string(omv::kMaxTiles) + (h.iStereo == 1 ? " (stereo)" : " (mono)"));
    constant(h.iReservedA, 8, "reserved word at offset 36");
    // A rate the decoder reported, or 1/1 when it had none: anything beyond 1000 frames a second
    // either way is no video's.
    const std::string rate = std::to_string(h.iFrameRateNum) + "/" + std::to_string(h.iFrameRateDen);
    // The ratio test needs positive terms. It multiplies in 64 bits and avoids a division:
    // 30000/1001 passes, as 30000 <= 1001000 and 30000000 >= 1001, while 1001/1 fails.
    if (h.iFrameRateNum <= 0 || h.iFrameRateDen <= 0)
        problems.push_back("header: frame rate " + rate + " is not positive");
    else
        expect(int64_t{h.iFrameRateNum} <= 1000ll * h.iFrameRateDen && 1000ll * h.iFrameRateNum >= h.iFrameRateDen,
               "frame rate " + rate + " out of range 1/1000..1000 frames a second");
    constant(h.iAudioCodec, kCodecFlac, "audio codec");
    // Code 2 can be opened and read, since AudioLayoutStreams knows it, but it is reported here as
    // not being a written form.
    expect(h.iAudioLayoutCode == 0 || h.iAudioLayoutCode == 1 || h.iAudioLayoutCode == 3 || h.iAudioLayoutCode == 4,
           "audio layout code " + std::to_string(h.iAudioLayoutCode) + " is none of 0, 1, 3, 4");
    const bool knownRate = std::find(std::begin(omv::kAudioSampleRates), std::end(omv::kAudioSampleRates),
                                     h.iAudioSampleRate) != std::end(omv::kAudioSampleRates);
    expect(knownRate, "audio sample rate " + std::to_string(h.iAudioSampleRate) +
                          " Hz is none of 8000, 44100, 48000, 192000");
    constant(h.iAudioSampleFormat, kSampleFormatS16, "audio sample format");
    constant(h.iSamplesPerAudioFrame, kSamplesPerAudioFrame, "samples per audio frame");
    constant(h.iReserved112, 0, "reserved word at offset 112");
    expect(h.iTileBorder >= omv::kMinTileBorder && h.iTileBorder <= omv::kMaxTileBorder,
           "tile border " + std::to_string(h.iTileBorder) + " out of range " + std::to_string(omv::kMinTileBorder) +
               ".." + std::to_string(omv::kMaxTileBorder));
    constant(h.iReservedB, 2, "reserved word at offset 120");
    for (size_t i = 0; i < h.iReservedTail.size(); ++i)
        constant(h.iReservedTail[i], 0, ("reserved word at offset " + std::to_string(128 + 4 * i)).c_str());
    expect(h.sComment.empty(), "comment of " + Bytes(h.sComment.size()) + " (written empty)");
}

void ContainerReader::CheckPartSizes(std::vector<std::string>& problems) {
    const ContainerHeader& h = m_header;
    // Compares for equality with the padded size, so that missing and surplus bytes are both
    // reported. A single directory entry of 12 bytes must be stated as 16.
    auto padded = [&](const char* part, uint64_t stated, uint64_t content) {
        if (stated != RoundUpToEight(content))
            problems.push_back(std::string(part) + ": the header states " + Bytes(stated) + ", its content takes " +
                               Bytes(content) + " (" + Bytes(RoundUpToEight(content)) + " padded to 8)");
    };

    // Directory: batches follow each other from frame 0 to the frame count, 1..31 frames each.
    padded("directory", h.lDirectorySize, 12 * m_directory.size());
    uint32_t next = 0;
    for (size_t i = 0; i < m_directory.size(); ++i) {
        const BatchEntry& e = m_directory[i];
        // Uses the raw frame numbers and not iFrames, which ReadDirectory has already cut to the
        // limit and which would hide an overlong batch.
        if (e.iFirstFrame != next || e.iEndFrame <= e.iFirstFrame || e.iEndFrame - e.iFirstFrame > kMaxBatchFrames) {
            problems.push_back("directory: batch " + std::to_string(i) + " holds frames " + std::to_string(e.iFirstFrame) +
                               ".." + std::to_string(e.iEndFrame) + ", expected 1.." + std::to_string(kMaxBatchFrames) +
                               " frames from frame " + std::to_string(next));
            // One wrong range would make the later ones look wrong too, so only the first is
            // reported.
            break;
        }
        next = e.iEndFrame;
    }
    if (next != h.iFrameCount)
        problems.push_back("directory: batches end at frame " + std::to_string(next) + ", the header states " +
                           std::to_string(h.iFrameCount) + " frames");

    // Records of each batch follow each other; the tile streams lie end to end in record order.
    uint64_t recordsEnd = 0;
    uint64_t streamsEnd = 0;
    bool streamsInOrder = true;
    for (size_t b = 0; b < m_directory.size(); ++b) {
        const BatchEntry& e = m_directory[b];
        // There is no break here: the running end is set again from the batch's own offset, so
        // each gap is reported once.
        if (e.nRecordOffset != recordsEnd) {
            problems.push_back("records: batch " + std::to_string(b) + " starts at " + std::to_string(e.nRecordOffset) +
                               ", expected " + std::to_string(recordsEnd));
        }
        recordsEnd = e.nRecordOffset + BatchRecordsSize(e.iFrames, static_cast<uint32_t>(h.iFaceTiles));
        BatchRecords records;
        // After the first misplaced stream no more records are read, but the loop goes on because
        // recordsEnd must still reach the last batch.
        if (!streamsInOrder || !ReadBatchRecords(b, records)) continue;
        const uint64_t tiles = records.vStreamOffsets[0].size();
        // Streams follow each other by tile, then by layer, each covering all frames of the batch.
        // If layer 0 of tile 0 has packets of 100 and 40 bytes in the first batch, layer 1 of that
        // tile must start at 140.
        for (uint64_t t = 0; t < tiles && streamsInOrder; ++t) {
            for (int j = 0; j < 4 && streamsInOrder; ++j) {
                if (records.vStreamOffsets[j][t] != streamsEnd) {
                    problems.push_back("tile data: batch " + std::to_string(b) + " tile " + std::to_string(t) +
                                       " stream " + std::to_string(j) + " starts at " +
                                       std::to_string(records.vStreamOffsets[j][t]) + ", expected " +
                                       std::to_string(streamsEnd));
                    streamsInOrder = false;
                }
                for (uint32_t f = 0; f < records.iFrames; ++f) streamsEnd += records.vIndex[f * tiles + t].size[j];
            }
        }
    }
    padded("records", h.lRecordsSize, recordsEnd);
    // After a misplaced stream the running end is no longer the size of the content, so comparing
    // it would only add a misleading text.
    if (streamsInOrder) padded("tile data", h.lTileDataSize, streamsEnd);

    // Audio: one index pair per packet, packets end to end in index order; none without sound.
    padded("audio index", h.lAudioHeadInfoSize, 8 * m_audioIndex.size());
    uint64_t audioEnd = 0;
    for (size_t i = 0; i < m_audioIndex.size(); ++i) {
        // Positions are stored in 32 bits, so only the low half of the running end is compared;
        // the full value is kept for the size check.
        if (m_audioIndex[i].iPosition != static_cast<uint32_t>(audioEnd)) {
            problems.push_back("audio index: packet " + std::to_string(i) + " starts at " +
                               std::to_string(m_audioIndex[i].iPosition) + ", expected " + std::to_string(audioEnd));
            break;
        }
        audioEnd += m_audioIndex[i].iSize;
    }
    padded("audio data", h.lAudioStreamTotalSize, audioEnd);

    if (h.iSubtitleSize > 0) {
        // Starts with the two counts. One entry with 5 text units makes 8 + 12 + 10 = 30 bytes,
        // which the header must state as 32.
        uint64_t used = 8;
        for (const auto& layer : m_subtitles)
            for (const ContainerSubtitle& entry : layer) used += 12 + 2 * entry.text.size();
        padded("subtitles", h.iSubtitleSize, used);
    }
}

// Judges the bytes after the digest against the two forms a written block can have, with one
// picture or with two. Complete trailers are tried first, then blocks of the right length with
// damaged trailers, and what remains is explained as a cut file where possible. At most one text
// comes from these cases, besides the one about padding.
void ContainerReader::CheckPreviewTail(bool bRequirePreview, std::vector<std::string>& problems) {
    const uint64_t bodyEnd = m_digestAt + kDigestSize;
    const uint64_t start = RoundUpToEight(bodyEnd);
    const uint64_t P = omv::kPreviewPictureBytes;
    const uint64_t trailer = 2 * omv::kPreviewDescriptorBytes + omv::kPreviewMarkerBytes;
    const uint64_t oneEnd = start + P + trailer;      // end of a block with picture 0 only
    const uint64_t twoEnd = start + 2 * P + trailer;  // end of a block with both pictures
    const uint64_t L = m_length;
    if (L == bodyEnd) {
        if (bRequirePreview) problems.push_back("file ends right after the digest: no preview block");
        return;
    }
    // The padding before the block is zero bytes.
    uint8_t pad[8] = {};
    // The file may end inside the padding, so only the bytes present are read. They are at most 7,
    // which fits the buffer.
    const uint64_t padLength = std::min(start, L) - bodyEnd;
    if (ReadAt(bodyEnd, pad, padLength) && std::any_of(pad, pad + padLength, [](uint8_t b) { return b != 0; }))
        problems.push_back("preview block: padding after the digest is not zero");

    // How many leading bytes of the written trailer of each form the file holds where it belongs.
    auto trailerMatch = [&](bool two) -> uint64_t {
        const uint64_t at = two ? start + 2 * P : start + P;
        if (L <= at) return 0;
        const std::vector<uint8_t> expected = TrailerBytes(two);
        const uint64_t n = std::min<uint64_t>(expected.size(), L - at);
        std::vector<uint8_t> present(static_cast<size_t>(n));
        if (!ReadAt(at, present.data(), n)) return 0;
        // Gives the number of leading bytes that agree, so a full trailer length means an intact
        // trailer, and a smaller number shows how far it is intact.
        return static_cast<uint64_t>(std::mismatch(present.begin(), present.end(), expected.begin()).first -
                                     present.begin());
    };
    const uint64_t one = trailerMatch(false);
    const uint64_t two = trailerMatch(true);
    if (one == trailer || two == trailer) {
        const uint64_t end = two == trailer ? twoEnd : oneEnd;
        // ReadPreviewBlock looks only at the last 48 bytes and may take such a file for one
        // without a preview.
        if (L > end) problems.push_back(Bytes(L - end) + " after the preview block");
        return;
    }
    // A block of the written length whose descriptors or marker differ from the written ones.
    const uint64_t descriptors = 2 * omv::kPreviewDescriptorBytes;
    for (const bool twoPictures : {false, true}) {
        const uint64_t matched = twoPictures ? two : one;
        if (L != (twoPictures ? twoEnd : oneEnd)) continue;
        uint8_t tail[16];
        // The marker is the same in both forms, so the last 16 bytes of the one-picture trailer
        // serve for either.
        const bool markerAtEnd = ReadAt(L - 16, tail, 16) && std::equal(tail, tail + 16, TrailerBytes(false).begin() + 32);
        // The whole trailer did not match but its marker does, so the difference must lie in the
        // descriptors.
        if (markerAtEnd) {
            problems.push_back(std::string("preview block: descriptors differ from those of ") +
                               (twoPictures ? "two" : "one") + " 1024x512 picture(s)");
            return;
        }
        // All bytes up to the marker agree, which leaves only the marker as the damaged place.
        if (matched >= descriptors) {
            problems.push_back("preview block: closing marker damaged");
            return;
        }
    }
    // From here the length decides. Say start is 1000, a picture 100 bytes and the trailer 48, so
    // the forms end at 1148 and 1248. A file of 1120 bytes whose last 20 match the one-picture
    // trailer is 28 short. One of 1180 without that trailer counts as cut inside picture 1 and is
    // 68 short.
    if (L <= start + P) {
        // Cut inside picture 0: whether picture 1 followed cannot be told.
        problems.push_back("file is at least " + Bytes(oneEnd - L) + " shorter than its preview block");
    } else if (L < oneEnd && one == L - (start + P)) {
        problems.push_back("file is " + Bytes(oneEnd - L) + " shorter than its preview block");
    } else if (L < twoEnd && (L <= start + 2 * P || two == L - (start + 2 * P))) {
        problems.push_back("file is " + Bytes(twoEnd - L) + " shorter than its preview block");
    } else {
        // Reached when the length fits no cut of either form or the bytes present contradict it,
        // so only the amount can be stated.
        problems.push_back("preview block: " + Bytes(L - bodyEnd) +
                           " after the digest end in no intact descriptors and closing marker");
    }
}
