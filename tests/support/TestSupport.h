// Helpers shared by the tests: scratch folders, fixture generation with the ffmpeg command,
// and a recorder for the engine's callbacks.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// A fresh, empty folder under the build tree's test data folder (one per process), removed on
// destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Runs a shell command; returns its exit status (failure to start counts as -1).
int RunCommand(const std::string& command);
// Runs a shell command and collects what it prints on standard output and standard error.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCaptured(const std::string& command);

// Read-only files and folders stop an ordinary user but not root, who may override file
// permissions. A command line run behind this prefix (empty when not root) loses that right,
// so a read-only folder refuses it as it refuses any user.
std::string WithoutPermissionOverride();
// The same for the calling thread of this process, the threads it starts afterwards and the
// programs it runs (for a forked child); false when it could not be dropped.
bool DropPermissionOverride();

// Runs the ffmpeg command with `arguments` (quiet, overwriting); true on success.
bool RunFfmpeg(const std::string& arguments);

// Folder for fixtures that several tests share; made once per build tree.
std::filesystem::path SharedFixtureDir();

// Collects engine messages and progress reports from the engine's threads.
class CallbackRecorder {
public:
    static CallbackRecorder& Instance();
    static void OnMessage(const char* text);
    static void OnProgress(int done, int total, int code);

    struct Progress { int done, total, code; };
    std::vector<std::string> Messages();
    std::vector<Progress> ProgressReports();
    void Clear();
    // Waits until `predicate` holds or `seconds` pass; true if it held.
    template <typename Predicate>
    bool WaitFor(Predicate predicate, double seconds);

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<Progress> m_progress;
};

bool WaitUntil(const std::function<bool()>& predicate, double seconds);

template <typename Predicate>
bool CallbackRecorder::WaitFor(Predicate predicate, double seconds) {
    return WaitUntil([&] { return predicate(*this); }, seconds);
}

}  // namespace testsupport
