// CDN packaging: the timing rule that attaches audio and subtitles to batches, the index and
// piece files compared byte for byte with files built from the format description, and the
// containers the packager must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "CdnTestData.h"
#include "ConvertOmvFormat.h"
#include "container/CdnPackager.h"
#include "support/TestSupport.h"

using namespace containertest;
using namespace cdntest;

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Batches ending at `ends`, with `audioFrames` audio frames and subtitles starting at `starts`.
CdnPackage TimingPackage(int32_t num, int32_t den, int32_t rate, int32_t samplesPerFrame,
                         const std::vector<uint32_t>& ends, size_t audioFrames, const std::vector<uint32_t>& starts) {
    CdnPackage p;
    p.header.iFrameRateNum = num;
    p.header.iFrameRateDen = den;
    p.header.iAudioSampleRate = rate;
    p.header.iSamplesPerAudioFrame = samplesPerFrame;
    uint32_t first = 0;
    for (uint32_t end : ends) {
        CdnBatch b;
        b.iFirstFrame = first;
        b.iEndFrame = end;
        p.vBatches.push_back(b);
        first = end;
    }
    p.vAudioFrames.resize(audioFrames);
    for (uint32_t start : starts) p.vSubtitles.push_back({start, start + 1, u""});
    return p;
}

TEST(CdnTiming, WorkedExampleAndLongSubtitleTimes) {
    EXPECT_EQ(CdnBatchEndMicros(31, 25, 1), 1240000);
    EXPECT_EQ(CdnBatchEndMicros(62, 25, 1), 2480000);
    EXPECT_EQ(CdnBatchEndMicros(3, 30000, 1001), 100100);

    // 25 frames per second, 48000 Hz, 1024 samples a frame: the first batch takes audio frames
    // 0 to 57, the second 58 to 115; a subtitle at 1,239 ms goes to the first, 1,240 ms to the
    // second. At 72 minutes a subtitle needs its start in 64-bit microseconds.
    CdnPackage p = TimingPackage(25, 1, 48000, 1024, {31, 62, 108000, 108001}, 300, {1239, 1240, 4320000});
    AttachCdnMedia(p, nullptr);
    EXPECT_EQ(p.vBatches[0].nFirstAudio, 0u);
    EXPECT_EQ(p.vBatches[0].nAudioCount, 58u);
    EXPECT_EQ(p.vBatches[1].nFirstAudio, 58u);
    EXPECT_EQ(p.vBatches[1].nAudioCount, 58u);
    EXPECT_EQ(p.vBatches[2].nAudioCount, 300u - 116u) << "limited by the audio frames there are";
    EXPECT_EQ(p.vBatches[3].nAudioCount, 0u);
    EXPECT_EQ(p.vBatches[0].nSubtitleCount, 1u);
    EXPECT_EQ(p.vBatches[1].nFirstSubtitle, 1u);
    EXPECT_EQ(p.vBatches[1].nSubtitleCount, 1u);
    EXPECT_EQ(p.vBatches[2].nSubtitleCount, 0u) << "108000 frames end exactly at 4,320,000 ms";
    EXPECT_EQ(p.vBatches[3].nFirstSubtitle, 2u);
    EXPECT_EQ(p.vBatches[3].nSubtitleCount, 1u);
}

TEST(CdnTiming, ZeroRatesDoNotDivideByZero) {
    struct Case {
        const char* name;
        int32_t num, den, rate, samplesPerFrame;
        size_t expectedFirstBatchAudio;
    };
    const Case cases[] = {
        {"numerator 0 reads as 1", 0, 1, 1024, 1024, 5},      // 5 frames end at 5 s: one audio frame a second
        {"samples per frame 0 reads as 1", 1, 1, 4, 0, 10},   // 4 audio frames a second, limited to 10
        {"denominator 0 gives time 0", 25, 0, 48000, 1024, 0},
        {"negative rate takes nothing", 25, 1, -48000, 1024, 0},
    };
    for (const Case& c : cases) {
        CdnPackage p = TimingPackage(c.num, c.den, c.rate, c.samplesPerFrame, {5}, 10, {});
        AttachCdnMedia(p, nullptr);
        EXPECT_EQ(p.vBatches[0].nAudioCount, c.expectedFirstBatchAudio) << c.name;
    }
}

TEST(CdnNames, PieceNamesPadTilesAndBatch) {
    EXPECT_EQ(CdnIndexPath("/v/movie", "zip"), "/v/movie.zip");
    EXPECT_EQ(CdnPiecePath("/v/movie", 6, 1, 0, "zip"), "/v/movie/KALO_A061_00000.zip");
    EXPECT_EQ(CdnPiecePath("/v/movie", 12, 0, 42, "omn"), "/v/movie/KALO_A120_00042.omn");
    EXPECT_EQ(CdnPiecePath("/v/movie", 5, 0, 123456, "pkom"), "/v/movie/KALO_A050_123456.pkom");
}

class CdnPackaging : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"cdn_packager_" + TestName()};
    std::string path = dir.File("movie.omb");

    // Loads, attaches and writes; the load's code when it refuses.
    int Package(const std::string& suffix, bool* written = nullptr) {
        CdnPackage p;
        const int code = LoadCdnPackage(path, suffix, p);
        if (code != kCdnAccepted) return code;
        AttachCdnMedia(p, nullptr);
        const bool ok = WriteCdnFiles(p, nullptr);
        if (written != nullptr) *written = ok;
        return code;
    }

    std::vector<std::string> FilesBesideAndInFolder() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
            if (e.is_regular_file()) names.push_back(std::filesystem::relative(e.path(), dir.Path()).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CdnPackaging, FilesMatchTheFormatByteForByte) {
    struct Case {
        const char* name;
        int32_t layoutCode;
        uint32_t audioFrames;
        int streamsInPiece;
        bool subtitles;
    };
    // Batch 0 ends at 100 ms and takes audio frames 0-3 (44100 * 0.1 / 1024 = 4.3); batch 1
    // ends at 166.666 ms and takes 4-6. Subtitles at 10 and 99 ms go to batch 0, 100 ms to
    // batch 1, 170 ms to none; the second layer never reaches the pieces.
    const Case cases[] = {
        {"four streams and subtitles", 3, 7, 4, true},
        {"stereo, no subtitles", 1, 7, 1, false},
        {"no audio", 1, 0, 1, true},
        {"unknown layout code: frames without packets", 9, 7, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Folder(path));
        const Subtitles first = c.subtitles ? Subtitles{{10, u"a"}, {99, u"字幕"}, {100, u"b"}, {170, u"late"}} : Subtitles{};
        SampleContainer sample(c.layoutCode, c.audioFrames, first, c.subtitles ? Subtitles{{5, u"x"}} : Subtitles{});
        ASSERT_TRUE(sample.Write(path));
        bool written = false;
        ASSERT_EQ(Package("pkom", &written), kCdnAccepted);
        ASSERT_TRUE(written);

        const Bytes container = ReadFile(path);
        EXPECT_EQ(ReadFile(Folder(path) + ".pkom"), sample.ExpectedIndex(container));
        const uint32_t split = std::min(4u, c.audioFrames), end = std::min(7u, c.audioFrames);
        const Subtitles early = c.subtitles ? Subtitles{{10, u"a"}, {99, u"字幕"}} : Subtitles{};
        const Subtitles later = c.subtitles ? Subtitles{{100, u"b"}} : Subtitles{};
        EXPECT_EQ(ReadFile(Piece(path, 0, "pkom")), sample.ExpectedPiece(0, c.streamsInPiece, 0, split, early));
        EXPECT_EQ(ReadFile(Piece(path, 1, "pkom")), sample.ExpectedPiece(1, c.streamsInPiece, split, end, later));
        EXPECT_FALSE(std::filesystem::exists(Piece(path, 2, "pkom")));
    }
    // A second packaging replaces the files and leaves no temporary file behind.
    ASSERT_EQ(Package("pkom"), kCdnAccepted);
    for (const std::string& name : FilesBesideAndInFolder())
        EXPECT_EQ(name.find(".saving"), std::string::npos) << name;
}

TEST_F(CdnPackaging, ACommentMovesTheBodyAndIsPaddedInTheIndex) {
    SampleContainer sample(1, 7, {{10, u"a"}});
    ASSERT_TRUE(sample.Write(path));
    const Bytes plain = ReadFile(path);
    // A 5-byte comment: the body moves from 152 to 160, the index pads 141 bytes to 144.
    Bytes withComment(plain.begin(), plain.begin() + 152);
    withComment[144] = 5;
    for (char c : {'h', 'e', 'l', 'l', 'o', '\0', '\0', '\0'}) withComment.push_back(static_cast<uint8_t>(c));
    withComment.insert(withComment.end(), plain.begin() + 152, plain.end());
    WriteFile(path, withComment);
    ASSERT_EQ(Package("zip"), kCdnAccepted);

    Bytes expected(withComment.begin() + 16, withComment.begin() + 157);
    expected.insert(expected.end(), {0, 0, 0});
    const Bytes plainIndex = sample.ExpectedIndex(plain);
    expected.insert(expected.end(), plainIndex.begin() + 136, plainIndex.end());
    EXPECT_EQ(ReadFile(Folder(path) + ".zip"), expected);
    EXPECT_EQ(ReadFile(Piece(path, 0, "zip")), sample.ExpectedPiece(0, 1, 0, 4, {{10, u"a"}}));
}

// Patches bytes of a good container; offsets of the sample with an empty comment (body at 152,
// directory of two 12-byte entries padded to 24, batch 0 records of 3 frames, 24 tiles).
struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    int expected;
};

void SetU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void SetU64(Bytes& b, size_t at, uint64_t v) {
    SetU32(b, at, static_cast<uint32_t>(v));
    SetU32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

TEST_F(CdnPackaging, RefusesWhatIsNoContainerOrIsDamaged) {
    SampleContainer sample(3, 7, {{10, u"a"}});
    ASSERT_TRUE(sample.Write(path));
    const Bytes good = ReadFile(path);
    const size_t audioIndexAt = 152 + GetU64(good, 72) + GetU64(good, 80);
    const size_t subtitlesAt = good.size() - 16 - GetU32(good, 124);
    const Damage cases[] = {
        {"intact", [](Bytes&) {}, kCdnAccepted},
        {"older signature", [](Bytes& b) { std::copy(kContainerSignatureAlt.begin(), kContainerSignatureAlt.end(), b.begin()); }, kCdnAccepted},
        {"version 10013", [](Bytes& b) { SetU32(b, 16, 10013); }, kCdnAccepted},
        {"numerator 0", [](Bytes& b) { SetU32(b, 40, 0); }, kCdnAccepted},
        {"foreign signature", [](Bytes& b) { b[3] ^= 1; }, kCdnNotContainer},
        {"empty file", [](Bytes& b) { b.clear(); }, kCdnNotContainer},
        {"version 10012", [](Bytes& b) { SetU32(b, 16, 10012); }, kCdnOldVersion},
        {"negative version is not new", [](Bytes& b) { SetU32(b, 16, 0x80000000u); }, kCdnAccepted},
        {"header cut short", [](Bytes& b) { b.resize(100); }, kCdnDamaged},
        {"comment longer than the file", [](Bytes& b) { SetU64(b, 144, 1u << 30); }, kCdnDamaged},
        {"body cut short", [](Bytes& b) { b.resize(b.size() - 17 - 8); }, kCdnDamaged},
        {"tile data size beyond the file", [](Bytes& b) { SetU64(b, 88, 1ull << 40); }, kCdnDamaged},
        {"0 tiles per face", [](Bytes& b) { SetU32(b, 28, 0); }, kCdnDamaged},
        {"33 tiles per face", [](Bytes& b) { SetU32(b, 28, 33); }, kCdnDamaged},
        {"batch ends before it starts", [](Bytes& b) { SetU32(b, 156, 0); SetU32(b, 152, 2); }, kCdnDamaged},
        {"batch of 32 frames", [](Bytes& b) { SetU32(b, 156, 32); }, kCdnDamaged},
        {"records beyond their part", [](Bytes& b) { SetU32(b, 172, 0xFFFFFF00u); }, kCdnDamaged},
        {"audio frame count beyond the index", [](Bytes& b) { SetU32(b, 56, 0xFFFFFFFFu); }, kCdnDamaged},
        {"unknown layout, frame count beyond the index", [](Bytes& b) { SetU32(b, 52, 9); SetU32(b, 56, 1u << 28); }, kCdnDamaged},
        {"audio packet beyond the audio data", [&](Bytes& b) { SetU32(b, audioIndexAt + 4, 0x7FFFFFFF); }, kCdnDamaged},
        {"subtitle count beyond the part", [&](Bytes& b) { SetU32(b, subtitlesAt, 0xFFFFFFFFu); }, kCdnDamaged},
        {"subtitle text beyond the part", [&](Bytes& b) { SetU32(b, subtitlesAt + 16, 4000); }, kCdnDamaged},
    };
    for (const Damage& c : cases) {
        Bytes bytes = good;
        c.apply(bytes);
        WriteFile(path, bytes);
        CdnPackage p;
        EXPECT_EQ(LoadCdnPackage(path, "zip", p), c.expected) << c.name;
    }
}

TEST_F(CdnPackaging, RandomDamageNeverReadsOrWritesBeyondTheFile) {
    SampleContainer sample(3, 7, {{10, u"a"}, {120, u"b"}});
    ASSERT_TRUE(sample.Write(path));
    const Bytes good = ReadFile(path);
    std::mt19937 random(12345);
    int packaged = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = good;
        for (int i = 0; i < 4; ++i) {
            std::uniform_int_distribution<size_t> at(16, bytes.size() - 1);
            bytes[at(random)] = static_cast<uint8_t>(random());
        }
        WriteFile(path, bytes);
        std::filesystem::remove_all(Folder(path));
        bool written = false;
        if (Package("zip", &written) != kCdnAccepted || !written) continue;
        ++packaged;
        // Pieces hold bytes of the container only once each (plus 5 bytes per record and a few
        // counts), so none can outgrow the file by much.
        for (const auto& e : std::filesystem::directory_iterator(Folder(path)))
            EXPECT_LT(e.file_size(), 2 * bytes.size()) << "round " << round;
    }
    EXPECT_GT(packaged, 30) << "most damage lands in stream bytes, which the packager copies as they are";
}

TEST_F(CdnPackaging, AStreamOutsideTheTileDataFailsAndLeavesNoFile) {
    SampleContainer sample(1, 7);
    ASSERT_TRUE(sample.Write(path));
    Bytes bytes = ReadFile(path);
    // Offset table 0, tile 5 of batch 1: its stream would start past the tile data part.
    const size_t batch1Records = 152 + GetU64(bytes, 72) + GetU32(bytes, 152 + 12 + 8);
    SetU64(bytes, batch1Records + 2 * 24 * 20 + 5 * 8, GetU64(bytes, 88));
    WriteFile(path, bytes);

    bool written = true;
    ASSERT_EQ(Package("zip", &written), kCdnAccepted) << "the records are read batch by batch by the job";
    EXPECT_FALSE(written);
    const auto files = FilesBesideAndInFolder();
    EXPECT_EQ(files, (std::vector<std::string>{"movie.omb"}))
        << "nothing of the failed set stays: not the complete first piece, no index, no temporary file";
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "movie")) << "nor the folder made for it";
}

TEST_F(CdnPackaging, AFailedPackagingLeavesTheEarlierSetWhole) {
    SampleContainer sample(1, 7);
    ASSERT_TRUE(sample.Write(path));
    bool written = false;
    ASSERT_EQ(Package("zip", &written), kCdnAccepted);
    ASSERT_TRUE(written);
    auto contents = [&] {
        std::map<std::string, Bytes> files;
        for (const std::string& name : FilesBesideAndInFolder()) files[name] = ReadFile((dir.Path() / name).string());
        return files;
    };
    // Stands for the set of an earlier version of the container: bytes the new set cannot have.
    for (const auto& [name, data] : contents())
        if (name != std::filesystem::path(path).filename().string())
            WriteFile((dir.Path() / name).string(), Bytes(data.size(), 0xA5));
    const auto earlier = contents();
    ASSERT_EQ(earlier.size(), 4u) << "container, index and two pieces";

    // A stream of batch 1 now points past the tile data: piece 0 can be written, piece 1 not.
    Bytes bytes = ReadFile(path);
    const size_t batch1Records = 152 + GetU64(bytes, 72) + GetU32(bytes, 152 + 12 + 8);
    SetU64(bytes, batch1Records + 2 * 24 * 20 + 5 * 8, GetU64(bytes, 88));
    WriteFile(path, bytes);
    written = true;
    ASSERT_EQ(Package("zip", &written), kCdnAccepted);
    EXPECT_FALSE(written);
    auto now = contents();
    now[std::filesystem::path(path).filename().string()] = earlier.at(std::filesystem::path(path).filename().string());
    EXPECT_EQ(now, earlier) << "the earlier index and pieces, byte for byte, and nothing else";
}

}  // namespace
