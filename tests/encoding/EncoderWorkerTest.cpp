/*
 * Opens H.264 encoders for tile pictures drawn in memory and checks their settings, the packets
 * they leave in a PacketStore and the pictures decoded from those packets. The crf rule and the
 * preset choice are tested on their own, as tables of inputs and results. EncoderFixture keeps the
 * readers, job, worker and store of one test together: Open comes first, the encoding functions
 * then fill the store's slots, Packets copies them out, and DecodeH264 turns them back into
 * pictures to compare with the drawn ones. The engine-wide flags are put back after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "EncodingFixtures.h"
#include "encoding/EncoderWorker.h"
#include "encoding/PacketStore.h"
#include "encoding/TileEncoding.h"
#include "frame/EngineGlobals.h"
#include "frame/StageTimes.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"

using namespace encodingtest;

namespace {

// Restores the engine-wide flags that the crf rule reads.
class GlobalFlags : public ::testing::Test {
protected:
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
    // Runs after a failed test too, so a flag left on cannot change the crf in the next one.
    void TearDown() override {
        g_bQualityBoost = false;
        g_bHighDepthSource = false;
    }
};

using ComputeCrfTest = GlobalFlags;

TEST_F(ComputeCrfTest, FollowsTheRuleForEachCase) {
    // One row of inputs for ComputeCrf. bitRate 0 makes MakeVideoReader leave the reader without a
    // decoder context.
    struct Case {
        const char* what;
        int k;
        bool stereo;      // the reader's own stereo flag
        bool rightEye;    // a right-eye reader is present
        int quality;
        int brightness;
        int64_t bitRate;  // 0: no video decoder
        bool highDepth;
        bool boost;
        bool output444;
        int expected;
    };
    // The first row is the reference, and the others vary its inputs. Some come in pairs around a
    // limit: brightness 19 still gives 21, brightness 20 gives 22. Stereo at 60000000 counts as
    // 60000000 * 2 / 3 = 40000000, the reference rate, and ends one step above the mono value.
    const Case cases[] = {
        {"worked value", 6, false, false, 0, 0, 40000000, false, false, false, 21},
        {"no bit rate: one step coarser", 6, false, false, 0, 0, 0, false, false, false, 26},
        {"stereo base 26, rate scaled by 2/3", 6, true, false, 0, 0, 60000000, false, false, false, 22},
        {"right-eye reader makes it stereo", 6, false, true, 0, 0, 60000000, false, false, false, 22},
        {"stereo at the mono rate", 6, true, false, 0, 0, 40000000, false, false, false, 21},
        {"k 8 keeps k'", 8, false, false, 0, 0, 40000000, false, false, false, 20},
        {"k 9 gives k' 10", 9, false, false, 0, 0, 40000000, false, false, false, 20},
        {"k 12 gives k' 14", 12, false, false, 0, 0, 40000000, false, false, false, 20},
        {"k 24 uses k' 26", 24, false, false, 0, 0, 58000000, false, false, false, 21},
        {"k 24 rich source", 24, false, false, 0, 0, 400000000, false, false, false, 24},
        {"brightness 19", 6, false, false, 0, 19, 40000000, false, false, false, 21},
        {"brightness 20", 6, false, false, 0, 20, 40000000, false, false, false, 22},
        {"brightness 54", 6, false, false, 0, 54, 40000000, false, false, false, 23},
        {"high depth, brightness 53", 6, false, false, 0, 53, 40000000, true, false, false, 21},
        {"high depth, brightness 54", 6, false, false, 0, 54, 40000000, true, false, false, 22},
        {"quality below 0 clamps to 0", 6, false, false, -3, 0, 40000000, false, false, false, 21},
        {"quality above 2 clamps to 2", 6, false, false, 7, 0, 40000000, false, false, false, 19},
        {"huge rate: a stops at -1", 6, false, false, 0, 0, 1000000000000LL, false, false, false, 26},
        {"rule gives 18", 6, false, false, 2, 0, 20000000, false, false, false, 18},
        {"boost takes 3 off 18", 6, false, false, 2, 0, 20000000, false, true, false, 15},
        {"4:4:4 is always 16", 6, false, false, 0, 0, 40000000, false, true, true, 16},
        {"4:4:4 without bit rate", 24, true, false, 0, 60, 0, true, false, true, 16},
    };
    for (const Case& c : cases) {
        // New readers for every row, so nothing carries over from the row before.
        SourceReader reader, right;
        MakeVideoReader(reader, c.bitRate, c.stereo);
        reader.bOutput444 = c.output444;
        // Both flags are engine-wide and not arguments, so they have to be set before the call
        // below.
        g_bHighDepthSource = c.highDepth;
        g_bQualityBoost = c.boost;
        // The right reader stays unfilled: that it is passed at all is what makes the case stereo.
        // The result is text, as the encoder option takes it, hence the comparison with a string.
        EXPECT_EQ(ComputeCrf(&reader, c.rightEye ? &right : nullptr, c.k, c.quality, c.brightness),
                  std::to_string(c.expected))
            << c.what;
    }
}

// Classes 2 and 4 share a preset, and the class number does not grow with the effort: 32 selects
// the fastest of the presets here.
TEST(PresetForClassTest, SpeedClassesSelectPresets) {
    EXPECT_STREQ(PresetForClass(0), "medium");
    EXPECT_STREQ(PresetForClass(1), "slow");
    EXPECT_STREQ(PresetForClass(2), "slower");
    EXPECT_STREQ(PresetForClass(4), "slower");
    EXPECT_STREQ(PresetForClass(32), "veryfast");
}

// A job with one worker whose encoders are open, as the video job leaves it.
class EncoderFixture : public GlobalFlags {
public:
    // Connects reader, job and worker and opens the encoders; it has to run before anything is
    // encoded. A failed ASSERT in here ends only this function, not the test that called it.
    void Open(bool stereoRight, bool output444, int presetClass = 32) {
        // With this bit rate, 6 tiles per edge and quality 0, the job matches the first row of the
        // crf table, so its crf is 21.
        MakeVideoReader(reader, 40000000);
        reader.bOutput444 = output444;
        omv.iResolutionType = 6 * 256;
        omv.pCurReader = &reader;
        // The right reader is passed without being set up. The pointer alone asks for stereo, as
        // the main reader's own flag stays false.
        omv.pCurReaderR = stereoRight ? &right : nullptr;
        omv.iSpeed = presetClass;
        omv.iQuality = 0;
        worker.pOwner = &omv;
        worker.iPresetClass = presetClass;
        worker.iQuality = 0;
        ASSERT_TRUE(OpenEncoders(worker, omv, &reader, stereoRight ? &right : nullptr, false, 0, 63));
    }

    // Layer-0 packets [first, end) of a tile as byte strings.
    std::vector<std::vector<uint8_t>> Packets(int face, int row, int column, int first, int end) {
        std::vector<std::vector<uint8_t>> packets;
        for (int f = first; f < end; ++f) {
            const PacketSlot& slot = store.Slot(0, f, face, row, column);
            // A slot without data becomes an empty entry, so entry i still belongs to frame first
            // + i. DecodeH264 passes over such entries.
            if (slot.pPacket == nullptr || slot.pPacket->size == 0) {
                packets.emplace_back();
                continue;
            }
            packets.emplace_back(slot.pPacket->data, slot.pPacket->data + slot.pPacket->size);
        }
        return packets;
    }

    // Declared ahead of the job and the worker that point to them, so the readers are destroyed
    // after both.
    SourceReader reader, right;
    OmvFile omv{false, false};
    EncoderWorker worker;
    PacketStore store;
};

TEST_F(EncoderFixture, OpenAppliesTheSettingsTable) {
    Open(false, false, 2);
    // The main and the analysis encoder share all settings in this loop; they differ in crf and
    // preset, which are read back further down.
    for (AVCodecContext* c : {worker.pMainCodec.get(), worker.pAnalysisCodec.get()}) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->width, 256);
        EXPECT_EQ(c->height, 256);
        EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(c->gop_size, 31);
        EXPECT_EQ(c->keyint_min, 2);
        EXPECT_EQ(c->refs, 1);
        // Without B frames packets leave the encoder in display order, so packet f can be stored
        // in the slot of frame f.
        EXPECT_EQ(c->max_b_frames, 0);
        EXPECT_EQ(c->profile, FF_PROFILE_H264_BASELINE);
        EXPECT_EQ(c->level, 50);
        EXPECT_EQ(c->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(c->color_trc, AVCOL_TRC_GAMMA22);
        EXPECT_EQ(c->colorspace, AVCOL_SPC_SMPTE170M);
        EXPECT_EQ(c->color_range, AVCOL_RANGE_JPEG);
        EXPECT_EQ(c->chroma_sample_location, AVCHROMA_LOC_LEFT);
        EXPECT_EQ(c->thread_count, 1);
        // The time base and frame rate equal those that MakeVideoReader puts into the reader's
        // decoder context.
        EXPECT_EQ(c->time_base.num, 1);
        EXPECT_EQ(c->time_base.den, 50);
        EXPECT_EQ(c->framerate.num, 25);
    }
    double crf = 0;
    uint8_t* preset = nullptr;
    ASSERT_GE(av_opt_get_double(worker.pMainCodec->priv_data, "crf", 0, &crf), 0);
    EXPECT_EQ(crf, 21.0);
    // av_opt_get returns an allocated copy of the string, which the caller has to free.
    ASSERT_GE(av_opt_get(worker.pMainCodec->priv_data, "preset", 0, &preset), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(preset), "slower");
    av_free(preset);
    ASSERT_GE(av_opt_get_double(worker.pAnalysisCodec->priv_data, "crf", 0, &crf), 0);
    // The analysis encoder keeps its own crf and the fastest preset even though the job asked for
    // class 2.
    EXPECT_EQ(crf, 48.0);
    ASSERT_GE(av_opt_get(worker.pAnalysisCodec->priv_data, "preset", 0, &preset), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(preset), "veryfast");
    av_free(preset);
    ASSERT_TRUE(worker.pFrame);
    EXPECT_EQ(worker.pFrame->width, 256);
    EXPECT_EQ(worker.pFrame->height, 256);

    // Open contexts are kept; only null ones are created.
    AVCodecContext* before = worker.pMainCodec.get();
    EXPECT_TRUE(OpenEncoders(worker, omv, &reader, nullptr, true, 0, 63));
    EXPECT_EQ(worker.pMainCodec.get(), before);

    CloseEncoders(worker);
    EXPECT_FALSE(worker.pMainCodec);
    EXPECT_FALSE(worker.pAnalysisCodec);
    EXPECT_FALSE(worker.pFrame);
}

TEST_F(EncoderFixture, StereoAnd444ShapeTheContexts) {
    Open(true, false);
    // The second eye lies below the first in one picture: 2 * 256 rows.
    EXPECT_EQ(worker.pMainCodec->height, 512);
    EXPECT_EQ(worker.pMainCodec->coded_height, 512);
    EXPECT_EQ(worker.pFrame->height, 512);
    // Needed before the next Open: contexts that are still open are kept, so the 4:4:4 settings
    // would not take effect.
    CloseEncoders(worker);

    Open(false, true);
    EXPECT_EQ(worker.pMainCodec->pix_fmt, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(worker.pMainCodec->profile, FF_PROFILE_H264_HIGH_444);
    EXPECT_EQ(worker.pFrame->format, AV_PIX_FMT_YUV444P);
}

// libx264's set-up and tear-down run once per tile and segment; they are the encoder's time,
// not the engine's own work.
TEST_F(EncoderFixture, OpeningAndClosingCountAsEncoding) {
    // The counters belong to the engine and not to one test, so time from earlier tests has to be
    // cleared before Sampling can be expected to be 0.
    ResetStageTimes();
    Open(false, false, 2);
    const uint64_t opened = StageTimeNs(Stage::Encoding);
    EXPECT_GT(opened, 0u);
    CloseEncoders(worker);
    // Strictly more than before, so the closing itself was counted and not just the opening.
    EXPECT_GT(StageTimeNs(Stage::Encoding), opened);
    EXPECT_EQ(StageTimeNs(Stage::Sampling), 0u);
}

TEST_F(EncoderFixture, OpenRefusesWithoutReader) {
    EXPECT_FALSE(OpenEncoders(worker, omv, nullptr, nullptr, false, 0, 63));
    EXPECT_FALSE(worker.pMainCodec);
}

// Encodes one tile of 7 frames (a scene change at frame 3) as the segments [0, 3) and [3, 7),
// then checks every segment alone and the whole tile with the H.264 decoder.
void CheckSegmentsDecode(EncoderFixture& fx, SyntheticTiles& tiles, bool stereo) {
    const int L = 7;
    // The scene changes exactly where the second segment begins, and the frame number keeps the
    // picture moving within each scene.
    for (int f = 0; f < L; ++f)
        DrawTilePicture(tiles.Mutable(f, 2, 1, 0), f < 3 ? Scene::kGradient : Scene::kRings, f, 3, stereo);
    const TileSlotPictures pictures = tiles.Pictures(2, 1, 0);
    // The segments are half-open ranges that together cover all 7 frames; frame 3 belongs to the
    // second one.
    EncodeTileSegments(fx.worker, pictures, fx.store, 2, 1, 0, L, {{0, 3}, {3, 7}}, 0);

    const int height = stereo ? 512 : 256;
    for (int f = 0; f < L; ++f) {
        EXPECT_GT(fx.store.SlotSize(0, f, 2, 1, 0), 0) << f;
        // The marker 128 sits on the first frame of each segment, here 0 and 3; the other frames
        // carry 0.
        EXPECT_EQ(fx.store.Slot(0, f, 2, 1, 0).iMarker, (f == 0 || f == 3) ? 128 : 0) << f;
    }
    for (auto [first, end] : {std::pair{0, 3}, std::pair{3, 7}}) {
        // A new decoder knows nothing of earlier frames, so getting all pictures of 3 to 7 proves
        // that the segment starts with a key frame and refers to nothing before it.
        const auto decoded = DecodeH264(fx.Packets(2, 1, 0, first, end));
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(end - first)) << first;
        EXPECT_TRUE(decoded[0].keyFrame);
        EXPECT_EQ(decoded[0].pictType, AV_PICTURE_TYPE_I);
    }
    const auto all = DecodeH264(fx.Packets(2, 1, 0, 0, L));
    ASSERT_EQ(all.size(), static_cast<std::size_t>(L));
    for (int f = 0; f < L; ++f) {
        const DecodedPicture& d = all[f];
        // These checks end the test on failure, because the comparisons below read 256 * height
        // bytes from the decoded planes and need them to be that large.
        ASSERT_EQ(d.width, 256);
        ASSERT_EQ(d.height, height);
        ASSERT_EQ(d.format, AV_PIX_FMT_YUVJ420P);  // full range, as flagged
        const uint8_t* src = pictures[f];
        // Both eyes' luma rows and chroma rows follow each other in the buffer.
        EXPECT_LT(MeanAbsDiff(d.planes[0].data(), src, 256 * height), 3.0) << f;
        // Chroma has half the width and half the height: 128 * 256 / 2 = 16384 bytes in mono,
        // 32768 in stereo.
        EXPECT_LT(MeanAbsDiff(d.planes[1].data(), src + TilePictureLayout::kUOffset, 128 * height / 2), 3.0) << f;
        EXPECT_LT(MeanAbsDiff(d.planes[2].data(), src + TilePictureLayout::kVOffset, 128 * height / 2), 3.0) << f;
    }
}

TEST_F(EncoderFixture, MonoSegmentsDecodeAloneAndTogether) {
    Open(false, false);
    // Two tiles per edge, because the helper encodes the tile in row 1; seven slots for its seven
    // frames.
    SyntheticTiles tiles(2, 7);
    CheckSegmentsDecode(*this, tiles, false);
}

TEST_F(EncoderFixture, StereoSegmentsDecodeAs256x512) {
    Open(true, false);
    SyntheticTiles tiles(2, 7);
    CheckSegmentsDecode(*this, tiles, true);
}

TEST_F(EncoderFixture, Pictures444TakeTheirPlanesFromThreeSlots) {
    Open(false, true);
    SyntheticTiles tiles(1, 3);
    // The slots differ in scene, frame or seed, so planes taken in the wrong order would not
    // match.
    for (int slot = 0; slot < 3; ++slot)
        DrawTilePicture(tiles.Mutable(slot, 0, 0, 0), slot == 0 ? Scene::kGradient : Scene::kRings, slot, slot, false);
    const TileSlotPictures pictures = tiles.Pictures(0, 0, 0);
    // One picture is encoded from three slots. The empty segment list still gives a segment that
    // starts at frame 0, as the marker shows.
    EncodeTileSegments(worker, pictures, store, 0, 0, 0, 1, {}, 0);
    EXPECT_EQ(store.Slot(0, 0, 0, 0, 0).iMarker, 128);
    const auto decoded = DecodeH264(Packets(0, 0, 0, 0, 1));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].format, AV_PIX_FMT_YUVJ444P);
    // Slot 0 becomes the Y plane, slot 1 U and slot 2 V. No plane is subsampled, so each has 256 *
    // 256 = 65536 bytes.
    for (int plane = 0; plane < 3; ++plane)
        EXPECT_LT(MeanAbsDiff(decoded[0].planes[plane].data(), pictures[plane], 65536), 2.0) << plane;
}

TEST_F(EncoderFixture, MissingPictureEndsTheStreamWithoutShiftingFrames) {
    Open(false, false);
    SyntheticTiles tiles(1, 6);
    for (int f = 0; f < 6; ++f) DrawTilePicture(tiles.Mutable(f, 0, 0, 0), Scene::kGradient, f, 1, false);
    TileSlotPictures pictures = tiles.Pictures(0, 0, 0);
    // Pictures 3 to 5 are still there. The encoder must nevertheless stop at the gap, or the
    // packet of frame 3 could end up in the slot of frame 2.
    pictures[2] = nullptr;
    EncodeTileSegments(worker, pictures, store, 0, 0, 0, 6, {}, 0);
    // Frames 0 and 1 keep their slots; from the gap on, slots stay empty.
    EXPECT_GT(store.SlotSize(0, 0, 0, 0, 0), 0);
    EXPECT_GT(store.SlotSize(0, 1, 0, 0, 0), 0);
    for (int f = 2; f < 6; ++f) EXPECT_EQ(store.SlotSize(0, f, 0, 0, 0), 0) << f;
    // Six entries go in, but the four empty ones are passed over, leaving two pictures. The second
    // is compared with picture 1 to show that the frames before the gap kept their places.
    const auto decoded = DecodeH264(Packets(0, 0, 0, 0, 6));
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_LT(MeanAbsDiff(decoded[1].planes[0].data(), pictures[1], 65536), 3.0);
}

TEST_F(EncoderFixture, ClosedEncoderLeavesSlotsEmpty) {
    Open(false, false);
    SyntheticTiles tiles(1, 3);
    for (int f = 0; f < 3; ++f) DrawTilePicture(tiles.Mutable(f, 0, 0, 0), Scene::kGradient, f, 1, false);
    // After the reset get() is null, so the call below runs without an encoder; it has to return
    // and leave the slots alone.
    worker.pMainCodec.reset();
    EncodeTileFrames(worker, worker.pMainCodec.get(), tiles.Pictures(0, 0, 0), store, 0, 0, 0, 0, 0, 3, true);
    for (int f = 0; f < 3; ++f) EXPECT_EQ(store.SlotSize(0, f, 0, 0, 0), 0);
}

}  // namespace
