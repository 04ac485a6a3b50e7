// A conversion never destroys what it was not asked to replace: the source, an earlier good
// output, or another job's output. Each case runs the real tool and then looks at the file
// system: which files are byte-identical, which exist, what is left beside the output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/TestSupport.h"

namespace {

using testsupport::RunCaptured;
using testsupport::RunFfmpeg;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// Single quotes keep the shell from interpreting spaces and special characters. The string itself
// must not contain a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Tool() { return Quote(CONVERTOMV_TOOL_PATH); }
// Lies in the shared fixture folder instead of the suite's scratch folder, so all conversions here
// work with the same one.
std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

std::string ConvertCommand(const std::string& source, const std::string& output) {
    // Standard input comes from /dev/null, so the tool can neither wait for the terminal nor take
    // input from it, in the foreground or in the background.
    return Tool() + " convert " + Quote(source) + " " + Quote(output) + " --faces 5 --work-dir " + Quote(CacheDir()) +
           " </dev/null";
}

// A file that is missing or cannot be opened gives an empty string. The polling loops below rely
// on this while a log or status file does not exist yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file a job writes beside its output, the temporary container and the lock included.
std::vector<std::string> LeftoversBeside(const std::string& output) {
    std::vector<std::string> found;
    // The suffix is added to the whole output name, so out.omb is looked up as out.omb.lock and so
    // on.
    for (const char* suffix :
         {".datahi", ".datacb", ".databk", ".dataau0", ".dataau1", ".imagebk", ".saving", ".lock"}) {
        if (fs::exists(output + suffix)) found.push_back(output + suffix);
    }
    return found;
}

// One short source with sound and one good container made from it, shared by every case.
class OutputSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ScratchDir("e2e_output_safety");
        source = dir->File("clip.mkv");
        // Four frames at 30 per second last 4/30 = 0.13333 s, which is where the sound is cut too.
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -f lavfi -i "
                              "'sine=frequency=440:sample_rate=48000' -filter_complex "
                              "'[0:v]trim=end_frame=4[v];[1:a]atrim=end=0.13333[a]' -map '[v]' -map '[a]' "
                              "-c:a pcm_s16le -c:v mjpeg -q:v 5 -pix_fmt yuvj420p " + Quote(source)));
        // Ninety frames instead of four, so that a signal sent after start-up still finds the job
        // at work.
        longSource = dir->File("long.mkv");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i 'testsrc2=size=5760x2880:rate=30' -filter_complex "
                              "'[0:v]trim=end_frame=90[v]' -map '[v]' -c:v mjpeg -q:v 5 -pix_fmt yuvj420p " +
                              Quote(longSource)));
        good = dir->File("good.omb");
        // Made with the same command the tests use. Its bytes are the reference for every check
        // that an earlier output was left alone.
        const auto run = RunCaptured(ConvertCommand(source, good));
        ASSERT_EQ(run.status, 0) << run.output;
        goodBytes = ReadAll(good);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // A fresh copy of the good container under `name`.
    static std::string CopyOfGood(const std::string& name) {
        const std::string path = dir->File(name);
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        return path;
    }

    // GoogleTest builds a new fixture object for each test, so what SetUpTestSuite prepares once
    // has to be static.
    static ScratchDir* dir;
    static std::string source, longSource, good, goodBytes;
};
ScratchDir* OutputSafety::dir = nullptr;
std::string OutputSafety::source, OutputSafety::longSource, OutputSafety::good, OutputSafety::goodBytes;

// Runs `command` in the background and returns its pid file and status file.
struct Background {
    std::string pidFile, statusFile, logFile;
};
Background StartInBackground(const ScratchDir& dir, const std::string& name, const std::string& command) {
    Background b{dir.File(name + ".pid"), dir.File(name + ".status"), dir.File(name + ".log")};
    // The outer subshell runs in the background, so RunCommand returns at once. Inside it the
    // command is started, its process id is saved for kill, and its exit status is written once it
    // ends. A non-interactive shell starts such commands with SIGINT ignored, so the tool reacts
    // to INT only if it installs a handler of its own.
    const std::string script = "( " + command + " >" + Quote(b.logFile) + " 2>&1 & echo $! >" + Quote(b.pidFile) +
                               "; wait $!; echo $? >" + Quote(b.statusFile) + " ) &";
    EXPECT_EQ(testsupport::RunCommand(script), 0);
    return b;
}
int WaitForStatus(const Background& b) {
    // The shell creates the status file before echo writes to it, so the wait is for content and
    // not for existence. If nothing arrives in time, the result is -1, which matches no expected
    // status.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !ReadAll(b.statusFile).empty(); }, 600));
    const std::string text = ReadAll(b.statusFile);
    return text.empty() ? -1 : std::stoi(text);
}

TEST_F(OutputSafety, OutputsThatNameASourceAreRefusedBeforeAnythingIsTouched) {
    // By spelling, through a hard link, and through a part file written beside the output.
    const std::string same = dir->File("same.omb");
    // A copy of the clip under an .omb name, so the suffix check cannot be what refuses the job.
    fs::copy_file(source, same, fs::copy_options::overwrite_existing);
    const std::string linked = dir->File("linked.omb");
    // create_hard_link fails when the name is already taken.
    fs::remove(linked);
    fs::create_hard_link(source, linked);
    // For the output part.omb the tool's own part file would be part.omb.databk, which here is the
    // source.
    const std::string partNamed = dir->File("part.omb.databk");
    fs::copy_file(source, partNamed, fs::copy_options::overwrite_existing);
    const std::string sourceBytes = ReadAll(source);

    // In the second case the two spellings differ although they name one file, and in the third
    // only the file's identity gives it away, so comparing strings would miss both.
    struct Case {
        std::string source, output, whatMustStay;
    } cases[] = {
        {same, same, same},
        {dir->File("./same.omb"), same, same},
        {source, linked, source},
        {partNamed, dir->File("part.omb"), partNamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.output);
        const auto run = RunCaptured(ConvertCommand(c.source, c.output));
        EXPECT_EQ(run.status, 5) << run.output;
        EXPECT_EQ(ReadAll(c.whatMustStay), sourceBytes);
        // In the last case the source itself carries one of the searched suffixes and is found
        // here. It is the one name allowed; in the other cases the list has to be empty.
        for (const std::string& left : LeftoversBeside(c.output))
            EXPECT_EQ(left, c.whatMustStay) << "nothing is created beside the output";
    }
}

TEST_F(OutputSafety, RefusalsFoundBeforeDecodingLeaveNothingBehind) {
    const std::string missingFolder = dir->File("no-such-folder/out.omb");
    const std::string folder = dir->File("a-folder.omb");
    // A folder with a valid .omb name, so the refusal comes from what it is and not from how it is
    // called.
    fs::create_directories(folder);
    struct Case {
        std::string output;
        int status;
    } cases[] = {{missingFolder, 1}, {folder, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto run = RunCaptured(ConvertCommand(source, c.output));
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(LeftoversBeside(c.output).empty());
    }
    // The tool must neither create the missing folder nor replace the existing one with a file.
    EXPECT_FALSE(fs::exists(missingFolder));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(OutputSafety, ReadOnlyOutputFolderIsRefusedBeforeDecoding) {
    const std::string readOnly = dir->File("read-only");
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // Mode bits do not stop a process with root's privileges, hence the prefix before the command.
    // Write permission is given back right after the run, before the checks, so that the folder
    // can be removed later.
    const auto run = RunCaptured(testsupport::WithoutPermissionOverride() + ConvertCommand(source, readOnly + "/out.omb"));
    ::chmod(readOnly.c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(fs::is_empty(readOnly));
}

TEST_F(OutputSafety, FailedOrCancelledReconversionKeepsTheEarlierOutput) {
    // Cancelled: once the job is under way, Ctrl+C.
    const std::string cancelled = CopyOfGood("cancelled.omb");
    const Background b = StartInBackground(*dir, "cancel", ConvertCommand(longSource, cancelled));
    // Waits for a log line that begins with "video ", so the signal hits a job that is converting
    // and not one that is still starting up.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadAll(b.logFile).find("\nvideo ") != std::string::npos; }, 300))
        << ReadAll(b.logFile);
    ASSERT_EQ(testsupport::RunCommand("kill -INT $(cat " + Quote(b.pidFile) + ")"), 0);
    // 130 is an exit status chosen by the tool: EarlyCancel expects it after TERM too, where a
    // process killed by the signal would show 128 + 15 = 143.
    EXPECT_EQ(WaitForStatus(b), 130) << ReadAll(b.logFile);
    EXPECT_EQ(ReadAll(cancelled), goodBytes);
    EXPECT_TRUE(LeftoversBeside(cancelled).empty());

    // A disk that fills up: every file of the job may grow to 64 KiB only.
    const std::string full = CopyOfGood("full.omb");
    // Passing the file size limit normally kills a process with SIGXFSZ. An ignored signal stays
    // ignored in the programs the shell starts, so the write fails with an error instead, and the
    // tool has to handle it as it would a full disk.
    const auto run = RunCaptured("trap '' XFSZ; ulimit -f 64; " + ConvertCommand(source, full));
    EXPECT_EQ(run.status, 10) << run.output;
    EXPECT_EQ(ReadAll(full), goodBytes);
    EXPECT_TRUE(LeftoversBeside(full).empty());
}

TEST_F(OutputSafety, EarlyCancelLeavesNoEmptyContainer) {
    for (const char* signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        // One name per signal, so the second round cannot mistake a file of the first for its own.
        const std::string output = dir->File(std::string("early-") + signal + ".omb");
        const Background b = StartInBackground(*dir, signal, ConvertCommand(longSource, output));
        // The lock shows that the job has claimed its output. Signalling at this point aims at the
        // stretch before any frame is stored.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(output + ".lock"); }, 120));
        ASSERT_EQ(testsupport::RunCommand(std::string("kill -") + signal + " $(cat " + Quote(b.pidFile) + ")"), 0);
        EXPECT_EQ(WaitForStatus(b), 130) << ReadAll(b.logFile);
        EXPECT_FALSE(fs::exists(output)) << "a container without frames is no result";
        EXPECT_TRUE(LeftoversBeside(output).empty());
    }
}

TEST_F(OutputSafety, SecondJobForTheSameOutputIsRefusedAndTheFirstCompletes) {
    const std::string output = dir->File("shared.omb");
    const Background first = StartInBackground(*dir, "first", ConvertCommand(source, output));
    // The second job starts only once the first one's lock is visible; without this wait either of
    // them could be the one refused.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(output + ".lock"); }, 120));
    const auto second = RunCaptured(ConvertCommand(source, output));
    EXPECT_EQ(second.status, 9) << second.output;
    EXPECT_EQ(WaitForStatus(first), 0) << ReadAll(first.logFile);
    // The finished file is checked by the tool's own verify command. The lock is among the
    // leftovers searched next, so the first job must also have removed it.
    const auto verify = RunCaptured(Tool() + " verify " + Quote(output));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_TRUE(LeftoversBeside(output).empty());
}

}  // namespace
