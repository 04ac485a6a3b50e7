#include "frame/OutputFiles.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool IsSameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(PathOf(a), PathOf(b), ec) && !ec;
}

OutputProblem CheckOutputTarget(const std::string& output, const std::vector<std::string>& sources,
                                const std::vector<std::string>& partSuffixes) {
    std::error_code ec;
    const std::filesystem::path target = PathOf(output);
    if (std::filesystem::is_directory(target, ec)) return OutputProblem::IsFolder;
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (!std::filesystem::is_directory(folder, ec)) return OutputProblem::FolderMissing;

    std::vector<std::string> written{output, SavingPath(output), OutputLock::LockPath(output)};
    for (const std::string& suffix : partSuffixes) written.push_back(output + suffix);
    for (const std::string& source : sources) {
        for (const std::string& name : written)
            if (IsSameFile(name, source)) return OutputProblem::SameAsSource;
    }
    return OutputProblem::None;
}

#if defined(_WIN32)

OutputLock::Result OutputLock::Acquire(const std::string& output) {
    Release();
    const std::string path = LockPath(output);
    // No sharing and deleted on close: the handle is the lock, and a crashed job leaves nothing.
    HANDLE h = CreateFileW(PathOf(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Result::Busy : Result::NotWritable;
    m_handle = h;
    m_path = path;
    return Result::Locked;
}

void OutputLock::Release() {
    if (m_handle != nullptr) CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    m_path.clear();
}

#else

OutputLock::Result OutputLock::Acquire(const std::string& output) {
    Release();
    const std::string path = LockPath(output);
    // A holder removes the file when it finishes; a file locked after it was removed is no
    // lock, so the lock counts only while the name still leads to the locked file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return errno == EINTR ? Result::Busy : Result::NotWritable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return Result::Busy;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            m_path = path;
            return Result::Locked;
        }
        ::close(fd);
    }
    return Result::Busy;
}

void OutputLock::Release() {
    if (m_fd >= 0) {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    m_fd = -1;
    m_path.clear();
}

#endif

bool ReplaceWithFinished(const std::string& finished, const std::string& target) {
    std::error_code ec;
    // Replaces the target atomically where the platform can (rename(2); MoveFileEx with
    // replacement on Windows); on failure the target is left as it was.
    std::filesystem::rename(PathOf(finished), PathOf(target), ec);
    return !ec;
}
