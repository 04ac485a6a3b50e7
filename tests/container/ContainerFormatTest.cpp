/*
 * Checks the container format from both sides: headers are compared at fixed byte offsets, and
 * containers built from part files are read back with ContainerReader and compared with the bytes
 * that went in. The joining tests write the sample's part files next to the target path, call
 * JoinContainer and check body order, digest and progress counts. The rebuilding tests start from
 * such a container, open it, hand the open body to a rebuild that writes a second file, release
 * the body and then commit, which swaps the files and keeps a backup. Failure cases damage one
 * input at a time and expect the file under the container's name to be absent after a join and
 * unchanged after a rebuild.
 */
#include <gtest/gtest.h>

#include <filesystem>

extern "C" {
#include <libavutil/md5.h>
}

#include "ContainerTestData.h"
#include "container/ContainerFormat.h"
#include "container/ContainerReader.h"
#include "jobs/OmvFile.h"
#include "support/TestSupport.h"

using namespace containertest;

namespace {

// Valid only while a test is running. The fixtures call it in member initialisers, which works
// because GoogleTest constructs a new fixture for each test, and the name then keeps the scratch
// folders of different tests apart.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Serialises through the real writer into memory, so the result includes the comment and its
// padding when the header has one; with an empty comment it is 152 bytes.
Bytes HeaderBytes(const ContainerHeader& h) {
    bsMemWrite out;
    WriteContainerHeader(out, h);
    return out.Buffer();
}

// Digest of the half-open range [from, to). The length is passed as an int, so the range must stay
// below 2 GB, and the 16-byte buffer must exist before the call because av_md5_sum writes straight
// into it.
Bytes Md5Of(const Bytes& bytes, size_t from, size_t to) {
    Bytes digest(16);
    av_md5_sum(digest.data(), bytes.data() + from, static_cast<int>(to - from));
    return digest;
}

// Guards the values of a header nobody has filled in. They differ from those of
// NewVideoContainerHeader, for example codec 28 here against 27 there, so code that starts from
// the wrong one writes a different file.
TEST(ContainerHeaderTest, FreshHeaderHoldsItsOddDefaults) {
    const ContainerHeader h;
    EXPECT_EQ(h.iVersion, 0);
    EXPECT_EQ(h.iVideoCodec, 28);
    EXPECT_EQ(h.iStereo, 0);
    EXPECT_EQ(h.iFaceTiles, 9);
    EXPECT_EQ(h.iFrameCount, 1u);
    EXPECT_EQ(h.iReservedA, 8);
    EXPECT_EQ(h.iFrameRateNum, 1);
    EXPECT_EQ(h.iFrameRateDen, 1);
    EXPECT_EQ(h.iAudioCodec, 86028);
    EXPECT_EQ(h.iAudioLayoutCode, 0);
    EXPECT_EQ(h.iAudioStreams, 1);
    EXPECT_EQ(h.iAudioStreamChannels, 2);
    EXPECT_EQ(h.lTotalAudioFrameNum, 1u);
    EXPECT_EQ(h.iAudioSampleRate, 0);
    EXPECT_EQ(h.iAudioSampleFormat, 0);
    EXPECT_EQ(h.iSamplesPerAudioFrame, 1024);
    // The sizes are unsigned, so a single sum stands for all five being zero.
    EXPECT_EQ(h.lDirectorySize + h.lRecordsSize + h.lTileDataSize + h.lAudioHeadInfoSize + h.lAudioStreamTotalSize, 0u);
    EXPECT_EQ(h.iTileBorder, 0);
    EXPECT_EQ(h.iReservedB, 0);
    EXPECT_EQ(h.iSubtitleSize, 0u);
    EXPECT_TRUE(h.sComment.empty());
}

// Pins the layout on disk: moving or resizing a field would make existing containers unreadable.
// Fields that this test does not set, such as the version at 16, are expected with the values that
// a new video header brings.
TEST(ContainerHeaderTest, FieldsSitAtTheirOffsets) {
    ContainerHeader h = NewVideoContainerHeader();
    h.iStereo = 1;
    h.iFaceTiles = 12;
    h.iFrameCount = 1234;
    h.iFrameRateNum = 30000;
    h.iFrameRateDen = 1001;
    h.SetAudioLayout(4);
    h.lTotalAudioFrameNum = 777;
    h.iAudioSampleRate = 44100;
    // Five different patterns, each wider than 32 bits, so that two swapped fields or a size cut
    // to 32 bits shows up as a wrong value.
    h.lDirectorySize = 0x1111111111ull;
    h.lRecordsSize = 0x2222222222ull;
    h.lTileDataSize = 0x3333333333ull;
    h.lAudioHeadInfoSize = 0x4444444444ull;
    h.lAudioStreamTotalSize = 0x5555555555ull;
    h.iTileBorder = 3;
    h.iSubtitleSize = 4096;
    const Bytes b = HeaderBytes(h);
    ASSERT_EQ(b.size(), 152u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(kContainerSignature.begin(), kContainerSignature.end()));
    // The words cover bytes 16 to 143 except for the 64-bit sizes at 72 to 111. Layout code 4
    // stands at 52, but its stream count is stored nowhere; a reader has to derive it from the
    // code.
    const struct { size_t offset; uint32_t value; } words[] = {
        {16, 10015}, {20, 27},   {24, 1},     {28, 12}, {32, 1234}, {36, 8},  {40, 30000},
        {44, 1001},  {48, 86028}, {52, 4},    {56, 777}, {60, 44100}, {64, 1}, {68, 1024},
        {112, 0},    {116, 3},    {120, 2},   {124, 4096}, {128, 0}, {132, 0}, {136, 0},
        {140, 0},
    };
    for (const auto& w : words) EXPECT_EQ(GetU32(b, w.offset), w.value) << "offset " << w.offset;
    // The header lists the tile data size (88) before the audio index size (96), whereas in the
    // body the audio index comes before the tile data.
    const struct { size_t offset; uint64_t value; } longs[] = {
        {72, 0x1111111111ull}, {80, 0x2222222222ull}, {88, 0x3333333333ull},
        {96, 0x4444444444ull}, {104, 0x5555555555ull}, {144, 0},
    };
    for (const auto& l : longs) EXPECT_EQ(GetU64(b, l.offset), l.value) << "offset " << l.offset;
}

// The stored length is the unpadded one: 5 bytes of comment end at 157, three zero bytes follow
// and the body starts at 160. A reader must round up in the same way or it starts inside the
// padding.
TEST(ContainerHeaderTest, CommentMovesTheBodyToTheNextMultipleOfEight) {
    ContainerHeader h = NewVideoContainerHeader();
    EXPECT_EQ(h.BodyStart(), 152u);
    h.sComment = "hello";
    EXPECT_EQ(h.BodyStart(), 160u);
    const Bytes b = HeaderBytes(h);
    ASSERT_EQ(b.size(), 160u);
    EXPECT_EQ(GetU64(b, 144), 5u);
    EXPECT_EQ(std::string(b.begin() + 152, b.begin() + 157), "hello");
    EXPECT_EQ(Bytes(b.begin() + 157, b.end()), Bytes(3, 0));
}

// Milliseconds are frames * denominator * 1000 / numerator, for example 300 * 1 * 1000 / 30 =
// 10000. The product needs 64 bits, and a numerator of 0 gives a duration of 0 instead of a
// division by zero.
TEST(ContainerHeaderTest, DurationIsFramesTimesDenominatorOverNumerator) {
    EXPECT_EQ(VideoDurationMs(300, 30, 1), 10000u);
    EXPECT_EQ(VideoDurationMs(1001, 30000, 1001), 33400u);  // 33400.03 ms, truncated
    EXPECT_EQ(VideoDurationMs(4000000000u, 1, 1000), 4000000000000000ull);  // no 32-bit overflow
    EXPECT_EQ(VideoDurationMs(10, 0, 1), 0u);
    ContainerHeader h;
    h.iFrameCount = 90;
    h.iFrameRateNum = 25;
    EXPECT_EQ(h.DurationMs(), 3600u);
}

// Writes small files that hold a header and a few filler bytes. That is enough here because
// OpenContainer is expected to look at the name and the header and to leave the body unread.
class OpenContainerTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"container_open_" + TestName()};

    std::string WriteHeaderFile(const std::string& name, ContainerHeader h, bool altSignature = false) {
        Bytes b = HeaderBytes(h);
        // Overwrites the signature in place, so everything behind it keeps its offset.
        if (altSignature) std::copy(kContainerSignatureAlt.begin(), kContainerSignatureAlt.end(), b.begin());
        b.insert(b.end(), 24, 0xEE);  // some body bytes
        const std::string path = dir.File(name);
        WriteFile(path, b);
        return path;
    }
};

// The extension alone decides here, since each file holds the same good header; "e.omb.txt" shows
// that it must stand at the end of the name.
TEST_F(OpenContainerTest, AcceptsOnlyTheContainerExtensionsInAnyCase) {
    const ContainerHeader h = NewVideoContainerHeader();
    const struct { const char* name; bool opens; } cases[] = {
        {"a.omb", true}, {"B.OMB", true}, {"c.Omv", true}, {"d.mp4", false}, {"e.omb.txt", false},
    };
    for (const auto& c : cases) {
        const std::string path = WriteHeaderFile(c.name, h);
        ContainerHeader out;
        EXPECT_EQ(OpenContainer(path.c_str(), out) != nullptr, c.opens) << c.name;
    }
    // Four characters only: the bare extension.
    WriteFile(".omb", HeaderBytes(h));
    // This file lies in the working directory because any folder in front of the name would make
    // the path longer than four characters. The check below does not abort the test, so the file
    // is removed even when it fails.
    ContainerHeader out;
    EXPECT_EQ(OpenContainer(".omb", out), nullptr);
    std::filesystem::remove(".omb");
}

TEST_F(OpenContainerTest, RefusesEmptyMissingAndForeignFiles) {
    ContainerHeader out;
    WriteFile(dir.File("empty.omb"), {});
    EXPECT_EQ(OpenContainer(dir.File("empty.omb").c_str(), out), nullptr);
    EXPECT_EQ(OpenContainer(dir.File("missing.omb").c_str(), out), nullptr);
    Bytes foreign = HeaderBytes(NewVideoContainerHeader());
    // A single flipped bit in the signature, with the extension and all other header bytes still
    // good, so only the signature check can refuse the file.
    foreign[3] ^= 1;
    WriteFile(dir.File("foreign.omb"), foreign);
    EXPECT_EQ(OpenContainer(dir.File("foreign.omb").c_str(), out), nullptr);
    EXPECT_EQ(OpenContainer(nullptr, out), nullptr);
}

// The returned stream must stand exactly on the first body byte, past the padded comment: 152 + 5
// rounded up to 160. Callers read on from there without seeking, so the first byte read has to be
// the filler 0xEE.
TEST_F(OpenContainerTest, AcceptsTheSecondSignatureAndStopsAtTheBody) {
    ContainerHeader h = NewVideoContainerHeader();
    h.sComment = "hello";
    const std::string path = WriteHeaderFile("alt.omb", h, true);
    ContainerHeader out;
    auto stream = OpenContainer(path.c_str(), out);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetPosition(), 160);
    EXPECT_EQ(out.sComment, "hello");
    uint8_t first = 0;
    stream->Transfer(first);
    EXPECT_EQ(first, 0xEE);
}

// Opening corrects values in the header it returns. A border is dropped below version 10008 and
// limited to 16 from then on, so 40 becomes 16, while zero rates become 1 so that later divisions
// have a usable divisor.
TEST_F(OpenContainerTest, NormalisesTileBorderAndZeroRates) {
    const struct { int32_t version; int32_t border; int32_t expected; } cases[] = {
        {10007, 5, 0}, {10008, 5, 5}, {10008, 40, 16}, {10015, 16, 16},
    };
    for (const auto& c : cases) {
        ContainerHeader h = NewVideoContainerHeader();
        h.iVersion = c.version;
        h.iTileBorder = c.border;
        h.iFrameRateNum = 0;
        h.iFrameRateDen = 0;
        h.iAudioSampleRate = 0;
        h.iSamplesPerAudioFrame = 0;
        h.SetAudioLayout(3);
        const std::string path = WriteHeaderFile("v.omb", h);
        ContainerHeader out;
        ASSERT_NE(OpenContainer(path.c_str(), out), nullptr);
        EXPECT_EQ(out.iTileBorder, c.expected) << c.version << " " << c.border;
        EXPECT_EQ(out.iFrameRateNum, 1);
        EXPECT_EQ(out.iFrameRateDen, 1);
        EXPECT_EQ(out.iAudioSampleRate, 1);
        EXPECT_EQ(out.iSamplesPerAudioFrame, 1);
        // Layout code 3 means four mono streams. Neither number is in the file, so both must have
        // been worked out from the code while opening.
        EXPECT_EQ(out.iAudioStreams, 4);
        EXPECT_EQ(out.iAudioStreamChannels, 1);
    }
}

// The scratch folder is declared before the path because members are initialised in that order and
// the path is made from the folder. Each test gets fresh parts and a fresh job with its own
// progress counts.
class JoinTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"container_join_" + TestName()};
    std::string path = dir.File("out.omb");
    SampleParts parts;
    OmvFile job{false, false};

    void SetUp() override { parts.Build(); }
};

// The digest is the last 16 bytes and covers the body only, from 152 up to itself; the header is
// outside it. Progress counts body bytes as well, so neither header nor digest is part of the
// total.
TEST_F(JoinTest, WritesHeaderPartsInBodyOrderAndTheDigest) {
    parts.WritePartFiles(path);
    ContainerHeader h = parts.Header();
    h.iSubtitleSize = 99;  // the join has no subtitles, whatever the caller says
    h.sComment = "ignored";
    ASSERT_TRUE(JoinContainer(path.c_str(), h, &job));

    const Bytes file = ReadFile(path);
    Bytes body;
    // The order is the body order of the format. Swapping two parts here would move every later
    // offset.
    for (const Bytes* part : {&parts.directory, &parts.records, &parts.audioIndex, &parts.tileData, &parts.audioData})
        body.insert(body.end(), part->begin(), part->end());
    ASSERT_EQ(file.size(), 152 + body.size() + 16);
    EXPECT_EQ(Bytes(file.begin() + 152, file.end() - 16), body);
    EXPECT_EQ(Bytes(file.end() - 16, file.end()), Md5Of(file, 152, file.size() - 16));
    EXPECT_EQ(GetU32(file, 16), 10015u);
    EXPECT_EQ(GetU32(file, 20), 27u);
    EXPECT_EQ(GetU32(file, 120), 2u);
    EXPECT_EQ(GetU32(file, 124), 0u);
    EXPECT_EQ(GetU64(file, 144), 0u);
    EXPECT_EQ(job.nSaveTotal.load(), body.size());
    EXPECT_EQ(job.nSaveDone.load(), body.size());

    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.Header().iFrameCount, 5u);
    EXPECT_EQ(reader.Header().iTileBorder, 2);
}

// The size in the header rules, not the length of the part file. If the eight extra 0x55 bytes
// were copied, the records would start eight bytes late and all later parts would be shifted, so
// the bytes right after the directory are compared with the start of the records.
TEST_F(JoinTest, CopiesOnlyTheRecordedSizeOfALongerPart) {
    parts.WritePartFiles(path);
    Bytes longDirectory = parts.directory;
    longDirectory.insert(longDirectory.end(), 8, 0x55);
    WriteFile(PartPath(path, kPartDirectory), longDirectory);

    const ContainerHeader h = parts.Header();
    ASSERT_TRUE(JoinContainer(path.c_str(), h, &job));
    const Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), 152 + h.BodySize() + 16);
    EXPECT_EQ(Bytes(file.begin() + 152, file.begin() + 152 + parts.directory.size()), parts.directory);
    EXPECT_EQ(Bytes(file.begin() + 152 + parts.directory.size(), file.begin() + 152 + parts.directory.size() + 8),
              Bytes(parts.records.begin(), parts.records.begin() + 8));
    EXPECT_EQ(Bytes(file.end() - 16, file.end()), Md5Of(file, 152, file.size() - 16));
}

// Every part the job writes, and the three ways it can come up short of its recorded size.
struct PartKind {
    const char* suffix;
    // A pointer to member rather than to data, so that the constant table can name parts that
    // exist only once a fixture has built them.
    Bytes SampleParts::*bytes;
};
// A part added to the join belongs in this table too, otherwise its damage goes untested.
const PartKind kJoinedParts[] = {{kPartDirectory, &SampleParts::directory},
                                 {kPartRecords, &SampleParts::records},
                                 {kPartAudioIndex, &SampleParts::audioIndex},
                                 {kPartTileData, &SampleParts::tileData},
                                 {kPartAudioData, &SampleParts::audioData}};
enum class Damage { Missing, Empty, OneByteShort };
const Damage kDamages[] = {Damage::Missing, Damage::Empty, Damage::OneByteShort};

// Expects the part file to be in place already and spoils only that one. `bytes` must not be empty
// for OneByteShort, as the range would then end before it begins.
void DamagePart(const std::string& partPath, const Bytes& bytes, Damage damage) {
    if (damage == Damage::Missing)
        std::filesystem::remove(partPath);
    else
        WriteFile(partPath, damage == Damage::Empty ? Bytes() : Bytes(bytes.begin(), bytes.end() - 1));
}

TEST_F(JoinTest, MissingOrShortPartFailsAndLeavesNoContainer) {
    for (const PartKind& kind : kJoinedParts) {
        for (Damage damage : kDamages) {
            SCOPED_TRACE(testing::Message() << kind.suffix << " damage " << static_cast<int>(damage));
            // With two bytes or more, the part cut by one byte is still not empty, so the last
            // kind of damage differs from the second.
            ASSERT_GT((parts.*kind.bytes).size(), 1u);
            // All parts are written again in each round, so exactly one of them is bad.
            parts.WritePartFiles(path);
            DamagePart(PartPath(path, kind.suffix), parts.*kind.bytes, damage);
            EXPECT_FALSE(JoinContainer(path.c_str(), parts.Header(), &job));
            EXPECT_FALSE(std::filesystem::exists(path));  // no damaged container under the name
            // The job is shared by the fifteen rounds, so this also notices a count that carries
            // on from an earlier join instead of starting again.
            EXPECT_LT(job.nSaveDone.load(), parts.Header().BodySize());
        }
    }
}

// A missing file counts as a loss only when the header records bytes for it. Here both audio sizes
// are 0, so the join succeeds and the file is just header, remaining parts and digest.
TEST_F(JoinTest, MissingPartWithNothingRecordedLosesNothing) {
    parts.WritePartFiles(path);
    std::filesystem::remove(PartPath(path, kPartAudioIndex));
    std::filesystem::remove(PartPath(path, kPartAudioData));
    ContainerHeader h = parts.Header();
    h.SetAudioLayout(0);
    h.lTotalAudioFrameNum = 0;
    h.lAudioHeadInfoSize = 0;
    h.lAudioStreamTotalSize = 0;
    ASSERT_TRUE(JoinContainer(path.c_str(), h, &job));
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.FileLength(), 152 + h.BodySize() + 16);
}

TEST_F(JoinTest, ContainerWithoutAudioHasEmptyAudioParts) {
    parts.iAudioLayoutCode = 0;
    parts.iAudioFrames = 0;
    parts.audioIndex.clear();
    parts.audioData.clear();
    parts.WritePartFiles(path);
    // Starts from a new video header instead of the sample's own, so the audio fields checked
    // below are the ones a video without sound gets: 48000 Hz and format 1, although there are no
    // audio frames.
    ContainerHeader h = NewVideoContainerHeader();
    h.iFaceTiles = 1;
    h.lDirectorySize = parts.directory.size();
    h.lRecordsSize = parts.records.size();
    h.lTileDataSize = parts.tileData.size();
    // A null job is accepted; progress is then simply not reported.
    ASSERT_TRUE(JoinContainer(path.c_str(), h, nullptr));
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.Header().iAudioLayoutCode, 0);
    EXPECT_EQ(reader.Header().lTotalAudioFrameNum, 0u);
    EXPECT_EQ(reader.Header().iAudioSampleRate, 48000);
    EXPECT_EQ(reader.Header().iAudioSampleFormat, 1);
    EXPECT_EQ(reader.Header().lAudioHeadInfoSize + reader.Header().lAudioStreamTotalSize, 0u);
    EXPECT_TRUE(reader.AudioIndex().empty());
}

TEST_F(JoinTest, FailsWhenTheContainerCannotBeCreated) {
    // A directory that already has the container's name keeps a file from being created there.
    std::filesystem::create_directories(path);
    EXPECT_FALSE(JoinContainer(path.c_str(), parts.Header(), &job));
}

// Begins each test with a complete container that also has a preview block behind its digest. The
// part files of the join stay in the folder, so tests overwrite those they need before rebuilding.
class RebuildTest : public JoinTest {
protected:
    void SetUp() override {
        JoinTest::SetUp();
        parts.WritePartFiles(path);
        ASSERT_TRUE(JoinContainer(path.c_str(), parts.Header(), nullptr));
        AppendPreviewBlock(path, 4, 2, false);
    }

    // Rebuilds with `streams` mono audio packets of one frame each; returns success.
    bool ReplaceAudio(uint8_t fill) {
        // One index entry is a packet's size and its offset in the data, so the seven entries read
        // (5, 0), (5, 5) up to (5, 30). Packet s is filled with fill + s, which lets a test tell
        // the streams apart.
        Bytes index, data;
        for (int s = 0; s < 7; ++s) {
            PutU32(index, 5);
            PutU32(index, static_cast<uint32_t>(data.size()));
            data.insert(data.end(), 5, static_cast<uint8_t>(fill + s));
        }
        PadBytes(index);
        PadBytes(data);
        WriteFile(PartPath(path, kPartAudioIndex), index);
        WriteFile(PartPath(path, kPartAudioData), data);
        ContainerHeader old;
        auto body = OpenContainer(path.c_str(), old);
        if (!body) return false;
        NewAudioParts audio;
        // Code 4 stands for seven streams, which is why seven packets make one audio frame.
        audio.iAudioLayoutCode = 4;
        audio.lTotalAudioFrameNum = 1;
        audio.iAudioSampleRate = 8000;
        // Taken after the padding, because the recorded sizes must match the part files to the
        // byte.
        audio.lAudioHeadInfoSize = index.size();
        audio.lAudioStreamTotalSize = data.size();
        if (!RebuildWithAudio(path.c_str(), old, *body, audio, &job)) return false;
        // Lets go of the old container before the commit moves it to the backup name; on Windows a
        // file that is still open can usually not be renamed.
        body.reset();
        return CommitRebuild(path.c_str());
    }
};

TEST_F(RebuildTest, AudioReplacementKeepsVideoAndSwapsAudio) {
    const Bytes before = ReadFile(path);
    ASSERT_TRUE(ReplaceAudio(0x40));
    EXPECT_EQ(ReadFile(PartPath(path, kBackupSuffix)), before);
    EXPECT_FALSE(std::filesystem::exists(PartPath(path, kRebuildSuffix)));

    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    const ContainerHeader& h = reader.Header();
    EXPECT_EQ(h.iAudioLayoutCode, 4);
    EXPECT_EQ(h.iAudioStreams, 7);
    EXPECT_EQ(h.lTotalAudioFrameNum, 1u);
    EXPECT_EQ(h.iAudioSampleRate, 8000);
    EXPECT_EQ(h.iFrameCount, 5u);
    EXPECT_EQ(h.iTileBorder, 2);
    EXPECT_TRUE(reader.Previews().empty());  // the old preview block is not copied
    EXPECT_EQ(reader.FileLength(), h.BodyStart() + h.BodySize() + 16);
    std::vector<uint8_t> packet;
    ASSERT_TRUE(reader.ReadAudioPacket(0, 6, packet));
    // Stream 6 of the fill 0x40 gives 0x46, so the packet comes from the new data and from the
    // right index entry.
    EXPECT_EQ(packet, Bytes(5, 0x46));
    // The video parts are byte for byte the old ones.
    const Bytes after = ReadFile(path);
    // Directory and records lie before the audio index and keep their offsets. The tile data lies
    // behind it and moves by the difference between the two index sizes, hence the separate old
    // and new positions.
    const size_t videoEnd = 152 + parts.directory.size() + parts.records.size();
    EXPECT_EQ(Bytes(after.begin() + 152, after.begin() + videoEnd), Bytes(before.begin() + 152, before.begin() + videoEnd));
    const size_t tilesAt = videoEnd + h.lAudioHeadInfoSize;
    const size_t oldTilesAt = videoEnd + parts.audioIndex.size();
    EXPECT_EQ(Bytes(after.begin() + tilesAt, after.begin() + tilesAt + parts.tileData.size()),
              Bytes(before.begin() + oldTilesAt, before.begin() + oldTilesAt + parts.tileData.size()));
    EXPECT_EQ(job.nSaveDone.load(), h.BodySize());
    EXPECT_EQ(job.nSaveTotal.load(), h.BodySize());
}

// The second commit has to replace the first backup: it then holds the result of the first
// rebuild, and the container from before both is gone. Counting the names shows that no numbered
// or stray backup remains.
TEST_F(RebuildTest, RebuildingTwiceKeepsOnlyTheLatestBackup) {
    ASSERT_TRUE(ReplaceAudio(0x40));
    const Bytes first = ReadFile(path);
    ASSERT_TRUE(ReplaceAudio(0x60));
    EXPECT_EQ(ReadFile(PartPath(path, kBackupSuffix)), first);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename().string().find("bk.omb") != std::string::npos) ++files;
    EXPECT_EQ(files, 1u);
    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    std::vector<uint8_t> packet;
    ASSERT_TRUE(reader.ReadAudioPacket(0, 0, packet));
    EXPECT_EQ(packet, Bytes(5, 0x60));
}

// The subtitle part is the last one in the body, directly before the digest. Its size goes into
// the header, while the audio fields stay those of the sample: layout 3 and three audio frames.
TEST_F(RebuildTest, SubtitleReplacementKeepsEverythingElse) {
    const Bytes subtitles = SubtitlePart({{0, u"你好"}, {5000, u"world"}}, {{100, u"second"}});
    WriteFile(PartPath(path, kPartSubtitles), subtitles);
    ContainerHeader old;
    auto body = OpenContainer(path.c_str(), old);
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(RebuildWithSubtitles(path.c_str(), old, *body, static_cast<uint32_t>(subtitles.size()), &job));
    body.reset();
    ASSERT_TRUE(CommitRebuild(path.c_str()));

    ContainerReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.Header().iSubtitleSize, subtitles.size());
    EXPECT_EQ(reader.Header().iAudioLayoutCode, 3);
    EXPECT_EQ(reader.Header().lTotalAudioFrameNum, 3u);
    ASSERT_EQ(reader.Subtitles()[0].size(), 2u);
    ASSERT_EQ(reader.Subtitles()[1].size(), 1u);
    EXPECT_EQ(reader.Subtitles()[0][0].text, u"你好");
    EXPECT_EQ(reader.Subtitles()[0][1].iStart, 5000u);
    EXPECT_EQ(reader.Subtitles()[0][1].iEnd, 6000u);
    EXPECT_EQ(reader.Subtitles()[1][0].text, u"second");
    const Bytes file = ReadFile(path);
    EXPECT_EQ(Bytes(file.end() - 16 - subtitles.size(), file.end() - 16), subtitles);
}

TEST_F(RebuildTest, FailedRebuildLeavesTheOriginalUntouched) {
    // Old container cut inside its body.
    const Bytes original = ReadFile(path);
    const std::string cut = dir.File("cut.omb");
    // 200 bytes hold the 152-byte header and 48 bytes of body. Opening therefore still works, and
    // the failure has to come from the rebuild.
    WriteFile(cut, Bytes(original.begin(), original.begin() + 200));
    {
        ContainerHeader old;
        auto body = OpenContainer(cut.c_str(), old);
        ASSERT_NE(body, nullptr);
        EXPECT_FALSE(RebuildWithSubtitles(cut.c_str(), old, *body, 8, &job));
    }
    EXPECT_EQ(ReadFile(cut).size(), 200u);
    EXPECT_FALSE(std::filesystem::exists(PartPath(cut, kRebuildSuffix)));
    // Without a finished rebuild file there is nothing to swap in, so the commit must refuse
    // before it touches the container.
    EXPECT_FALSE(CommitRebuild(cut.c_str()));
    EXPECT_EQ(ReadFile(cut).size(), 200u);

    // The new file cannot be created.
    std::filesystem::create_directories(PartPath(path, kRebuildSuffix));
    {
        ContainerHeader old;
        auto body = OpenContainer(path.c_str(), old);
        ASSERT_NE(body, nullptr);
        EXPECT_FALSE(RebuildWithSubtitles(path.c_str(), old, *body, 8, &job));
    }
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_FALSE(std::filesystem::exists(PartPath(path, kBackupSuffix)));
}

TEST_F(RebuildTest, DamagedOldBodyIsRefusedInsteadOfGettingAFreshDigest) {
    // One changed byte anywhere in the old body (also in the parts a rebuild replaces) or in its
    // digest: neither rebuild may give it a digest that covers the damage.
    const Bytes original = ReadFile(path);
    ContainerHeader h;
    ASSERT_NE(OpenContainer(path.c_str(), h), nullptr);
    const uint64_t B = h.BodyStart();
    // In order: first byte of the directory, a byte of the records, first byte of the audio index,
    // a byte of the tile data, last byte of the audio data, and first byte of the digest.
    const uint64_t at[] = {B, B + h.lDirectorySize + 5, B + h.lDirectorySize + h.lRecordsSize,
                           B + h.lDirectorySize + h.lRecordsSize + h.lAudioHeadInfoSize + 3,
                           B + h.BodySize() - 1, B + h.BodySize()};
    const Bytes subtitles = SubtitlePart({{0, u"new"}}, {});
    const auto subtitleSize = static_cast<uint32_t>(subtitles.size());
    WriteFile(PartPath(path, kPartSubtitles), subtitles);
    Bytes index, data;
    // One packet of 4 bytes at offset 0, which makes an 8-byte index; the other 4 of the 8 data
    // bytes serve as padding.
    PutU32(index, 4);
    PutU32(index, 0);
    data.assign(8, 0x11);
    WriteFile(PartPath(path, kPartAudioIndex), index);
    WriteFile(PartPath(path, kPartAudioData), data);
    for (const uint64_t offset : at) {
        for (const bool audio : {false, true}) {
            SCOPED_TRACE(testing::Message() << "byte " << offset << (audio ? " audio" : " subtitles"));
            Bytes damaged = original;
            damaged[offset] ^= 0x01;
            WriteFile(path, damaged);
            ContainerHeader old;
            auto body = OpenContainer(path.c_str(), old);
            ASSERT_NE(body, nullptr);
            // Set to the opposite of the expected answer, so a rebuild that never writes it is
            // noticed. The intact case at the end does the same with true.
            bool bDamaged = false;
            if (audio) {
                // Hides the fixture's member of the same name inside this branch.
                NewAudioParts parts;
                parts.lTotalAudioFrameNum = 1;
                parts.lAudioHeadInfoSize = index.size();
                parts.lAudioStreamTotalSize = data.size();
                EXPECT_FALSE(RebuildWithAudio(path.c_str(), old, *body, parts, &job, &bDamaged));
            } else {
                EXPECT_FALSE(RebuildWithSubtitles(path.c_str(), old, *body, subtitleSize, &job, &bDamaged));
            }
            body.reset();
            EXPECT_TRUE(bDamaged);
            EXPECT_FALSE(std::filesystem::exists(PartPath(path, kRebuildSuffix)));
            EXPECT_EQ(ReadFile(path), damaged);
        }
    }
    // The intact container still rebuilds, and says nothing of damage.
    WriteFile(path, original);
    ContainerHeader old;
    auto body = OpenContainer(path.c_str(), old);
    ASSERT_NE(body, nullptr);
    bool bDamaged = true;
    EXPECT_TRUE(RebuildWithSubtitles(path.c_str(), old, *body, subtitleSize, &job, &bDamaged));
    EXPECT_FALSE(bDamaged);
}

// The rebuild is given the full size of each new part, so a file that is absent, empty or one byte
// short cannot supply it. The old container is intact here, which leaves the new part as the only
// cause of failure.
TEST_F(RebuildTest, MissingOrShortNewPartFailsAndKeepsTheOriginal) {
    const Bytes original = ReadFile(path);
    Bytes index, data;
    for (int s = 0; s < 7; ++s) {
        PutU32(index, 5);
        PutU32(index, static_cast<uint32_t>(data.size()));
        data.insert(data.end(), 5, static_cast<uint8_t>(0x70 + s));
    }
    PadBytes(index);
    PadBytes(data);
    const Bytes subtitles = SubtitlePart({{0, u"lost"}}, {});
    // Points at the byte vectors above instead of copying them; the loop also uses that address to
    // choose between the subtitle and the audio rebuild.
    struct Case { const char* suffix; const Bytes* bytes; };
    const Case cases[] = {{kPartAudioIndex, &index}, {kPartAudioData, &data}, {kPartSubtitles, &subtitles}};
    for (const Case& c : cases) {
        for (Damage damage : kDamages) {
            SCOPED_TRACE(testing::Message() << c.suffix << " damage " << static_cast<int>(damage));
            // Restores all three parts, including the one spoiled in the round before, so that
            // only one is bad at a time.
            WriteFile(PartPath(path, kPartAudioIndex), index);
            WriteFile(PartPath(path, kPartAudioData), data);
            WriteFile(PartPath(path, kPartSubtitles), subtitles);
            DamagePart(PartPath(path, c.suffix), *c.bytes, damage);
            ContainerHeader old;
            auto body = OpenContainer(path.c_str(), old);
            ASSERT_NE(body, nullptr);
            if (c.bytes == &subtitles) {
                EXPECT_FALSE(RebuildWithSubtitles(path.c_str(), old, *body, static_cast<uint32_t>(subtitles.size()), &job));
            } else {
                NewAudioParts audio;
                audio.iAudioLayoutCode = 4;
                audio.lTotalAudioFrameNum = 1;
                audio.lAudioHeadInfoSize = index.size();
                audio.lAudioStreamTotalSize = data.size();
                EXPECT_FALSE(RebuildWithAudio(path.c_str(), old, *body, audio, &job));
            }
            body.reset();
            EXPECT_FALSE(std::filesystem::exists(PartPath(path, kRebuildSuffix)));
            // Calling the commit after a failed rebuild must be harmless: it reports failure and
            // the container keeps its bytes.
            EXPECT_FALSE(CommitRebuild(path.c_str()));
            EXPECT_EQ(ReadFile(path), original);
        }
    }
}

}  // namespace
