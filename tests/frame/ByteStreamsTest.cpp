/*
 * Checks the byte streams over files, growing memory and a borrowed array by what they leave
 * behind: bytes, positions and return values. Values mostly travel out through a writer and back
 * through a reader, while some tests compare the raw bytes, so that matching mistakes in both
 * directions cannot hide each other. File writers live in inner blocks because their file must be
 * closed before it is read. Destinations are filled with known values beforehand, which shows
 * exactly how far a short read wrote.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "frame/ByteStreams.h"
#include "support/TestSupport.h"

namespace {

// Reads around the stream classes, in binary mode so no byte is translated. The empty braces are
// the end iterator; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ByteStreams, MissingFileReadsNothing) {
    bsFileRead in("/nonexistent/folder/file.bin");
    EXPECT_EQ(in.GetLength(), 0);
    EXPECT_TRUE(in.IsEof());
    std::array<uint8_t, 4> buffer{1, 2, 3, 4};
    in.Serialize(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_FALSE(in.Seek(0, 0));
    EXPECT_EQ(in.GetPosition(), 0);
}

TEST(ByteStreams, ShortFileReadFillsOnlyWhatExists) {
    testsupport::ScratchDir dir("bytestreams_short");
    const std::string path = dir.File("ten.bin");
    {
        bsFileWrite out(path.c_str());
        uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        out.Serialize(bytes, sizeof bytes);
    }
    bsFileRead in(path.c_str());
    EXPECT_EQ(in.GetLength(), 10);
    std::array<uint8_t, 16> buffer;
    buffer.fill(0xEE);
    // Asks for 16 bytes where the file has 10: bytes 0 to 9 arrive and the rest keep 0xEE, so a
    // caller learns of the short read only from the position or IsEof.
    in.Serialize(buffer.data(), buffer.size());
    EXPECT_EQ(buffer[9], 9);
    EXPECT_EQ(buffer[10], 0xEE);
    EXPECT_EQ(in.GetPosition(), 10);
    EXPECT_TRUE(in.IsEof());
    // Reading on at the end changes nothing.
    in.Serialize(buffer.data(), 4);
    EXPECT_EQ(buffer[0], 0);
    // Four back from the end of ten is offset 6; bytes 6, 7, 8, 9 with the lowest first make
    // 0x09080706. Having met the end does not block a later seek.
    EXPECT_TRUE(in.Seek(-4, 2));
    uint32_t tail = 0;
    in.Transfer(tail);
    EXPECT_EQ(tail, 0x09080706u);
}

TEST(ByteStreams, ChainedTransfersAreLittleEndianWithoutPadding) {
    testsupport::ScratchDir dir("bytestreams_chain");
    const std::string path = dir.File("chain.bin");
    {
        bsFileWrite out(path.c_str());
        uint32_t a = 0x11223344;
        uint64_t b = 0x0102030405060708ull;
        out.Transfer(a).Transfer(b);
        // 4 + 8 bytes: the 64-bit value follows at offset 4, where a struct of the same two fields
        // would usually be padded to 16.
        EXPECT_EQ(out.GetPosition(), 12);
        EXPECT_TRUE(out.Close());
    }
    EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1}));

    bsFileRead in(path.c_str());
    uint32_t a = 0;
    uint64_t b = 0;
    in.Transfer(a).Transfer(b);
    EXPECT_EQ(a, 0x11223344u);
    EXPECT_EQ(b, 0x0102030405060708ull);
}

TEST(ByteStreams, TransferWidthsFollowTheirTypes) {
    bsMemWrite out;
    int64_t i64 = -2;
    int32_t i32 = -3;
    int16_t i16 = -4;
    uint16_t u16 = 5;
    int8_t i8 = -6;
    uint8_t u8 = 7;
    uint64_t u64 = 8;
    double d = 1.5;
    uint32_t u32 = 9;
    float f = 2.5f;
    bool flag = true;
    out.Transfer(i64).Transfer(i32).Transfer(i16).Transfer(u16).Transfer(i8).Transfer(u8).Transfer(u64)
        .Transfer(d).Transfer(u32).Transfer(f).Transfer(flag);
    // 43 bytes in all, with the bool taking one. The reader must name the same types in the same
    // order, since the bytes carry no type marks.
    EXPECT_EQ(out.GetLength(), 8 + 4 + 2 + 2 + 1 + 1 + 8 + 8 + 4 + 4 + 1);

    bsMemRead in;
    in.Buffer() = out.Buffer();
    int64_t ri64 = 0;
    int32_t ri32 = 0;
    int16_t ri16 = 0;
    uint16_t ru16 = 0;
    int8_t ri8 = 0;
    uint8_t ru8 = 0;
    uint64_t ru64 = 0;
    double rd = 0;
    uint32_t ru32 = 0;
    float rf = 0;
    bool rflag = false;
    in.Transfer(ri64).Transfer(ri32).Transfer(ri16).Transfer(ru16).Transfer(ri8).Transfer(ru8).Transfer(ru64)
        .Transfer(rd).Transfer(ru32).Transfer(rf).Transfer(rflag);
    EXPECT_EQ(ri64, -2);
    EXPECT_EQ(ri32, -3);
    EXPECT_EQ(ri16, -4);
    EXPECT_EQ(ru16, 5);
    EXPECT_EQ(ri8, -6);
    EXPECT_EQ(ru8, 7);
    EXPECT_EQ(ru64, 8u);
    EXPECT_EQ(rd, 1.5);
    EXPECT_EQ(ru32, 9u);
    EXPECT_EQ(rf, 2.5f);
    EXPECT_TRUE(rflag);
    EXPECT_TRUE(in.IsEof());
}

TEST(ByteStreams, MemoryWriterGrowsAndKeepsOrder) {
    bsMemWrite out;
    std::vector<uint8_t> first{1, 2, 3};
    std::vector<uint8_t> second(40);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(10 + i);
    out.Serialize(first.data(), first.size());
    out.Serialize(second.data(), second.size());
    EXPECT_EQ(out.GetLength(), 43);
    EXPECT_EQ(out.GetPosition(), 43);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(out.Buffer(), expected);
    EXPECT_TRUE(out.IsStoring());
    EXPECT_EQ(out.GetClassName(), L"bsMemWrite");

    out.Clear();
    EXPECT_EQ(out.GetLength(), 0);
    EXPECT_EQ(out.GetPosition(), 0);
}

TEST(ByteStreams, MemoryReaderSeekRules) {
    bsMemRead in;
    in.Buffer() = {1, 2, 3, 4};
    // The memory reader returns true even for a refused seek, so only GetPosition tells whether it
    // moved. The file and view readers return false instead.
    EXPECT_TRUE(in.Seek(5, 0));
    EXPECT_EQ(in.GetPosition(), 0);
    EXPECT_TRUE(in.Seek(-1, 2));
    EXPECT_EQ(in.GetPosition(), 3);
    EXPECT_TRUE(in.Seek(-5, 1));  // would be negative: refused
    EXPECT_EQ(in.GetPosition(), 3);
    EXPECT_TRUE(in.Seek(1, 7));   // unknown origin: no change
    EXPECT_EQ(in.GetPosition(), 3);
    EXPECT_TRUE(in.Seek(4, 0));   // the very end is allowed
    EXPECT_TRUE(in.IsEof());
    uint16_t value = 0xBEEF;
    in.Transfer(value);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_FALSE(in.IsStoring());
}

TEST(ByteStreams, ViewReaderCopiesOrLendsItsBytes) {
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    bsViewRead in(bytes, sizeof bytes);
    EXPECT_EQ(in.GetLength(), 6);
    const struct {
        int64_t offset;
        int origin;
        bool ok;
        int64_t position;  // afterwards
    } seeks[] = {
        {6, SEEK_SET, true, 6},  {7, SEEK_SET, false, 6}, {-6, SEEK_END, true, 0}, {-7, SEEK_END, false, 0},
        {2, SEEK_CUR, true, 2},  {-3, SEEK_CUR, false, 2}, {5, SEEK_CUR, false, 2}, {0, 9, false, 2},
        {INT64_MIN, SEEK_END, false, 2}, {INT64_MAX, SEEK_CUR, false, 2},
    };
    // The rows share one reader and each starts where the last one stopped, so their order
    // matters: 2 from the current position gives 2 only because the rows before left it at 0. The
    // INT64_MAX row starts at 2, where a plain sum would overflow.
    for (const auto& s : seeks) {
        SCOPED_TRACE(testing::Message() << s.offset << " from " << s.origin);
        EXPECT_EQ(in.Seek(s.offset, s.origin), s.ok);
        EXPECT_EQ(in.GetPosition(), s.position);
    }
    // Take lends a pointer into the caller's array, which must therefore outlive it, and moves on
    // from 2 to 5. When too few bytes remain it gives null and consumes nothing, unlike Transfer.
    EXPECT_EQ(in.Take(3), bytes + 2);
    EXPECT_EQ(in.Take(2), nullptr);  // one byte left
    EXPECT_EQ(in.GetPosition(), 5);
    uint16_t value = 0xBEEF;
    in.Transfer(value);  // only the last byte comes
    // The 6 replaces the low byte of 0xBEEF and the high byte stays.
    EXPECT_EQ(value, 0xBE06);
    EXPECT_TRUE(in.IsEof());
    // An empty Take at the end succeeds with the one-past-the-end pointer, so null still means
    // failure.
    EXPECT_EQ(in.Take(0), bytes + 6);
}

TEST(ByteStreams, PadToEightPadsWritersAndSkipsReaders) {
    bsMemWrite out;
    uint8_t three[3] = {7, 7, 7};
    out.Serialize(three, 3);
    PadToEight(out);
    EXPECT_EQ(out.GetLength(), 8);
    EXPECT_EQ(out.Buffer(), (std::vector<uint8_t>{7, 7, 7, 0, 0, 0, 0, 0}));
    PadToEight(out);  // already aligned
    EXPECT_EQ(out.GetLength(), 8);

    bsMemRead in;
    in.Buffer() = {1, 0, 0, 0, 0, 0, 0, 0, 42};
    uint8_t first = 0;
    in.Transfer(first);
    PadToEight(in);
    EXPECT_EQ(in.GetPosition(), 8);
    uint8_t next = 0;
    in.Transfer(next);
    EXPECT_EQ(next, 42);

    // A reader that ends before the boundary stops instead of spinning.
    bsMemRead shortIn;
    shortIn.Buffer() = {1, 2, 3};
    shortIn.Seek(3, 0);
    PadToEight(shortIn);
    EXPECT_EQ(shortIn.GetPosition(), 3);
}

TEST(ByteStreams, FileReaderSeekSaysWhenItFailed) {
    testsupport::ScratchDir dir("bytestreams_seek");
    const std::string path = dir.File("s.bin");
    {
        bsFileWrite out(path.c_str());
        uint32_t v = 7;
        out.Transfer(v);
    }
    bsFileRead in(path.c_str());
    EXPECT_TRUE(in.Seek(2, 0));
    // 2 - 3 would be -1; the refused seek leaves the position at 2.
    EXPECT_FALSE(in.Seek(-3, 1));  // before the start
    EXPECT_EQ(in.GetPosition(), 2);
}

TEST(ByteStreams, FileWriterTruncatesAndReportsOpenFailure) {
    testsupport::ScratchDir dir("bytestreams_trunc");
    const std::string path = dir.File("t.bin");
    {
        bsFileWrite out(path.c_str());
        uint64_t big = ~0ull;
        // Sixteen bytes first, so that anything left over would show behind the single byte
        // written next.
        out.Transfer(big).Transfer(big);
    }
    {
        bsFileWrite out(path.c_str());
        uint8_t one = 1;
        out.Transfer(one);
    }
    EXPECT_EQ(ReadAll(path), std::vector<uint8_t>{1});

    bsFileWrite bad((dir.File("missing-folder") + "/x.bin").c_str());
    EXPECT_FALSE(bad.IsOpen());
    uint32_t v = 5;
    // A writer that failed to open ignores the transfer, and its position stays 0.
    bad.Transfer(v);
    EXPECT_EQ(bad.GetPosition(), 0);
}

}  // namespace
