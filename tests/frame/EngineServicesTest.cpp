// The message queue, the progress poller and the engine's start-up and shut-down, driven
// through the real service threads (pauses scaled down by CONVERTOMV_TIME_SCALE).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "ConvertOmvLib.h"
#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "frame/Progress.h"
#include "jobs/OmvFile.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;
using testsupport::WaitUntil;

namespace {

// Each test here runs against a live engine. The recorder is one shared object, so it is emptied
// before the start to drop what an earlier test left. No callback may still be blocked when
// TearDown stops the engine.
class EngineServices : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override { UnInitConvertOMV(); }

    // The outcome of the wait is dropped, so after a timeout the returned copy may hold fewer than
    // count messages, and it may also hold more. Callers check the size before they index it.
    static std::vector<std::string> WaitForMessages(size_t count) {
        WaitUntil([&] { return CallbackRecorder::Instance().Messages().size() >= count; }, 10);
        return CallbackRecorder::Instance().Messages();
    }
};

// A message callback that blocks on its first call until released.
struct BlockingSink {
    // Guards the two flags and the list, which the message thread and the test thread both touch.
    static std::mutex mutex;
    static std::condition_variable cv;
    static bool entered;
    static bool released;
    static std::vector<std::string> received;

    // Has to run before the engine is given the callback: with released still true from an earlier
    // use, the first call would pass straight through and nothing would pile up.
    static void Reset() {
        std::lock_guard<std::mutex> guard(mutex);
        entered = released = false;
        received.clear();
    }
    static void OnMessage(const char* text) {
        std::unique_lock<std::mutex> lock(mutex);
        received.emplace_back(text);
        entered = true;
        cv.notify_all();
        // The wait lets go of the mutex, so the test can read entered and call Count while the
        // callback stands here. Once released is true, later calls record their text and return at
        // once.
        cv.wait(lock, [] { return released; });
    }
    static size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return received.size();
    }
};
std::mutex BlockingSink::mutex;
std::condition_variable BlockingSink::cv;
bool BlockingSink::entered = false;
bool BlockingSink::released = false;
std::vector<std::string> BlockingSink::received;

TEST_F(EngineServices, MessagesArriveInOrderWithOneLineFeed) {
    PostMessageText("first %d", 1);
    PostMessageText("%s", "第二条！");
    const auto messages = WaitForMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "first 1\n");
    EXPECT_EQ(messages[1], "第二条！\n");
}

TEST_F(EngineServices, QueueHoldsTwoHundredWhileTheCallbackBlocks) {
    UnInitConvertOMV();
    BlockingSink::Reset();
    ASSERT_TRUE(InitConvertOMV(0, &BlockingSink::OnMessage, nullptr));
    PostMessageText("blocker");
    {
        std::unique_lock<std::mutex> lock(BlockingSink::mutex);
        // Once entered is set, the blocker has left the queue and sits in the callback, so it
        // takes none of the 200 places counted below.
        ASSERT_TRUE(BlockingSink::cv.wait_for(lock, std::chrono::seconds(10), [] { return BlockingSink::entered; }));
    }
    // The first 200 posts fill the queue and the last 50 are dropped: m000 to m199 arrive later,
    // m200 to m249 do not. A full queue refuses the newest text instead of pushing out the oldest.
    for (int i = 0; i < 250; ++i) PostMessageText("m%03d", i);
    EXPECT_EQ(QueuedMessageCount(), kMaxQueuedMessages);
    {
        std::lock_guard<std::mutex> guard(BlockingSink::mutex);
        // Set under the mutex: otherwise the callback could test the flag, miss the notification
        // and sleep on.
        BlockingSink::released = true;
    }
    BlockingSink::cv.notify_all();
    ASSERT_TRUE(WaitUntil([] { return BlockingSink::Count() >= 201; }, 10));
    // The wait above is satisfied at 201 texts; the pause gives a surplus one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held to the end of the test, so Count must not be called from here on: it locks the same
    // mutex, which is not recursive.
    std::lock_guard<std::mutex> guard(BlockingSink::mutex);
    ASSERT_EQ(BlockingSink::received.size(), 201u);
    EXPECT_EQ(BlockingSink::received[0], "blocker\n");
    for (int i = 0; i < 200; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "m%03d\n", i);
        EXPECT_EQ(BlockingSink::received[static_cast<size_t>(i) + 1], expected);
    }
}

TEST_F(EngineServices, LongMessagesAreCutOnACharacterBoundary) {
    const std::string ascii(3000, 'a');
    PostMessageText("%s", ascii.c_str());
    // 2046 is not a multiple of 3: a cut there would split a three-byte character.
    std::string chinese;
    for (int i = 0; i < 1000; ++i) chinese += "转";
    PostMessageText("%s", chinese.c_str());
    const auto messages = WaitForMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::string(2046, 'a') + "\n");
    EXPECT_EQ(messages[1].size(), 2046u / 3 * 3 + 1);
    EXPECT_EQ(messages[1].substr(0, 6), "转转");
    EXPECT_EQ(messages[1].back(), '\n');
}

// The limit counts bytes, not characters. In "转转" a limit of 5 would keep one three-byte character
// and two bytes of the next, so the cut moves back to 3. A limit equal to or above the length
// leaves the text whole.
TEST(MessageCut, CutsBeforeAnIncompleteCharacter) {
    EXPECT_EQ(CutUtf8("ab", 5), "ab");
    EXPECT_EQ(CutUtf8("abc转", 4), "abc");  // the cut would fall inside the character
    EXPECT_EQ(CutUtf8("abc转", 6), "abc转");
    EXPECT_EQ(CutUtf8("转转", 5), "转");
}

TEST(MessageQueue, NothingIsQueuedWithoutACallback) {
    ASSERT_TRUE(InitConvertOMV(0, nullptr, nullptr));
    for (int i = 0; i < 10; ++i) PostMessageText("dropped");
    EXPECT_EQ(QueuedMessageCount(), 0u);
    UnInitConvertOMV();
}

TEST(ProgressTable, FirstMatchingStageWins) {
    OmvFile omv(false, false);
    omv.iFramesDone = 3;
    omv.iFramesTotal = 10;
    omv.iImagesDone = 1;
    omv.iImagesTotal = 2;
    omv.iAudioDone = 5;
    omv.iAudioTotal = 6;
    omv.iSubtitleDone = 7;
    omv.iSubtitleTotal = 8;
    // Save progress is reported in units of 10000, rounded down: 123456 gives 12 and 2000000000
    // gives 200000, the pair expected for bStageSave.
    omv.nSaveDone = 123456;
    omv.nSaveTotal = 2'000'000'000ull;

    struct Case {
        std::vector<StageFlag> flags;
        int done, total, code;
    };
    // Rows with several flags fix the precedence: prepare wins over mapping, mapping over panorama
    // and video, panorama over video, and video and subtitle each over audio. Without a running
    // stage both counts are 0, and bSucceeded alone decides between codes 6 and 7.
    const std::vector<Case> cases = {
        {{}, 0, 0, 7},
        {{bSucceeded}, 0, 0, 6},
        {{bStageSave}, 12, 200000, 5},
        {{bStageAudio}, 5, 6, 3},
        {{bStageSubtitle, bStageAudio}, 7, 8, 4},
        {{bStageVideo, bStageAudio}, 3, 10, 2},
        {{bStagePanorama, bStageVideo}, 1, 2, 9},
        {{bStageMapping, bStageVideo, bStagePanorama}, 3, 10, 8},
        {{bStagePrepare, bStageMapping}, 3, 10, 1},
    };
    for (const Case& c : cases) {
        omv.stages.ClearAll();
        for (StageFlag f : c.flags) omv.stages.Set(f, true);
        const ProgressReport r = ComputeProgress(omv);
        EXPECT_EQ(r.done, c.done);
        EXPECT_EQ(r.total, c.total);
        EXPECT_EQ(r.code, c.code);
    }
}

// A cancelled job clears its flags, then saves, then ends: the caller sees running codes while
// the thread works and one final code after it let go, never a final code followed by a running one.
TEST(ProgressCycleTest, FinalCodeOnlyOnceAfterTheJobThreadEnded) {
    OmvFile omv(false, false);
    omv.iFramesDone = 4;
    omv.iFramesTotal = 9;
    struct Step {
        bool active;
        std::vector<StageFlag> flags;
        int expectedCode;  // -1: no call
    };
    // In the first run the flags are empty while the thread is active: before any stage was seen
    // nothing is sent, and between stages the last code is repeated (1, then 5). Code 7 comes
    // once, with the first inactive step. In the second run bSucceeded does not replace code 2
    // until the thread has ended. In the third a leftover audio flag no longer counts as running,
    // so the code is 7, not 3.
    const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
        {"cancel while scanning, flags cleared before saving",
         {{true, {}, -1}, {true, {bStagePrepare}, 1}, {true, {}, 1}, {true, {bStageSave}, 5}, {true, {}, 5},
          {false, {}, 7}, {false, {}, -1}, {false, {}, -1}}},
        {"success set while the thread still renames",
         {{true, {bStageVideo}, 2}, {true, {bSucceeded}, 2}, {false, {bSucceeded}, 6}, {false, {bSucceeded}, -1}}},
        {"ended with a running flag left over",
         {{true, {bStageAudio}, 3}, {false, {bStageAudio}, 7}, {false, {}, -1}}},
    };
    for (const auto& [name, steps] : runs) {
        SCOPED_TRACE(name);
        ProgressCycle cycle;
        cycle.bActiveSeen = true;
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            omv.stages.ClearAll();
            for (StageFlag f : steps[i].flags) omv.stages.Set(f, true);
            ProgressReport report;
            const bool sent = cycle.Next(steps[i].active, omv, report);
            EXPECT_EQ(sent ? report.code : -1, steps[i].expectedCode);
        }
    }
}

TEST(StageFlagsWord, FlagsAreConsecutiveBytesClearedTogether) {
    StageFlags flags;
    flags.Set(bStagePrepare, true);
    flags.Set(bSucceeded, true);
    // Two of the eight bytes hold 1, one for each flag set; on a little-endian machine they lie at
    // offsets 1 and 7.
    EXPECT_EQ(flags.Word(), 0x0100000000000100ull);
    EXPECT_TRUE(flags.AnyJobStage());
    flags.Set(bStagePrepare, false);
    EXPECT_FALSE(flags.AnyJobStage());  // bSucceeded alone is no running job
    flags.ClearAll();
    EXPECT_EQ(flags.Word(), 0u);
}

// The test plays the job thread by setting its flags by hand, while the real poller sends the
// reports. The second round also shows that the poller starts afresh after a final report.
TEST_F(EngineServices, ExactlyOneFinalReportAfterAJobEnds) {
    for (const bool success : {true, false}) {
        CallbackRecorder::Instance().Clear();
        OmvFile& omv = *g_pOmvFile.load();
        g_pfnProgress = &CallbackRecorder::OnProgress;
        omv.iFramesTotal = 100;
        omv.iFramesDone = 40;
        omv.stages.Set(bStageVideo, true);
        // Raised last, when stage and counters are in place, so the first report already carries
        // code 2 with 40 of 100.
        g_bJobActive = true;
        ASSERT_TRUE(WaitUntil([] { return !CallbackRecorder::Instance().ProgressReports().empty(); }, 10));

        omv.stages.ClearAll();
        // The outcome is set before the active flag drops. The other way round, the poller could
        // find an ended job without bSucceeded and send 7 for a success.
        if (success) omv.stages.Set(bSucceeded, true);
        g_bJobActive = false;
        const int finalCode = success ? 6 : 7;
        ASSERT_TRUE(WaitUntil([&] {
            const auto reports = CallbackRecorder::Instance().ProgressReports();
            return !reports.empty() && reports.back().code == finalCode;
        }, 10));
        // Several idle cycles later nothing more has arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * 6 * EngineTimeScale())));
        const auto reports = CallbackRecorder::Instance().ProgressReports();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.front().code, 2);
        EXPECT_EQ(reports.front().done, 40);
        EXPECT_EQ(reports.front().total, 100);
        int finals = 0;
        for (const auto& r : reports) finals += (r.code == 6 || r.code == 7);
        EXPECT_EQ(finals, 1);
        EXPECT_EQ(reports.back().code, finalCode);
        EXPECT_EQ(reports.back().done, 0);
        EXPECT_EQ(reports.back().total, 0);
        omv.stages.ClearAll();
    }
}

TEST_F(EngineServices, NoCallbacksAfterShutDown) {
    g_pfnProgress = &CallbackRecorder::OnProgress;
    g_bJobActive = true;
    g_pOmvFile.load()->stages.Set(bStageVideo, true);
    PostMessageText("before");
    ASSERT_TRUE(WaitUntil([] { return !CallbackRecorder::Instance().ProgressReports().empty(); }, 10));
    // Let a job thread end when cancelled, as a real one does.
    OmvFile* omv = g_pOmvFile.load();
    std::thread job([omv] {
        while (!omv->bCancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps the job active a little after the cancel, so shut-down meets a thread that does
        // not stop at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        omv->stages.ClearAll();
        g_bJobActive = false;
        omv->bCancel = false;
    });
    // Nothing in this test calls CancelCurConvert, yet its message is expected below: shut-down
    // cancels a running job itself, which also ends the waiting loop in the thread above.
    UnInitConvertOMV();
    job.join();
    EXPECT_EQ(g_pOmvFile.load(), nullptr);
    const size_t messages = CallbackRecorder::Instance().Messages().size();
    const size_t reports = CallbackRecorder::Instance().ProgressReports().size();
    PostMessageText("after");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CallbackRecorder::Instance().Messages().size(), messages);
    EXPECT_EQ(CallbackRecorder::Instance().ProgressReports().size(), reports);
    const auto all = CallbackRecorder::Instance().Messages();
    EXPECT_NE(std::find(all.begin(), all.end(), "调用了CancelCurConvert，取消了转化！\n"), all.end());
    g_bJobActive = false;
    g_pfnProgress = nullptr;
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));  // for TearDown
}

TEST_F(EngineServices, ShutDownDeliversEveryQueuedMessageFirst) {
    // A refusal's message is often posted just before the host stops the engine: it must not
    // be lost in the queue, whatever the message thread was doing at that moment.
    for (int round = 0; round < 3; ++round) {
        CallbackRecorder::Instance().Clear();
        // 40 stays well below the 200 the queue holds, so a missing text cannot be put down to a
        // full queue.
        for (int i = 0; i < 40; ++i) PostMessageText("last words %d", i);
        UnInitConvertOMV();
        // Read without waiting, because delivery has to be finished when UnInitConvertOMV returns.
        // Exactly 40 also means that stopping an idle engine posts no text of its own.
        const auto messages = CallbackRecorder::Instance().Messages();
        ASSERT_EQ(messages.size(), 40u) << "round " << round;
        EXPECT_EQ(messages.back(), "last words 39\n");
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
}

TEST_F(EngineServices, StartsAgainAfterShutDown) {
    UnInitConvertOMV();
    ASSERT_TRUE(InitConvertOMV(3, &CallbackRecorder::OnMessage, "/tmp/omv-work"));
    EXPECT_TRUE(g_pOmvFile.load()->bSingleBatchBuffer);
    EXPECT_TRUE(g_pOmvFile.load()->bHalfThreads);
    EXPECT_EQ(WorkDir(), "/tmp/omv-work");
    PostMessageText("again");
    const auto messages = WaitForMessages(1);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "again\n");
    // A second start-up without a shut-down replaces the engine instead of doubling threads.
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    EXPECT_FALSE(g_pOmvFile.load()->bSingleBatchBuffer);
    PostMessageText("third");
    WaitUntil([] { return CallbackRecorder::Instance().Messages().size() >= 2; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto all = CallbackRecorder::Instance().Messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "third\n"), 1);
}

TEST_F(EngineServices, CancelWithoutAJobOnlyPostsItsMessage) {
    CancelCurConvert();
    const auto messages = WaitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "调用了CancelCurConvert，取消了转化！\n");
    EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    EXPECT_STREQ(GetConOmvVersionString(), "1.15H");
}

TEST(EngineLockTest, IsReentrant) {
    EngineLock lock;
    lock.Enter();
    lock.Enter();
    EXPECT_EQ(lock.EntryCount(), 2);
    std::atomic<bool> otherGotIt{false};
    // TryEnter has to run on another thread, since the owner may enter again. Should it succeed
    // there, Leave gives the lock back so that only the check below fails.
    std::thread other([&] { otherGotIt = lock.TryEnter(); if (otherGotIt) lock.Leave(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    lock.Leave();
    lock.Leave();
    EXPECT_EQ(lock.EntryCount(), 0);
}

#if defined(__linux__)
// A thread held to one processor (as taskset or a farm's task holds a run) counts one, so a
// job started there opens one encoding worker, not one per processor of the machine.
TEST(ProcessorCountTest, CountsOnlyTheProcessorsThisThreadMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(ProcessorCount(), CPU_COUNT(&allowed));
    // Takes the lowest processor this thread may use, not simply 0: the run may itself be confined
    // to others, and binding to a forbidden one would fail.
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    // Affinity belongs to the calling thread, so a thread of its own takes the restriction; set on
    // the main one, it would stay in force for later tests.
    std::thread held([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(ProcessorCount(), 1);
    });
    held.join();
}
#endif

}  // namespace
