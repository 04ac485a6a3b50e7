/*
 * Guards a command's output file: refuses a target that cannot be written or that would overwrite
 * an input, then builds the result under a temporary name and renames it into place only when
 * complete. Signals and pending outputs meet in a few globals: the handler counts interrupts,
 * CancelRequested and Commit read the count, and PendingOutput arms the path that a third signal
 * deletes. CatchInterrupts has to run first, since without it the count stays at zero.
 */
#include "OutputRule.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Cli.h"
#include "ConvertOmvFormat.h"
#include "container/ContainerFormat.h"
#include "frame/OutputFiles.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Goes through u8string so the bytes are taken as UTF-8 on every platform; a plain narrow string
// would be read in the native encoding, which on Windows need not be UTF-8.
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Whether `name` is the file standard input reads.
bool IsStandardInput(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return false;
#else
    struct stat in {}, named {};
    // Only a regular file counts, as a pipe or terminal holds no stored content to overwrite.
    // Equal device and inode numbers also catch hard links and other spellings of the path.
    return ::fstat(0, &in) == 0 && S_ISREG(in.st_mode) && ::stat(name.c_str(), &named) == 0 &&
           in.st_dev == named.st_dev && in.st_ino == named.st_ino;
#endif
}

volatile std::sig_atomic_t g_signals = 0;
// The temporary file a third signal removes; written only while no such file is armed.
char g_temporaryPath[4096] = {};
volatile std::sig_atomic_t g_temporaryArmed = 0;

extern "C" void OnSignal(int) {
    g_signals = g_signals + 1;
    if (g_signals < 3) return;
    if (g_temporaryArmed) {
#if defined(_WIN32)
        _unlink(g_temporaryPath);
#else
        unlink(g_temporaryPath);
#endif
    }
#if defined(_WIN32)
    std::_Exit(kExitCancelled);
#else
    _exit(kExitCancelled);
#endif
}

// Disarms before copying, so a signal arriving in mid-copy cannot unlink a half-written path.
// There is one slot, so it covers one PendingOutput at a time. The longest path that fits is 4095
// bytes plus its terminator; a longer one stays unarmed.
void Arm(const std::string& path) {
    g_temporaryArmed = 0;
    if (path.size() >= sizeof g_temporaryPath) return;
    std::memcpy(g_temporaryPath, path.c_str(), path.size() + 1);
    g_temporaryArmed = 1;
}

void Disarm() { g_temporaryArmed = 0; }

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

OutputCheck CheckOutput(const std::string& output, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& besideSuffixes) {
    std::error_code ec;
    const fs::path target = PathOf(output);
    if (output.empty()) return {kBadOutputName, "no output file named"};
    if (fs::is_directory(target, ec)) return {kBadOutputName, "cannot write " + output + ": it is a folder"};
    fs::path folder = target.parent_path();
    // A bare name such as "a.omv" has an empty parent path, which means the current folder.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec))
        return {kBadOutputName, "cannot write " + output + ": its folder " + PathToUtf8(folder) + " does not exist"};
    // Working files are checked like the output itself: for "a.omv" and the suffix ".lock", an
    // input that is "a.omv.lock" is refused too. An empty input name stands for standard input.
    std::vector<std::string> written{output};
    for (const std::string& suffix : besideSuffixes) written.push_back(output + suffix);
    for (const std::string& input : inputs) {
        for (const std::string& name : written) {
            const bool same = input.empty() ? IsStandardInput(name) : IsSameFile(name, input);
            if (!same) continue;
            const std::string what = input.empty() ? "standard input" : "the input " + input;
            const std::string which = name == output ? "it" : "its working file " + name;
            return {kOutputIsSource, "cannot write " + output + ": " + which + " is " + what +
                                         " (the same file), which writing it would destroy"};
        }
    }
    return {};
}

std::vector<std::string> ContainerJobSuffixes() {
    return {kPartDirectory, kPartRecords, kPartTileData, kPartAudioIndex, kPartAudioData, kPartSnapshot, ".saving",
            ".lock"};
}

int RefuseOutput(const OutputCheck& check) {
    std::fprintf(stderr, "convertomv: %s\n", check.reason.c_str());
    return check.status;
}

void CatchInterrupts() {
    std::signal(SIGINT, OnSignal);
#if !defined(_WIN32)
    std::signal(SIGTERM, OnSignal);
    // With the signal ignored, a write past the file size limit fails with an error that WriteAll
    // can return, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A parent that started the tool with these signals blocked still gets its cancel; one that
    // came before this point is taken now.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must follow the handlers' installation: a pending signal is delivered on unblocking and
    // would otherwise take its default action.
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
#endif
}

bool CancelRequested() { return g_signals > 0; }

// The temporary file sits beside the target, for example "a.omv.1234.tmp", so the rename stays
// within one folder. m_temporary is built from m_target, which must therefore be declared first in
// the class.
PendingOutput::PendingOutput(std::string target)
    : m_target(std::move(target)), m_temporary(m_target + "." + std::to_string(ProcessId()) + ".tmp") {
    // A file of this name can only be left by a process of the same number that has ended.
    std::error_code ec;
    fs::remove(PathOf(m_temporary), ec);
    Arm(m_temporary);
}

PendingOutput::~PendingOutput() {
    if (!m_committed) Discard();
}

std::string PendingOutput::WriteAll(const uint8_t* data, size_t size) {
#if defined(_WIN32)
    std::FILE* f = std::fopen(m_temporary.c_str(), "wbx");
#else
    // Created anew: never written through a link someone left under the temporary name.
    const int fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr && fd >= 0) ::close(fd);
#endif
    if (f == nullptr) return std::strerror(errno);
    std::string error;
    if (std::fwrite(data, 1, size, f) != size) error = std::strerror(errno);
    if (error.empty() && std::fflush(f) != 0) error = std::strerror(errno);
#if !defined(_WIN32)
    if (error.empty() && ::fsync(fileno(f)) != 0) error = std::strerror(errno);
#endif
    // Closing can still report a failed write, but the first error seen is the one kept.
    if (std::fclose(f) != 0 && error.empty()) error = std::strerror(errno);
    if (!error.empty()) Discard();
    return error;
}

std::string PendingOutput::Commit() {
    // Last point at which a cancel is honoured; a first signal after this check no longer stops
    // the rename.
    if (CancelRequested()) {
        Discard();
        return "cancelled";
    }
#if !defined(_WIN32)
    // On the disk before it takes the target's name, also when a library wrote it.
    const int fd = ::open(m_temporary.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const std::string syncError = synced ? std::string() : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!synced) {
        Discard();
        return syncError;
    }
#endif
    // rename(2) replaces the target in one step; on failure the target keeps its content.
    std::error_code ec;
    fs::rename(PathOf(m_temporary), PathOf(m_target), ec);
    if (ec) {
        Discard();
        return ec.message();
    }
    m_committed = true;
    Disarm();
    return {};
}

// Can run again after a failed WriteAll or Commit, as removing a missing file is no error here.
void PendingOutput::Discard() {
    Disarm();
    std::error_code ec;
    fs::remove(PathOf(m_temporary), ec);
}

int CancelledBeforeWriting(const std::string& target) {
    std::fprintf(stderr, "convertomv: cancelled; %s was not written (an existing file of that name is left as it was)\n",
                 target.c_str());
    return kExitCancelled;
}

}  // namespace cli
