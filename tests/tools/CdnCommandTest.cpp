// `convertomv cdn` and `convertomv verify --cdn` on small containers: what they print, their
// exit statuses, a piece that differs, refusals, and a full disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/CdnTestData.h"
#include "support/TestSupport.h"

using namespace cdntest;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

testsupport::CommandResult Tool(const std::string& arguments, const std::string& prefix = "") {
    return testsupport::RunCaptured(prefix + Quote(CONVERTOMV_TOOL_PATH) + " " + arguments + " </dev/null");
}

class CdnCommand : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"cdn_command_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::string path = dir.File("movie.omb");

    void SetUp() override { ASSERT_TRUE(SampleContainer(3, 7, {{10, u"a"}, {120, u"b"}}).Write(path)); }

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
    // How to watch the pieces: the player copied beside the index, a loopback server over that
    // folder only, and the player's address with the index below it.
    const std::filesystem::path indexPath(Folder(path) + ".pkom");
    const std::string folder = indexPath.parent_path().string();
    EXPECT_NE(run.output.find("cp -r '"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("' '" + folder + "/player' && python3 -m http.server 8000 --bind 127.0.0.1 --directory '" +
                              folder + "'"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("/player/index.html?index=/" + indexPath.filename().string() + "\n"), std::string::npos)
        << run.output;

    const auto good = Tool("verify " + Quote(path) + " --cdn pkom");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find("cdn: index and 2 piece(s): ok"), std::string::npos) << good.output;

    containertest::Bytes piece = containertest::ReadFile(Piece(path, 1, "pkom"));
    piece[piece.size() - 3] ^= 0x40;  // inside the last subtitle's text
    containertest::WriteFile(Piece(path, 1, "pkom"), piece);
    std::filesystem::remove(Piece(path, 0, "pkom"));
    const auto bad = Tool("verify --cdn pkom " + Quote(path));
    EXPECT_EQ(bad.status, 11) << bad.output;
    EXPECT_NE(bad.output.find(Piece(path, 0, "pkom") + ": missing"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find(Piece(path, 1, "pkom") + ": differs at byte " + std::to_string(piece.size() - 3)),
              std::string::npos)
        << bad.output;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(CdnCommand, RefusalsAndUsageErrorsGiveTheirExitStatus) {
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

TEST_F(CdnCommand, FullDiskFailsTheJobAndLeavesNoPartialFile) {
    // 1 KiB per file: the index fits, the first piece does not.
    const auto run = Tool("cdn " + Quote(path), "trap '' XFSZ; ulimit -f 1; ");
    EXPECT_EQ(run.status, 10) << run.output;
    EXPECT_FALSE(std::filesystem::exists(Folder(path) + ".zip")) << "no index lists missing pieces";
    EXPECT_TRUE(std::filesystem::is_empty(Folder(path)));
    EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
