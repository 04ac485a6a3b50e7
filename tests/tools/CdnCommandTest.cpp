// `convertomv cdn` and `convertomv verify --cdn` on small containers: what they print, their
// exit statuses, a piece that differs, refusals, and a full disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "frame/OutputFiles.h"

#include "container/CdnTestData.h"
#include "support/TestSupport.h"

using namespace cdntest;

namespace {

// Runs the built tool through a shell on a small container and checks its exit status, its printed
// text and the files it leaves. The fixture writes a fresh movie.omb in a scratch folder for each
// test; Tool builds the command line, and Leftovers looks for temporary and lock files afterwards.
// Packaging puts an index next to the container and the pieces in a folder beside it, and verify
// compares both with the container, so several tests package first and then change one side. Quote
// wraps a word in single quotes for the shell, so the word itself must hold none.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// prefix goes in front of the command unquoted, so it can hold shell statements that set limits
// for the tool. Input comes from /dev/null, so a prompt meets end of file instead of waiting.
testsupport::CommandResult Tool(const std::string& arguments, const std::string& prefix = "") {
    return testsupport::RunCaptured(prefix + Quote(CONVERTOMV_TOOL_PATH) + " " + arguments + " </dev/null");
}

class CdnCommand : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"cdn_command_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string path = dir.File("movie.omb");

    void SetUp() override { ASSERT_TRUE(SampleContainer(3, 7, {{10, u"a"}, {120, u"b"}}).Write(path)); }

    // Searches the whole scratch folder, subfolders included, for names that contain .saving or
    // .lock; an empty list means that the commands tidied up after themselves.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
            const std::string name = e.path().filename().string();
            if (name.find(".saving") != std::string::npos || name.find(".lock") != std::string::npos)
                names.push_back(name);
        }
        return names;
    }
};

TEST_F(CdnCommand, PackagesThenVerifiesAndFindsADifferingPiece) {
    const auto run = Tool("cdn " + Quote(path) + " --suffix pkom");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("index: " + Folder(path) + ".pkom"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pieces: 2 in " + Folder(path) + "/ (KALO_A021_00000.pkom ... KALO_A021_00001.pkom)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("done"), std::string::npos) << "the progress display shows the end\n" << run.output;
    // How to watch the pieces: the tool's own watch command on this container and suffix.
    EXPECT_NE(run.output.find("' watch " + Quote(path) + " --suffix pkom\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("http.server"), std::string::npos) << run.output;

    const auto good = Tool("verify " + Quote(path) + " --cdn pkom");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find("cdn: index and 2 piece(s): ok"), std::string::npos) << good.output;

    containertest::Bytes piece = containertest::ReadFile(Piece(path, 1, "pkom"));
    // One flipped bit keeps the length, so verify has to compare contents. Offsets count from 0:
    // in a piece of 1000 bytes this changes byte 997, the number the message must give.
    piece[piece.size() - 3] ^= 0x40;  // inside the last subtitle's text
    containertest::WriteFile(Piece(path, 1, "pkom"), piece);
    std::filesystem::remove(Piece(path, 0, "pkom"));
    // The option stands before the file here and after it above; both orders must work. One run
    // has to report both the missing and the changed piece, so verify cannot stop at the first.
    const auto bad = Tool("verify --cdn pkom " + Quote(path));
    EXPECT_EQ(bad.status, 11) << bad.output;
    EXPECT_NE(bad.output.find(Piece(path, 0, "pkom") + ": missing"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find(Piece(path, 1, "pkom") + ": differs at byte " + std::to_string(piece.size() - 3)),
              std::string::npos)
        << bad.output;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CdnCommand, RefusalsAndUsageErrorsGiveTheirExitStatus) {
    // With suffix zip the index of movie2.zip would be movie2.zip itself, hence the refusal.
    const std::string zipNamed = dir.File("movie2.zip");
    std::filesystem::copy_file(path, zipNamed);
    containertest::Bytes cut = containertest::ReadFile(path);
    cut.resize(cut.size() - 40);
    containertest::WriteFile(dir.File("cut.omb"), cut);
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"cdn " + Quote(zipNamed) + " --suffix zip", 7, "would overwrite the container"},
        {"cdn " + Quote(dir.File("cut.omb")), 9, "damaged"},
        {"cdn " + Quote(dir.File("none.omb")), 5, "not a container"},
        {"cdn " + Quote(path) + " --suffix tar", 64, "--suffix takes zip, pkom or omn"},
        {"cdn", 64, "cdn takes one container file"},
        {"verify " + Quote(path) + " --cdn", 64, "--cdn needs the suffix"},
    };
    for (const Case& c : cases) {
        const auto run = Tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("movie2"))) << "a refused job creates no folder";
}

// Ignoring XFSZ, which the tool inherits, makes a write past the file size limit return an error
// instead of killing the process; that lets the tool clean up and end with status 10.
TEST_F(CdnCommand, FullDiskFailsTheJobAndLeavesNoPartialFile) {
    // 1 KiB per file: the index fits, the first piece does not.
    const auto run = Tool("cdn " + Quote(path), "trap '' XFSZ; ulimit -f 1; ");
    EXPECT_EQ(run.status, 10) << run.output;
    EXPECT_FALSE(std::filesystem::exists(Folder(path) + ".zip")) << "no index lists missing pieces";
    EXPECT_FALSE(std::filesystem::exists(Folder(path))) << "the folder made for the pieces goes with them";
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CdnCommand, ContainerLockedByARebuildIsRefused) {
    // An audio or subtitle rebuild holds the container's lock until it has swapped the new
    // container in; pieces cut meanwhile would belong to neither version.
    OutputLock rebuild;
    // The test process holds the lock and the tool is another process, so this tries the lock
    // across processes. Without the lock in hand the refusal below would prove nothing.
    ASSERT_EQ(rebuild.Acquire(path), OutputLock::Result::Locked);
    const auto busy = Tool("cdn " + Quote(path));
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_NE(busy.output.find("convertomv: another job is packaging these files, rebuilding the container"),
              std::string::npos)
        << busy.output;
    EXPECT_FALSE(std::filesystem::exists(Folder(path) + ".zip"));
    // The same command now succeeds, so the refusal came from the lock and not from the container.
    rebuild.Release();
    const auto run = Tool("cdn " + Quote(path));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CdnCommand, ContainersVerifyRejectsAreNotPackagedAndTheirPiecesFailVerify) {
    ASSERT_EQ(Tool("cdn " + Quote(path)).status, 0);
    const containertest::Bytes good = containertest::ReadFile(path);
    // Copies the intact container and writes value at offset, low byte first: 55327 is 0xD81F and
    // becomes 1F D8 00 00, and -30 becomes E2 FF FF FF.
    auto withWord = [&](size_t offset, uint32_t value) {
        containertest::Bytes file = good;
        for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return file;
    };
    containertest::Bytes changedBody = good;
    // Sixteen bytes follow the changed one: in a file of 1000 bytes it is byte 983, and 984 to 999
    // stay as they were.
    changedBody[good.size() - 17] ^= 0x01;  // the last body byte: only the digest can tell
    struct Case {
        const char* what;
        containertest::Bytes file;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"digest", changedBody, 10, "the container is damaged (digest does not match the body); no CDN file was written"},
        {"version", withWord(16, 55327), 9, "the container is damaged"},
        {"frame rate", withWord(44, static_cast<uint32_t>(-30)), 9, "the container is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first letters d, v and f keep the three file names apart; a new case needs a letter
        // of its own.
        const std::string other = dir.File(std::string("damaged_") + c.what[0] + ".omb");
        containertest::WriteFile(other, c.file);
        const auto run = Tool("cdn " + Quote(other));
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find("convertomv: " + std::string(c.says)), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(Folder(other) + ".zip"));
        EXPECT_TRUE(!std::filesystem::exists(Folder(other)) || std::filesystem::is_empty(Folder(other)));

        // Pieces cut from the intact container do not vouch for the damaged one.
        containertest::WriteFile(path, c.file);
        // The index and pieces from the start of the test still match the intact bytes; verify has
        // to check the container itself as well.
        const auto verify = Tool("verify " + Quote(path) + " --cdn zip");
        EXPECT_EQ(verify.status, 11) << verify.output;
        EXPECT_NE(verify.output.find("convertomv: " + path + ": the container is damaged"), std::string::npos)
            << verify.output;
        containertest::WriteFile(path, good);
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CdnCommand, StalePiecesAreReportedAndRemovedByTheNextPackaging) {
    ASSERT_EQ(Tool("cdn " + Quote(path)).status, 0);
    // An older packaging of a longer container, and of another tile grid; other files are the user's.
    for (const char* name : {"KALO_A021_00002.zip", "KALO_A021_00017.zip", "KALO_A120_00000.zip"})
        containertest::WriteFile(Folder(path) + "/" + name, {1, 2, 3});
    containertest::WriteFile(Folder(path) + "/notes.txt", {4});
    containertest::WriteFile(Folder(path) + "/KALO_A021_00003.pkom", {5});
    const auto stale = Tool("verify " + Quote(path) + " --cdn zip");
    EXPECT_EQ(stale.status, 11) << stale.output;
    for (const char* name : {"KALO_A021_00002.zip", "KALO_A021_00017.zip", "KALO_A120_00000.zip"})
        EXPECT_NE(stale.output.find(Folder(path) + "/" + name + ": stale piece, not listed by the index"),
                  std::string::npos)
            << stale.output;
    // Five files were added but three count: notes.txt has no piece name, and the .pkom piece
    // belongs to another suffix.
    EXPECT_NE(stale.output.find("convertomv: " + path + ": the CDN files do not match the container (3 problem(s))"),
              std::string::npos)
        << stale.output;

    // Packaging again removes the stale .zip pieces, which the clean verify shows, and leaves the
    // other two files alone.
    ASSERT_EQ(Tool("cdn " + Quote(path)).status, 0);
    const auto clean = Tool("verify " + Quote(path) + " --cdn zip");
    EXPECT_EQ(clean.status, 0) << clean.output;
    EXPECT_TRUE(std::filesystem::exists(Folder(path) + "/notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(Folder(path) + "/KALO_A021_00003.pkom"));
    EXPECT_TRUE(std::filesystem::exists(Piece(path, 1, "zip")));
}

TEST_F(CdnCommand, IndexThatIsAFolderFailsVerifyWithoutACrash) {
    ASSERT_EQ(Tool("cdn " + Quote(path)).status, 0);
    std::filesystem::remove(Folder(path) + ".zip");
    std::filesystem::create_directory(Folder(path) + ".zip");
    const auto run = Tool("verify " + Quote(path) + " --cdn zip");
    EXPECT_EQ(run.status, 11) << run.output;
    EXPECT_NE(run.output.find(Folder(path) + ".zip: not a regular file"), std::string::npos) << run.output;
    // One problem in all: with the index unusable, the pieces still in the folder are not reported
    // as stale.
    EXPECT_NE(run.output.find("convertomv: " + path + ": the CDN files do not match the container (1 problem(s))"),
              std::string::npos)
        << run.output;
}

}  // namespace
