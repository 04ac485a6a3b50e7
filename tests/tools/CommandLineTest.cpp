// The command-line tool as scripts use it: output and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include <array>
#include <cstdio>
#include <string>

#include "support/TestSupport.h"
#include <sys/wait.h>

namespace {

// Runs the tool as a script would and checks the text it prints and the status it exits with.
// RunTool starts it through a shell, merges its two output streams and returns both results in one
// value, which the tests match against tables of command lines. The cases go from help and
// version, through lines refused as usage errors with 64, to refusals by the engine, whose own
// code becomes the exit status. The last tests feed it files of random bytes, and the replacing
// commands must leave such a file in place. Apart from short clips made with ffmpeg, the inputs
// are missing paths or plain junk, so no conversion has to complete.
struct Result {
    int status = -1;
    std::string output;
};

// Standard error is joined to standard output, so messages from both are found in one string in
// the order written. The status stays -1 when the pipe cannot be opened. Arguments reach the shell
// unquoted, and callers quote what needs it.
Result RunTool(const std::string& arguments) {
    Result result;
    const std::string command = std::string("'") + CONVERTOMV_TOOL_PATH + "' " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    // Closing waits for the tool to end and yields its wait status. It comes after reading to the
    // end of the output, since closing earlier could break the pipe under a tool that is still
    // writing.
    const int status = pclose(pipe);
    // The wait status is packed: an exit with 64 arrives as 0x4000 and is unpacked to 64. A tool
    // ended by a signal has no exit status and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CommandLine, VersionAndHelp) {
    const Result version = RunTool("--version");
    EXPECT_EQ(version.status, 0);
    // Compares the whole output, so an extra line on either stream fails it, and a new version
    // number has to be entered here.
    EXPECT_EQ(version.output, "convertomv 1.15H\n");

    const Result help = RunTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: convertomv"), std::string::npos);
    // The ranges the engine admits, mono and stereo.
    EXPECT_NE(help.output.find("5..24 for a mono source"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("4..24 with --stereo or --right"), std::string::npos) << help.output;
    // A bare lower limit of 4 would mislead users with a mono source, who need at least 5.
    EXPECT_EQ(help.output.find("4..24 (default"), std::string::npos) << help.output;
}

// The rows sit on the limits: 4 with either way of asking for stereo, 5 as the lowest for mono,
// and 24 as the highest. A refusal by the command line would give 64 instead.
TEST(CommandLine, FacesTheEngineAcceptsGetPastTheCommandLine) {
    testsupport::ScratchDir dir("cli_faces");
    // The missing source makes the engine refuse with 4 after the tool accepted the numbers.
    for (const std::string faces : {"--faces 4 --stereo", "--faces 4 --right /nonexistent-r.mp4", "--faces 5",
                                    "--faces 24 --layout sphere180"}) {
        SCOPED_TRACE(faces);
        const Result result =
            RunTool("convert /nonexistent.mp4 " + dir.File("out.omb") + " " + faces + " --work-dir " + dir.File("w"));
        EXPECT_EQ(result.status, 4) << result.output;
    }
}

TEST(CommandLine, BadCommandLinesAreUsageErrors) {
    struct Case {
        const char* arguments;
        const char* says;
    };
    // The named files need not exist, because these lines are refused before any file is opened.
    // Numbers lie just outside their range, such as speed 5 for 0 to 4. The quality of -5 must be
    // refused as a value, not mistaken for an unknown option. Four faces have a message of their
    // own, since that number is valid once stereo is asked for.
    const Case cases[] = {
        {"", "Usage: convertomv"},
        {"frobnicate", "unknown command"},
        {"convert only-one-file", "convert takes a source and an output file"},
        {"convert a.mp4 b.omb --faces 3 --stereo", "--faces takes a whole number from 5 to 24 for a mono source, from 4"},
        {"convert a.mp4 b.omb --faces 25", "--faces takes a whole number from 5 to 24"},
        {"convert a.mp4 b.omb --faces 4", "--faces 4 needs --stereo or --right: --faces takes a whole number from 5 to 24"},
        {"convert a.mp4 b.omb --layout cube --faces 4", "--faces 4 needs --stereo or --right"},
        {"convert a.mp4 b.omb --speed 5", "--speed takes a whole number from 0 to 4"},
        {"convert a.mp4 b.omb --quality -5", "--quality takes a whole number from -4 to 12"},
        {"convert a.mp4 b.omb --audio surround", "unknown audio layout"},
        {"convert a.mp4 b.omb --layout cube --right c.mp4", "--right pairs two mono 360-degree files"},
        {"convert a.mp4 b.omb --faces 6 --resolution 1536", "not both"},
        {"convert a.mp4 b.omb --bogus", "unknown option"},
        {"info", "info takes one container file"},
        {"verify", "verify takes one container file"},
        {"preview a.omb", "preview takes a container file and a .png file"},
        {"audio a.omb", "audio takes a container file and a sound source"},
        {"audio a.omb s.wav --audio surround", "unknown audio layout"},
        {"subtitles", "subtitles takes one container file"},
        {"subtitles a.omb --first", "--first needs a subtitle file"},
        {"subtitles a.omb --third c.srt", "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result result = RunTool(c.arguments);
        EXPECT_EQ(result.status, 64);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

TEST(CommandLine, EngineRefusalsBecomeTheExitStatus) {
    testsupport::ScratchDir dir("cli_refusals");
    // The engine explains each refusal on standard error and its code is the exit status.
    const Result badSuffix = RunTool("convert /nonexistent.mp4 " + dir.File("out.mp4") + " --work-dir " + dir.File("w"));
    // The source is missing too, yet the status is 1 and not 4: the output name is checked before
    // the source.
    EXPECT_EQ(badSuffix.status, 1);
    EXPECT_NE(badSuffix.output.find("输出文件后缀名，必须是omb！"), std::string::npos) << badSuffix.output;

    const Result missing = RunTool("convert /nonexistent.mp4 " + dir.File("out.omb") + " --work-dir " + dir.File("w"));
    EXPECT_EQ(missing.status, 4);
    EXPECT_NE(missing.output.find("源VR视频读取失败"), std::string::npos) << missing.output;

    // 1600 / 256 is 6.25, so the resolution is refused. The 2 also shows that this check comes
    // before the search for the source, which would give 4.
    const Result resolution =
        RunTool("convert /nonexistent.mp4 " + dir.File("out.omb") + " --resolution 1600 --work-dir " + dir.File("w"));
    EXPECT_EQ(resolution.status, 2);

    // A real but small source is refused for its size.
    const std::string small = dir.File("small.mkv");
    // A tenth of a second at 30 frames per second is three frames, enough for the engine to read
    // the picture size.
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i testsrc2=size=3840x1920:rate=30:duration=0.1 -c:v mjpeg -q:v 5 '" +
                                       small + "'"));
    const Result tooSmall = RunTool("convert '" + small + "' " + dir.File("out.omb") + " --work-dir " + dir.File("w"));
    EXPECT_EQ(tooSmall.status, 6);
    EXPECT_NE(tooSmall.output.find("源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！1"),
              std::string::npos)
        << tooSmall.output;

    // Each refusal ends with the tool's own English reason, after the engine's message.
    const std::string notVideo = dir.File("notes.mp4");
    ASSERT_EQ(testsupport::RunCommand("echo text > '" + notVideo + "'"), 0);
    const std::string sameFile = dir.File("same.omb");
    // Holds text, not video, but is given as both source and output. The expected 5 shows that the
    // paths are compared before the source is read, which would give 4.
    ASSERT_EQ(testsupport::RunCommand("echo text > '" + sameFile + "'"), 0);
    struct Case {
        Result result;
        int status;
        const char* reason;
    };
    // Building the table runs the three commands written inside it, while the other rows reuse
    // results from above. All the runs are over before the loop starts, so a row needs its files
    // made before this point.
    const Case cases[] = {
        {badSuffix, 1, "bad output name, or its folder is missing or cannot be written"},
        {missing, 4, "source file not found: /nonexistent.mp4"},
        {RunTool("convert '" + notVideo + "' " + dir.File("out.omb") + " --work-dir " + dir.File("w")), 4,
         "source is not a video that can be read"},
        {RunTool("convert '" + small + "' " + dir.File("out.omb") + " --right /nonexistent-r.mkv --work-dir " +
                 dir.File("w")),
         4, "source file not found: /nonexistent-r.mkv"},
        {resolution, 2, "the face resolution is not a multiple of 256"},
        {RunTool("convert '" + sameFile + "' '" + sameFile + "' --work-dir " + dir.File("w")), 5,
         "the output is the source file (or a file written beside it)"},
        {tooSmall, 6, "source picture too small for the chosen faces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(c.result.status, c.status) << c.result.output;
        const std::string line = std::string("convertomv: ") + c.reason + "\n";
        // Has to be fatal: with a shorter output the unsigned subtraction below would wrap to a
        // huge position and substr would throw.
        ASSERT_GE(c.result.output.size(), line.size());
        // Compares the tail alone, as the engine's message comes first: with 100 bytes of output
        // and a line of 30, it takes the bytes from 70 on.
        EXPECT_EQ(c.result.output.substr(c.result.output.size() - line.size()), line) << c.result.output;
    }
}

TEST(CommandLine, InspectCommandsRefuseDamagedFiles) {
    testsupport::ScratchDir dir("cli_damaged");
    const std::string junk = dir.File("junk.omb");
    ASSERT_TRUE(testsupport::RunCommand("head -c 5000 /dev/urandom > '" + junk + "'") == 0);
    for (const std::string command : {"info", "verify"}) {
        const Result result = RunTool(command + " '" + junk + "'");
        EXPECT_NE(result.status, 0) << command;
        // The message has to name the file, so that a script checking many can tell which one
        // failed.
        EXPECT_NE(result.output.find("junk.omb"), std::string::npos) << result.output;
    }
    EXPECT_NE(RunTool("preview '" + junk + "' " + dir.File("p.png")).status, 0);
    EXPECT_NE(RunTool("verify /nonexistent/file.omb").status, 0);
}

TEST(CommandLine, ReplaceCommandsOnAForeignFileFailAndLeaveIt) {
    testsupport::ScratchDir dir("cli_replace");
    const std::string junk = dir.File("junk.omb");
    ASSERT_EQ(testsupport::RunCommand("head -c 5000 /dev/urandom > '" + junk + "'"), 0);
    const std::string sound = dir.File("s.wav");
    // A real sound file, so the refusal of the audio command can come from the container alone.
    ASSERT_TRUE(testsupport::RunFfmpeg("-f lavfi -i sine=duration=0.2 '" + sound + "'"));
    for (const std::string& arguments : {"audio '" + junk + "' '" + sound + "'", "subtitles '" + junk + "'"}) {
        const Result result = RunTool(arguments);
        EXPECT_EQ(result.status, 10) << arguments;
        EXPECT_NE(result.output.find("OMV文件无法打开、不是OMB文件或者已经损坏"), std::string::npos) << result.output;
    }
    // The old size shows that the file was neither cut short nor replaced by a new container.
    EXPECT_EQ(std::filesystem::file_size(junk), 5000u);
    // Two entries are the junk file and the sound; a temporary or lock file left behind would make
    // three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

}  // namespace
