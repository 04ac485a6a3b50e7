// CreateOMVStaticImage: its refusals, and batches whose pictures all fail before any table is
// needed (target suffix, unreadable source), which the job reports and survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ConvertOmvFormat.h"
#include "frame/EngineGlobals.h"
#include "jobs/OmvFile.h"
#include "projection/Projection.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;

namespace {

const std::string kMsgMultiple =
    "生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！\n";
const std::string kMsgRange =
    "iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！\n";
const std::string kMsgBusy = "当前正在处理其他VR视频的转化，请你等处理完后，再调用！\n";

std::string SuffixMessage(const std::string& target) { return "目标全景图文件" + target + "后缀名，不是omp，无法转化 ！\n"; }
std::string ReadMessage(const std::string& source) { return "源全景图文件" + source + "读取失败 ！\n"; }

class PanoramaExport : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override {
        if (OmvFile* omv = g_pOmvFile.load(); omv != nullptr && !g_bJobActive) omv->stages.ClearAll();
        UnInitConvertOMV();
    }
    static std::vector<std::string> Settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return CallbackRecorder::Instance().Messages();
    }
    // Waits for the job's final report.
    static int FinalCode() {
        int code = -1;
        testsupport::WaitUntil(
            [&] {
                for (const auto& p : CallbackRecorder::Instance().ProgressReports())
                    if (p.code == kProgressSucceeded || p.code == kProgressFailed) code = p.code;
                return code != -1;
            },
            30);
        return code;
    }
};

TEST_F(PanoramaExport, RefusalsInOrderWithTheirCodesAndMessages) {
    const char* src[] = {"a.png"};
    const char* dst[] = {"a.omp"};
    const char* none[] = {nullptr, nullptr};
    struct Case {
        const char* name;
        bool stereo;
        const char** sources;
        const char** targets;
        int count;
        int resolution;
        int code;
        std::string message;  // empty: none
    };
    const std::vector<Case> cases = {
        {"count 0", false, src, dst, 0, 1536, 1, ""},
        {"count 0 before null names", false, nullptr, nullptr, 0, 1000, 1, ""},
        {"sources null", false, nullptr, dst, 1, 1000, 4, ""},
        {"targets null", false, src, nullptr, 1, 1000, 5, ""},
        {"not a multiple", false, src, dst, 1, 1000, 2, kMsgMultiple},
        {"N 4 mono", false, src, dst, 1, 1024, 3, kMsgRange},
        {"N 4 stereo too", true, src, dst, 1, 1024, 3, kMsgRange},
        {"N 25", false, src, dst, 1, 6400, 3, kMsgRange},
        {"only pairs with a null name", false, none, dst, 1, 1280, 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackRecorder::Instance().Clear();
        EXPECT_EQ(CreateOMVStaticImage(c.stereo, c.sources, c.targets, c.count, c.resolution, nullptr), c.code);
        const auto messages = Settle();
        if (c.message.empty())
            EXPECT_TRUE(messages.empty()) << messages.front();
        else
            EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    }

    // A running job is left alone.
    g_pOmvFile.load()->stages.Set(bStageVideo, true);
    CallbackRecorder::Instance().Clear();
    EXPECT_EQ(CreateOMVStaticImage(false, src, dst, 1, 1280, nullptr), 9);
    EXPECT_EQ(Settle(), std::vector<std::string>{kMsgBusy});
    EXPECT_TRUE(g_pOmvFile.load()->stages.Get(bStageVideo));
    EXPECT_FALSE(g_pOmvFile.load()->stages.Get(bStagePanorama));
    g_pOmvFile.load()->stages.ClearAll();

    UnInitConvertOMV();
    EXPECT_EQ(CreateOMVStaticImage(false, src, dst, 1, 1280, nullptr), 8);
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
}

TEST_F(PanoramaExport, PicturesThatFailAreReportedAndTheJobEndsWithFailure) {
    testsupport::ScratchDir dir("pano_export_fail");
    std::ofstream(dir.File("notapicture.png")) << "no picture in here";
    const std::string missing = dir.File("missing.png");
    const std::string bad = dir.File("notapicture.png");
    // Targets: no suffix test passes but the two last, whose sources cannot be read. The test of
    // the suffix ignores letter case and looks at the end only.
    struct Pair {
        std::string source, target, message;
    };
    const std::vector<Pair> pairs = {
        {missing, dir.File("x.omp.png"), SuffixMessage(dir.File("x.omp.png"))},
        {missing, ".omp", SuffixMessage(".omp")},
        {missing, dir.File("x.omb"), SuffixMessage(dir.File("x.omb"))},
        {missing, dir.File("upper.OMP"), ReadMessage(missing)},
        {bad, dir.File("bad.omp"), ReadMessage(bad)},
    };
    // Names are handed over in buffers that the caller reuses at once.
    std::vector<std::string> sources, targets;
    for (const auto& p : pairs) {
        sources.push_back(p.source);
        targets.push_back(p.target);
    }
    std::vector<const char*> src, dst;
    for (size_t i = 0; i < pairs.size(); ++i) {
        src.push_back(sources[i].c_str());
        dst.push_back(targets[i].c_str());
    }
    src.push_back(nullptr);  // dropped without a message
    dst.push_back("dropped.omp");

    g_iTileBorder = 3;
    ASSERT_EQ(CreateOMVStaticImage(false, src.data(), dst.data(), static_cast<int>(src.size()), 1280,
                                   &CallbackRecorder::OnProgress),
              0);
    for (auto& s : sources) std::fill(s.begin(), s.end(), 'x');
    for (auto& t : targets) std::fill(t.begin(), t.end(), 'y');

    EXPECT_EQ(FinalCode(), kProgressFailed);
    const auto messages = CallbackRecorder::Instance().Messages();
    for (const auto& p : pairs)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), p.message), 1) << p.message;
    for (const auto& p : pairs) EXPECT_FALSE(std::filesystem::exists(p.target + ".saving"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.omp")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("upper.OMP")));
    // The job's own tile border is given back when it ends.
    EXPECT_EQ(g_iTileBorder.load(), 3);
    EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    EXPECT_EQ(g_pOmvFile.load()->iImagesDone.load(), 5);
}

}  // namespace
