// Files by UTF-8 name on every platform (on Windows the name is widened for _wfopen, so
// names outside the ANSI code page open too), held by an owning handle whose reads and
// writes say when they transferred less than asked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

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

// A whole regular file mapped read-only, so that a reader of hundreds of megabytes takes the
// system's cached pages in place instead of copying them into fresh memory. The engine replaces
// such files only by renaming a finished file over them, which leaves a mapping of the old one
// whole on a local file system.
class MappedFile {
public:
    // Off, Open maps nothing and readers copy files instead (the tests exercise both paths).
    static void EnableMapping(bool bEnabled);

    // Null when the file is not a regular file, is empty, lies on a file system other than the
    // common local ones (a network share), cannot be mapped, or the platform maps no files
    // here: the caller then reads it through a FileHandle.
    static std::shared_ptr<const MappedFile> Open(const std::string& szPath);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* Data() const { return m_pData; }
    uint64_t Size() const { return m_nSize; }

    // Tells the system that [p, p + n) will not be read again, so that its whole pages leave
    // this process's memory (a later read would still find the file's bytes).
    void Forget(const uint8_t* p, uint64_t n) const;

private:
    MappedFile(const uint8_t* pData, uint64_t nSize) : m_pData(pData), m_nSize(nSize) {}
    const uint8_t* m_pData;
    uint64_t m_nSize;
};

// Bytes of a mapped file held by one reader, which keep the mapping open; their pages are
// forgotten when the holder goes, so that a file read piece by piece leaves memory likewise.
class MappedRange {
public:
    MappedRange() = default;
    MappedRange(std::shared_ptr<const MappedFile> file, const uint8_t* p, uint64_t n)
        : m_file(std::move(file)), m_p(p), m_n(n) {}
    MappedRange(MappedRange&& other) noexcept { *this = std::move(other); }
    MappedRange& operator=(MappedRange&& other) noexcept {
        if (this != &other) {
            Reset();
            m_file = std::move(other.m_file);
            m_p = std::exchange(other.m_p, nullptr);
            m_n = std::exchange(other.m_n, 0);
        }
        return *this;
    }
    ~MappedRange() { Reset(); }

    const uint8_t* Data() const { return m_p; }

private:
    void Reset() {
        if (m_file) m_file->Forget(m_p, m_n);
        m_file.reset();
        m_p = nullptr;
        m_n = 0;
    }
    std::shared_ptr<const MappedFile> m_file;
    const uint8_t* m_p = nullptr;
    uint64_t m_n = 0;
};
