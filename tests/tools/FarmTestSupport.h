// Fixtures of the farm tests: short 5760 x 2880 clips whose content changes where the batches of
// the video job meet, and the tool run with its output collected.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace farmtest {

namespace fs = std::filesystem;

inline std::string CacheDir() { return (testsupport::SharedFixtureDir() / "mapping-cache").string(); }

inline std::string Quote(const std::string& word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

inline testsupport::CommandResult Tool(const std::vector<std::string>& args) {
    std::string command = Quote(CONVERTOMV_TOOL_PATH);
    for (const std::string& a : args) command += " " + Quote(a);
    return testsupport::RunCaptured(command);
}

// The clips hold no key frames (short sources get no key-frame ranges), so the job cuts them into
// batches of 31 frames: [0, 31), [31, 62), [62, 63). Frames 0-5 are flat, so the uniform-levels
// flag the one segment takes from frame 0 holds for every range; a scene change falls inside
// the first batch (frame 6); a flat stretch begins in the first batch and goes on into the
// second (frames 25-40 of the long clip); the last scene changes exactly on a batch border
// (frame 62 of the long clip, 31 of the short one). Sound throughout.
enum class Clip { Long63, Short32 };

inline std::string ClipPath(Clip clip) {
    const fs::path dir = testsupport::SharedFixtureDir();
    const std::string path = (dir / (clip == Clip::Long63 ? "farm-long-63.mkv" : "farm-short-32.mkv")).string();
    if (fs::exists(path)) return path;
    const std::string size = "s=5760x2880:r=5";
    // (source, seconds at 5 frames a second)
    std::vector<std::pair<std::string, std::string>> parts =
        clip == Clip::Long63
            ? std::vector<std::pair<std::string, std::string>>{{"color=c=0x606060:" + size, "1.2"},
                                                               {"testsrc2=" + size, "3.8"},
                                                               {"color=c=0x9a9a9a:" + size, "3.2"},
                                                               {"testsrc=" + size, "4.2"},
                                                               {"smptebars=" + size, "0.2"}}
            : std::vector<std::pair<std::string, std::string>>{{"color=c=0x606060:" + size, "1.2"},
                                                               {"testsrc2=" + size, "3.8"},
                                                               {"color=c=0x9a9a9a:" + size, "1.2"},
                                                               {"smptebars=" + size, "0.2"}};
    std::string inputs, labels;
    double seconds = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        inputs += "-f lavfi -i " + parts[i].first + ":d=" + parts[i].second + " ";
        labels += "[" + std::to_string(i) + ":v]";
        seconds += std::stod(parts[i].second);
    }
    const std::string n = std::to_string(parts.size());
    const std::string partial = path + "." + std::to_string(::getpid()) + ".mkv";
    const bool made = testsupport::RunFfmpeg(
        inputs + "-f lavfi -i sine=f=440:d=" + std::to_string(seconds) + " -filter_complex \"" + labels +
        "concat=n=" + n + ":v=1:a=0,format=yuvj420p[v]\" -map \"[v]\" -map " + n + ":a -c:v mjpeg -q:v 5 -c:a flac '" +
        partial + "'");
    if (!made) return {};
    fs::rename(partial, path);
    return path;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline bool SameBytes(const std::string& a, const std::string& b) {
    return testsupport::RunCommand("cmp -s " + Quote(a) + " " + Quote(b)) == 0;
}

}  // namespace farmtest
