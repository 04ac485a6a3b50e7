// CreateOMVStaticImage: its refusals, and batches whose pictures all fail before any table is
// needed (target suffix, unreadable source), which the job reports and survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ConvertOmvFormat.h"
#include "container/PanoramaFile.h"
#include "frame/EngineGlobals.h"
#include "frame/OutputFiles.h"
#include "jobs/OmvFile.h"
#include "projection/Projection.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;

namespace {

// These texts are compared whole, final newline included, so a change of wording in the library
// has to be made here too.
const std::string kMsgMultiple =
    "生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！\n";
// The limits named are 5 x 256 = 1280 and 24 x 256 = 6144. CreateOMVStaticImage gives this text
// for stereo as well, so 1024 is refused in both modes.
const std::string kMsgRange =
    "iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！\n";
const std::string kMsgBusy = "当前正在处理其他VR视频的转化，请你等处理完后，再调用！\n";

std::string SuffixMessage(const std::string& target) { return "目标全景图文件" + target + "后缀名，不是omp，无法转化 ！\n"; }
std::string ReadMessage(const std::string& source) { return "源全景图文件" + source + "读取失败 ！\n"; }

// Runs each test on a freshly initialised engine whose messages go to the shared recorder. Settle
// serves checks that nothing more arrived, MessagesWith waits for texts that must arrive, and
// FinalCode waits for the end of a job.
class PanoramaExport : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override {
        // A test can set a stage bit by hand, and no job thread would ever clear it. While a real
        // job is active the bits belong to that job and are left to it. The null test covers a
        // test that ended with the engine shut down.
        if (OmvFile* omv = g_pOmvFile.load(); omv != nullptr && !g_bJobActive) omv->stages.ClearAll();
        UnInitConvertOMV();
    }
    static std::vector<std::string> Settle() {
        // The absence of a message cannot be waited for, so this is a fixed pause that gives the
        // message thread time to deliver whatever is still on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return CallbackRecorder::Instance().Messages();
    }
    // The messages once `expected` are all among them (the message thread may hand over the last
    // ones after the final report), or after a generous wait.
    static std::vector<std::string> MessagesWith(const std::vector<std::string>& expected) {
        // The result of the wait is ignored on purpose: after a timeout the messages are returned
        // as they are, and the caller's comparison shows which one is missing.
        testsupport::WaitUntil(
            [&] {
                const auto messages = CallbackRecorder::Instance().Messages();
                // Order and repeats do not matter here; a caller that needs a text exactly once
                // has to count it.
                for (const auto& text : expected)
                    if (std::find(messages.begin(), messages.end(), text) == messages.end()) return false;
                return true;
            },
            30);
        return CallbackRecorder::Instance().Messages();
    }
    // Waits for the job's final report.
    static int FinalCode() {
        // -1 means that no final report has been seen. It is also what the caller gets after a
        // timeout, so its comparison fails instead of the test hanging.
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
    // The array itself is valid and only its entries are null, so the call gets past the check for
    // null arrays (code 4) and is refused with 6 because no usable pair is left.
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
    // Several cases break a later rule too, so the code shows which check comes first: null
    // sources with resolution 1000 give 4, not 2. 1000 lies between 3 x 256 = 768 and 4 x 256 =
    // 1024 and is no multiple, while 1024 and 6400 = 25 x 256 are multiples outside the range.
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
        // The streamed front() is evaluated only when the expectation fails, and then the vector
        // has at least one element.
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
    // The refused call must neither clear the stage of the job that holds the engine nor leave its
    // own stage set.
    EXPECT_TRUE(g_pOmvFile.load()->stages.Get(bStageVideo));
    EXPECT_FALSE(g_pOmvFile.load()->stages.Get(bStagePanorama));
    // The bit was set by hand, so it has to be cleared by hand before the engine is shut down
    // below.
    g_pOmvFile.load()->stages.ClearAll();

    UnInitConvertOMV();
    EXPECT_EQ(CreateOMVStaticImage(false, src, dst, 1, 1280, nullptr), 8);
    // TearDown shuts the engine down again, so the test hands it back initialised.
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
}

TEST_F(PanoramaExport, PicturesThatFailAreReportedAndTheJobEndsWithFailure) {
    testsupport::ScratchDir dir("pano_export_fail");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the job reads it.
    std::ofstream(dir.File("notapicture.png")) << "no picture in here";
    const std::string missing = dir.File("missing.png");
    const std::string bad = dir.File("notapicture.png");
    // Targets: no suffix test passes but the two last, whose sources cannot be read. The test of
    // the suffix ignores letter case and looks at the end only.
    struct Pair {
        std::string source, target, message;
    };
    // The missing file is the source of four pairs, yet its read message is expected once: a
    // target with a wrong suffix is refused before its source is opened.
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
    // The pointers are taken only after both string vectors are complete, because a vector that
    // grows moves its strings and would leave earlier c_str() pointers dangling.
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
    // The lengths stay the same, so the pointers handed over remain valid but now lead to other
    // text. A job that still read them would name paths of x and y in its messages.
    for (auto& s : sources) std::fill(s.begin(), s.end(), 'x');
    for (auto& t : targets) std::fill(t.begin(), t.end(), 'y');

    EXPECT_EQ(FinalCode(), kProgressFailed);
    std::vector<std::string> expected;
    for (const auto& p : pairs) expected.push_back(p.message);
    const auto messages = MessagesWith(expected);
    for (const auto& p : pairs)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), p.message), 1) << p.message;
    for (const auto& p : pairs) EXPECT_FALSE(std::filesystem::exists(p.target + ".saving"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.omp")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("upper.OMP")));
    // The job's own tile border is given back when it ends.
    EXPECT_EQ(g_iTileBorder.load(), 3);
    EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    // Failed pictures count as done. Six pairs were handed over and the one with a null source was
    // dropped, which leaves 5.
    EXPECT_EQ(g_pOmvFile.load()->iImagesDone.load(), 5);
}

}  // namespace

namespace {

// A target another job holds refuses the batch; a source that is no still picture, or a target
// that is one of the batch's pictures, fails that picture alone, with the reason named.
TEST_F(PanoramaExport, LockedTargetsAndSourcesThatAreNoPicturesOrTheTarget) {
    testsupport::ScratchDir dir("pano_export_rule");
    const std::string omp = dir.File("made.omp");
    // Only the magic matters here; the 200 zero bytes after it are filler.
    std::string magic(kPanoramaMagic.begin(), kPanoramaMagic.end());
    std::ofstream(omp, std::ios::binary) << magic << std::string(200, '\0');
    const std::string video = dir.File("clip.mkv");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=64x32:duration=0.2 '" + video + "'"));
    const std::string picture = dir.File("pic.png");
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=64x32 -frames:v 1 '" + picture + "'"));
    const std::string link = dir.File("link.omp");
    // A hard link gives one file two unlike paths, so comparing names would not reveal that source
    // and target are the same. The .omp ending gets the pair past the suffix test.
    std::filesystem::create_hard_link(picture, link);

    OutputLock held;
    ASSERT_EQ(held.Acquire(dir.File("busy.omp")), OutputLock::Result::Locked);
    const std::string busy = dir.File("busy.omp");
    const std::string free = dir.File("free.omp");
    // The free target comes first, so its lock has already been taken when the second target turns
    // out to be held.
    const char* src[] = {picture.c_str(), picture.c_str()};
    const char* dst[] = {free.c_str(), busy.c_str()};
    // Code 9 is also the answer when the engine itself is busy; here the message names the target
    // that is held.
    EXPECT_EQ(CreateOMVStaticImage(false, src, dst, 2, 1280, nullptr), 9);
    EXPECT_EQ(Settle(), std::vector<std::string>{"目标全景图文件" + busy + "正在被另一个转化任务使用，请等它结束后再试！\n"});
    EXPECT_FALSE(std::filesystem::exists(free + ".lock")) << "the locks taken before are let go";
    held.Release();

    CallbackRecorder::Instance().Clear();
    const std::vector<std::string> sources = {omp, video, picture};
    const std::vector<std::string> targets = {dir.File("a.omp"), dir.File("b.omp"), link};
    std::vector<const char*> s, t;
    for (size_t i = 0; i < sources.size(); ++i) {
        s.push_back(sources[i].c_str());
        t.push_back(targets[i].c_str());
    }
    // The call still returns 0, because these faults belong to single pictures and are found by
    // the job, not by the checks before it.
    ASSERT_EQ(CreateOMVStaticImage(false, s.data(), t.data(), 3, 1280, &CallbackRecorder::OnProgress), 0);
    EXPECT_EQ(FinalCode(), kProgressFailed);
    const std::vector<std::string> expected = {
        "源全景图文件" + omp + "不是一张图片，无法转化 ！\n", "源全景图文件" + video + "不是一张图片，无法转化 ！\n",
        "目标全景图文件" + link + "与源全景图是同一个文件，转化会毁掉源文件，不能转化 ！\n",
        "开始转化全景图" + picture + " ！\n"};
    const auto messages = MessagesWith(expected);
    for (const std::string& text : expected) EXPECT_EQ(std::count(messages.begin(), messages.end(), text), 1) << text;
    for (const std::string& target : targets) EXPECT_FALSE(std::filesystem::exists(target + ".lock")) << target;
    EXPECT_FALSE(std::filesystem::exists(dir.File("a.omp")));
    // Two names of one file have one size, so a difference would mean that the link had been
    // replaced by another file.
    EXPECT_EQ(std::filesystem::file_size(link), std::filesystem::file_size(picture));
}

}  // namespace
