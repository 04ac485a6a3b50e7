// ConvToHttpCdnFile: its refusal codes (nothing written for any of them), the accepted job with
// its final progress report, and the admission of a second call while a job runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "container/CdnTestData.h"
#include "frame/EngineGlobals.h"
#include "frame/OutputFiles.h"
#include "jobs/CdnExport.h"
#include "jobs/OmvFile.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;
using namespace cdntest;

namespace {

// Runs the packaging export on a sample container in a scratch folder of its own and judges it by
// return code, engine flags and the files on disk. An accepted call returns while a background job
// still works, so tests wait for the busy flag to fall before they read results. Refused calls are
// checked at once, against a file listing taken beforehand. The engine globals are shared by the
// whole process, which is why every test initialises the engine and shuts it down again.
class CdnExport : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"cdn_export_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    // Built from dir, so it has to stay declared after it.
    std::string path = dir.File("movie.omb");

    void SetUp() override {
        // The recorder is one shared instance; without this, reports of an earlier test could
        // satisfy the checks of the next one.
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
        ASSERT_TRUE(SampleContainer(3, 7, {{10, u"a"}}).Write(path));
    }
    void TearDown() override { UnInitConvertOMV(); }

    // Polls instead of joining, since the export hands out no thread handle. A false result means
    // the job was still busy when the limit of 30 ran out.
    static bool WaitForJobEnd() { return testsupport::WaitUntil([] { return !g_bCdnBusy.load(); }, 30); }

    // Lists folders as well as files, relative to the scratch folder, so the pieces' folder
    // appears as an entry of its own, "movie".
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
            names.push_back(std::filesystem::relative(e.path(), dir.Path()).string());
        // Directory iteration has no defined order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CdnExport, AcceptedJobWritesIndexAndPiecesAndEndsWithSuccess) {
    ASSERT_EQ(ConvToHttpCdnFile(path.c_str(), "omn", &CallbackRecorder::OnProgress), kCdnAccepted);
    ASSERT_TRUE(WaitForJobEnd());
    // The list is exact: a leftover temporary or lock file would fail here just as an absent piece
    // would.
    EXPECT_EQ(Files(), (std::vector<std::string>{"movie", "movie.omb", "movie.omn", "movie/KALO_A021_00000.omn",
                                                  "movie/KALO_A021_00001.omn"}));
    OmvFile& omv = *g_pOmvFile.load();
    EXPECT_TRUE(omv.stages.Get(bSucceeded));
    EXPECT_FALSE(omv.IsJobRunning());
    EXPECT_EQ(omv.nSaveTotal.load(), 2u * 10000);
    // The last report may arrive after the busy flag has fallen, so it is waited for and not read
    // straight away.
    EXPECT_TRUE(CallbackRecorder::Instance().WaitFor(
        [](CallbackRecorder& r) {
            const auto reports = r.ProgressReports();
            return !reports.empty() && reports.back().code == kProgressSucceeded;
        },
        10));
    EXPECT_TRUE(CallbackRecorder::Instance().Messages().empty()) << "the packager posts no messages";
}

TEST_F(CdnExport, RefusalsReturnTheirCodeAndWriteNothing) {
    const std::string missing = dir.File("none.omb");
    const std::string text = dir.File("text.omb");
    containertest::WriteFile(text, containertest::Bytes(400, 'x'));
    const std::string old = dir.File("old.omb");
    containertest::Bytes bytes = containertest::ReadFile(path);
    // Only the low byte of the little-endian field at offset 16 is replaced, which gives 10012 as
    // long as the byte above it holds 0x27.
    bytes[16] = 0x1C;  // 10012 = 0x271C
    containertest::WriteFile(old, bytes);
    const std::string cut = dir.File("cut.omb");
    // Read afresh, because the buffer still holds the changed version and would be refused for
    // that instead of for its length.
    bytes = containertest::ReadFile(path);
    bytes.resize(bytes.size() / 2);
    containertest::WriteFile(cut, bytes);
    const std::string noExtension = dir.File("movie_omb");
    std::filesystem::copy_file(path, noExtension);
    const std::string linked = dir.File("linked.omb");
    std::filesystem::copy_file(path, linked);
    // Both names now lead to the same file, which comparing the names cannot show. Writing
    // linked.zip as the index would overwrite the container itself.
    std::filesystem::create_hard_link(linked, dir.File("linked.zip"));
    const std::string blocked = dir.File("blocked.omb");
    std::filesystem::copy_file(path, blocked);
    // The pieces' folder takes the container's name without its extension, so a plain file called
    // "blocked" stands in its way.
    containertest::WriteFile(dir.File("blocked"), {1});

    struct Case {
        const char* name;
        const char* container;
        const char* suffix;
        int expected;
    };
    // Each row is meant to reach one particular refusal. The four-character name also shows an
    // order: no such file is created here, yet the answer is about length, so length is judged
    // before the file is looked for.
    const Case cases[] = {
        {"container name null", nullptr, "zip", kCdnNameMissing},
        {"suffix null", path.c_str(), nullptr, kCdnNameMissing},
        {"four characters", "a.om", "zip", kCdnNameTooShort},
        {"empty suffix", path.c_str(), "", kCdnNameTooShort},
        {"missing file", missing.c_str(), "zip", kCdnNotContainer},
        {"not a container", text.c_str(), "zip", kCdnNotContainer},
        {"version 10012", old.c_str(), "zip", kCdnOldVersion},
        {"suffix is the extension", path.c_str(), "omb", kCdnNameClash},
        {"suffix is the extension in capitals", path.c_str(), "OmB", kCdnNameClash},
        {"suffix with a folder", path.c_str(), "x/zip", kCdnNameClash},
        {"container name without an extension", noExtension.c_str(), "zip", kCdnNameClash},
        {"index name is the container's file", linked.c_str(), "zip", kCdnNameClash},
        {"pieces' folder name is a file", blocked.c_str(), "zip", kCdnFolderUnusable},
        {"shorter than its sizes", cut.c_str(), "zip", kCdnDamaged},
    };
    // Taken after all the inputs above exist, so that any difference later comes from the calls.
    const auto before = Files();
    // An overwritten container would leave the listing unchanged, so its contents are compared
    // too.
    const auto linkedBytes = containertest::ReadFile(linked);
    for (const Case& c : cases) {
        EXPECT_EQ(ConvToHttpCdnFile(c.container, c.suffix, &CallbackRecorder::OnProgress), c.expected) << c.name;
        // A refusal has to give the busy flag back, or the following rows would be answered with
        // kCdnBusy.
        EXPECT_FALSE(g_bCdnBusy.load()) << c.name;
        EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning()) << c.name;
    }
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(containertest::ReadFile(linked), linkedBytes);

    // Shutting down in the middle of the test means TearDown does it a second time.
    UnInitConvertOMV();
    EXPECT_EQ(ConvToHttpCdnFile(path.c_str(), "zip", nullptr), kCdnNotInitialised);
    EXPECT_EQ(Files(), before);
}

TEST_F(CdnExport, SecondCallWhileAJobRunsIsRefusedAndCancelDoesNotStopTheJob) {
    {
        // The job thread waits for the job lock, so the first job stays running meanwhile.
        EngineLockGuard hold(JobLock());
        ASSERT_EQ(ConvToHttpCdnFile(path.c_str(), "zip", nullptr), kCdnAccepted);
        // A different suffix would write different files and is refused all the same: the limit is
        // one job at a time, not one per index.
        EXPECT_EQ(ConvToHttpCdnFile(path.c_str(), "pkom", nullptr), kCdnBusy);
        EXPECT_EQ(ConvToHttpCdnFile(path.c_str(), "zip", nullptr), kCdnBusy);
        EXPECT_EQ(ConvertOMV(true, false, path.c_str(), dir.File("out.omb").c_str(), 0, 0, 1536, nullptr, 0), kBusy)
            << "a conversion would share the stage flags";
        // The total is in place before the job gets the lock, and the refused calls have not
        // altered it.
        EXPECT_EQ(g_pOmvFile.load()->nSaveTotal.load(), 2u * 10000);
        CancelCurConvert();
    }
    // Has to come after the block above, since the job cannot finish until the guard releases the
    // lock.
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_TRUE(std::filesystem::exists(dir.File("movie.zip")));
    // Shows that the refused call was dropped and not queued to run later.
    EXPECT_FALSE(std::filesystem::exists(dir.File("movie.pkom")));
    EXPECT_TRUE(g_pOmvFile.load()->stages.Get(bSucceeded));
    EXPECT_FALSE(g_pOmvFile.load()->bCancel.load()) << "the job clears the cancel request it ignored";
}

TEST_F(CdnExport, PackagingOfTheSameIndexElsewhereIsRefused) {
    // Another process packaging the same container holds the index file's lock.
    OutputLock other;
    ASSERT_EQ(other.Acquire(dir.File("movie.zip")), OutputLock::Result::Locked);
    // Listed once the lock is held, so anything the lock itself puts in the folder counts in both
    // listings.
    const auto before = Files();
    EXPECT_EQ(ConvToHttpCdnFile(path.c_str(), "zip", nullptr), kCdnBusy);
    EXPECT_EQ(Files(), before);
    other.Release();
    // The same call now succeeds, so the refusal left no busy state behind.
    EXPECT_EQ(ConvToHttpCdnFile(path.c_str(), "zip", nullptr), kCdnAccepted);
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_TRUE(std::filesystem::exists(dir.File("movie.zip")));
}

}  // namespace
