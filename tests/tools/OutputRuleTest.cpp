// The output rule of every command that writes a file, run through one table of cases: an output
// that is an input (by name, symbolic link or hard link), a missing folder, a full disk, a damaged
// input and Ctrl+C. Each refused or failed run exits non-zero with a "convertomv: " reason and
// leaves the folder exactly as it was: the old target, the inputs, and no temporary, lock or part
// files. Cases that need a real conversion of 5760-wide pictures are in OutputRule_slow.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ConvertOmvFormat.h"
#include "container/CdnTestData.h"
#include "container/ContainerTestData.h"
#include "container/PanoramaFile.h"
#include "container/TileContainerFixture.h"
#include "frame/OutputFiles.h"
#include "support/TestSupport.h"
#include "tools/OutputRuleSupport.h"

namespace fs = std::filesystem;
using containertest::Bytes;
using namespace outputrule;

namespace {

class OutputRule : public ::testing::Test {
protected:
    testsupport::ScratchDir dir{"output_rule_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    fs::path work = dir.Path() / "work";  // the folder every case looks at
    std::string cache = dir.File("cache");
    std::string container = File("c.omb");     // decodable tiles, sound-less, with a preview
    std::string damaged = File("damaged.omb");  // one byte of the tile data changed
    std::string cut = File("cut.omb");          // cut inside its body
    std::string panorama = File("p.omp");       // sound in form, its tiles no pictures
    std::string picture = File("pic.png");
    std::string sound = File("sound.wav");
    std::string cues = File("cues.srt");
    std::string raw = File("short.raw");  // less than one 64 x 32 rgb24 picture

    std::string File(const std::string& name) const { return (work / name).string(); }

    void SetUp() override {
        fs::create_directories(work);
        ASSERT_TRUE(tilefixture::WriteTileContainer(container, {1, 1, false, 2})) << "no libx264 encoder";
        containertest::AppendPreviewBlock(container, omv::kPreviewWidth, omv::kPreviewHeight, false);
        Bytes bytes = containertest::ReadFile(container);
        Bytes changed = bytes;
        changed[400] ^= 0x5A;  // inside the tile data, covered by the digest
        containertest::WriteFile(damaged, changed);
        containertest::WriteFile(cut, Bytes(bytes.begin(), bytes.begin() + 300));
        WriteFakePanorama(panorama);
        ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=64x32 -frames:v 1 '" + picture + "'"));
        ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i sine=duration=0.2 '" + sound + "'"));
        const std::string cue = "1\n00:00:00,000 --> 00:00:01,000\na\n";
        containertest::WriteFile(cues, Bytes(cue.begin(), cue.end()));
        containertest::WriteFile(raw, Bytes(6000, 0));
    }

    // Runs a case and checks the rule: a non-zero exit with the reason line, and the folder as
    // it was. `prepare` makes the case's own files (targets, links) before the folder is taken.
    void Expect(const std::string& name, const std::function<void()>& prepare, const Launch& launch,
                const std::string& says = "convertomv: ") {
        SCOPED_TRACE(name);
        if (prepare) prepare();
        const FolderState before = ReadFolder(work);
        const Outcome run = RunTool(launch);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_FALSE(run.endedBySignal) << "ended by a signal instead of a clean stop\n" << run.output;
        EXPECT_NE(run.output.find("convertomv: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
        ExpectSameFolder(before, ReadFolder(work));
    }

    // The three identity cases of one command: `sameName` runs with one name as input and output;
    // `withLink()` runs with `link`, made as a symbolic and as a hard link to `real`.
    void ExpectIdentityRefusals(const std::string& command, const std::vector<std::string>& sameName,
                                const std::string& real, const std::string& link,
                                const std::function<std::vector<std::string>()>& withLink) {
        fs::remove(link);
        Expect(command + " output = input by name", {}, {sameName});
        Expect(command + " output = input by symbolic link", [&] { fs::create_symlink(real, link); }, {withLink()});
        fs::remove(link);
        Expect(command + " output = input by hard link", [&] { fs::create_hard_link(real, link); }, {withLink()});
        fs::remove(link);
    }

    void WriteFakePanorama(const std::string& path) {
        const int N = 5;
        std::vector<uint8_t> tile(40, 0x11), exposure(PanoramaExposureBytes(N), 9), levels(PanoramaCornerPoints(N), 3);
        PanoramaPicture p;
        p.iFaceTiles = N;
        p.iTileBorder = 1;
        for (int t = 0; t < 6 * N * N; ++t) p.tiles.emplace_back(tile.data(), tile.size());
        p.exposure = exposure;
        p.blackLevels = levels;
        p.whiteClips = levels;
        bsFileWrite out(path.c_str());
        ASSERT_TRUE(WritePanoramaFile(out, p));
    }
};

const Bytes kOldTarget = {'o', 'l', 'd'};

TEST_F(OutputRule, PicturesAndVideosFromAContainer) {
    const std::string png = File("out.png"), video = File("out.mkv");
    auto old = [&](const std::string& target) { return [&, target] { containertest::WriteFile(target, kOldTarget); }; };
    struct Command {
        std::string name;
        std::string input;
        std::string output;
        std::vector<std::string> extra;
    };
    const std::vector<Command> commands = {
        {"snapshot", container, png, {"--size", "640x360"}},
        {"preview", container, png, {}},
        {"unpack", container, video, {}},
    };
    for (const Command& c : commands) {
        auto line = [&](const std::string& in, const std::string& out) {
            std::vector<std::string> args = {c.name, in, out};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            return args;
        };
        const std::string link = c.output;
        ExpectIdentityRefusals(c.name, line(c.input, c.input), c.input, link, [&] { return line(c.input, link); });
        Expect(c.name + " folder missing", {}, {line(c.input, File("none/out" + fs::path(c.output).extension().string()))},
               "does not exist");
        Expect(c.name + " full disk", old(c.output), {line(c.input, c.output), "", 4096}, "cannot write " + c.output);
        Expect(c.name + " damaged input", old(c.output), {line(cut, c.output)});
        Expect(c.name + " interrupted before writing", old(c.output), {line(c.input, c.output), "", 0, true},
               "convertomv: cancelled");
    }
    // An .omp picture's preview, whose tiles are no pictures.
    ExpectIdentityRefusals("preview .omp", {"preview", panorama, panorama}, panorama, png,
                           [&] { return std::vector<std::string>{"preview", panorama, png}; });
    Expect("preview .omp damaged input", old(png), {{"preview", panorama, png}});
}

TEST_F(OutputRule, UnpackInterruptedWhileWriting) {
    // Enough frames at a large size that the run is still writing when the signal comes.
    const std::string longer = File("long.omb");
    ASSERT_TRUE(tilefixture::WriteTileContainer(longer, {1, 1, false, 31}));
    const std::string video = File("out.mkv");
    containertest::WriteFile(video, kOldTarget);
    const FolderState before = ReadFolder(work);
    Launch launch{{"unpack", longer, video, "--width", "2048"}};
    launch.interruptWhen = [&] {
        for (const auto& entry : fs::directory_iterator(work))
            if (entry.path().extension() == ".tmp" && fs::file_size(entry.path()) > 0) return true;
        return false;
    };
    const Outcome run = RunTool(launch);
    EXPECT_EQ(run.status, 130) << run.output;
    EXPECT_NE(run.output.find("convertomv: cancelled; " + video + " was not written"), std::string::npos) << run.output;
    ExpectSameFolder(before, ReadFolder(work));
}

TEST_F(OutputRule, ContainerJobs) {
    const std::string target = File("target.omb");
    auto old = [&] { containertest::WriteFile(target, containertest::ReadFile(container)); };
    const std::vector<std::string> pushOptions = {"--size", "64x32", "--format", "rgb24", "--stereo", "--faces", "4",
                                                  "--work-dir", cache};
    auto push = [&](const std::string& out, const std::string& in) {
        std::vector<std::string> args = {"push", out};
        if (!in.empty()) args.insert(args.end(), {"--input", in});
        args.insert(args.end(), pushOptions.begin(), pushOptions.end());
        return args;
    };
    // push: its input file is the container it writes, or a part file of it.
    ExpectIdentityRefusals("push", push(container, container), container, File("link.raw"),
                           [&] { return push(container, File("link.raw")); });
    Expect("push input is a part file", [&] { fs::create_symlink(raw, container + ".databk"); },
           {push(container, raw)}, "its working file");
    fs::remove(container + ".databk");
    {
        std::vector<std::string> args = {"push", container};
        args.insert(args.end(), pushOptions.begin(), pushOptions.end());
        Launch fromStdin{args};
        fromStdin.input = container;
        Expect("push standard input is the output", {}, fromStdin, "standard input");
    }
    Expect("push folder missing", {}, {push(File("none/o.omb"), raw)}, "does not exist");
    // Less than one picture: the job is cancelled, and the container that stood there stays.
    Expect("push damaged input", old, {push(target, raw)}, "no whole picture");
    {
        Launch early{push(target, "")};
        early.pipeInput = true;
        early.interruptWhen = [&] { return fs::exists(target + ".lock"); };
        Expect("push interrupted before any picture", old, early);
    }

    // convert: the source is the output.
    ExpectIdentityRefusals("convert", {"convert", container, container, "--work-dir", cache}, container,
                           File("link.omb"), [&] { return std::vector<std::string>{"convert", container, File("link.omb"), "--work-dir", cache}; });
    Expect("convert folder missing", {}, {{"convert", container, File("none/o.omb"), "--work-dir", cache}});
    Expect("convert damaged input", old, {{"convert", cut, target, "--work-dir", cache}});
}

TEST_F(OutputRule, ReplacementsAndCdnPieces) {
    const std::string soundContainer = File("s.omb");
    ASSERT_TRUE(cdntest::SampleContainer(3, 7, {{10, u"a"}}).Write(soundContainer));
    const Bytes good = containertest::ReadFile(soundContainer);

    // audio and subtitles: the new sound or cues come from the container itself.
    ExpectIdentityRefusals("audio", {"audio", soundContainer, soundContainer}, soundContainer, File("link.wav"),
                           [&] { return std::vector<std::string>{"audio", soundContainer, File("link.wav")}; });
    ExpectIdentityRefusals("subtitles", {"subtitles", soundContainer, "--first", soundContainer}, soundContainer,
                           File("link.srt"),
                           [&] { return std::vector<std::string>{"subtitles", soundContainer, "--first", File("link.srt")}; });
    Expect("audio folder missing", {}, {{"audio", File("none/s.omb"), sound}});
    Expect("subtitles folder missing", {}, {{"subtitles", File("none/s.omb"), "--first", cues}});
    const rlim_t half = good.size() / 2;
    Expect("audio full disk", {}, {{"audio", soundContainer, sound}, "", half});
    Expect("subtitles full disk", {}, {{"subtitles", soundContainer, "--first", cues}, "", half});
    Expect("audio damaged input", {}, {{"audio", damaged, sound}});
    Expect("subtitles damaged input", {}, {{"subtitles", damaged, "--first", cues}});
    Expect("audio damaged sound", [&] { containertest::WriteFile(File("bad.wav"), Bytes(100, 7)); },
           {{"audio", soundContainer, File("bad.wav")}});

    // cdn: the index would be the container (by its suffix or a link under the index's name).
    ExpectIdentityRefusals("cdn", {"cdn", soundContainer, "--suffix", "omb"}, soundContainer, File("s.zip"),
                           [&] { return std::vector<std::string>{"cdn", soundContainer}; });
    Expect("cdn full disk", {}, {{"cdn", soundContainer}, "", 64});
    Expect("cdn damaged input", {}, {{"cdn", cut}});
    Expect("cdn damaged body", {}, {{"cdn", damaged}});
}

TEST_F(OutputRule, PanoramaPictures) {
    const std::string target = File("pic.omp");
    const std::string outDir = File("out");
    fs::create_directories(outDir);
    auto line = [&](std::vector<std::string> pictures, const std::string& folder = "") {
        std::vector<std::string> args = {"panorama", "--faces", "5", "--work-dir", cache};
        if (!folder.empty()) {
            args.push_back("--out-dir");
            args.push_back(folder);
        }
        args.insert(args.end(), pictures.begin(), pictures.end());
        return args;
    };
    ExpectIdentityRefusals("panorama", line({panorama}), picture, target, [&] { return line({picture}); });
    ExpectIdentityRefusals("panorama --out-dir", line({panorama}, File("")), picture, outDir + "/pic.omp",
                           [&] { return line({picture}, outDir); });
    Expect("panorama folder missing", {}, {line({picture}, File("none"))});
    // Damaged or not a picture at all: the target that stood there stays, and the reason is given.
    Expect("panorama damaged picture",
           [&] {
               containertest::WriteFile(File("broken.png"), Bytes(100, 7));
               containertest::WriteFile(File("broken.omp"), kOldTarget);
           },
           {line({File("broken.png")})}, "the picture cannot be read");
    Expect("panorama of an .omp", {}, {line({panorama}, outDir)}, "it is not a still picture");
    Expect("panorama of a video",
           [&] { ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=64x32:duration=0.2 '" + File("v.mkv") + "'")); },
           {line({File("v.mkv")}, outDir)}, "it is not a still picture");
    // A target another job holds refuses the run, naming it.
    OutputLock held;
    ASSERT_EQ(held.Acquire(outDir + "/pic.omp"), OutputLock::Result::Locked);
    Expect("panorama target busy", {}, {line({picture}, outDir)}, "another job is writing " + outDir + "/pic.omp");
    held.Release();
}

}  // namespace
