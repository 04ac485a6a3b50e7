// The rules every job that writes a file follows, so that no job destroys data it was not
// asked to replace: the target is checked before anything is touched, locked for the whole
// job, assembled under a temporary name beside it and renamed over it only when complete.
#pragma once

#include <string>
#include <vector>

// Why an output cannot be written; each refusal names one of these.
enum class OutputProblem {
    None,
    FolderMissing,  // the output's folder does not exist (or is not a folder)
    IsFolder,       // the output names a folder
    SameAsSource,   // the output or one of its part files is one of the sources
};

// Checks the target before anything is created: its folder, its kind, and (by file identity,
// not by spelling) that neither it nor `output + suffix` for any of `partSuffixes` is one of
// `sources`. Touches nothing.
OutputProblem CheckOutputTarget(const std::string& output, const std::vector<std::string>& sources,
                                const std::vector<std::string>& partSuffixes);

// True when both names exist and refer to the same file.
bool IsSameFile(const std::string& a, const std::string& b);

// An exclusive lock on an output for the length of a job, held through a lock file beside it
// that is removed on release. It excludes jobs in this process and in others.
class OutputLock {
public:
    enum class Result { Locked, Busy, NotWritable };

    OutputLock() = default;
    ~OutputLock() { Release(); }
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    Result Acquire(const std::string& output);
    void Release();
    bool IsHeld() const { return !m_path.empty(); }

    static std::string LockPath(const std::string& output) { return output + ".lock"; }

private:
    std::string m_path;
#if defined(_WIN32)
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

// Where a container is assembled before it replaces the target.
inline std::string SavingPath(const std::string& output) { return output + ".saving"; }

// Renames a finished file over the target in one step (the target keeps its old content if
// the rename fails). False on failure.
bool ReplaceWithFinished(const std::string& finished, const std::string& target);
