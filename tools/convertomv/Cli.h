// Shared pieces of the command-line tool's commands.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ContainerReader;

namespace cli {

// Exit statuses beyond the engine's refusal codes (1..9).
constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 10;
constexpr int kExitVerifyFailed = 11;
constexpr int kExitUsage = 64;
constexpr int kExitCancelled = 130;

int RunConvert(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunPreview(const std::vector<std::string>& args);
int RunAudio(const std::vector<std::string>& args);
int RunSubtitles(const std::vector<std::string>& args);
int RunCdn(const std::vector<std::string>& args);
int RunPanorama(const std::vector<std::string>& args);
// `info`, `verify` and `preview` of an .omp panorama file.
bool IsPanoramaFile(const std::string& path);
int RunPanoramaInfo(const std::string& path, bool json);
int RunPanoramaVerify(const std::string& path);
int RunPanoramaPreview(const std::string& path, const std::string& png);

// Encodes a packed RGB picture as PNG and writes it in one step (a temporary file renamed into
// place). Returns an error text, empty on success.
std::string WritePng(const std::string& path, const uint8_t* rgb, int width, int height);
// WritePng with the command's last word on failure: the reason on standard error and the exit
// status (kExitCancelled after Ctrl+C, else kExitJobFailed); kExitOk when written.
int WritePngOrSay(const std::string& path, const uint8_t* rgb, int width, int height);
int RunPush(const std::vector<std::string>& args);
// `unpack` (an ordinary 360 video) and `snapshot` (a headset's view), reconstructed from the tiles.
int RunUnpack(const std::vector<std::string>& args);
int RunSnapshot(const std::vector<std::string>& args);
// `verify FILE.omb --cdn SUFFIX`: every CDN file beside the container rebuilt and compared.
int RunVerifyCdn(const std::vector<std::string>& args);

// A path as UTF-8 text, the form file names take across the library's exports.
inline std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// English reason for the exit status of a job the video job's admission took or refused, for the
// codes every such command shares; empty for any other code.
std::string VideoJobExitReason(int status);

// A whole number within +-1,000,000, or nothing.
std::optional<int> ParseInt(const std::string& text);

// The mapping cache folder used without --work-dir: the user's cache folder.
std::filesystem::path DefaultCacheDir();
// The mapping cache folder for a job (`workDir`, or the default when empty), created if need be,
// as UTF-8 text; nothing when it cannot be created, after a line on standard error or, when
// `error` is given, with the complaint there instead.
std::optional<std::string> PrepareCacheDir(const std::string& workDir, std::string* error = nullptr);

// Prints "convertomv: <text>" to standard error and returns kExitUsage.
int UsageError(const std::string& text);

// The word of a global "--lang en|zh" before the command ("" when none): the language of the
// engine's message lines, which otherwise follows the locale.
const std::string& LanguageWord();
void SetLanguageWord(const std::string& word);

// Text escaped for a JSON string (quotes, backslashes and control characters); UTF-8 passes
// through and any byte that is not part of well-formed UTF-8 becomes \ufffd.
std::string JsonEscape(const std::string& text);

// The container's digest as lower-case hexadecimal.
std::string DigestText(const std::array<uint8_t, 16>& digest);

// What a digest-checked reading of the container finds wrong with it, as "the container is
// damaged (...)": its digest and part sizes, and with `packaging` also the header values no
// CDN set can be cut from. Empty when nothing is wrong.
std::string ContainerDamage(const std::string& path, bool packaging);

// Opens a container with the checked reader (and its digest check when `verifyDigest`);
// prints the reader's complaint to standard error when it fails.
bool OpenReader(const std::string& path, ContainerReader& reader, bool verifyDigest);

}  // namespace cli
