// The output rules on their own: file identity, the checks before a job, and the lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "container/ContainerFormat.h"
#include "frame/OutputFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;

// Creates the file or truncates an existing one, leaving the single byte "x".
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(OutputFiles, SameFileIsDecidedByIdentityNotSpelling) {
    ScratchDir dir("output_identity");
    const std::string a = dir.File("a.mkv");
    Touch(a);
    fs::create_hard_link(a, dir.File("hard.omb"));
    fs::create_symlink(a, dir.File("soft.omb"));
    Touch(dir.File("other.omb"));
    // The same file under another spelling; comparing the strings would call these two different.
    EXPECT_TRUE(IsSameFile(a, dir.File("./a.mkv")));
    EXPECT_TRUE(IsSameFile(a, dir.File("hard.omb")));
    EXPECT_TRUE(IsSameFile(a, dir.File("soft.omb")));
    EXPECT_FALSE(IsSameFile(a, dir.File("other.omb")));
    // A path that does not exist is the same as nothing, so an output not yet created never counts
    // as its source.
    EXPECT_FALSE(IsSameFile(a, dir.File("missing.omb")));
}

TEST(OutputFiles, TargetChecksNameTheProblem) {
    ScratchDir dir("output_checks");
    const std::string source = dir.File("clip.mkv");
    Touch(source);
    fs::create_directories(dir.File("folder.omb"));
    Touch(dir.File("x.omb.datacb"));
    // Gives a source the identity of x.omb.datacb. x.omb itself does not exist, so the
    // SameAsSource expected for it below can only come from checking the part files beside the
    // output as well.
    fs::create_hard_link(dir.File("x.omb.datacb"), dir.File("source-too.mkv"));
    const std::vector<std::string> parts{kPartDirectory, kPartRecords, kPartTileData};
    struct Case {
        std::string output;
        std::vector<std::string> sources;
        OutputProblem expected;
    } cases[] = {
        {dir.File("out.omb"), {source}, OutputProblem::None},
        {dir.File("missing/out.omb"), {source}, OutputProblem::FolderMissing},
        {dir.File("clip.mkv/out.omb"), {source}, OutputProblem::FolderMissing},
        {dir.File("folder.omb"), {source}, OutputProblem::IsFolder},
        {source, {source}, OutputProblem::SameAsSource},
        {dir.File("x.omb"), {source, dir.File("source-too.mkv")}, OutputProblem::SameAsSource},
        {"relative-out.omb", {source}, OutputProblem::None},
    };
    // In "clip.mkv/out.omb" the parent exists but is a file, which counts as a missing folder. The
    // relative name has no parent part at all and must still be accepted, as a file in the current
    // folder.
    for (const Case& c : cases) EXPECT_EQ(CheckOutputTarget(c.output, c.sources, parts), c.expected) << c.output;
}

TEST(OutputFiles, LockExcludesASecondHolderAndLeavesNothingBehind) {
    ScratchDir dir("output_lock");
    const std::string output = dir.File("out.omb");
    OutputLock first, second;
    ASSERT_EQ(first.Acquire(output), OutputLock::Result::Locked);
    EXPECT_TRUE(fs::exists(OutputLock::LockPath(output)));
    // Both locks live in one process, so exclusion must hold between two objects here and not just
    // between processes.
    EXPECT_EQ(second.Acquire(output), OutputLock::Result::Busy);
    EXPECT_FALSE(second.IsHeld());
    first.Release();
    EXPECT_FALSE(fs::exists(OutputLock::LockPath(output)));
    // The object that was refused can try again; Busy leaves it usable.
    EXPECT_EQ(second.Acquire(output), OutputLock::Result::Locked);
    {
        OutputLock scoped;
        EXPECT_EQ(scoped.Acquire(dir.File("other.omb")), OutputLock::Result::Locked);
    }
    EXPECT_FALSE(fs::exists(OutputLock::LockPath(dir.File("other.omb")))) << "released on destruction";
    // A lock file cannot be created in a missing folder, and that is reported apart from Busy,
    // since waiting would not help.
    EXPECT_EQ(OutputLock().Acquire(dir.File("missing/out.omb")), OutputLock::Result::NotWritable);
}

TEST(OutputFiles, FinishedFileReplacesTheTargetWhole) {
    ScratchDir dir("output_replace");
    // The new content is written under the saving name first, so the target keeps its old bytes
    // until the replacement.
    const std::string target = dir.File("out.omb"), saving = SavingPath(target);
    std::ofstream(target) << "old";
    std::ofstream(saving) << "new content";
    ASSERT_TRUE(ReplaceWithFinished(saving, target));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new content");
    EXPECT_FALSE(fs::exists(saving));
    // With no finished file to move in, the call fails and the target must keep what it had; the
    // second read below checks that.
    EXPECT_FALSE(ReplaceWithFinished(dir.File("gone.saving"), target));
    std::ifstream again(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new content");
}

}  // namespace
