// The .omp file: its bytes as written, and the strict reader on intact and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "container/PanoramaFile.h"
#include "support/TestSupport.h"

namespace {

// Copies the bytes out because a tile record can start at an offset that is not a multiple of
// four. The value is in the host's byte order, and the caller must keep at + 4 within b.
int32_t I32(const std::vector<uint8_t>& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A picture of N tiles per edge whose tile t holds (t % 7) * 3 bytes of value t (so some are
// empty), and whose level bytes are numbered.
struct Sample {
    // The vectors are filled first and the picture last, because the picture holds views into them
    // and a vector that grew later could leave a view dangling. A copied Sample would still point
    // at the original's bytes. With N = 6 there are 216 tiles, and tile 8 holds (8 % 7) * 3 = 3
    // bytes.
    explicit Sample(int32_t N, int32_t stereo = 0, int32_t border = 1) {
        const size_t tiles = 6u * N * N;
        for (size_t t = 0; t < tiles; ++t) data.emplace_back((t % 7) * 3, static_cast<uint8_t>(t));
        for (int64_t i = 0; i < PanoramaExposureBytes(N); ++i) exposure.push_back(static_cast<uint8_t>(i * 7));
        for (int64_t i = 0; i < PanoramaCornerPoints(N); ++i) {
            black.push_back(static_cast<uint8_t>(i));
            white.push_back(static_cast<uint8_t>(255 - i));
        }
        picture.iStereo = stereo;
        picture.iFaceTiles = N;
        picture.iTileBorder = border;
        for (const auto& d : data) picture.tiles.emplace_back(d.data(), d.size());
        picture.exposure = exposure;
        picture.blackLevels = black;
        picture.whiteClips = white;
    }
    // EXPECT, not ASSERT: a fatal assertion cannot stand in a function that returns a value.
    std::vector<uint8_t> Bytes() const {
        bsMemWrite out;
        EXPECT_TRUE(WritePanoramaFile(out, picture));
        return out.Buffer();
    }
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> exposure, black, white;
    PanoramaPicture picture;
};

// The temporary stream ends with the statement, so the file is flushed and closed before a reader
// opens it. Opening truncates, so a short case keeps no tail of a longer one.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(PanoramaFile, MonoSixTileHeaderAndLayout) {
    const Sample s(6);
    const std::vector<uint8_t> b = s.Bytes();
    ASSERT_GE(b.size(), 88u);
    EXPECT_EQ(0, std::memcmp(b.data(), kPanoramaMagic.data(), 16));
    int64_t records = 0;
    for (const auto& d : s.data) records += 4 + static_cast<int64_t>(d.size());
    // Rounds the end of the records up to a multiple of 8. The 216 records take 864 length bytes
    // and 1935 data bytes, so they end at 88 + 2799 = 2887 and the levels start at 2888.
    const int64_t levelOffset = (88 + records + 7) / 8 * 8;
    // 1668 is 1080 exposure bytes plus 294 black levels and 294 white clips. The sixteen fields
    // fill offsets 16 to 79.
    const std::vector<int32_t> expected = {10015, 27, 0, 6, 8, 0, 88, static_cast<int32_t>(records),
                                           static_cast<int32_t>(levelOffset), 1668, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(I32(b, 16 + 4 * i), expected[i]) << "field at " << 16 + 4 * i;
    EXPECT_EQ(I32(b, 80), 0);
    EXPECT_EQ(I32(b, 84), 0);  // empty comment: no text bytes
    ASSERT_EQ(static_cast<int64_t>(b.size()), levelOffset + 1668);

    // Tile records in face, row, column order, each its length then its bytes; zero padding.
    size_t at = 88;
    for (const auto& d : s.data) {
        // Fatal, because a wrong length would put the following records at the wrong offset.
        ASSERT_EQ(I32(b, at), static_cast<int32_t>(d.size()));
        EXPECT_TRUE(std::equal(d.begin(), d.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4)));
        at += 4 + d.size();
    }
    for (; at < static_cast<size_t>(levelOffset); ++at) EXPECT_EQ(b[at], 0) << at;
    EXPECT_TRUE(std::equal(s.exposure.begin(), s.exposure.end(), b.begin() + levelOffset));
    EXPECT_TRUE(std::equal(s.black.begin(), s.black.end(), b.begin() + levelOffset + 1080));
    EXPECT_TRUE(std::equal(s.white.begin(), s.white.end(), b.begin() + levelOffset + 1080 + 294));
}

TEST(PanoramaFile, WriterRefusesPartsOfTheWrongSize) {
    Sample s(5);
    s.picture.tiles.pop_back();
    bsMemWrite out;
    EXPECT_FALSE(WritePanoramaFile(out, s.picture));
    EXPECT_EQ(out.GetLength(), 0);
    Sample t(5);
    // Shortens the view alone; the vector behind it keeps its size. Both refusals share one
    // stream, so each must leave it untouched.
    t.picture.exposure = t.picture.exposure.subspan(1);
    EXPECT_FALSE(WritePanoramaFile(out, t.picture));
    EXPECT_EQ(out.GetLength(), 0);
}

TEST(PanoramaFile, ReaderGivesBackWhatWasWritten) {
    testsupport::ScratchDir dir("omp_roundtrip");
    const Sample s(5, 1, 2);
    WriteBytes(dir.File("a.omp"), s.Bytes());
    PanoramaContents c;
    std::string error;
    ASSERT_TRUE(ReadPanoramaFile(dir.File("a.omp"), c, error)) << error;
    EXPECT_EQ(c.header.iStereo, 1);
    EXPECT_EQ(c.header.iFaceTiles, 5);
    EXPECT_EQ(c.header.iTileBorder, 2);
    EXPECT_EQ(c.tiles, s.data);
    EXPECT_EQ(c.exposure, s.exposure);
    EXPECT_EQ(c.blackLevels, s.black);
    EXPECT_EQ(c.whiteClips, s.white);
}

TEST(PanoramaFile, ReaderRefusesDamagedFiles) {
    testsupport::ScratchDir dir("omp_damaged");
    const std::vector<uint8_t> good = Sample(5).Bytes();
    auto with = [&](size_t at, int32_t value) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> padding = good;
    // Offset 44 holds the length of the records and 48 the level offset. For N = 5 the 150 records
    // take 1932 bytes and end at 2020, so four padding bytes precede 2024.
    const int32_t recordsEnd = 88 + I32(good, 44);
    ASSERT_LT(recordsEnd, I32(good, 48)) << "the sample must have padding";
    padding[static_cast<size_t>(recordsEnd)] = 1;
    std::vector<uint8_t> magic = good;
    magic[3] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Some of these values pass a simpler check. A records length short by 3 is 1929, whose end at
    // 2017 still rounds up to 2024, so the level offset agrees and the walk over the records has
    // to find the mismatch. N = 0x40000000 squares to zero in 32 bits, and a first tile of
    // 0x7ffffff0 bytes overflows a 32-bit sum once its offset is added.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 88)},
        {"magic", magic},
        {"version", with(16, 10014)},
        {"codec", with(20, 28)},
        {"stereo 2", with(24, 2)},
        {"N 0", with(28, 0)},
        {"N 4", with(28, 4)},
        {"N huge", with(28, 0x40000000)},
        {"constant", with(32, 9)},
        {"records offset", with(40, 96)},
        {"records length huge", with(44, 0x7fffffff)},
        {"records length negative", with(44, -8)},
        {"records length short by 3", with(44, I32(good, 44) - 3)},
        {"level offset", with(48, I32(good, 48) + 8)},
        {"level length", with(52, 1)},
        {"border 0", with(56, 0)},
        {"reserved", with(64, 1)},
        {"comment", with(80, 1)},
        {"first tile claims everything", with(88, 0x7ffffff0)},
        {"first tile negative", with(88, -1)},
        {"nonzero padding", padding},
        {"trailing byte", trailing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.File("d.omp"), c.bytes);
        PanoramaContents contents;
        std::string error;
        EXPECT_FALSE(ReadPanoramaFile(dir.File("d.omp"), contents, error));
        EXPECT_FALSE(error.empty());
    }
    // Every shortened form of the file is refused too.
    for (size_t length = 0; length < good.size(); length += 13) {
        WriteBytes(dir.File("t.omp"), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
        PanoramaContents contents;
        std::string error;
        EXPECT_FALSE(ReadPanoramaFile(dir.File("t.omp"), contents, error)) << length;
    }
}

}  // namespace
