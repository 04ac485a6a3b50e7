// Shared pieces of the libFuzzer harnesses: inputs handed to path-based readers through an
// anonymous memory file (nothing is written to disk), a scratch folder for the readers that
// write beside their input, and little-endian field access.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// One memory file per harness, refilled for every input; readers open it by its /proc path,
// which gives them a regular file of exactly the input's bytes.
class MemoryFile {
public:
    MemoryFile() : m_fd(memfd_create("fuzz-input", 0)) {
        if (m_fd < 0) std::abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile() { ::close(m_fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& Fill(const uint8_t* data, size_t size) {
        Resize(0);
        WriteAt(0, data, size);
        return m_path;
    }
    const std::string& Path() const { return m_path; }
    // For inputs laid out piece by piece: the file's length, and bytes at a place in it.
    void Resize(uint64_t length) {
        if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) std::abort();
    }
    void WriteAt(uint64_t offset, const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }

private:
    int m_fd;
    std::string m_path;
};

// A private folder under $TMPDIR (or /tmp), emptied by Clear and removed at exit.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/convertomv-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    void Clear() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ec)) std::filesystem::remove_all(entry.path(), ec);
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t LoadU64(const uint8_t* p) { return LoadU32(p) | static_cast<uint64_t>(LoadU32(p + 4)) << 32; }

// Reads fields off the front of an input; past its end every field reads as zero.
class InputCursor {
public:
    InputCursor(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
    size_t Left() const { return m_size - m_at; }
    const uint8_t* Rest() const { return m_data + m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace fuzz

extern "C" {
#include <libavutil/md5.h>
}

namespace fuzz {

// Stores the MD5 of the body where the header's part sizes put the digest, as a hostile
// writer would, so that a mutated container gets past the digest check to the parts behind it.
// Inputs too short for a header or a digest are left alone.
inline void FixContainerDigest(std::vector<uint8_t>& file) {
    constexpr size_t kFixed = 152;
    if (file.size() < kFixed) return;
    const uint64_t comment = LoadU64(&file[144]);
    if (comment > file.size()) return;
    uint64_t at = (kFixed + comment + 7) & ~uint64_t{7};
    for (size_t field : {72, 80, 88, 96, 104}) {
        const uint64_t part = LoadU64(&file[field]);
        if (part > file.size()) return;
        at += part;
    }
    at += LoadU32(&file[124]);
    const uint64_t bodyStart = (kFixed + comment + 7) & ~uint64_t{7};
    if (at + 16 > file.size() || bodyStart > at) return;
    av_md5_sum(&file[at], file.data() + bodyStart, static_cast<int>(at - bodyStart));
}

}  // namespace fuzz
