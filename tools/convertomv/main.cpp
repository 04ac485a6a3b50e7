// convertomv: the command-line front-end of ConvertOmvLib, for scripts and batch farms.
#include <cstdio>
#include <string>
#include <vector>

#include "Cli.h"
#include "FarmCommand.h"
#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "Watch.h"

namespace {

// Reads the command line, picks the command named by its first word and hands the words after it
// to that command's cli::Run function, whose return value becomes the exit status of the process.
// A leading language option is taken off first and kept in a global, so it has to be stored before
// a command runs and can read it. Help and version requests are answered here without calling a
// Run function. Command lines that name no known command end with the usage status and a message
// on standard error. The usage text is a template whose tile limits are filled in each time it is
// printed.
const char* const kUsage =
    "Usage: convertomv [--lang en|zh] COMMAND [ARGUMENTS]\n"
    "\n"
    "Turns panoramic VR media into tiled, streamable .omb containers.\n"
    "\n"
    "Commands:\n"
    "  convert SRC OUT.omb [OPTIONS]   convert a source video into a container\n"
    "  audio FILE.omb SOURCE [--audio quad|wxyz|wyzx]\n"
    "                                  replace the sound with SOURCE's, cut to the video\n"
    "  subtitles FILE.omb [--first A.srt] [--second B.srt]\n"
    "                                  replace both subtitle layers (a missing file: empty)\n"
    "  info FILE.omb [--json] [--subtitles]  show what a container holds (and its subtitles)\n"
    "  verify FILE.omb [--require-preview]\n"
    "                                  check the header, sizes, digest and preview block\n"
    "                                  and decode every stream\n"
    "  preview FILE.omb OUT.png        write the container's preview picture\n"
    "  cdn FILE.omb [--suffix S]       cut a container into CDN files, S zip|pkom|omn\n"
    "  watch FILE.omb [--port P] [--open] [--suffix S]\n"
    "                                  serve the web player and the CDN files (made first\n"
    "                                  when missing) on 127.0.0.1, default port 8000\n"
    "  panorama [--stereo] [--faces N] [--out-dir DIR] [--work-dir DIR] PICTURE...\n"
    "                                  convert panorama pictures (Radiance HDR or any still\n"
    "                                  picture) into .omp files named after them; info,\n"
    "                                  verify and preview also take .omp files\n"
    "  push OUT.omb --size WxH --format F [OPTIONS]\n"
    "                                  build a container from raw pictures on standard input\n"
    "  unpack FILE.omb OUT [--to equirect|cubemap] [--width W] [--frames A-B]\n"
    "         [--crf 0..51 | --lossless]\n"
    "                                  write the pictures as an ordinary 360 video (top-bottom\n"
    "                                  for stereo), with the sound; frames counted from 0\n"
    "  snapshot FILE.omb OUT.png [--frame F] [--yaw DEG] [--pitch DEG] [--fov DEG]\n"
    "         [--size WxH] [--eye 0|1]\n"
    "                                  the view a headset shows (fov above 0, below 180)\n"
    "  farm plan|run|join|status|local|slurm ...\n"
    "                                  split one conversion into tasks for several\n"
    "                                  processes or a Slurm cluster and join their results\n"
    "                                  into the container convert makes (farm --help)\n"
    "  --version                       print the engine version\n"
    "  --help                          print this text\n"
    "\n"
    "Options of convert:\n"
    "  --layout sphere360|sphere180|cube  source layout (default sphere360)\n"
    "  --stereo             the source holds two eyes: top-bottom for sphere360,\n"
    "                       side by side for sphere180 and cube\n"
    "  --right FILE         the right eye's file (stereo pair in two 360-degree files)\n"
    "  --faces N            tiles per face edge (default 6): @MONO@ for a mono source,\n"
    "                       @STEREO@ with --stereo or --right; faces are 256*N pixels\n"
    "  --resolution PIXELS  face edge in pixels, a multiple of 256 (instead of --faces)\n"
    "  --speed 0..4         encoding speed class: 0 fast ... 4 (default 2)\n"
    "  --quality -4..12     bit-rate class: 0 low, 1 standard, 2 high (default 2)\n"
    "  --audio quad|wxyz|wyzx  how a four-channel sound track is taken (default wyzx)\n"
    "  --flip               turn the source upside down\n"
    "  --boost              raise the quality\n"
    "  --work-dir DIR       folder of the mapping cache (default: the user's cache folder)\n"
    "  --json               standard error carries only JSON lines: progress, the engine's\n"
    "                       messages and a final result line (usage errors stay plain)\n"
    "\n"
    "Options of push (and --speed, --quality, --work-dir, --json as for convert):\n"
    "  --size WxH           picture size; --format yuv420p|yuv444p|rgb24|bgra|... (FFmpeg names)\n"
    "  --rate FPS           pictures a second, 1..1000 (default 30)\n"
    "  --stereo             pictures hold two eyes, top-bottom; --faces N / --resolution as above\n"
    "  --keyframes LIST     picture numbers that start a key frame, e.g. 0,90,240\n"
    "  --bottom-up          pictures are stored bottom row first\n"
    "  --input FILE         read the pictures from FILE instead of standard input\n"
    "  An incomplete last picture fails the command after the pictures before it are saved.\n"
    "\n"
    "Exit status: 0 success; 1..9 the engine refused the job (its code); 10 the job failed;\n"
    "11 verification failed; 64 usage error; 130 cancelled (Ctrl+C).\n";

// The usage text with the engine's limits filled in.
std::string UsageText() {
    // Work on a copy, since the template itself is constant and keeps its markers.
    std::string text = kUsage;
    // Replaces only the first occurrence of the key. The key must be present: otherwise find
    // returns npos and replace throws std::out_of_range, so a marker renamed or removed in the
    // template must change here too.
    auto fill = [&](const std::string& key, const std::string& value) { text.replace(text.find(key), key.size(), value); };
    // The ranges come from the engine's constants, so the help follows them when they change. With
    // limits of 2 and 20, for example, the marker would become "2..20". Mono and stereo differ in
    // the lower bound only.
    fill("@MONO@", std::to_string(omv::kMinTilesMono) + ".." + std::to_string(omv::kMaxTiles));
    fill("@STEREO@", std::to_string(omv::kMinTilesStereo) + ".." + std::to_string(omv::kMaxTiles));
    return text;
}

}  // namespace

namespace cli {

// Returns the usage status after printing, so a caller can report and leave in one statement. The
// text is passed as an argument, not as the format, so a percent sign typed by the user prints as
// it is.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "convertomv: %s\nTry 'convertomv --help'.\n", text.c_str());
    return kExitUsage;
}

}  // namespace cli

namespace cli {
namespace {
// Stays empty unless a language option was accepted, so empty means that none was given.
std::string g_languageWord;
}
// Hands out a reference to the global, not a copy, so a caller that keeps it sees any later
// change.
const std::string& LanguageWord() { return g_languageWord; }
void SetLanguageWord(const std::string& word) { g_languageWord = word; }
}  // namespace cli

// The order matters: the language option is removed first, then the argument count is checked, and
// only then is the command read.
int main(int argc, char** argv) {
    // "--lang en|zh" may come first; the command follows it.
    if (argc >= 3 && std::string(argv[1]) == "--lang") {
        // Read before its slot in argv is overwritten below.
        const std::string word = argv[2];
        if (word != "en" && word != "zh") return cli::UsageError("--lang takes en or zh");
        cli::SetLanguageWord(word);
        // Moves the program name into the slot just before the command, so that after the shift
        // argv has its usual shape. For "convertomv --lang zh info a.omb", argc goes from 5 to 3
        // and argv becomes convertomv, info, a.omb. This happens once, so a second "--lang" would
        // be taken as the command.
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    // Also reached by "--lang en" with nothing after it, because the shift leaves argc at 1.
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return cli::kExitUsage;
    }
    const std::string command = argv[1];
    // Leaves out the program name and the command. The check above guarantees argc of at least 2,
    // so the range is valid, and it is empty when the command stands alone.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--version" || command == "version") {
        std::printf("convertomv %s\n", GetConOmvVersionString());
        return cli::kExitOk;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        // Help that was asked for goes to standard output and counts as success, unlike the same
        // text printed for a missing command.
        std::fputs(UsageText().c_str(), stdout);
        return cli::kExitOk;
    }
    // Names are compared exactly, including case.
    if (command == "convert") return cli::RunConvert(args);
    if (command == "audio") return cli::RunAudio(args);
    if (command == "subtitles") return cli::RunSubtitles(args);
    if (command == "info") return cli::RunInfo(args);
    if (command == "verify") return cli::RunVerify(args);
    if (command == "preview") return cli::RunPreview(args);
    if (command == "cdn") return cli::RunCdn(args);
    if (command == "watch") return cli::RunWatch(args);
    if (command == "panorama") return cli::RunPanorama(args);
    if (command == "push") return cli::RunPush(args);
    if (command == "unpack") return cli::RunUnpack(args);
    if (command == "snapshot") return cli::RunSnapshot(args);
    if (command == "farm") return cli::RunFarm(args);
    // A lone "--lang" without a value ends here too, since it is too short for the option check
    // and is read as a command.
    return cli::UsageError("unknown command '" + command + "'");
}
