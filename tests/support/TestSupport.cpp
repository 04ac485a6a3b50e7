/*
 * Gives the tests scratch and fixture folders, shell commands with their exit codes, ways to give
 * up root's file permission override, and a recorder for engine callbacks. The recorder is one
 * shared object whose lists are guarded by a mutex, so callbacks may arrive on other threads while
 * a test polls with WaitUntil(). Its contents last until Clear(), across tests in the same
 * process.
 */
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

ScratchDir::ScratchDir(const std::string& name) {
    // ctest runs the tests of one program in parallel processes: each gets folders of its own,
    // or one process's set-up would wipe the files another is working on.
    m_path = std::filesystem::path(CONVERTOMV_TEST_DATA_DIR) / "scratch" / (name + "-" + std::to_string(getpid()));
    std::error_code ec;
    // Wipes what an earlier process with the same id may have left. Errors are ignored here, while
    // the create call below throws on failure.
    std::filesystem::remove_all(m_path, ec);
    std::filesystem::create_directories(m_path);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1) return -1;
#if defined(_WIN32)
    return status;
#else
    // The raw status packs more than the exit code: exit 3 arrives as 768 and is unpacked to 3. An
    // end by signal gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

CommandResult RunCaptured(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // The pipe has been read to its end by now; waiting earlier could hang on a child blocked by a
    // full pipe.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A prefix to put straight before a command, hence the trailing space. Root ignores file modes, so
// a test of an unreadable file needs it; other users get an empty string.
std::string WithoutPermissionOverride() {
#if defined(_WIN32)
    return {};
#else
    return geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search -- " : "";
#endif
}

bool DropPermissionOverride() {
#if defined(_WIN32)
    return false;
#else
    // Out of the bounding set too, or a program this process runs as root would get them back.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // EINVAL is let through, as the kernel gives it for a capability it does not know. Without
        // the right to drop, the call fails and the function returns false.
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // The capabilities are numbers 1 and 2, so the mask is 6 and fits the first 32-bit word. The
    // sets were read first so that the other bits stay as they are.
    const uint32_t mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    data[0].inheritable &= ~mask;
    return syscall(SYS_capset, &header, data) == 0;
#endif
}

// The arguments reach a shell as they are, so callers must quote paths. -nostdin keeps ffmpeg off
// the terminal and -y overwrites without asking.
bool RunFfmpeg(const std::string& arguments) {
    return RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments) == 0;
}

std::filesystem::path SharedFixtureDir() {
    const auto dir = std::filesystem::path(CONVERTOMV_TEST_DATA_DIR) / "fixtures";
    std::filesystem::create_directories(dir);
    return dir;
}

CallbackRecorder& CallbackRecorder::Instance() {
    static CallbackRecorder recorder;
    return recorder;
}

// Static so that it can serve as a plain function pointer; it finds its object through Instance().
// The text is copied, so the caller's buffer may go away.
void CallbackRecorder::OnMessage(const char* text) {
    auto& self = Instance();
    std::lock_guard<std::mutex> guard(self.m_mutex);
    self.m_messages.emplace_back(text);
}

void CallbackRecorder::OnProgress(int done, int total, int code) {
    auto& self = Instance();
    std::lock_guard<std::mutex> guard(self.m_mutex);
    self.m_progress.push_back({done, total, code});
}

std::vector<std::string> CallbackRecorder::Messages() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_messages;
}

std::vector<CallbackRecorder::Progress> CallbackRecorder::ProgressReports() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_progress;
}

void CallbackRecorder::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.clear();
    m_progress.clear();
}

// The predicate runs before the clock is checked, so a condition that already holds succeeds even
// with 0 seconds.
bool WaitUntil(const std::function<bool()>& predicate, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
