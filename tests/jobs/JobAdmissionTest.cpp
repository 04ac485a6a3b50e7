// The argument checks and the admission rule of the video exports: codes and exact messages.
#include <gtest/gtest.h>

#include "frame/EngineGlobals.h"
#include "jobs/JobAdmission.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;

namespace {

const char* const kMsgNoSource = "输入的源VR视频文件名为空！";
const char* const kMsgNoOutput = "输出的OMV/OMB视频文件名为空！";
const char* const kMsgShortName = "输出的OMV/OMB视频文件名太短（需要有文件后缀名）！";
const char* const kMsgSuffix = "输出文件后缀名，必须是omb！";
const char* const kMsgMultiple =
    "生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！";
const char* const kMsgRangeStereo =
    "iResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！";
const char* const kMsgRangeMono =
    "iResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！";
const char* const kMsgBusy = "当前正在处理其他VR视频的转化，请你等处理完后，再调用！";
const char* const kMsgUnreadable =
    "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！";

void DummyProgress(int, int, int) {}

// Each test runs against a freshly initialised engine whose messages go to the recorder. The
// recorder is one shared instance, so it is emptied here and after every read; otherwise a message
// of one case would be counted in the next.
class JobAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override {
        // A test may set stage flags by hand with no job behind them that would ever clear them,
        // so they are cleared before the engine is shut down. The pointer is null when no engine
        // is up, for instance after a failed initialisation.
        if (OmvFile* omv = g_pOmvFile.load()) omv->stages.ClearAll();
        UnInitConvertOMV();
    }

    // The messages posted by one call (exactly one is expected for a refusal).
    static std::vector<std::string> MessagesAfter(size_t expected) {
        // The wait allows for messages that arrive after the call has returned. With expected = 0
        // the condition holds at once, so the pause below is then the only time in which an
        // unwanted message can show up.
        testsupport::WaitUntil([&] { return CallbackRecorder::Instance().Messages().size() >= expected; }, 10);
        // A little longer than needed for the expected count, so that a surplus message is caught
        // as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto messages = CallbackRecorder::Instance().Messages();
        CallbackRecorder::Instance().Clear();
        return messages;
    }

    // A request that passes every check when the resolution is good, for example 1536 = 6 x 256.
    // Tests spoil one field at a time, so a refusal can be traced to that field.
    static VideoExportRequest Mono(int resolution, const char* dst = "out.omb") {
        VideoExportRequest r;
        r.kind = VideoExportKind::Sphere360;
        r.szSrcFile = "src.mp4";
        r.szDstFile = dst;
        r.iResolutionType = resolution;
        r.pfnProgress = &DummyProgress;
        return r;
    }
};

TEST_F(JobAdmission, ChecksInOrderWithTheirCodesAndMessages) {
    struct Case {
        const char* name;
        VideoExportRequest request;
        int code;
        const char* message;  // null: accepted by the checks
    };
    // Both helpers take the request by value and return the changed copy, so they can be nested
    // inside the table.
    auto stereo = [](VideoExportRequest r) { r.isStereo = true; return r; };
    auto kind = [](VideoExportRequest r, VideoExportKind k) { r.kind = k; return r; };
    auto noSrc = Mono(1536);
    noSrc.szSrcFile = nullptr;
    auto noDst = Mono(1536);
    noDst.szDstFile = nullptr;
    auto twoNoRight = kind(Mono(1536), VideoExportKind::TwoFiles);
    auto twoMonoRange = kind(Mono(1024), VideoExportKind::TwoFiles);  // always stereo bounds
    twoMonoRange.szRightFile = "right.mp4";
    auto bothBad = Mono(1600, "x.mp4");  // the name is checked before the resolution

    // The multiple of 256 is tested before the range: 1600 leaves a remainder of 64 and gives code
    // 2, while 6400 = 25 x 256 and -1024 = -4 x 256 divide evenly and fall through to code 3. The
    // lower bound is 5 x 256 for mono and 4 x 256 for stereo. A name needs at least five
    // characters, so "a.omb" passes and ".omb" does not.
    const std::vector<Case> cases = {
        {"k=6 mono", Mono(1536), 0, nullptr},
        {"k=5 mono", Mono(1280), 0, nullptr},
        {"k=4 mono", Mono(1024), 3, kMsgRangeMono},
        {"k=4 stereo", stereo(Mono(1024)), 0, nullptr},
        {"k=3 stereo", stereo(Mono(768)), 3, kMsgRangeStereo},
        {"not multiple", Mono(1600), 2, kMsgMultiple},
        {"k=25", Mono(6400), 3, kMsgRangeMono},
        {"k=24", Mono(6144), 0, nullptr},
        {"negative", Mono(-1024), 3, kMsgRangeMono},
        {"five chars", Mono(1536, "a.omb"), 0, nullptr},
        {"capital suffix", Mono(1536, "video.OMB"), 0, nullptr},
        {"bare suffix", Mono(1536, ".omb"), 1, kMsgShortName},
        {"wrong suffix", Mono(1536, "video.mp4"), 1, kMsgSuffix},
        {"name before resolution", bothBad, 1, kMsgSuffix},
        {"no source", noSrc, 8, kMsgNoSource},
        {"no output", noDst, 8, kMsgNoOutput},
        {"180 stereo k=4", stereo(kind(Mono(1024), VideoExportKind::Sphere180)), 0, nullptr},
        {"180 mono k=4", kind(Mono(1024), VideoExportKind::Sphere180), 3, kMsgRangeMono},
        {"two files without right", twoNoRight, 8, kMsgNoSource},
        {"two files k=4", twoMonoRange, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for every case, so the null found afterwards proves that the check itself
        // clears the callback, whether it accepts or refuses.
        g_pfnProgress = &DummyProgress;
        EXPECT_EQ(CheckVideoExport(c.request), c.code);
        EXPECT_EQ(g_pfnProgress.load(), nullptr);
        const auto messages = MessagesAfter(c.message ? 1 : 0);
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], std::string(c.message) + "\n");
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

TEST_F(JobAdmission, RefusesWhileAJobRunsWithoutTouchingIt) {
    OmvFile& omv = *g_pOmvFile.load();
    SourceReader& reader = *g_pMyMp4.load();
    // The running job is played by a stage flag and a reader whose settings differ from the
    // request's: stereo against mono, and audio layout 2 against the 0 that options 0x40 | 0x80
    // give. If the refused call wrote its own settings, the expectations below would see it.
    reader.isStereo = true;
    reader.iAudioLayout = 2;
    omv.pCurReader = &reader;
    omv.stages.Set(bStageAudio, true);
    omv.bCancel = false;
    auto request = Mono(1536);
    request.uOptions = 0x40 | 0x80;
    bool setupCalled = false;
    // The setup callback only notes that it was reached; a refusal must come before it.
    const int code = RunVideoExport(request, [&](auto...) { setupCalled = true; return 0; });
    EXPECT_EQ(code, 9);
    EXPECT_FALSE(setupCalled);
    EXPECT_TRUE(reader.isStereo);
    EXPECT_EQ(reader.iAudioLayout, 2);
    EXPECT_FALSE(reader.bFlipSource);
    EXPECT_FALSE(g_bQualityBoost.load());
    const auto messages = MessagesAfter(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string(kMsgBusy) + "\n");
}

TEST_F(JobAdmission, UnreadableSourceIsRefusedWithCodeFour) {
    auto request = Mono(1536);
    // The name passes the argument checks, which do not open the file, so the refusal comes from
    // the later attempt to read it.
    request.szSrcFile = "/nonexistent/source.mp4";
    bool setupCalled = false;
    EXPECT_EQ(RunVideoExport(request, [&](auto...) { setupCalled = true; return 0; }), 4);
    EXPECT_FALSE(setupCalled);
    EXPECT_EQ(g_pfnProgress.load(), nullptr);
    const auto messages = MessagesAfter(1);
    // Reading may post messages of its own first, so only the last one is compared.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), std::string(kMsgUnreadable) + "\n");
}

TEST_F(JobAdmission, MissingEngineObjectsAreReported) {
    UnInitConvertOMV();
    CallbackRecorder::Instance().Clear();
    // Without an engine the refusal has nowhere to go; only the code tells.
    EXPECT_EQ(CheckVideoExport(Mono(1536)), 8);
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    // Takes the right-eye reader out while the rest of the engine stays up, so that it is the one
    // thing this otherwise complete two-file request lacks. The pointer is put back below, before
    // TearDown shuts the engine down.
    SourceReader* right = g_pMyMp4R.exchange(nullptr);
    auto request = Mono(1536);
    request.kind = VideoExportKind::TwoFiles;
    request.szRightFile = "right.mp4";
    EXPECT_EQ(CheckVideoExport(request), 8);
    g_pMyMp4R = right;
    const auto messages = MessagesAfter(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "g_pMyMp4R == NULL！\n");
}

TEST(OptionBits, AudioLayoutFromBitsOneAndTwo) {
    // 0x2 gives layout 1 and 0x4 gives layout 2. With both set, 0x2 wins, and the other bits tried
    // here have no effect.
    EXPECT_EQ(AudioLayoutFromOptions(0), 0);
    EXPECT_EQ(AudioLayoutFromOptions(0x1), 0);
    EXPECT_EQ(AudioLayoutFromOptions(0x2), 1);
    EXPECT_EQ(AudioLayoutFromOptions(0x4), 2);
    EXPECT_EQ(AudioLayoutFromOptions(0x6), 1);
    EXPECT_EQ(AudioLayoutFromOptions(0xC0), 0);
}

}  // namespace
