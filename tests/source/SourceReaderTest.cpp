/*
 * Checks SourceReader and the functions around it by their results: ranges, planes, counters and
 * queued messages. The plan tests feed hand-made frame ranges to merging and splitting, and the
 * scan test then checks the combined effect on a real file. The file tests open small fixtures
 * made on demand and scan, decode, close or reopen them, while the push tests place frames in the
 * reader's queue under its lock. The fixture class empties the message queue before and after each
 * of its tests, because that queue and the message handler are globals that outlive the reader.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "SourceFixtures.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

namespace {

void IgnoreMessage(const char*) {}

// FFmpeg's own complaints about the damaged test files stay off the console.
[[maybe_unused]] const int kQuietFfmpeg = (av_log_set_level(AV_LOG_QUIET), 0);

// Messages are queued (no message thread runs) and read back with TakeQueuedMessages.
class SourceReaderTest : public ::testing::Test {
protected:
    // Emptying the queue here lets a test compare the whole list of messages with what it expects,
    // with nothing left over from an earlier test.
    void SetUp() override {
        g_pfnMessage = IgnoreMessage;
        TakeQueuedMessages();
    }
    // The reader is closed first and the queue emptied last, so a message posted during closing
    // cannot reach the next test.
    void TearDown() override {
        reader.CloseSource();
        g_pfnMessage = nullptr;
        TakeQueuedMessages();
    }

    // Pictures delivered until the end of the source (bounded, so a fault cannot hang the test).
    int CountPictures(int limit = 2000) {
        // The default limit of 2000 is twice the longest fixture, the 1000 frames of PlanVideo, so
        // a correct reader reaches the end of its source before the limit.
        int n = 0;
        while (n < limit && reader.NextPicture()) ++n;
        return n;
    }

    // GoogleTest builds a new fixture object for each test, so flags set on this reader do not
    // carry over. Globals such as g_bHighDepthSource do carry over.
    SourceReader reader;
};

// Turns a list of bounds into touching half-open ranges: {0, 100, 700} becomes [0, 100) and [100,
// 700). Fewer than two bounds give an empty plan, because i + 1 < b.size() fails at once.
std::vector<KeyRange> Plan(std::initializer_list<uint32_t> bounds) {
    std::vector<KeyRange> plan;
    const std::vector<uint32_t> b(bounds);
    for (std::size_t i = 0; i + 1 < b.size(); ++i) plan.push_back({b[i], b[i + 1]});
    return plan;
}

// Every range is contiguous with the previous one, from `first` to `end`, and no longer than L.
void ExpectCovers(const std::vector<KeyRange>& plan, uint32_t first, uint32_t end, uint32_t longest) {
    // The check for an empty plan must come before front() and back(), which need an element. A
    // fatal assertion in a helper returns from the helper only, so the calling test runs on.
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front().first, first);
    EXPECT_EQ(plan.back().end, end);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_GT(plan[i].end, plan[i].first);
        EXPECT_LE(plan[i].end - plan[i].first, longest);
        if (i > 0) {
            EXPECT_EQ(plan[i].first, plan[i - 1].end);
        }
    }
}

}  // namespace

TEST(KeyPlan, LongestRangeByFrameRate) {
    // The expected values fit 1.2 times the frame rate, rounded down and held between 1 and 31: 24
    // gives 28.8 and so 28, 25 gives 30, and 30 gives 36, which is cut to 31. Zero and negative
    // rates give 1, a positive rate over a zero denominator gives 31, and 0/0 gives 1.
    struct Case { int64_t num, den; uint32_t longest; };
    const Case cases[] = {
        {30, 1, 31}, {60, 1, 31},      {25, 1, 30}, {24, 1, 28}, {30000, 1001, 31}, {24000, 1001, 28},
        {1, 1, 1},   {0, 1, 1},        {-5, 1, 1},  {5, 0, 31},  {0, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(LongestKeyRange(c.num, c.den), c.longest) << c.num << "/" << c.den;
}

TEST(KeyPlan, MergeShortRanges) {
    // A range is short below 496 frames, as the pair 495 and 496 shows. In the first case the
    // lengths are 100, 600 and 300: the first joins its right neighbour to make [0, 700), then the
    // last joins that. A plan that is still short as a whole after merging, such as 300 frames in
    // all, is emptied rather than kept as one range.
    struct Case { const char* name; std::vector<KeyRange> in, out; };
    const Case cases[] = {
        {"first joins next, last joins previous", Plan({0, 100, 700, 1000}), Plan({0, 1000})},
        {"short last range", Plan({0, 600, 1300, 1500}), Plan({0, 600, 1500})},
        {"middle joins previous on a tie", Plan({0, 600, 700, 1300}), Plan({0, 700, 1300})},
        {"middle joins a strictly shorter next", Plan({0, 600, 700, 1200}), Plan({0, 600, 1200})},
        {"a chain of short ranges", Plan({0, 100, 200, 300, 1000}), Plan({0, 1000})},
        {"single short range", Plan({0, 495}), {}},
        {"single long enough range", Plan({0, 496}), Plan({0, 496})},
        {"all short", Plan({0, 100, 200, 300}), {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        // Merging works in place, so each case is copied and its input stays as written.
        std::vector<KeyRange> plan = c.in;
        MergeShortRanges(plan);
        EXPECT_EQ(plan, c.out) << c.name;
    }
}

TEST(KeyPlan, SplitLongRanges) {
    std::vector<KeyRange> plan = Plan({0, 1000});
    SplitLongRanges(plan, 31);
    // 1000 / 31 rounds up to 33 ranges. 33 * 30 is 990, so ten of them take one frame more and
    // have 31, which is why the lengths below may only be 30 or 31.
    ASSERT_EQ(plan.size(), 33u);
    EXPECT_EQ(plan[0], (KeyRange{0, 30}));
    EXPECT_EQ(plan[1], (KeyRange{30, 60}));
    ExpectCovers(plan, 0, 1000, 31);
    for (const KeyRange& r : plan) EXPECT_GE(r.end - r.first, 30u);

    plan = Plan({0, 600, 1500});
    SplitLongRanges(plan, 31);
    // Each range is split by itself, so the bound at 600 survives: 600 / 31 rounds up to 20 parts
    // and 900 / 31 to 30 parts, all of 30 frames.
    ASSERT_EQ(plan.size(), 20u + 30u);
    EXPECT_EQ(plan[19], (KeyRange{570, 600}));
    EXPECT_EQ(plan[20], (KeyRange{600, 630}));
    ExpectCovers(plan, 0, 1500, 31);

    // These cases sit on the edges of the limit. 62 frames make exactly two ranges of 31, while
    // one frame more needs three, and these are evened out to 21 each instead of 31, 31 and 1. A
    // range of exactly 31 stays whole, and a start other than 0 is kept.
    struct Case { std::vector<KeyRange> in; uint32_t longest; std::vector<KeyRange> out; };
    const Case cases[] = {
        {Plan({0, 62}), 31, Plan({0, 31, 62})},
        {Plan({0, 63}), 31, Plan({0, 21, 42, 63})},
        {Plan({5, 36}), 31, Plan({5, 36})},
        {Plan({10, 13}), 1, Plan({10, 11, 12, 13})},
        {Plan({10, 13}), 0, Plan({10, 11, 12, 13})},  // a zero limit acts as 1
    };
    for (const Case& c : cases) {
        std::vector<KeyRange> p = c.in;
        SplitLongRanges(p, c.longest);
        EXPECT_EQ(p, c.out);
    }
}

TEST(KeyPlan, FrameByFramePlanGrowth) {
    SourceReader reader;
    // A non-key frame on an empty plan still opens a range; 31 frames fill a range.
    for (int i = 0; i < 32; ++i) reader.ExtendPushPlan(false);
    // Frames 0 to 30 fill the first range, so frame 31 opens a second one although it is no key
    // frame.
    EXPECT_EQ(reader.vKeyPlan, Plan({0, 31, 32}));
    // A key frame opens a new range at 32 even though the range before it holds a single frame,
    // and the next plain frame lengthens the new range to [32, 34).
    reader.ExtendPushPlan(true);
    reader.ExtendPushPlan(false);
    EXPECT_EQ(reader.vKeyPlan, Plan({0, 31, 32, 34}));
    for (uint32_t n : {0u, 31u, 32u}) EXPECT_TRUE(reader.IsKeyFrameStart(n)) << n;
    // 34 is the end of the last range and not the start of one, so it does not count as a key
    // frame start.
    for (uint32_t n : {1u, 30u, 33u, 34u}) EXPECT_FALSE(reader.IsKeyFrameStart(n)) << n;
}

TEST(SourcePath, HdrSuffixes) {
    // The suffix is compared without regard to case, must stand at the very end and needs at least
    // one character before it, so ".hdr" alone is no picture name.
    struct Case { const char* path; bool hdr; };
    const Case cases[] = {
        {"pano.hdr", true},  {"PANO.HDR", true},     {"a.Rgbe", true},  {"a.xyze", true},   {"x.hdr", true},
        {".hdr", false},     {".rgbe", false},       {"a.rgbe", true},  {"a.hdr.mp4", false}, {"hdr", false},
        {"a.xyz", false},    {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHdrSourcePath(c.path), c.hdr) << c.path;
    EXPECT_FALSE(IsHdrSourcePath(nullptr));
}

TEST(SourcePixelFormats, HighDepthMeansMoreThanEightBits) {
    // What counts is the depth of one component, not the bits per pixel: GBRP is not high although
    // it has three 8-bit planes, and P010LE is high with its 10-bit samples.
    struct Case { AVPixelFormat format; bool high; };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, false},     {AV_PIX_FMT_NV12, false},       {AV_PIX_FMT_GBRP, false},
        {AV_PIX_FMT_YUVA422P, false},    {AV_PIX_FMT_YUV420P10LE, true}, {AV_PIX_FMT_YUV420P16LE, true},
        {AV_PIX_FMT_RGB48LE, true},      {AV_PIX_FMT_P010LE, true},      {AV_PIX_FMT_NONE, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHighDepthFormat(c.format), c.high) << c.format;
    EXPECT_EQ(PixelFormatForCode(1), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(PixelFormatForCode(9), AV_PIX_FMT_YUV444P12LE);
    EXPECT_EQ(PixelFormatForCode(15), AV_PIX_FMT_ABGR);
    // Valid codes run from 1 to 15. The values just outside, 0 and 16, give AV_PIX_FMT_NONE, and
    // PushedFramesThatCannotBeConverted relies on the same two codes being refused.
    EXPECT_EQ(PixelFormatForCode(0), AV_PIX_FMT_NONE);
    EXPECT_EQ(PixelFormatForCode(16), AV_PIX_FMT_NONE);
}

TEST_F(SourceReaderTest, ScanBuildsTheKeyFramePlan) {
    const std::string path = sourcetest::PlanVideo();
    // Fixture returns an empty string when the ffmpeg command fails, so a missing tool stops the
    // test here instead of showing up as a reader failure.
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    EXPECT_EQ(reader.iSourceWidth, 16);
    EXPECT_EQ(reader.iVideoFrames, 1000u);

    OmvFile job(false, false);
    // A wrong total is set beforehand to show that the scan replaces it with the frames it
    // counted.
    job.iFramesTotal = 5;
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesDone, 1000);
    EXPECT_EQ(job.iFramesTotal, 1000);
    EXPECT_EQ(job.iAudioTotal, 0);
    EXPECT_EQ(reader.iVideoFrames, 1000u);
    EXPECT_GT(reader.nVideoBitRate, 0);
    // The key frames at 0, 100 and 700 give ranges of 100, 600 and 300 frames. Merging joins them
    // into [0, 1000), and splitting cuts that into 33 ranges, so the planned starts no longer
    // match the key frames of the file.
    ASSERT_EQ(reader.vKeyPlan.size(), 33u);
    EXPECT_EQ(reader.vKeyPlan[0], (KeyRange{0, 30}));
    ExpectCovers(reader.vKeyPlan, 0, 1000, 31);
    EXPECT_TRUE(reader.IsKeyFrameStart(0));
    EXPECT_TRUE(reader.IsKeyFrameStart(30));
    EXPECT_FALSE(reader.IsKeyFrameStart(31));

    // The scan leaves the reader at the first picture.
    EXPECT_EQ(CountPictures(), 1000);
}

TEST_F(SourceReaderTest, CancelledScanReadsNothing) {
    ASSERT_TRUE(reader.OpenSource(sourcetest::PlanVideo().c_str()));
    OmvFile job(false, false);
    // The flag is set before the scan starts, so the scan must see it before it counts a frame.
    // The reader has to stay usable afterwards, which the last check shows.
    job.bCancel = true;
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesDone, 0);
    EXPECT_TRUE(reader.vKeyPlan.empty());
    EXPECT_EQ(reader.iVideoFrames, 1000u);  // counts of the open stay
    EXPECT_TRUE(reader.NextPicture());
}

TEST_F(SourceReaderTest, DelayedPicturesComeAtTheEnd) {
    ASSERT_TRUE(reader.OpenSource(sourcetest::BFrameVideo().c_str()));
    OmvFile job(false, false);
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesTotal, 12);
    EXPECT_TRUE(reader.vKeyPlan.empty());  // shorter than 496 frames
    // With an empty plan frame 0 is still a key frame start, and it is the only one of the two
    // frames asked for.
    EXPECT_TRUE(reader.IsKeyFrameStart(0));
    EXPECT_FALSE(reader.IsKeyFrameStart(1));

    EXPECT_EQ(CountPictures(), 12);
    // This confirms that the decoder really reorders pictures in this file. Without that, a count
    // of 12 would not show that the held-back pictures are fetched at the end.
    EXPECT_GT(reader.m_in_dec_ctx->has_b_frames, 0);
    EXPECT_FALSE(reader.NextPicture());
    EXPECT_TRUE(TakeQueuedMessages().empty());  // the end of the source posts nothing
}

// Decoding ahead on a thread of its own hands over the same pictures in the same order, ends
// where the source ends, and reads on by itself past the pictures it was asked for.
TEST_F(SourceReaderTest, ReadingAheadDeliversTheSamePictures) {
    const std::string path = sourcetest::CountingVideo();
    using Picture = std::array<std::vector<uint16_t>, 3>;
    // Copies the three planes of each picture, because the next call to NextPicture fills the same
    // vectors again. The bound of 100 stops a reader that never reports the end.
    auto readAll = [&] {
        std::vector<Picture> pictures;
        while (pictures.size() < 100 && reader.NextPicture())
            pictures.push_back({reader.vPlaneY, reader.vPlaneU, reader.vPlaneV});
        return pictures;
    };
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    const std::vector<Picture> plain = readAll();
    ASSERT_EQ(plain.size(), 12u);
    for (size_t k = 1; k < plain.size(); ++k)
        ASSERT_NE(plain[k - 1][0], plain[k][0]) << k;  // distinct pictures, so that order shows

    // The numbers asked for lie below, at and above the 12 pictures of the file. The result must
    // be the same each time: asking for 1 must not cut the reading short, and asking for 30 must
    // not wait for pictures that do not exist.
    for (uint32_t asked : {1u, 5u, 12u, 30u}) {
        // Closing comes first because OpenSource refuses a reader whose container is still open.
        reader.CloseSource();
        ASSERT_TRUE(reader.OpenSource(path.c_str()));
        reader.StartReadingAhead(asked);
        const std::vector<Picture> ahead = readAll();
        EXPECT_EQ(ahead.size(), plain.size()) << asked;
        for (size_t k = 0; k < std::min(ahead.size(), plain.size()); ++k)
            EXPECT_EQ(ahead[k], plain[k]) << asked << " picture " << k;
        EXPECT_FALSE(reader.NextPicture()) << asked;
        reader.StopReadingAhead();
    }
    EXPECT_TRUE(TakeQueuedMessages().empty());

    // Stopped, closed or destroyed with a picture being decoded: no hang, and the source reads
    // again from its start.
    reader.CloseSource();
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    reader.StartReadingAhead(12);
    ASSERT_TRUE(reader.NextPicture());
    // Reopening happens while reading ahead is active and one picture has been taken. All 12
    // pictures must follow from the first, so none decoded before the reopening may slip in.
    reader.ReopenSource();
    EXPECT_EQ(readAll(), plain);
    {
        // The inner scope destroys this reader while it is still reading ahead, with no call to
        // StopReadingAhead or CloseSource, so the destructor has to end the thread by itself.
        SourceReader other;
        ASSERT_TRUE(other.OpenSource(path.c_str()));
        other.StartReadingAhead(12);
        ASSERT_TRUE(other.NextPicture());
    }
}

TEST_F(SourceReaderTest, PlanesFlipAndChromaLayout) {
    const std::string path = sourcetest::RowsVideo();
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    EXPECT_FALSE(g_bHighDepthSource);
    // The level span follows the source depth and is set by OpenSource: 108 here for 8 bits, and
    // 36 for the 10-bit source in TenBitSourceSetsHighDepth.
    EXPECT_EQ(g_iLevelSpanMin, 108);
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.iPictureWidth, 16);
    EXPECT_EQ(reader.iPictureHeight, 8);
    ASSERT_EQ(reader.vPlaneY.size(), 128u);
    ASSERT_EQ(reader.vPlaneU.size(), 32u);
    ASSERT_EQ(reader.vPlaneV.size(), 32u);
    // These copies of the upright planes are the reference for the flipped readings below, which
    // overwrite the reader's own planes.
    const auto y = reader.vPlaneY, u = reader.vPlaneU, v = reader.vPlaneV;
    // 8-bit levels become 16-bit levels of the same rows.
    for (int row = 0; row < 8; ++row) EXPECT_NEAR(y[row * 16 + 5], (16 + 28 * row) * 256, 300) << row;
    for (int row = 0; row < 4; ++row) EXPECT_NEAR(u[row * 8 + 3], (60 + 40 * row) * 256, 300) << row;
    for (int row = 0; row < 4; ++row) EXPECT_NEAR(v[row * 8 + 3], (200 - 40 * row) * 256, 300) << row;

    // Flipped: the first row is the source's last row, for every plane.
    reader.CloseSource();
    reader.bFlipSource = true;
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    ASSERT_TRUE(reader.NextPicture());
    auto reversed = [](const std::vector<uint16_t>& plane, int width) {
        std::vector<uint16_t> out;
        const int rows = static_cast<int>(plane.size()) / width;
        for (int r = rows - 1; r >= 0; --r) out.insert(out.end(), plane.begin() + r * width, plane.begin() + (r + 1) * width);
        return out;
    };
    EXPECT_EQ(reader.vPlaneY, reversed(y, 16));
    EXPECT_EQ(reader.vPlaneU, reversed(u, 8));
    EXPECT_EQ(reader.vPlaneV, reversed(v, 8));

    // 4:4:4: full-size chroma planes, the rows still flipped.
    reader.CloseSource();
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    // CloseSource clears bOutput444 but keeps bFlipSource, so the 4:4:4 setting has to be made
    // again after the close, while the flip still holds.
    reader.bOutput444 = true;
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.vPlaneU.size(), 128u);
    EXPECT_EQ(reader.vPlaneV.size(), 128u);
    EXPECT_EQ(reader.vPlaneY, reversed(y, 16));
    // Flipped, the first chroma row comes from source row 3, so its level is 60 + 120 = 180, or
    // 46080 in 16 bits.
    EXPECT_NEAR(reader.vPlaneU[0], (60 + 40 * 3) * 256, 300);
    reader.bFlipSource = false;
}

// 8-bit sources whose chroma keeps its size are converted through tables read off the scaler.
// Their planes must be the scaler's, as the ffmpeg command's scaler (same flags) gives them, for
// every picture, limited and full range, upright and flipped, 4:2:0 and 4:4:4. Sources the
// tables do not serve go through the scaler.
TEST_F(SourceReaderTest, TablesGiveTheScalersPlanes) {
    // Rows of 528 and 264 samples end in a part of the lanes' width.
    struct Case { const char* codec; const char* format; int W; bool b444; bool bFlip; bool bTables; };
    // In the last two cases the chroma planes change size, from 4:4:4 or 4:2:2 to 4:2:0, so the
    // scaler must do the work and bTables is false.
    const Case cases[] = {{"mjpeg", "yuvj420p", 512, false, false, true}, {"mjpeg", "yuvj420p", 512, false, true, true},
                          {"ffv1", "yuv420p", 528, false, true, true},    {"ffv1", "yuv444p", 528, true, false, true},
                          {"ffv1", "yuv444p", 512, false, false, false},  {"ffv1", "yuv422p", 512, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.format + " " + std::to_string(c.W) + (c.b444 ? " as 4:4:4" : "") +
                     (c.bFlip ? " flipped" : ""));
        const std::string path = sourcetest::ColourVideo(c.codec, c.format, c.W);
        const std::string target = c.b444 ? "yuv444p16le" : "yuv420p16le";
        // The reference is kept as a fixture too. Its name ends in the pixel format, from which
        // ffmpeg cannot tell a file type, hence the explicit rawvideo format.
        const std::string raw = sourcetest::Fixture(
            std::filesystem::path(path).filename().replace_extension(target).string(),
            "-i \"" + path + "\" -sws_flags bicubic+accurate_rnd -f rawvideo -pix_fmt " + target);
        ASSERT_FALSE(raw.empty());
        std::ifstream in(raw, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Luma and chroma count samples and frame counts bytes, two per sample. At width 512 in
        // 4:2:0 that is 131072 and 32768 samples, so 2 * (131072 + 65536) = 393216 bytes a
        // picture.
        const size_t luma = size_t(c.W) * 256, chroma = c.b444 ? luma : luma / 4, frame = 2 * (luma + 2 * chroma);
        ASSERT_EQ(bytes.size(), 3 * frame);

        reader.bFlipSource = c.bFlip;
        reader.bOutput444 = c.b444;
        ASSERT_TRUE(reader.OpenSource(path.c_str()));
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(reader.NextPicture()) << n;
            const char* at = bytes.data() + n * frame;
            const std::vector<uint16_t>* planes[3] = {&reader.vPlaneY, &reader.vPlaneU, &reader.vPlaneV};
            for (int p = 0; p < 3; ++p) {
                const size_t count = p == 0 ? luma : chroma;
                // The condition groups as (p == 0 || c.b444), so luma and 4:4:4 chroma have the
                // full width and other chroma half of it.
                const size_t width = p == 0 || c.b444 ? c.W : c.W / 2, rows = count / width;
                std::vector<uint16_t> want(count);
                // The planes follow one another without gaps: U starts 2 * luma bytes into the
                // picture and V another 2 * chroma bytes later.
                std::memcpy(want.data(), at + (p == 0 ? 0 : 2 * (luma + (p - 1) * chroma)), 2 * count);
                // The reference file is upright, so for a flipped case its rows are swapped in
                // pairs from the outside in, once for each pair.
                if (c.bFlip)
                    for (size_t r = 0; r < rows / 2; ++r)
                        std::swap_ranges(want.begin() + r * width, want.begin() + (r + 1) * width,
                                         want.begin() + (rows - 1 - r) * width);
                EXPECT_TRUE(*planes[p] == want) << "picture " << n << " plane " << p;
            }
            // The first picture is converted both ways and compared; the tables take over from the
            // second.
            EXPECT_EQ(reader.ConvertsByTables(), c.bTables) << n;
        }
        reader.CloseSource();
    }
    reader.bFlipSource = false;
    reader.bOutput444 = false;
}

TEST_F(SourceReaderTest, TenBitSourceSetsHighDepth) {
    ASSERT_TRUE(reader.OpenSource(sourcetest::DeepVideo().c_str()));
    // Matroska stores no frame count: it comes from the duration and the frame rate.
    EXPECT_EQ(reader.m_in_fmt_ctx->streams[reader.m_video_index]->nb_frames, 0);
    EXPECT_EQ(reader.iVideoFrames, 2u);
    EXPECT_EQ(reader.iPixelFormat, AV_PIX_FMT_YUV420P10LE);
    EXPECT_TRUE(g_bHighDepthSource);
    EXPECT_EQ(g_iLevelSpanMin, 36);
    EXPECT_EQ(CountPictures(), 2);
}

TEST_F(SourceReaderTest, SoundTrackIsCountedAndSkipped) {
    ASSERT_TRUE(reader.OpenSource(sourcetest::RowsVideo().c_str()));
    EXPECT_GE(reader.m_audio_index, 0);
    EXPECT_NE(reader.m_in_audio_ctx, nullptr);
    OmvFile job(false, false);
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesTotal, 2);
    EXPECT_GT(job.iAudioTotal, 0);
    // The scan stores the same packet count in the reader and in the job, so both must agree.
    EXPECT_EQ(reader.iAudioPackets, static_cast<uint32_t>(job.iAudioTotal.load()));
    EXPECT_NE(reader.m_in_audio_ctx, nullptr);  // reopened with the container
    EXPECT_EQ(CountPictures(), 2);
}

TEST_F(SourceReaderTest, AudioOnlyFile) {
    const std::string path = sourcetest::AudioOnly();
    EXPECT_FALSE(reader.OpenSource(path.c_str()));
    // Comparing the whole list shows that the refused open posts exactly one message. Reading the
    // queue also empties it for the later check.
    EXPECT_EQ(TakeQueuedMessages(), std::vector<std::string>{"源视频文件中找不到视频信息！\n"});
    reader.CloseSource();

    // With the second argument true a file without video is accepted, and m_video_index stays at
    // -1.
    ASSERT_TRUE(reader.OpenSource(path.c_str(), true));
    EXPECT_EQ(reader.m_video_index, -1);
    EXPECT_GE(reader.m_audio_index, 0);
    ASSERT_NE(reader.m_in_audio_ctx, nullptr);
    OmvFile job(false, false);
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesTotal, 0);
    EXPECT_GT(job.iAudioTotal, 0);
    EXPECT_NE(reader.m_in_audio_ctx, nullptr);
    EXPECT_TRUE(reader.vKeyPlan.empty());
    EXPECT_FALSE(reader.NextPicture());
    // The list holds only the message from NextPicture, so neither the second open nor the scan of
    // a file without pictures posted one.
    EXPECT_EQ(TakeQueuedMessages(), std::vector<std::string>{"m_in_dec_ctx==NULL，源视频数据读取失败！\n"});
}

TEST_F(SourceReaderTest, ReopenStartsAgainAndKeepsCounts) {
    ASSERT_TRUE(reader.OpenSource(sourcetest::BFrameVideo().c_str()));
    ASSERT_TRUE(reader.NextPicture());
    const auto first = reader.vPlaneY;
    // One of the 12 pictures has been taken already, so 11 remain.
    EXPECT_EQ(CountPictures(), 11);
    EXPECT_NE(reader.vPlaneY, first);
    const uint32_t frames = reader.iVideoFrames;
    reader.ReopenSource();
    EXPECT_EQ(reader.iVideoFrames, frames);
    EXPECT_EQ(reader.iPictureWidth, 32);
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.vPlaneY, first);
}

TEST_F(SourceReaderTest, CloseKeepsTheJobSettings) {
    // These values differ from one another in kind: they describe the job and must outlive the
    // source, whereas bOutput444 and bSnapshotTaken below belong to the open source and must be
    // reset with it.
    reader.isSphere = false;
    reader.isStereo = true;
    reader.is180 = true;
    reader.iAudioLayout = 2;
    reader.bFlipSource = true;
    reader.iPushFrameRate = 25;
    ASSERT_TRUE(reader.OpenSource(sourcetest::RowsVideo().c_str()));
    // A reader with an open container refuses a second open.
    EXPECT_FALSE(reader.OpenSource(sourcetest::RowsVideo().c_str()));
    ASSERT_TRUE(reader.NextPicture());
    reader.bOutput444 = true;
    reader.bSnapshotTaken = true;
    reader.CloseSource();
    EXPECT_EQ(reader.m_in_fmt_ctx, nullptr);
    EXPECT_EQ(reader.m_in_dec_ctx, nullptr);
    EXPECT_EQ(reader.m_in_audio_ctx, nullptr);
    EXPECT_EQ(reader.m_frame, nullptr);
    EXPECT_EQ(reader.m_sws_ctx, nullptr);
    EXPECT_EQ(reader.m_video_index, -1);
    EXPECT_EQ(reader.m_audio_index, -1);
    EXPECT_EQ(reader.iSourceWidth, 0);
    EXPECT_EQ(reader.iPictureWidth, 0);
    EXPECT_TRUE(reader.vPlaneY.empty());
    EXPECT_FALSE(reader.bOutput444);
    EXPECT_FALSE(reader.bSnapshotTaken);
    EXPECT_EQ(reader.m_path[0], '\0');
    EXPECT_FALSE(reader.isSphere);
    EXPECT_TRUE(reader.isStereo);
    EXPECT_TRUE(reader.is180);
    EXPECT_EQ(reader.iAudioLayout, 2);
    EXPECT_TRUE(reader.bFlipSource);
    EXPECT_EQ(reader.iPushFrameRate, 25);
}

TEST_F(SourceReaderTest, BadMediaFilesAreRefused) {
    testsupport::ScratchDir dir("source_bad_media");
    auto write = [&](const std::string& name, const std::vector<char>& bytes) {
        // The stream is a temporary that is destroyed at the end of this statement, so the bytes
        // are written out before the path is handed back.
        std::ofstream(dir.File(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return dir.File(name);
    };
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The fixed seed gives the same damaged bytes on every run, so a failure can be repeated.
    std::mt19937 random(3);
    std::vector<char> garbage(8192);
    for (char& c : garbage) c = static_cast<char>(random());
    const auto mp4 = slurp(sourcetest::BFrameVideo());
    const auto mkv = slurp(sourcetest::RowsVideo());
    ASSERT_FALSE(mp4.empty());
    ASSERT_FALSE(mkv.empty());
    // Damage in the middle of the compressed data.
    std::vector<char> scrambled = mp4;
    for (std::size_t i = scrambled.size() / 3; i < scrambled.size() / 2; ++i) scrambled[i] = static_cast<char>(random());

    const std::string openFailure = "源视频文件读取失败！建议把源视频文件名改成纯字母数字、无空格的文件名再试一次！\n";
    // mustFail false accepts either outcome and only asks that reading comes to an end. An empty
    // message leaves the text open, though a failed open must still post exactly one. The mp4 cut
    // in half must fail because ffmpeg puts the index of an mp4 after the media data by default,
    // while a Matroska file can be read from the front.
    struct Case { std::string name; std::string path; bool mustFail; std::string message; };
    const std::vector<Case> cases = {
        {"missing", dir.File("missing.mp4"), true, openFailure},
        {"empty", write("empty.mp4", {}), true, openFailure},
        {"garbage", write("garbage.mp4", garbage), true, ""},
        {"garbage named like a picture", write("garbage.hdr.mp4", garbage), true, ""},
        {"truncated mp4", write("cut.mp4", std::vector<char>(mp4.begin(), mp4.begin() + mp4.size() / 2)), true, ""},
        {"truncated mkv", write("cut.mkv", std::vector<char>(mkv.begin(), mkv.begin() + mkv.size() * 2 / 3)), false, ""},
        {"scrambled mp4", write("scrambled.mp4", scrambled), false, ""},
        // Too long to be kept for reopening, although the file exists under that name.
        {"path of 1024 bytes", std::string(1024 - sourcetest::RowsVideo().size(), '/') + sourcetest::RowsVideo(), true,
         openFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceReader bad;
        const bool opened = bad.OpenSource(c.path.c_str());
        // The messages are taken before the scan, so complaints about damaged data further on do
        // not count towards the single message of the open.
        const auto messages = TakeQueuedMessages();
        if (c.mustFail) {
            EXPECT_FALSE(opened);
            ASSERT_EQ(messages.size(), 1u);
            if (!c.message.empty()) {
                EXPECT_EQ(messages[0], c.message);
            }
        }
        if (opened) {
            OmvFile job(false, false);
            bad.ScanSource(&job);
            int n = 0;
            while (n < 100 && bad.NextPicture()) ++n;
            // The sources have at most 12 frames, so reaching 100 would mean that the reader does
            // not stop on damaged data.
            EXPECT_LT(n, 100);
        }
        bad.CloseSource();
        TakeQueuedMessages();
    }
    // The longest path that is kept whole still opens, and reopens the same file.
    const std::string longest = std::string(1023 - sourcetest::RowsVideo().size(), '/') + sourcetest::RowsVideo();
    ASSERT_TRUE(reader.OpenSource(longest.c_str()));
    OmvFile job(false, false);
    reader.ScanSource(&job);
    EXPECT_EQ(job.iFramesTotal, 2);
}

namespace {

PushedFrame MakePushed(int code, int width, int height, std::vector<std::vector<uint8_t>> planes, std::vector<int> pitches) {
    PushedFrame frame;
    frame.iFormatCode = code;
    frame.width = width;
    frame.height = height;
    frame.planeData = std::move(planes);
    for (std::size_t i = 0; i < frame.planeData.size(); ++i) {
        // Each plane entry points into the buffers of planeData, so the two must stay together.
        // Moving a vector keeps its buffer and the pointers stay valid, but in a copied frame they
        // would still point into the original.
        frame.planes.push_back({frame.planeData[i].data(), pitches[i], static_cast<int32_t>(frame.planeData[i].size())});
    }
    return frame;
}

// A 16x8 YUV420P frame whose luma rows are 20 + 25 * row.
PushedFrame RowsYuv() {
    std::vector<uint8_t> y;
    for (int row = 0; row < 8; ++row) y.insert(y.end(), 16, static_cast<uint8_t>(20 + 25 * row));
    // Both chroma planes hold 8 * 4 = 32 samples at the neutral level 128, so the frame is grey.
    return MakePushed(1, 16, 8, {y, std::vector<uint8_t>(32, 128), std::vector<uint8_t>(32, 128)}, {16, 8, 8});
}

}  // namespace

TEST_F(SourceReaderTest, PushedFramesBecome420Planes) {
    reader.bPushMode = true;
    reader.bOutput444 = true;  // pushed pictures are 4:2:0 all the same
    {
        // The guard has its own scope, so the lock is free again before NextPicture needs the
        // queue.
        EngineLockGuard guard(reader.lockQueue);
        reader.vFrameQueue.push_back(RowsYuv());
        // RGB24 with a padded pitch, all white.
        reader.vFrameQueue.push_back(MakePushed(10, 6, 4, {std::vector<uint8_t>(24 * 4, 255)}, {24}));
    }
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.iPictureWidth, 16);
    EXPECT_EQ(reader.iPixelFormat, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(reader.vPlaneY.size(), 128u);
    ASSERT_EQ(reader.vPlaneU.size(), 32u);
    for (int row = 0; row < 8; ++row) EXPECT_NEAR(reader.vPlaneY[row * 16], (20 + 25 * row) * 256, 300);

    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.iPictureWidth, 6);
    EXPECT_EQ(reader.iPictureHeight, 4);
    EXPECT_EQ(reader.iPixelFormat, AV_PIX_FMT_RGB24);
    // A row has 6 * 3 = 18 bytes of picture and 6 of padding. Treating the padding as pixels would
    // change the 6 * 4 = 24 luma and 3 * 2 = 6 chroma samples expected here.
    ASSERT_EQ(reader.vPlaneY.size(), 24u);
    ASSERT_EQ(reader.vPlaneU.size(), 6u);
    // White has luma 235 in limited range, which is 60160 in 16 bits, less the usual tolerance of
    // 300.
    EXPECT_GT(reader.vPlaneY[0], 235 * 256 - 300);
    EXPECT_TRUE(reader.vFrameQueue.empty());

    reader.bFlipSource = true;
    {
        EngineLockGuard guard(reader.lockQueue);
        reader.vFrameQueue.push_back(RowsYuv());
    }
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_NEAR(reader.vPlaneY[0], (20 + 25 * 7) * 256, 300);
    reader.bFlipSource = false;
}

TEST_F(SourceReaderTest, PushedFramesThatCannotBeConverted) {
    reader.bPushMode = true;
    // Each frame breaks one rule: a luma plane of 127 bytes instead of 128, one plane instead of
    // three, a pitch of 8 for a width of 16, a width of 0, and the format codes on either side of
    // 1 to 15.
    PushedFrame shortPlane = RowsYuv();
    shortPlane.planes[0].size -= 1;
    PushedFrame missingPlanes = RowsYuv();
    missingPlanes.planes.resize(1);
    PushedFrame narrowPitch = RowsYuv();
    narrowPitch.planes[0].pitch = 8;
    PushedFrame noSize = RowsYuv();
    noSize.width = 0;
    PushedFrame unknownLow = RowsYuv();
    unknownLow.iFormatCode = 0;
    PushedFrame unknownHigh = RowsYuv();
    unknownHigh.iFormatCode = 16;
    for (PushedFrame* frame : {&shortPlane, &missingPlanes, &narrowPitch, &noSize, &unknownLow, &unknownHigh}) {
        {
            EngineLockGuard guard(reader.lockQueue);
            reader.vFrameQueue.push_back(std::move(*frame));
        }
        EXPECT_FALSE(reader.NextPicture());
    }
    // Refused frames are taken off the queue as well, so a bad frame cannot block those behind it.
    EXPECT_TRUE(reader.vFrameQueue.empty());
}

TEST_F(SourceReaderTest, PushModeWaitsForFramesUntilAborted) {
    reader.bPushMode = true;
    // The frame arrives about 50 ms late, so NextPicture normally finds the queue empty and has to
    // wait for it instead of returning false.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EngineLockGuard guard(reader.lockQueue);
        reader.vFrameQueue.push_back(RowsYuv());
    });
    EXPECT_TRUE(reader.NextPicture());
    producer.join();

    // With an empty queue the abort flag is what ends the wait. Without it this call would go on
    // waiting for a frame.
    reader.bAbort = true;
    EXPECT_FALSE(reader.NextPicture());
    // A frame already queued is still delivered after the abort.
    {
        EngineLockGuard guard(reader.lockQueue);
        reader.vFrameQueue.push_back(RowsYuv());
    }
    EXPECT_TRUE(reader.NextPicture());

    // A scan in push mode reads nothing and survives a frame rate of 0.
    reader.iPushFrameRate = 0;
    OmvFile job(false, false);
    reader.ScanSource(&job);
    EXPECT_TRUE(reader.vKeyPlan.empty());
    EXPECT_EQ(job.iFramesTotal, 0);
}
