// Files by UTF-8 name on every platform (on Windows the name is widened for _wfopen, so
// names outside the ANSI code page open too), held by an owning handle whose reads and
// writes say when they transferred less than asked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// The path object for a UTF-8 file name.
std::filesystem::path Utf8Path(const std::string& szName);

// True when the name leads (through links) to a regular file: not a folder, a device, a FIFO
// or a socket, which readers refuse since they may block or never end.
bool IsRegularFile(const char* szPath);
inline bool IsRegularFile(const std::string& szPath) { return IsRegularFile(szPath.c_str()); }

// Always binary: no line-end translation on any platform.
enum class FileMode {
    Read,    // existing file, from its start
    Write,   // created or emptied
    Append,  // created when missing; every write goes to the end
};

class FileHandle {
public:
    FileHandle() = default;
    // Not open when the name is null or the file cannot be opened in that mode. Read opens only
    // regular files (never blocking on a FIFO), so every reader's input has an end.
    FileHandle(const char* szPath, FileMode mode);
    FileHandle(const std::string& szPath, FileMode mode) : FileHandle(szPath.c_str(), mode) {}
    // Closes without reporting; call Close to learn whether buffered writes reached the file.
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return m_pFile != nullptr; }

    // Reads exactly nBytes; false when fewer came (end of file or an error), the ones that
    // came are in pData.
    bool Read(void* pData, uint64_t nBytes);
    // Reads up to nBytes and returns how many came; fewer only at the end or on an error.
    uint64_t ReadSome(void* pData, uint64_t nBytes);
    // One line of at most iSize - 1 bytes with its line feed, as fgets; false at the end of the
    // file before any byte or on an error.
    bool ReadLine(char* szLine, int iSize);
    // True once a read met the end of the file.
    bool AtEnd() const;

    // Writes all nBytes; false (and HasFailed from then on) when any of them was refused.
    bool Write(const void* pData, uint64_t nBytes);
    bool Write(const std::string& szText) { return Write(szText.data(), szText.size()); }

    // 64-bit positions; origin SEEK_SET, SEEK_CUR or SEEK_END. Tell is -1 when unknown.
    bool Seek(int64_t nOffset, int iOrigin);
    int64_t Tell() const;
    // Bytes in the file, including writes still buffered; -1 when unknown. Keeps the position.
    int64_t Size();

    // True once a write failed (and after Close, when the stream had met an error).
    bool HasFailed() const { return m_bFailed; }
    // Flushes and closes; true when the handle was open, every byte written reached the file
    // system and no error was met. The handle is closed afterwards in any case.
    bool Close();

private:
    std::FILE* m_pFile = nullptr;
    bool m_bFailed = false;
};
