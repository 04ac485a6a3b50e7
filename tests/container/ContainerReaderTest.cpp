/*
 * Exercises ContainerReader on one small container that SetUp builds afresh on disk for each test.
 * The first test compares the directory, tile packets, audio, subtitles and previews with the
 * values that the generators in ContainerTestData.h yield. The others cut, overwrite or mutate the
 * finished file and open it again. Tests that are after the structural checks pass false to Open
 * to leave the digest out, because a changed body would otherwise be turned down there first.
 * ReadEverything then drives the read calls on whatever still opens.
 */
#include <gtest/gtest.h>

#include <random>

#include "ContainerTestData.h"
#include "container/ContainerReader.h"
#include "support/TestSupport.h"

using namespace containertest;

namespace {

// A complete container: two batches, four audio streams, two subtitle layers, two previews.
class ReaderTest : public ::testing::Test {
protected:
    // The name of the running test goes into the directory name, so each test of this fixture asks
    // for a different one. Members initialise in order of declaration, and path needs dir.
    testsupport::ScratchDir dir{"container_reader_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string path = dir.File("sample.omb");
    SampleParts parts;
    Bytes subtitles = SubtitlePart({{10, u"a"}, {20, u"bc"}}, {{30, u"字幕"}});

    // Subtitles are not in the first join: the container is made from five part files, then
    // reopened and rebuilt with the subtitle part written beside it. The preview block has to come
    // last, because it is appended to the finished file and a rebuild does not carry one over.
    void SetUp() override {
        parts.N = 2;
        parts.Build();
        parts.WritePartFiles(path);
        ContainerHeader h = parts.Header();
        ASSERT_TRUE(JoinContainer(path.c_str(), h, nullptr));
        WriteFile(PartPath(path, kPartSubtitles), subtitles);
        ContainerHeader old;
        auto body = OpenContainer(path.c_str(), old);
        ASSERT_NE(body, nullptr);
        ASSERT_TRUE(RebuildWithSubtitles(path.c_str(), old, *body, static_cast<uint32_t>(subtitles.size()), nullptr));
        // RebuildWithSubtitles reads from body, so it is released only now, and before the commit
        // changes what stands at path.
        body.reset();
        ASSERT_TRUE(CommitRebuild(path.c_str()));
        AppendPreviewBlock(path, 4, 3, true);
    }

    // Reads everything the reader offers; a hostile file must neither crash nor over-allocate.
    static void ReadEverything(ContainerReader& reader) {
        for (size_t b = 0; b < reader.Directory().size(); ++b) {
            BatchRecords records;
            // A failed read is acceptable here, since a damaged file may open and still hold an
            // unreadable batch. The batch is skipped because ReadTilePackets works from its
            // records.
            if (!reader.ReadBatchRecords(b, records)) continue;
            const uint32_t tiles = 6u * reader.Header().iFaceTiles * reader.Header().iFaceTiles;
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
};

TEST_F(ReaderTest, GivesDirectoryRecordsPacketsAudioSubtitlesAndPreviews) {
    // Kept as a seed for the fuzzer (tests/container/fuzz/run.sh).
    WriteFile((testsupport::SharedFixtureDir() / "container_sample.omb").string(), ReadFile(path));
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    const uint32_t N = 2, tiles = 24;
    ASSERT_EQ(reader.Directory().size(), 2u);
    EXPECT_EQ(reader.Directory()[1].iFirstFrame, 3u);
    EXPECT_EQ(reader.Directory()[1].iEndFrame, 5u);
    EXPECT_EQ(reader.Directory()[1].iFrames, 2u);
    // Batch 1's records start where batch 0's end. With K = 3 and N = 2 that is 1440 index bytes,
    // 768 offset bytes, 360 exposure bytes and 324 corner bytes, so 2892.
    EXPECT_EQ(reader.Directory()[1].nRecordOffset, ContainerReader::BatchRecordsSize(3, N));

    for (size_t b = 0; b < 2; ++b) {
        BatchRecords records;
        ASSERT_TRUE(reader.ReadBatchRecords(b, records)) << reader.Error();
        const uint32_t K = reader.Directory()[b].iFrames;
        EXPECT_EQ(records.vExposure.size(), K * 30u * N * N);
        EXPECT_EQ(records.vCornerLevels.size(), K * 12u * (N + 1) * (N + 1));
        // Build fills the exposure bytes with i + b, so index 1 holds 1 in batch 0 and 2 in batch
        // 1. Records taken from the wrong batch would show here.
        EXPECT_EQ(records.vExposure[1], static_cast<uint8_t>(1 + b));
        for (uint32_t t = 0; t < tiles; ++t)
            for (int layer = 0; layer < 4; ++layer) {
                std::vector<TilePacket> packets;
                ASSERT_TRUE(reader.ReadTilePackets(records, t, layer, packets)) << reader.Error();
                ASSERT_EQ(packets.size(), K);
                for (uint32_t f = 0; f < K; ++f) {
                    EXPECT_EQ(packets[f].data, TilePacketBytes(b, f, t, layer));
                    // Build sets the flag byte only for a batch's first frame, and does so for the
                    // empty upper layers too.
                    EXPECT_EQ(packets[f].bSegmentStart, f == 0);
                }
            }
    }

    EXPECT_EQ(reader.Header().iAudioStreams, 4);
    for (int s = 0; s < 4; ++s) {
        std::vector<std::vector<uint8_t>> packets;
        ASSERT_TRUE(reader.ReadAudioStream(s, packets));
        ASSERT_EQ(packets.size(), 3u);
        for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(packets[f], AudioPacketBytes(f, s));
    }

    ASSERT_EQ(reader.Subtitles()[0].size(), 2u);
    EXPECT_EQ(reader.Subtitles()[0][1].text, u"bc");
    ASSERT_EQ(reader.Subtitles()[1].size(), 1u);
    EXPECT_EQ(reader.Subtitles()[1][0].text, u"字幕");

    ASSERT_EQ(reader.Previews().size(), 2u);
    EXPECT_EQ(reader.Previews()[1].iIndex, 1u);
    EXPECT_EQ(reader.Previews()[0].nOffset % 8, 0u);
    std::vector<uint8_t> bgr;
    ASSERT_TRUE(reader.ReadPreview(1, bgr));
    ASSERT_EQ(bgr.size(), 36u);
    // The second picture counts down from 255 and the first counts up from 0, so mixing up the two
    // would already show in the first byte.
    EXPECT_EQ(bgr[0], 255);
    EXPECT_EQ(bgr[35], 255 - 35);
}

TEST_F(ReaderTest, SinglePreviewAndNoPreviewBlock) {
    // Rebuilt containers end at the digest.
    Bytes file = ReadFile(path);
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path));
    // The last 16 bytes kept are the digest, which the next Open still verifies.
    const size_t bodyEnd = reader.BodyStart() + reader.Header().BodySize() + 16;
    WriteFile(path, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(bodyEnd)));
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_TRUE(reader.Previews().empty());
    AppendPreviewBlock(path, 8, 4, false);
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    ASSERT_EQ(reader.Previews().size(), 1u);
    EXPECT_EQ(reader.Previews()[0].nSize, 96u);
}

TEST_F(ReaderTest, DetectsAChangedBodyByItsDigest) {
    Bytes file = ReadFile(path);
    file[200] ^= 0x01;
    WriteFile(path, file);
    ContainerReader reader;
    EXPECT_FALSE(reader.Open(path));
    EXPECT_NE(reader.Error().find("digest"), std::string::npos);
    // The same file opens once the digest is left out, so the flipped bit broke no structural rule
    // and the digest alone caught it.
    EXPECT_TRUE(reader.Open(path, false)) << reader.Error();
}

// Header fields and part entries overwritten with hostile values; every case must be refused
// (or read safely) without a crash and without allocating more than the file holds.
TEST_F(ReaderTest, HostileFieldsAreRefused) {
    const Bytes original = ReadFile(path);
    ContainerReader clean;
    ASSERT_TRUE(clean.Open(path));
    const size_t body = clean.BodyStart();
    // The body starts with directory, records and audio index, in that order. The part sizes
    // include Build's padding, here 24 + 5080 bytes.
    const size_t audioIndexAt = body + parts.directory.size() + parts.records.size();
    // Subtitles are the last part of the body, so their start is counted back from its end.
    const size_t subtitlesAt = clean.BodyStart() + clean.Header().BodySize() - subtitles.size();
    struct Patch { const char* what; size_t offset; int width; uint64_t value; };
    // Preview offsets count back from the end of the file: 16 marker bytes, then two descriptors
    // of 16 bytes. So size - 48 is the first width, size - 36 the first end offset and size - 24
    // the second index. In the subtitles, 8 bytes of counts and two 4-byte times precede the first
    // text length, hence + 16.
    const Patch patches[] = {
        {"face tiles 0", 28, 4, 0},
        {"face tiles huge", 28, 4, 0x7fffffff},
        {"audio layout code", 52, 4, 9},
        {"audio frames huge", 56, 4, 0xffffffff},
        {"directory size huge", 72, 8, ~0ull},
        {"records size huge", 80, 8, 1ull << 62},
        {"tile data size wraps", 88, 8, ~0ull - 100},
        {"audio index size", 96, 8, 1ull << 40},
        {"audio data size", 104, 8, ~0ull},
        {"negative border", 116, 4, 0xfffffff0},
        {"subtitle size", 124, 4, 0xffffffff},
        {"comment length", 144, 8, ~0ull},
        {"comment length large", 144, 8, 1ull << 33},
        {"batch end frame huge", body + 4, 4, 0xffffffff},
        {"batch record position", body + 8, 4, 0xfffffff0},
        {"audio packet size", audioIndexAt, 4, 0xffffffff},
        {"audio packet position", audioIndexAt + 4, 4, 0xfffffff0},
        {"subtitle count", subtitlesAt, 4, 0xffffffff},
        {"subtitle text length", subtitlesAt + 16, 4, 0xffffff},
        {"preview width", original.size() - 48, 4, 0xffffffff},
        {"preview end offset", original.size() - 36, 4, 12345},
        {"second preview index", original.size() - 24, 4, 7},
    };
    for (const Patch& p : patches) {
        Bytes file = original;
        // Writes the value little-endian, so 12345 (0x3039) becomes 39 30 00 00. Each patch starts
        // from a fresh copy, which ties a refusal to that one field.
        for (int i = 0; i < p.width; ++i) file[p.offset + i] = static_cast<uint8_t>(p.value >> (8 * i));
        WriteFile(path, file);
        ContainerReader reader;
        EXPECT_FALSE(reader.Open(path, false)) << p.what;
        EXPECT_FALSE(reader.Error().empty()) << p.what;
    }
}

TEST_F(ReaderTest, TruncatedFilesAreRefusedOrReadSafely) {
    const Bytes original = ReadFile(path);
    for (size_t length = 0; length < original.size(); length += (length < 400 ? 1 : 13)) {
        WriteFile(path, Bytes(original.begin(), original.begin() + static_cast<ptrdiff_t>(length)));
        ContainerReader reader;
        // The digest check stays on, so a cut inside the body or digest cannot open. The marker is
        // the very end of the file, so even the shortest cut breaks it and no preview may be
        // reported.
        if (reader.Open(path)) {
            // Only the preview block may go missing: the body and digest are intact.
            EXPECT_TRUE(reader.Previews().empty()) << length;
            ReadEverything(reader);
        } else {
            EXPECT_FALSE(reader.Error().empty());
        }
    }
}

TEST_F(ReaderTest, RandomMutationsNeverCrash) {
    const Bytes original = ReadFile(path);
    // With a fixed seed the generator gives the same sequence on each run, so a failing round can
    // be repeated.
    std::mt19937 random(20261215);
    size_t opened = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes file = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % file.size();
            switch (random() % 3) {
                case 0: file[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 1: file[at] = static_cast<uint8_t>(random()); break;
                default:  // a 32-bit extreme at an aligned position
                    // Rounds the position down to a multiple of four, so 203 overwrites bytes 200
                    // to 203. Each byte draws 0xff or 0x7f on its own, and the size test stops at
                    // the end of the file.
                    for (size_t i = 0; i < 4 && (at & ~size_t{3}) + i < file.size(); ++i)
                        file[(at & ~size_t{3}) + i] = (random() % 2) ? 0xff : 0x7f;
            }
        }
        // Truncation may leave nothing at all. It comes after the edits because they take a
        // remainder by file.size(), which must not be zero.
        if (random() % 5 == 0) file.resize(random() % file.size());
        WriteFile(path, file);
        ContainerReader reader;
        if (reader.Open(path, false)) {
            ++opened;
            ReadEverything(reader);
        }
    }
    // Without this the test would pass even if each mutated file were refused and ReadEverything
    // never ran.
    EXPECT_GT(opened, 0u);  // some mutations hit only packet bytes and stay readable
}

}  // namespace
