// Frame-by-frame creation through the exports. The queue tests stand in for the job: the main
// reader is put in push mode as the job owns it and the test takes the pictures itself, so
// the pushes' plan, back-pressure, refusals and conversions are seen without rendering. The
// job tests start real frame-by-frame jobs and end them without pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "frame/EngineGlobals.h"
#include "jobs/OmvFile.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;
using testsupport::ScratchDir;

namespace {

// A picture in one of the push formats whose upper half is bright and lower half dark. Every
// row is followed by padding bytes of 0xFF, so a reader that ignored the pitch would show
// bright samples in the dark half.
struct TestPicture {
    int width = 64;
    int height = 32;
    int code = kPushYuv420p;
    // Owns the samples that the data pointers in planes lead to. Moving a TestPicture keeps these
    // buffers in place, but the descriptors of a copy would still point into the original.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<bsPtrDataPitch> planes;

    // Gives the descriptor of a plane, or an empty one for a plane that the format lacks. It is
    // never null, because a null descriptor is refused with kPushNullPlane even where an empty one
    // is accepted. The pointer is good only as long as the picture lives.
    bsPtrDataPitch* Plane(size_t p) { return p < planes.size() ? &planes[p] : &empty; }
    bsPtrDataPitch empty{nullptr, 0, 0};
};

constexpr int kPadding = 16;

// Builds either three planes or one packed plane, depending on where the code lies in the order of
// the format constants. The data pointers are filled in at the end, once the planes are all
// stored.
TestPicture MakePicture(int code, int width = 64, int height = 32) {
    TestPicture pic;
    pic.width = width;
    pic.height = height;
    pic.code = code;
    auto addPlane = [&](int sampleBytes, int samplesPerRow, int rows, auto valueAt) {
        // The pitch counts bytes, not samples: a 64-wide row takes 64 + 16 = 80 bytes at 8 bits
        // and 128 + 16 = 144 at 10 or 12 bits.
        const int pitch = samplesPerRow * sampleBytes + kPadding;
        std::vector<uint8_t> plane(static_cast<size_t>(pitch) * rows, 0xFF);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < samplesPerRow; ++x) {
                const int value = valueAt(x, y, rows);
                // Copies the low bytes of the int, which on a little-endian machine is the layout
                // of the "le" formats: 200 at 10 bits is 800 = 0x0320, stored as 20 03.
                std::memcpy(&plane[static_cast<size_t>(y) * pitch + x * sampleBytes], &value, sampleBytes);
            }
        pic.bytes.push_back(std::move(plane));
        pic.planes.push_back({nullptr, pitch, static_cast<int32_t>(pic.bytes.back().size())});
    };
    const bool yuv = code <= kPushYuv444p12le;
    if (yuv) {
        // Relies on the constants being ordered by depth: the 8-bit planar formats first, then 10
        // bits, then 12.
        const int depth = code <= kPushYuv444p ? 8 : code <= kPushYuv444p10le ? 10 : 12;
        const int sampleBytes = depth > 8 ? 2 : 1;
        // Scales the 8-bit test values to the depth of the format: 200 becomes 800 at 10 bits and
        // 3200 at 12.
        const int shift = depth - 8;
        const int chromaW = (code == kPushYuv444p || code == kPushYuv444p10le || code == kPushYuv444p12le) ? width
                                                                                                          : width / 2;
        // For a 64 x 32 picture the chroma planes are 32 x 16 in 4:2:0, 32 x 32 in 4:2:2 and 64 x
        // 32 in 4:4:4.
        const int chromaH = (code == kPushYuv420p || code == kPushYuv420p10le || code == kPushYuv420p12le) ? height / 2
                                                                                                          : height;
        addPlane(sampleBytes, width, height, [&](int, int y, int rows) { return (y < rows / 2 ? 200 : 30) << shift; });
        // 128 is neutral chroma, so the picture is grey and differs between its halves in
        // brightness only.
        for (int c = 0; c < 2; ++c) addPlane(sampleBytes, chromaW, chromaH, [&](int, int, int) { return 128 << shift; });
    } else {
        const int channels = (code == kPushRgb24 || code == kPushBgr24) ? 3 : 4;
        const int pitch = width * channels + kPadding;
        std::vector<uint8_t> plane(static_cast<size_t>(pitch) * height, 0xFF);
        // The bytes of a pixel are all equal, alpha included, so the expected brightness is the
        // same for every channel order.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * channels; ++x)
                plane[static_cast<size_t>(y) * pitch + x] = y < height / 2 ? 200 : 30;
        pic.bytes.push_back(std::move(plane));
        pic.planes.push_back({nullptr, pitch, static_cast<int32_t>(pic.bytes.back().size())});
    }
    for (size_t p = 0; p < pic.planes.size(); ++p) pic.planes[p].data = pic.bytes[p].data();
    return pic;
}

// Picks the export by format: codes from kPushRgb24 upwards are packed and go through the RGB
// push, the others through the YUV push.
int PushPicture(TestPicture& pic, bool key = false) {
    if (pic.code >= kPushRgb24) return AddOneFrameImageRGB(pic.Plane(0), key, pic.code, pic.width, pic.height);
    return AddOneFrameImageYUV(pic.Plane(0), pic.Plane(1), pic.Plane(2), key, pic.code, pic.width, pic.height);
}

// Puts the engine into the state of a running frame-by-frame job without a thread that renders.
// The test plays the job's part: NextPicture takes a picture, and clearing the stages ends the
// job.
class PushQueue : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
        omv = g_pOmvFile.load();
        reader = g_pMyMp4.load();
        reader->CloseSource();
        reader->bFlipSource = false;
        reader->bPushMode = true;
        // A running job keeps its total one above the number of pictures pushed until FinishedOMV,
        // so with nothing pushed it starts at 1.
        omv->iFramesTotal = 1;
        omv->pCurReader = reader;
        // With this bit set the engine counts as busy with a job, although nothing is rendering.
        omv->stages.Set(bStageVideo, true);
    }
    // Pushing is ended first, so that a push still waiting for room on another thread gives up.
    // The engine is shut down last, since omv and reader come from its globals.
    void TearDown() override {
        reader->EndPushing();
        omv->pCurReader = nullptr;
        omv->stages.ClearAll();
        UnInitConvertOMV();
    }

    size_t Queued() {
        // Pushes may run on another thread, so the queue is read only under its lock.
        EngineLockGuard guard(reader->lockQueue);
        return reader->vFrameQueue.size();
    }

    OmvFile* omv = nullptr;
    SourceReader* reader = nullptr;
};

TEST_F(PushQueue, KeyFramePlanGrowsWithThePushes) {
    struct Case {
        const char* name;
        std::vector<int> keys;  // pictures pushed with bKeyFrame (of `count`)
        int count;
        std::vector<KeyRange> plan;
    };
    // Ranges are half-open and hold at most 31 pictures. In the last case picture 1 is a key and
    // closes {0, 1}; picture 32 is a key and also follows a full range (1 + 31 = 32), which opens
    // one range, not two; 32 + 31 = 63 then starts the last.
    const std::vector<Case> cases = {
        {"70 plain pictures: the first starts a range, then every 31st", {}, 70, {{0, 31}, {31, 62}, {62, 70}}},
        {"a key picture mid-range ends that range", {10}, 40, {{0, 10}, {10, 40}}},
        {"key pictures right after a range start and at a full range", {0, 1, 32}, 64, {{0, 1}, {1, 32}, {32, 63}, {63, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one reader, and the expected ranges count from 0, so plan and total are
        // set back before each case.
        reader->vKeyPlan.clear();
        omv->iFramesTotal = 1;
        TestPicture pic = MakePicture(kPushYuv420p);
        for (int i = 0; i < c.count; ++i) {
            const bool key = std::find(c.keys.begin(), c.keys.end(), i) != c.keys.end();
            ASSERT_EQ(PushPicture(pic, key), kPushQueued);
            // Each picture is taken at once. With two left in the queue the next push would wait,
            // and on this single thread nobody would make room for it.
            ASSERT_TRUE(reader->NextPicture());
        }
        EXPECT_EQ(reader->vKeyPlan, c.plan);
        EXPECT_EQ(omv->iFramesTotal.load(), c.count + 1) << "one more than pushed until FinishedOMV";
        for (const KeyRange& range : c.plan) EXPECT_TRUE(reader->IsKeyFrameStart(range.first));
    }
}

// Two pictures fit into the queue. A third push blocks its caller until one is taken, or until the
// intake ends, and then returns kPushNoJob.
TEST_F(PushQueue, ThirdPushWaitsAndGivesUpWhenTheJobStopsTakingPictures) {
    TestPicture pic = MakePicture(kPushRgb24);
    ASSERT_EQ(PushPicture(pic), kPushQueued);
    ASSERT_EQ(PushPicture(pic), kPushQueued);
    auto third = std::async(std::launch::async, [&] { return PushPicture(pic); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout) << "two pictures wait";
    EXPECT_EQ(Queued(), 2u);
    ASSERT_TRUE(reader->NextPicture());
    ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(third.get(), kPushQueued);
    // Two waited, one was taken and the blocked one moved in: 2 - 1 + 1 = 2.
    EXPECT_EQ(Queued(), 2u);

    // A push waiting for room returns when the job goes away: a cancel, or the job's end.
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const std::vector<Ending> endings = {
        {"cancel", [] { CancelCurConvert(); }},
        {"job ended", [this] { reader->EndPushing(); }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        // The endings share one reader, so the stop flags are cleared to make it accept pushes
        // again after the previous ending.
        reader->bAbort = false;
        omv->bCancel = false;
        while (Queued() < 2) ASSERT_EQ(PushPicture(pic), kPushQueued);
        // Read while the queue is full and before the blocked push starts; the same value
        // afterwards shows that a push that gave up was not counted.
        const int total = omv->iFramesTotal;
        auto waiting = std::async(std::launch::async, [&] { return PushPicture(pic); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        e.end();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), kPushNoJob);
        EXPECT_EQ(omv->iFramesTotal.load(), total);
        EXPECT_EQ(PushPicture(pic), kPushNoJob) << "and so is every later push";
    }
}

TEST_F(PushQueue, RefusedPicturesQueueNothing) {
    TestPicture first = MakePicture(kPushYuv420p);
    ASSERT_EQ(PushPicture(first), kPushQueued);
    // Taking the picture also empties the queue, so each refusal below can expect 0 queued.
    ASSERT_TRUE(reader->NextPicture());  // the job's picture size is now 64 x 32

    struct Case {
        const char* name;
        int expected;
        std::function<int()> push;
    };
    // Returns a push to be run later. It builds a new picture on every call and spoils it through
    // `change`, so no case sees the damage of another.
    auto yuv = [](std::function<void(TestPicture&)> change) {
        return [change] {
            TestPicture p = MakePicture(kPushYuv420p);
            change(p);
            return AddOneFrameImageYUV(p.Plane(0), p.Plane(1), p.Plane(2), false, p.code, p.width, p.height);
        };
    };
    auto rgb = [](std::function<void(TestPicture&)> change) {
        return [change] {
            // BGRA has 4 bytes per pixel, so a row of 64 pixels is 256 bytes, the row length that
            // the packed cases give to `exact`.
            TestPicture p = MakePicture(kPushBgra);
            change(p);
            return AddOneFrameImageRGB(p.Plane(0), false, p.code, p.width, p.height);
        };
    };
    // The smallest size that covers a plane: every row but the last at full pitch, then one row.
    auto exact = [](TestPicture& p, size_t plane, int rows, int rowBytes) {
        // For the Y plane this is 80 x 31 + 64 = 2544 of the 2560 bytes allocated; for U it is 48
        // x 15 + 32 = 752; for BGRA, 272 x 31 + 256 = 8688. One byte less has to be refused.
        p.planes[plane].size = p.planes[plane].pitch * (rows - 1) + rowBytes;
    };
    // Apart from the null, format and size cases, these descriptors fail to cover the picture. In
    // the last one the single plane is large enough for Y, but the RGB push has no chroma planes
    // to offer for a planar format.
    const std::vector<Case> cases = {
        {"null Y descriptor", kPushNullPlane,
         [] { TestPicture p = MakePicture(kPushYuv420p);
              return AddOneFrameImageYUV(nullptr, p.Plane(1), p.Plane(2), false, p.code, p.width, p.height); }},
        {"null V descriptor", kPushNullPlane,
         [] { TestPicture p = MakePicture(kPushYuv420p);
              return AddOneFrameImageYUV(p.Plane(0), p.Plane(1), nullptr, false, p.code, p.width, p.height); }},
        {"null RGB descriptor", kPushNullPlane, [] { return AddOneFrameImageRGB(nullptr, false, kPushRgb24, 64, 32); }},
        {"format 0", kPushBadFormat, yuv([](TestPicture& p) { p.code = 0; })},
        {"format 16", kPushBadFormat, rgb([](TestPicture& p) { p.code = 16; })},
        {"width 0", kPushBadSize, yuv([](TestPicture& p) { p.width = 0; })},
        {"negative height", kPushBadSize, rgb([](TestPicture& p) { p.height = -32; })},
        {"gigantic", kPushBadSize, rgb([](TestPicture& p) { p.width = 1 << 20; p.height = 1 << 20; })},
        {"unlike the first picture", kPushBadSize,
         [] { TestPicture p = MakePicture(kPushYuv420p, 64, 30);
              // 64 x 30 is refused only because the first picture fixed the size at 64 x 32.
              return AddOneFrameImageYUV(p.Plane(0), p.Plane(1), p.Plane(2), false, p.code, p.width, p.height); }},
        {"Y one byte short", kPushPlanesTooSmall, yuv([&](TestPicture& p) { exact(p, 0, 32, 64); --p.planes[0].size; })},
        {"U one byte short", kPushPlanesTooSmall, yuv([&](TestPicture& p) { exact(p, 1, 16, 32); --p.planes[1].size; })},
        {"V size 0", kPushPlanesTooSmall, yuv([](TestPicture& p) { p.planes[2].size = 0; })},
        {"V pitch 0", kPushPlanesTooSmall, yuv([](TestPicture& p) { p.planes[2].pitch = 0; })},
        {"pitch shorter than a row", kPushPlanesTooSmall, yuv([](TestPicture& p) { p.planes[0].pitch = 63; })},
        {"negative pitch", kPushPlanesTooSmall, rgb([](TestPicture& p) { p.planes[0].pitch = -p.planes[0].pitch; })},
        {"null data", kPushPlanesTooSmall, rgb([](TestPicture& p) { p.planes[0].data = nullptr; })},
        {"packed plane one byte short", kPushPlanesTooSmall,
         rgb([&](TestPicture& p) { exact(p, 0, 32, 256); --p.planes[0].size; })},
        {"planar format through the RGB push", kPushPlanesTooSmall, rgb([](TestPicture& p) { p.code = kPushYuv444p; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case: a refusal has to come before any bookkeeping, so plan and
        // total must stay exactly as they were.
        const std::vector<KeyRange> plan = reader->vKeyPlan;
        const int total = omv->iFramesTotal;
        EXPECT_EQ(c.push(), c.expected);
        EXPECT_EQ(Queued(), 0u);
        EXPECT_EQ(reader->vKeyPlan, plan);
        EXPECT_EQ(omv->iFramesTotal.load(), total);
    }

    // Exactly covering planes are taken, and so are empty descriptors the format does not use.
    struct Accepted {
        const char* name;
        std::function<int()> push;
    };
    const std::vector<Accepted> accepted = {
        {"exact Y, U and V", yuv([&](TestPicture& p) { exact(p, 0, 32, 64); exact(p, 1, 16, 32); exact(p, 2, 16, 32); })},
        {"exact packed plane", rgb([&](TestPicture& p) { exact(p, 0, 32, 256); })},
        {"packed format through the YUV push, U and V empty",
         [] { TestPicture p = MakePicture(kPushRgb24);
              // The descriptors exist but are empty. For a packed format they are ignored, while
              // null pointers in their place would be another matter.
              bsPtrDataPitch none{nullptr, 0, 0};
              return AddOneFrameImageYUV(p.Plane(0), &none, &none, false, p.code, p.width, p.height); }},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.push(), kPushQueued);
        ASSERT_TRUE(reader->NextPicture());
        // The Y plane comes out with one sample per pixel whatever the format pushed, without the
        // padding of the source rows.
        EXPECT_EQ(reader->vPlaneY.size(), 64u * 32u);
    }
}

TEST_F(PushQueue, EveryFormatArrivesTopRowFirstOrFlipped) {
    const std::vector<int> codes = {kPushYuv420p, kPushYuv422p, kPushYuv444p, kPushYuv420p10le, kPushYuv444p12le,
                                    kPushRgb24,   kPushBgr24,   kPushRgba,    kPushBgra,        kPushArgb, kPushAbgr};
    for (bool flip : {false, true}) {
        // Set before the push and left alone until the picture is taken, so it holds for the whole
        // way of that picture.
        reader->bFlipSource = flip;
        for (int code : codes) {
            SCOPED_TRACE("format " + std::to_string(code) + (flip ? " flipped" : ""));
            TestPicture pic = MakePicture(code);
            ASSERT_EQ(PushPicture(pic), kPushQueued);
            ASSERT_TRUE(reader->NextPicture());
            EXPECT_EQ(reader->iSourceWidth, 64);
            EXPECT_EQ(reader->iSourceHeight, 32);
            ASSERT_EQ(reader->vPlaneY.size(), 64u * 32u);
            ASSERT_EQ(reader->vPlaneU.size(), 32u * 16u) << "pushed pictures are delivered as 4:2:0";
            // Wrong samples are counted, so a broken format gives one failure instead of up to
            // 2048.
            int wrong = 0;
            for (int y = 0; y < 32; ++y) {
                // Row 5 is in the upper half: without the flip (true != false) it must be bright,
                // with it (true != true) dark.
                const bool bright = (y < 16) != flip;
                for (int x = 0; x < 64; ++x) {
                    const uint16_t v = reader->vPlaneY[static_cast<size_t>(y) * 64 + x];
                    // Scaled to 16 bits, 200 is 0xC800 and 30 is 0x1E00, so both bounds leave a
                    // margin for a change of value range. A padding byte of 0xFF read as a sample
                    // in the dark half would lie far above 0x3800.
                    wrong += bright ? v < 0xA000 : v > 0x3800;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(PushQueue, FinishedOmvEndsTheIntakeOnce) {
    TestPicture pic = MakePicture(kPushYuv420p);
    ASSERT_EQ(PushPicture(pic), kPushQueued);
    ASSERT_EQ(PushPicture(pic), kPushQueued);
    // FinishedOMV waits for the job's end; the stand-in job takes what is queued and then ends.
    auto finished = std::async(std::launch::async, [] { return FinishedOMV(); });
    // The abort flag shows that FinishedOMV, running on the other thread, has closed the intake.
    // Without this wait the checks below would race with it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reader->bAbort.load(); }, 5));
    // The total stood at 3, one more than pushed, and closing the intake takes the extra one away.
    EXPECT_EQ(omv->iFramesTotal.load(), 2) << "exactly the pictures pushed";
    EXPECT_EQ(PushPicture(pic), kPushNoJob);
    EXPECT_TRUE(reader->NextPicture());
    EXPECT_TRUE(reader->NextPicture());
    EXPECT_FALSE(reader->NextPicture()) << "the end comes after the queued pictures";
    // The queue is empty by now, but the stage is still set, so FinishedOMV has to go on waiting.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // This plays the end of the job, which is what FinishedOMV waits for.
    omv->stages.ClearAll();
    omv->pCurReader = nullptr;
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(finished.get(), 0);
    EXPECT_EQ(FinishedOMV(), 0) << "no job: at once";
    // The second call finds no job and must not lower the total again.
    EXPECT_EQ(omv->iFramesTotal.load(), 2);
}

// Goes through the three states without a job: no engine, an idle engine and an engine shut down.
// The codes differ, so a caller can tell a missing InitConvertOMV from a missing job.
TEST(PushWithoutJob, RefusedAtOnce) {
    TestPicture pic = MakePicture(kPushYuv420p);
    EXPECT_EQ(PushPicture(pic), kPushNotInitialised);
    ASSERT_TRUE(InitConvertOMV(0, nullptr, nullptr));
    EXPECT_EQ(PushPicture(pic), kPushNoJob) << "engine idle";
    EXPECT_EQ(FinishedOMV(), 0);
    SourceReader* reader = g_pMyMp4.load();
    {
        EngineLockGuard guard(reader->lockQueue);
        EXPECT_TRUE(reader->vFrameQueue.empty());
    }
    UnInitConvertOMV();
    EXPECT_EQ(PushPicture(pic), kPushNotInitialised);
}

// --- Real frame-by-frame jobs, ended before any picture is rendered --------------------------

void Progress(int done, int total, int code) { CallbackRecorder::OnProgress(done, total, code); }

class PushJob : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, dir.Path().string().c_str()));
    }
    void TearDown() override { UnInitConvertOMV(); }

    // Looks at the newest report only, so it suits codes that stay the last one for a while:
    // kProgressVideo while the job waits for pictures, or a final code.
    bool LastProgressIs(int code) {
        return CallbackRecorder::Instance().WaitFor(
            [code](CallbackRecorder& r) {
                auto reports = r.ProgressReports();
                return !reports.empty() && reports.back().code == code;
            },
            20);
    }
    // Matches by prefix, so it finds the container itself as well as part files named after it,
    // such as cancel.omb.saving.
    bool NothingBeside(const std::string& output) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().filename().string().rfind(std::filesystem::path(output).filename().string(), 0) == 0)
                return false;
        return true;
    }
    // Adds the newline that ends each message, so callers pass the bare text. It does not wait, so
    // call it once the message must have arrived.
    bool HasMessage(const std::string& text) {
        for (const auto& m : CallbackRecorder::Instance().Messages())
            if (m == text + "\n") return true;
        return false;
    }

    // As a member it is created before SetUp and removed after TearDown, so the engine has been
    // shut down before its folder goes.
    ScratchDir dir{"push_job"};
};

TEST_F(PushJob, ChecksBeforeTheJobStarts) {
    const std::string out = dir.File("out.omb");
    struct Case {
        const char* name;
        bool stereo;
        const char* dst;
        int rate;
        int resolution;
        int code;
        const char* message;
    };
    // 1600 / 256 = 6.25 is no multiple. 1024 is refused for mono only, and the lower limit named
    // in the text follows: 256 X 5 for mono, 256 X 4 for stereo. A missing name shares its code
    // with an engine that is not initialised, so the message tells them apart.
    const std::vector<Case> cases = {
        {"no name", false, nullptr, 30, 1280, kNotInitialised, "输出的OMV/OMB视频文件名为空！"},
        {"bare suffix", false, ".omb", 30, 1280, kBadOutputName, "输出的OMV/OMB视频文件名太短（需要有文件后缀名）！"},
        {"other suffix", false, "x.mp4", 30, 1280, kBadOutputName, "输出文件后缀名，必须是omb！"},
        {"not a multiple", false, "x.omb", 30, 1600, kResolutionNotMultiple,
         "生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！"},
        {"mono 1024", false, "x.omb", 30, 1024, kResolutionOutOfRange,
         "iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！"},
        {"stereo 6400", true, "x.omb", 30, 6400, kResolutionOutOfRange,
         "iDestResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！"},
        {"rate 0", false, "x.omb", 0, 1280, kFrameRateOutOfRange, "iFrameRate必须在1到1000之间！"},
        {"rate 1001", false, "x.omb", 1001, 1280, kFrameRateOutOfRange, "iFrameRate必须在1到1000之间！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackRecorder::Instance().Clear();
        EXPECT_EQ(CreateOMV_OneFrame(c.stereo, c.dst, 0, 0, c.rate, c.resolution, &Progress, 0), c.code);
        ASSERT_TRUE(CallbackRecorder::Instance().WaitFor([](CallbackRecorder& r) { return !r.Messages().empty(); }, 5));
        // The wait above ends with the first message; this pause lets a surplus second one arrive,
        // so that the count of 1 means something.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto messages = CallbackRecorder::Instance().Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], std::string(c.message) + "\n");
        EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    }

    // Stereo 1024 is accepted; a second job is refused while it runs and leaves it alone.
    ASSERT_EQ(CreateOMV_OneFrame(true, out.c_str(), 0, 0, 30, 1024, &Progress, 0), kAccepted);
    EXPECT_EQ(CreateOMV_OneFrame(false, dir.File("other.omb").c_str(), 0, 0, 30, 1280, &Progress, 0), kBusy);
    // The test makes no in.mp4: the call is refused as busy before its source matters.
    EXPECT_EQ(ConvertOMV(true, false, "in.mp4", dir.File("third.omb").c_str(), 0, 0, 1280, &Progress, 0), kBusy);
    // The refused conversion uses the same main reader and must not have switched it out of push
    // mode.
    EXPECT_TRUE(g_pMyMp4.load()->bPushMode);
    CancelCurConvert();
    // FinishedOMV returns only after the cancelled job has ended, which is why the next line can
    // check without waiting.
    EXPECT_EQ(FinishedOMV(), 0);
    EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
}

TEST_F(PushJob, OptionBitSixKeepsPicturesUnflipped) {
    for (unsigned long long options : {0ull, omv::kOptionFlip}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(CreateOMV_OneFrame(false, dir.File("flip.omb").c_str(), 0, 0, 30, 1280, &Progress, options),
                  kAccepted);
        // Read straight after the call, so the reader has to be set up before CreateOMV_OneFrame
        // returns.
        EXPECT_EQ(g_pMyMp4.load()->bFlipSource, options == 0) << "without the bit, pictures are taken bottom-up";
        // The job must be gone before the next round, or its CreateOMV_OneFrame would be refused
        // with kBusy.
        CancelCurConvert();
        EXPECT_EQ(FinishedOMV(), 0);
    }
}

TEST_F(PushJob, CancelInsteadOfFinishedEndsCleanly) {
    const std::string out = dir.File("cancel.omb");
    ASSERT_EQ(CreateOMV_OneFrame(false, out.c_str(), 0, 0, 25, 1280, &Progress, 0), kAccepted);
    // Makes sure that the cancel meets a job already waiting for its first picture, not one still
    // starting.
    ASSERT_TRUE(LastProgressIs(kProgressVideo)) << "waiting for pictures";
    CancelCurConvert();
    TestPicture pic = MakePicture(kPushYuv420p);
    EXPECT_EQ(PushPicture(pic), kPushNoJob);
    EXPECT_EQ(FinishedOMV(), 0);
    EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning());
    EXPECT_TRUE(LastProgressIs(kProgressFailed));
    EXPECT_TRUE(HasMessage("成功中断了OMV文件的转化！"));
    EXPECT_TRUE(NothingBeside(out)) << "no picture, so no container and no part file";

    // The engine takes the next job as usual.
    ASSERT_EQ(CreateOMV_OneFrame(false, out.c_str(), 0, 0, 25, 1280, &Progress, 0), kAccepted);
    // This time the cancel comes at once, without waiting for the video stage, so it may meet the
    // job while it is still starting.
    CancelCurConvert();
    EXPECT_EQ(FinishedOMV(), 0);
}

TEST_F(PushJob, ShutDownWithoutFinishedOmv) {
    const std::string out = dir.File("shutdown.omb");
    ASSERT_EQ(CreateOMV_OneFrame(false, out.c_str(), 0, 0, 30, 1280, &Progress, omv::kOptionFlip), kAccepted);
    ASSERT_TRUE(LastProgressIs(kProgressVideo));
    // The job is still waiting for pictures here, so shutting down has to end it without help from
    // the caller.
    UnInitConvertOMV();
    TestPicture pic = MakePicture(kPushYuv420p);
    EXPECT_EQ(PushPicture(pic), kPushNotInitialised);
    EXPECT_EQ(FinishedOMV(), 0);
    // Checked without a wait: the part files have to be gone by the time UnInitConvertOMV returns.
    EXPECT_TRUE(NothingBeside(out));
    ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));  // for TearDown
}

}  // namespace
