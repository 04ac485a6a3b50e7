// The video job's own checks of source size and bit rate, before anything is allocated.
#include <gtest/gtest.h>

#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

namespace {

void Sink(const char*) {}

class VideoJobSetup : public ::testing::Test {
protected:
    void SetUp() override {
        g_pfnMessage = &Sink;  // queue messages without a message thread
        // Messages left over from an earlier test would be counted by OnlyMessage, so each test
        // starts with an empty queue.
        TakeQueuedMessages();
    }
    void TearDown() override {
        TakeQueuedMessages();
        g_pfnMessage = nullptr;
    }

    // A reader that looks like an opened source of the given size and bit rate.
    static void Describe(SourceReader& reader, int width, int height, int64_t bitRate, bool stereo = false,
                         bool is180 = false) {
        // Only the fields are filled in; no file is opened. A bit rate of 0 leaves the codec
        // context as it was, which is null in a fresh reader.
        reader.iSourceWidth = width;
        reader.iSourceHeight = height;
        reader.isStereo = stereo;
        reader.is180 = is180;
        reader.nVideoBitRate = bitRate;
        if (bitRate != 0) reader.m_in_dec_ctx.reset(avcodec_alloc_context3(nullptr));
    }

    // Draining the queue on each call means the next call sees only what came after it. With no
    // message or several, the count is returned instead of a text, so a failed comparison shows
    // how many there were.
    static std::string OnlyMessage() {
        const auto messages = TakeQueuedMessages();
        return messages.size() == 1 ? messages[0] : "(" + std::to_string(messages.size()) + " messages)";
    }

    OmvFile omv{false, false};
    testsupport::ScratchDir dir{"video_job_setup"};
};

TEST_F(VideoJobSetup, ReferenceBitRate) {
    EXPECT_EQ(ReferenceBitRate(6, false), 143165576);
    EXPECT_EQ(ReferenceBitRate(6, true), 143165576LL * 3 / 2);
}

TEST_F(VideoJobSetup, SourceTooSmall) {
    SourceReader reader;
    // Both refusals in this test return 6, so only the text, here with a trailing 1, tells which
    // check refused.
    Describe(reader, 3840, 1920, 0);
    EXPECT_EQ(StartVideoJob(omv, &reader, nullptr, 2, 2, 1536, dir.File("a.omb").c_str()), 6);
    EXPECT_EQ(OnlyMessage(), "源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！1\n");

    // Wide enough, but too few pixels per eye for 6 faces of 3072 x 3072.
    Describe(reader, 5760, 2880, 0);
    // 5760 x 2880 is 16,588,800 pixels, while 6 faces of 3072 x 3072 need 56,623,104. At 1536 they
    // need 14,155,776, so the tests below get past this check with the same size.
    EXPECT_EQ(StartVideoJob(omv, &reader, nullptr, 2, 2, 3072, dir.File("a.omb").c_str()), 6);
    EXPECT_EQ(OnlyMessage(), "源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！\n");
    EXPECT_FALSE(omv.IsJobRunning());
    EXPECT_FALSE(std::filesystem::exists(dir.File("a.omb.datacb"))) << "no part file before the checks pass";
}

TEST_F(VideoJobSetup, BitRateTooLow) {
    SourceReader reader;
    Describe(reader, 5760, 2880, 28'000'000);
    EXPECT_EQ(StartVideoJob(omv, &reader, nullptr, 2, 2, 1536, dir.File("b.omb").c_str()), 7);
    // The two limits are a fifth and a half of the 143165576 from ReferenceBitRate(6, false), cut
    // to whole Kbps: 28633115 gives 28633 and 71582788 gives 71582.
    EXPECT_EQ(OnlyMessage(),
              "你当前的码率是 28000 Kbps，达不到要求的最低码率28633 Kbps，需要不顾清晰度强制转化吗？"
              "根据你当前的分辨率推荐你使用 71582 Kbps 以上的码率！\n");
    // A half-sphere source counts its bit rate twice.
    Describe(reader, 5760, 2880, 15'000'000, false, true);
    // 15,000,000 counted twice is 30,000,000, above the minimum of about 28,633,000. Only the bit
    // rate refusal is ruled out here; the start may still end with another code, and its messages
    // are discarded.
    EXPECT_NE(StartVideoJob(omv, &reader, nullptr, 2, 2, 1536, dir.File("b.omb").c_str()), 7);
    TakeQueuedMessages();
}

TEST_F(VideoJobSetup, EyesOfDifferentSizesAndARunningJob) {
    SourceReader left, right;
    Describe(left, 5760, 2880, 0);
    Describe(right, 5760, 2816, 0);
    EXPECT_EQ(StartVideoJob(omv, &left, &right, 2, 2, 1536, dir.File("c.omb").c_str()), 9);
    EXPECT_EQ(OnlyMessage(), "左右眼两个独立视频源的尺寸不一样大，不能转化！\n");

    // Setting one stage flag by hand is enough to make the object count as busy. The code is 9
    // again, as for unequal eyes, so the message is what separates the two cases.
    omv.stages.Set(bStageAudio, true);
    EXPECT_EQ(StartVideoJob(omv, &left, nullptr, 2, 2, 1536, dir.File("c.omb").c_str()), 9);
    EXPECT_EQ(OnlyMessage(), "当前正在处理其他VR视频的转化，请你等处理完后，再调用！\n");
    omv.stages.ClearAll();

    EXPECT_EQ(StartVideoJob(omv, nullptr, nullptr, 2, 2, 1536, dir.File("c.omb").c_str()), 8);
}

TEST_F(VideoJobSetup, ResolutionBoundsOfTheSetup) {
    SourceReader reader;
    Describe(reader, 5760, 2880, 0);
    EXPECT_EQ(StartVideoJob(omv, &reader, nullptr, 2, 2, 768, dir.File("d.omb").c_str()), 3);
    EXPECT_EQ(OnlyMessage(),
              "你选择的分辨率太低。当前，用户所能够选择的最低分辨率为 1024 * 1024 * 6，后期可能会根据情况调整！\n");
    // 6400 also asks for far more pixels than the source has, yet the result is 3 and not 6: the
    // bounds are judged before the source size.
    EXPECT_EQ(StartVideoJob(omv, &reader, nullptr, 2, 2, 6400, dir.File("d.omb").c_str()), 3);
    EXPECT_EQ(OnlyMessage(),
              "你选择的分辨率太高。当前，用户所能够选择的最高分辨率为 16384 * 16384 * 6，后期可能会根据情况调整！\n");
}

}  // namespace
