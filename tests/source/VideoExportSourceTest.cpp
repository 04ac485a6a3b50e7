// The source step of the video exports: opening the readers with the request's settings
// before the job setup takes over.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "SourceFixtures.h"
#include "frame/EngineGlobals.h"
#include "jobs/JobAdmission.h"
#include "frame/Messages.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"

namespace {

// Runs RunVideoExport on small real media files and checks what it leaves in the two global
// readers and what it hands to the job setup. The fixture creates those globals for each test;
// Request fills in a request, and Run passes it on with a callback that records its arguments in
// call instead of starting a job. A refused source shows as kSourceUnreadable, an empty call and
// queued messages, an accepted one as a filled call and changed reader fields.
void IgnoreMessage(const char*) {}

// Compared byte for byte, final newline included. In the refusals below this text is queued last,
// after the line that tells how the reading failed.
const std::string kUnreadable =
    "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！\n";
const std::string kOpenFailure = "源视频文件读取失败！建议把源视频文件名改成纯字母数字、无空格的文件名再试一次！\n";

// What the export handed to the setup callback. The reader pointers are borrowed from the globals
// the fixture owns; the destination is copied into a string, so it stays readable after the
// callback returns.
struct SetupCall {
    SourceReader* main;
    SourceReader* right;
    int iSpeed, iQuality, iResolutionType;
    std::string szDstFile;
};

class VideoExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The requests name "out.omb" in the current folder, which every export locks: tests
        // running side by side in other processes each get a folder of their own.
        m_folder = std::make_unique<testsupport::ScratchDir>("video_export_cwd");
        m_previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_folder->Path());
        g_pOmvFile = new OmvFile(false, false);
        g_pMyMp4 = new SourceReader();
        g_pMyMp4R = new SourceReader();
        g_pfnMessage = IgnoreMessage;
        g_bQualityBoost = false;
        // Empties the queue, so that the first comparison in a test sees just the messages of its
        // own runs.
        TakeQueuedMessages();
    }
    void TearDown() override {
        g_pMyMp4.load()->CloseSource();
        g_pMyMp4R.load()->CloseSource();
        delete g_pMyMp4.exchange(nullptr);
        delete g_pMyMp4R.exchange(nullptr);
        delete g_pOmvFile.exchange(nullptr);
        g_pfnMessage = nullptr;
        g_pfnProgress = nullptr;
        TakeQueuedMessages();
        // Leave the scratch folder before reset() removes it; otherwise the process would stand in
        // a deleted folder, and some systems refuse to delete a current one.
        std::filesystem::current_path(m_previousFolder);
        m_folder.reset();
    }

    // The request holds bare char pointers into m_src and m_right. A second call reassigns those
    // strings, so a request made earlier must not be used after it.
    VideoExportRequest Request(VideoExportKind kind, const std::string& src, const std::string& right = {}) {
        m_src = src;
        m_right = right;
        VideoExportRequest request;
        request.kind = kind;
        request.szSrcFile = m_src.c_str();
        request.szRightFile = kind == VideoExportKind::TwoFiles ? m_right.c_str() : nullptr;
        request.szDstFile = "out.omb";
        request.iResolutionType = 256 * 6;
        return request;
    }

    // Clears call first, so has_value() tells whether the latest run reached the setup.
    // setupResult is what the setup reports back; the tests below expect kAccepted for the default
    // 0.
    int Run(const VideoExportRequest& request, int setupResult = 0) {
        call.reset();
        return RunVideoExport(request, [&](SourceReader* main, SourceReader* right, int speed, int quality,
                                           int resolution, const char* dst) {
            call = SetupCall{main, right, speed, quality, resolution, dst};
            return setupResult;
        });
    }

    std::optional<SetupCall> call;
    std::string m_src, m_right;
    std::unique_ptr<testsupport::ScratchDir> m_folder;
    std::filesystem::path m_previousFolder;
};

}  // namespace

TEST_F(VideoExportTest, UnreadableSourceIsRefusedWithCode4) {
    testsupport::ScratchDir dir("export_unreadable");
    const std::string missing = dir.File("missing.mp4");
    const std::string good = sourcetest::RowsVideo();

    EXPECT_EQ(Run(Request(VideoExportKind::Sphere360, missing)), kSourceUnreadable);
    EXPECT_FALSE(call.has_value());
    EXPECT_EQ(TakeQueuedMessages(), (std::vector<std::string>{kOpenFailure, kUnreadable}));

    EXPECT_EQ(Run(Request(VideoExportKind::Sphere180, missing)), kSourceUnreadable);
    EXPECT_EQ(TakeQueuedMessages(), (std::vector<std::string>{kOpenFailure, kUnreadable}));

    // Two-file stereo: either eye unreadable refuses the call.
    EXPECT_EQ(Run(Request(VideoExportKind::TwoFiles, good, missing)), kSourceUnreadable);
    EXPECT_EQ(TakeQueuedMessages(), (std::vector<std::string>{kOpenFailure, kUnreadable}));
    // The run before had a good left file, so the main reader may still hold it; closing it starts
    // the next run from a closed reader.
    g_pMyMp4.load()->CloseSource();
    EXPECT_EQ(Run(Request(VideoExportKind::TwoFiles, missing, good)), kSourceUnreadable);
    EXPECT_EQ(TakeQueuedMessages(), (std::vector<std::string>{kOpenFailure, kUnreadable}));
    EXPECT_FALSE(call.has_value());

    // A sound-only file is no video source.
    EXPECT_EQ(Run(Request(VideoExportKind::Sphere360, sourcetest::AudioOnly())), kSourceUnreadable);
    EXPECT_EQ(TakeQueuedMessages(), (std::vector<std::string>{"源视频文件中找不到视频信息！\n", kUnreadable}));
}

TEST_F(VideoExportTest, AcceptedCallsPrepareTheReaders) {
    const std::string left = sourcetest::RowsVideo();
    const std::string right = sourcetest::BFrameVideo();
    SourceReader* main = g_pMyMp4.load();
    SourceReader* second = g_pMyMp4R.load();

    // 360: layout from the request, Ambisonic W,X,Y,Z, flip and boost; speed and quality clamped.
    VideoExportRequest request = Request(VideoExportKind::Sphere360, left);
    request.isSphere = false;
    request.isStereo = true;
    request.iSpeed = 9;
    request.iQuality = -10;
    request.uOptions = 0x2 | 0x40 | 0x80;
    EXPECT_EQ(Run(request), kAccepted);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->main, main);
    EXPECT_EQ(call->right, nullptr);
    // 9 is cut to the top speed 4 and -10 raised to the lowest quality -4; the 180 request below
    // meets the other ends, 0 and 12.
    EXPECT_EQ(call->iSpeed, 4);
    EXPECT_EQ(call->iQuality, -4);
    EXPECT_EQ(call->iResolutionType, 1536);
    EXPECT_EQ(call->szDstFile, "out.omb");
    EXPECT_FALSE(main->isSphere);
    EXPECT_TRUE(main->isStereo);
    EXPECT_FALSE(main->is180);
    EXPECT_EQ(main->iAudioLayout, 1);
    EXPECT_TRUE(main->bFlipSource);
    EXPECT_TRUE(g_bQualityBoost);
    EXPECT_NE(main->m_in_fmt_ctx, nullptr);
    EXPECT_EQ(main->iSourceWidth, 16);
    EXPECT_TRUE(TakeQueuedMessages().empty());

    // 180: always a sphere; Ambisonic W,Y,Z,X; no flip, no boost; low values clamped up.
    request = Request(VideoExportKind::Sphere180, left);
    request.isSphere = false;
    request.isStereo = true;
    request.iSpeed = -3;
    request.iQuality = 20;
    request.uOptions = 0x4;
    EXPECT_EQ(Run(request, 7), 7);  // the setup's code is the export's code
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->iSpeed, 0);
    EXPECT_EQ(call->iQuality, 12);
    EXPECT_TRUE(main->isSphere);
    EXPECT_TRUE(main->isStereo);
    EXPECT_TRUE(main->is180);
    EXPECT_EQ(main->iAudioLayout, 2);
    // The 360 run left both true, so false here shows that an export sets them anew rather than
    // only switching them on.
    EXPECT_FALSE(main->bFlipSource);
    EXPECT_FALSE(g_bQualityBoost);

    // Two files: both readers open as mono spheres, never flipped; the layout goes to the main reader.
    request = Request(VideoExportKind::TwoFiles, left, right);
    request.uOptions = 0x40;
    request.iQuality = 3;
    request.iSpeed = 2;
    EXPECT_EQ(Run(request), kAccepted);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->main, main);
    EXPECT_EQ(call->right, second);
    EXPECT_EQ(call->iSpeed, 2);
    EXPECT_EQ(call->iQuality, 3);
    for (SourceReader* reader : {main, second}) {
        EXPECT_TRUE(reader->isSphere);
        EXPECT_FALSE(reader->isStereo);
        EXPECT_FALSE(reader->is180);
        EXPECT_FALSE(reader->bFlipSource);
        EXPECT_NE(reader->m_in_fmt_ctx, nullptr);
    }
    // The 180 run left 2 here; a request without its 0x4 bit goes back to 0.
    EXPECT_EQ(main->iAudioLayout, 0);
    // 32 is the width of BFrameVideo, against 16 for RowsVideo, so the right file went to the
    // second reader.
    EXPECT_EQ(second->iSourceWidth, 32);
}
