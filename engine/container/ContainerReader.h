// Safe reader of a complete .omb container, for tools and tests. Every size and count in the
// file is checked against the file's length before anything is sized from it, so a truncated
// or hostile file gives an error text instead of a crash or a huge allocation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/ContainerFormat.h"

// One batch of the directory; K is the number of frames that have records (at most 31).
struct BatchEntry {
    uint32_t iFirstFrame = 0;
    uint32_t iEndFrame = 0;
    uint32_t iRecordPosition = 0;  // as stored (32 bits)
    uint64_t nRecordOffset = 0;    // resolved position inside the records part
    uint32_t iFrames = 0;
};

// Markers (128 = the packet starts a segment) and sizes of a tile's four layer packets in one
// frame.
struct TileFrameIndex {
    std::array<uint8_t, 4> marker{};
    std::array<uint32_t, 4> size{};
};

struct BatchRecords {
    uint32_t iFrames = 0;
    // Frame-major: frame f, tile t at f * 6N² + t, tiles ordered face * N² + row * N + column.
    std::vector<TileFrameIndex> vIndex;
    // Start of each tile's stream j inside the tile data part.
    std::array<std::vector<uint64_t>, 4> vStreamOffsets;
    std::vector<uint8_t> vExposure;      // K * 30 * N² bytes
    std::vector<uint8_t> vCornerLevels;  // K * 12 * (N + 1)² bytes
};

struct TilePacket {
    bool bSegmentStart = false;
    std::vector<uint8_t> data;
};

struct AudioPacketRef {
    uint32_t iSize = 0;
    uint32_t iPosition = 0;  // inside the audio data part
};

struct ContainerSubtitle {
    uint32_t iStart = 0;
    uint32_t iEnd = 0;
    std::u16string text;
};

struct PreviewInfo {
    uint32_t iWidth = 0;
    uint32_t iHeight = 0;
    uint32_t iIndex = 0;
    uint64_t nOffset = 0;  // in the file
    uint64_t nSize = 0;    // width * height * 3 (BGR)
};

// Header values no container of this engine holds and no CDN set can be cut from: a version
// newer than it writes, a frame rate that is not positive. Empty when there is none.
std::vector<std::string> HeaderUnfitForPackaging(const ContainerHeader& header);

class ContainerReader {
public:
    ContainerReader();
    ~ContainerReader();
    ContainerReader(const ContainerReader&) = delete;
    ContainerReader& operator=(const ContainerReader&) = delete;

    // Reads and checks header, directory, audio index, subtitles and the preview block, and
    // (when asked) verifies the digest. False with Error() set on any inconsistency.
    bool Open(const std::string& path, bool bVerifyDigest = true);
    const std::string& Error() const { return m_error; }

    // Compares the stored digest with the MD5 of the body; false with Error() set otherwise.
    bool VerifyDigest();

    const ContainerHeader& Header() const { return m_header; }
    // The header fields exactly as stored, before zero rates and the tile border are normalised.
    const ContainerHeader& StoredHeader() const { return m_storedHeader; }
    uint64_t BodyStart() const { return m_bodyStart; }
    uint64_t FileLength() const { return m_length; }
    const std::array<uint8_t, 16>& Digest() const { return m_digest; }

    const std::vector<BatchEntry>& Directory() const { return m_directory; }
    bool ReadBatchRecords(size_t batch, BatchRecords& out);
    // The packets of one tile layer (0..3) of a batch, frame by frame.
    bool ReadTilePackets(const BatchRecords& records, uint32_t tile, int layer, std::vector<TilePacket>& out);

    // lTotalAudioFrameNum * iAudioStreams entries, frame-major.
    const std::vector<AudioPacketRef>& AudioIndex() const { return m_audioIndex; }
    bool ReadAudioPacket(uint32_t frame, int stream, std::vector<uint8_t>& out);
    bool ReadAudioStream(int stream, std::vector<std::vector<uint8_t>>& out);

    const std::array<std::vector<ContainerSubtitle>, 2>& Subtitles() const { return m_subtitles; }

    const std::vector<PreviewInfo>& Previews() const { return m_previews; }
    bool ReadPreview(size_t i, std::vector<uint8_t>& bgr);

    // Compares the container with what the video job writes: every header constant and range,
    // part sizes that match their contents exactly, and a complete preview block with nothing
    // after it. One text per departure, empty when there is none. After a failed Open it compares
    // what could be read: the header fields, and the parts when the body was read. A file that ends at the
    // digest is accepted unless `bRequirePreview`: rebuilt and cancelled containers have no
    // preview block, so a cut to that length cannot be told apart from them.
    std::vector<std::string> CheckWrittenForm(bool bRequirePreview);
    // Only the part sizes against their contents (directory, records, tile data, audio, subtitles),
    // after a successful Open; what a job that rebuilds the body relies on.
    std::vector<std::string> CheckPartSizes();
    // What makes a container unfit to be cut into CDN files although it opens: a version newer
    // than this engine writes, a frame rate that is not positive, and the part-size departures
    // of CheckPartSizes. Empty when there is none (after a successful Open).
    std::vector<std::string> CheckPackagingProblems();
    // What follows the digest: nothing, or one or two pictures.
    bool EndsAtDigest() const { return m_length == m_digestAt + kDigestSize; }

    // Sizes of the records of a batch of K frames with N tiles per face edge.
    static uint64_t BatchRecordsSize(uint32_t K, uint32_t N);

private:
    bool Fail(std::string text);
    bool ReadAt(uint64_t offset, void* p, uint64_t n);
    bool ReadHeader();
    bool ReadDirectory();
    bool ReadAudioIndex();
    bool ReadSubtitles();
    bool ReadPreviewBlock();
    void CheckHeaderFields(std::vector<std::string>& problems) const;
    void CheckPartSizes(std::vector<std::string>& problems);
    void CheckPreviewTail(bool bRequirePreview, std::vector<std::string>& problems);

    std::unique_ptr<bsFileRead> m_file;
    std::string m_error;
    ContainerHeader m_header;
    ContainerHeader m_storedHeader;
    bool m_bHeaderRead = false;
    bool m_bBodyRead = false;  // header, directory, audio index and subtitles
    uint64_t m_length = 0;
    uint64_t m_bodyStart = 0;
    // Offsets of the parts in the file.
    uint64_t m_directoryAt = 0, m_recordsAt = 0, m_audioIndexAt = 0, m_tileDataAt = 0, m_audioDataAt = 0,
             m_subtitlesAt = 0, m_digestAt = 0;
    std::array<uint8_t, 16> m_digest{};
    std::vector<BatchEntry> m_directory;
    std::vector<AudioPacketRef> m_audioIndex;
    std::array<std::vector<ContainerSubtitle>, 2> m_subtitles;
    std::vector<PreviewInfo> m_previews;
};
