#include "frame/FileIo.h"

#include <atomic>
#include <utility>

#if defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
// Containers and mapping caches pass 4 GiB: positions must not be cut to 32 bits.
static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");
#endif

namespace {

std::FILE* OpenUtf8(const char* szPath, FileMode mode) {
#if defined(_WIN32)
    const wchar_t* szMode = mode == FileMode::Read ? L"rb" : mode == FileMode::Write ? L"wb" : L"ab";
    // The type is checked by name before the open here, whereas the POSIX branch checks the
    // descriptor it has already opened.
    if (mode == FileMode::Read && !IsRegularFile(szPath)) return nullptr;
    return _wfopen(Utf8Path(szPath).c_str(), szMode);
#else
    if (mode == FileMode::Read) {
        // Opened without blocking, so a FIFO without a writer cannot stall the open, and kept
        // only when it is a regular file: a device or a FIFO never ends, a folder reads nothing.
        const int fd = ::open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat info {};
        // Non-blocking mode was wanted for the open alone, so it is cleared once the file proves
        // regular. The tests short-circuit: info is read only after fstat has filled it.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, "rb");
        // On success the stream owns the descriptor and fclose closes it; after a failed fdopen it
        // is still ours to close.
        if (file == nullptr) ::close(fd);
        return file;
    }
    return std::fopen(szPath, mode == FileMode::Write ? "wb" : "ab");
#endif
}

int64_t TellFile(std::FILE* pFile) {
#if defined(_WIN32)
    // The plain ftell returns a long, which is 32 bits on Windows and could not express positions
    // past 2 GiB.
    return _ftelli64(pFile);
#else
    return static_cast<int64_t>(ftello(pFile));
#endif
}

bool SeekFile(std::FILE* pFile, int64_t nOffset, int iOrigin) {
#if defined(_WIN32)
    return _fseeki64(pFile, nOffset, iOrigin) == 0;
#else
    return fseeko(pFile, static_cast<off_t>(nOffset), iOrigin) == 0;
#endif
}

}  // namespace

bool IsRegularFile(const char* szPath) {
    if (szPath == nullptr) return false;
#if defined(_WIN32)
    struct _stat64 info {};
    return _wstat64(Utf8Path(szPath).c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat info {};
    return ::stat(szPath, &info) == 0 && S_ISREG(info.st_mode);
#endif
}

std::filesystem::path Utf8Path(const std::string& szName) {
    // The char8_t string tells the path its bytes are UTF-8; from plain char, Windows would read
    // them in the ANSI code page.
    return std::filesystem::path(std::u8string(szName.begin(), szName.end()));
}

FileHandle::FileHandle(const char* szPath, FileMode mode) {
    if (szPath != nullptr) m_pFile = OpenUtf8(szPath, mode);
}

FileHandle::~FileHandle() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
}

// The source is left closed and without a failure mark, so its destructor does not close the
// stream again.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_pFile(std::exchange(other.m_pFile, nullptr)), m_bFailed(std::exchange(other.m_bFailed, false)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed without a report; call Close first if its buffered writes
        // matter.
        if (m_pFile != nullptr) std::fclose(m_pFile);
        m_pFile = std::exchange(other.m_pFile, nullptr);
        m_bFailed = std::exchange(other.m_bFailed, false);
    }
    return *this;
}

// A request for 0 bytes succeeds even on a closed handle, because ReadSome returns 0 as well.
bool FileHandle::Read(void* pData, uint64_t nBytes) { return ReadSome(pData, nBytes) == nBytes; }

uint64_t FileHandle::ReadSome(void* pData, uint64_t nBytes) {
    if (m_pFile == nullptr || pData == nullptr || nBytes == 0) return 0;
    return std::fread(pData, 1, static_cast<size_t>(nBytes), m_pFile);
}

bool FileHandle::ReadLine(char* szLine, int iSize) {
    if (m_pFile == nullptr || szLine == nullptr || iSize <= 0) return false;
    return std::fgets(szLine, iSize, m_pFile) != nullptr;
}

// The mark is set by a read that runs into the end: after reading exactly the last byte this is
// still false.
bool FileHandle::AtEnd() const { return m_pFile != nullptr && std::feof(m_pFile) != 0; }

bool FileHandle::Write(const void* pData, uint64_t nBytes) {
    if (nBytes == 0) return true;
    if (m_pFile == nullptr || pData == nullptr ||
        std::fwrite(pData, 1, static_cast<size_t>(nBytes), m_pFile) != nBytes) {
        m_bFailed = true;
        return false;
    }
    return true;
}

bool FileHandle::Seek(int64_t nOffset, int iOrigin) { return m_pFile != nullptr && SeekFile(m_pFile, nOffset, iOrigin); }

int64_t FileHandle::Tell() const { return m_pFile != nullptr ? TellFile(m_pFile) : -1; }

int64_t FileHandle::Size() {
    if (m_pFile == nullptr) return -1;
    // Seeking writes out what is buffered first, so the end counts every byte written.
    const int64_t nHere = TellFile(m_pFile);
    // The size is found by seeking to the end and back; if the way back fails, -1 is returned
    // because the position is no longer the caller's.
    if (nHere < 0 || !SeekFile(m_pFile, 0, SEEK_END)) return -1;
    const int64_t nEnd = TellFile(m_pFile);
    if (!SeekFile(m_pFile, nHere, SEEK_SET)) return -1;
    return nEnd;
}

bool FileHandle::Close() {
    if (m_pFile == nullptr) return false;
    // The error mark also covers a flush that failed inside a seek; fclose flushes the rest.
    if (std::ferror(m_pFile) != 0) m_bFailed = true;
    // The error mark has to be read before this, since fclose ends the stream. The exchange
    // empties the handle whatever fclose returns, so the destructor cannot close it twice.
    if (std::fclose(std::exchange(m_pFile, nullptr)) != 0) m_bFailed = true;
    return !m_bFailed;
}

namespace {
std::atomic<bool> g_bMapFiles{true};

#if !defined(_WIN32)
// Local file systems, where a mapped file stays whole as long as nobody cuts it short in place.
// On a network or user-space file system, a file replaced from another machine can make the
// pages of a mapping unreadable, which ends the process; such files are copied instead.
bool MapsSafely(int fd) {
#if defined(__linux__)
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // XFS
        case 0x9123683EUL:  // Btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // F2FS
        case 0x2FC12FC1UL:  // ZFS
        case 0x794C7630UL:  // overlay (containers)
        case 0xCA451A4EUL:  // bcachefs
            return true;
        default:
            return false;
    }
#else
    (void)fd;
    return false;
#endif
}
#endif
}  // namespace

void MappedFile::EnableMapping(bool bEnabled) { g_bMapFiles = bEnabled; }

std::shared_ptr<const MappedFile> MappedFile::Open(const std::string& szPath) {
#if defined(_WIN32)
    (void)szPath;
    return nullptr;
#else
    if (!g_bMapFiles) return nullptr;
    const int fd = ::open(szPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    void* p = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<uint64_t>(info.st_size) <= SIZE_MAX && MapsSafely(fd)) {
#if defined(MAP_POPULATE)
        // The pages are taken in one request rather than by a fault each on first read.
        constexpr int kFlags = MAP_PRIVATE | MAP_POPULATE;
#else
        constexpr int kFlags = MAP_PRIVATE;
#endif
        p = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, kFlags, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return std::shared_ptr<const MappedFile>(
        new MappedFile(static_cast<const uint8_t*>(p), static_cast<uint64_t>(info.st_size)));
#endif
}

MappedFile::~MappedFile() {
#if !defined(_WIN32)
    ::munmap(const_cast<uint8_t*>(m_pData), static_cast<size_t>(m_nSize));
#endif
}

void MappedFile::Forget(const uint8_t* p, uint64_t n) const {
#if defined(_WIN32)
    (void)p;
    (void)n;
#else
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
    // Advice only: the pages are clean copies of the file, so dropping them loses nothing.
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#endif
}
