// `convertomv preview` never leaves a partial picture behind and never reports a failed write
// as success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConvertOmvFormat.h"
#include "container/ContainerTestData.h"
#include "support/TestSupport.h"

using namespace containertest;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool with its standard output and error in a file; `fileSizeLimit` > 0 caps the
// size of every file it writes (RLIMIT_FSIZE), as a full disk would; `asUser` runs it with the
// file permissions an ordinary user meets, also under root.
ToolRun RunPreview(const std::string& container, const std::string& png, const std::string& log, rlim_t fileSizeLimit = 0,
                   bool asUser = false) {
    ToolRun run;
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (fileSizeLimit > 0) {
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (asUser && !testsupport::DropPermissionOverride()) _exit(126);
        execl(CONVERTOMV_TOOL_PATH, "convertomv", "preview", container.c_str(), png.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const Bytes text = ReadFile(log);
    run.output.assign(text.begin(), text.end());
    return run;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

class PreviewTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"preview_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string container = dir.File("sample.omb");
    std::string log = dir.File("log.txt");
    fs::path out = fs::path(dir.File("pictures"));

    void SetUp() override {
        SampleParts parts;
        parts.Build();
        parts.WritePartFiles(container);
        ASSERT_TRUE(JoinContainer(container.c_str(), parts.Header(), nullptr));
        AppendPreviewBlock(container, omv::kPreviewWidth, omv::kPreviewHeight, false);
        fs::create_directory(out);
    }
};

TEST_F(PreviewTest, WritesThePicture) {
    const std::string png = (out / "p.png").string();
    const ToolRun run = RunPreview(container, png, log);
    EXPECT_EQ(run.status, 0) << run.output;
    const Bytes written = ReadFile(png);
    ASSERT_GT(written.size(), 8u);
    EXPECT_EQ(Bytes(written.begin() + 1, written.begin() + 4), Bytes({'P', 'N', 'G'}));
    EXPECT_EQ(Names(out), std::vector<std::string>{"p.png"});
}

TEST_F(PreviewTest, AFailedWriteLeavesNoFileAndFails) {
    const std::string png = (out / "p.png").string();
    // A file-size limit fails the write part way, as a full disk does.
    const ToolRun full = RunPreview(container, png, log, 1000);
    EXPECT_NE(full.status, 0) << full.output;
    EXPECT_NE(full.output.find("cannot write " + png), std::string::npos) << full.output;
    EXPECT_TRUE(Names(out).empty());

    // An older picture of the same name survives a failed write untouched.
    WriteFile(png, Bytes{1, 2, 3});
    EXPECT_NE(RunPreview(container, png, log, 1000).status, 0);
    EXPECT_EQ(ReadFile(png), (Bytes{1, 2, 3}));
    EXPECT_EQ(Names(out), std::vector<std::string>{"p.png"});

    const ToolRun missing = RunPreview(container, (out / "no-such-folder" / "p.png").string(), log);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("cannot write"), std::string::npos) << missing.output;
}

TEST_F(PreviewTest, AReadOnlyFolderFails) {
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
    const ToolRun run = RunPreview(container, (out / "p.png").string(), log, 0, true);
    fs::permissions(out, fs::perms::owner_all);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("cannot write"), std::string::npos) << run.output;
    EXPECT_TRUE(Names(out).empty());
}

}  // namespace
