#include "frame/ByteStreams.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::FILE* OpenFile(const char* name, const char* mode) {
#if defined(_WIN32)
    std::FILE* f = nullptr;
    if (fopen_s(&f, name, mode) != 0) return nullptr;
    return f;
#else
    return std::fopen(name, mode);
#endif
}

int64_t TellFile(std::FILE* f) {
#if defined(_WIN32)
    return _ftelli64(f);
#else
    return static_cast<int64_t>(ftello(f));
#endif
}

int SeekFile(std::FILE* f, int64_t offset, int origin) {
#if defined(_WIN32)
    return _fseeki64(f, offset, origin);
#else
    return fseeko(f, static_cast<off_t>(offset), origin);
#endif
}

}  // namespace

bsFileRead::bsFileRead(const char* szFileName) {
    if (szFileName == nullptr) return;
    m_file = OpenFile(szFileName, "rb");
    if (m_file == nullptr) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(szFileName), ec);
    m_length = ec ? 0 : static_cast<int64_t>(size);
}

bsFileRead::~bsFileRead() {
    if (m_file != nullptr) std::fclose(m_file);
}

iArc& bsFileRead::Serialize(void* p, uint64_t n) {
    if (p == nullptr || m_file == nullptr) return *this;
    const int64_t position = GetPosition();
    if (position >= m_length) return *this;
    n = std::min<uint64_t>(n, static_cast<uint64_t>(m_length - position));
    if (n > 0) (void)std::fread(p, 1, static_cast<size_t>(n), m_file);
    return *this;
}

int64_t bsFileRead::GetPosition() const { return m_file != nullptr ? TellFile(m_file) : 0; }

bool bsFileRead::Seek(int64_t offset, int origin) {
    if (m_file == nullptr) return false;
    (void)SeekFile(m_file, offset, origin);
    return true;
}

bsFileWrite::bsFileWrite(const char* szFileName) {
    if (szFileName != nullptr) m_file = OpenFile(szFileName, "wb");
}

bsFileWrite::~bsFileWrite() { Close(); }

iArc& bsFileWrite::Serialize(void* p, uint64_t n) {
    if (p == nullptr || m_file == nullptr) return *this;
    if (std::fwrite(p, 1, static_cast<size_t>(n), m_file) != n) m_failed = true;
    return *this;
}

int64_t bsFileWrite::GetPosition() const { return m_file != nullptr ? TellFile(m_file) : 0; }

bool bsFileWrite::Close() {
    if (m_file == nullptr) return !m_failed;
    if (std::fclose(m_file) != 0) m_failed = true;
    m_file = nullptr;
    return !m_failed;
}

iArc& bsMemRead::Serialize(void* p, uint64_t n) {
    if (p == nullptr) return *this;
    const uint64_t size = m_buffer.size();
    if (m_position >= size) return *this;
    n = std::min(n, size - m_position);
    if (n == 0) return *this;
    std::memcpy(p, m_buffer.data() + m_position, static_cast<size_t>(n));
    m_position += n;
    return *this;
}

bool bsMemRead::Seek(int64_t offset, int origin) {
    uint64_t target = 0;
    switch (origin) {
        case 0: target = static_cast<uint64_t>(offset); break;
        case 1: target = m_position + static_cast<uint64_t>(offset); break;
        case 2: target = m_buffer.size() + static_cast<uint64_t>(offset); break;
        default: return true;
    }
    if (target <= m_buffer.size()) m_position = target;
    return true;
}

iArc& bsMemWrite::Serialize(void* p, uint64_t n) {
    if (p == nullptr) return *this;
    const uint64_t end = m_position + n;
    if (end > m_buffer.size()) {
        if (end > m_buffer.capacity()) {
            const uint64_t grown = m_buffer.capacity() + m_buffer.capacity() / 2;
            m_buffer.reserve(static_cast<size_t>(std::max(grown, end)));
        }
        m_buffer.resize(static_cast<size_t>(end), 0);
    }
    if (n > 0) std::memcpy(m_buffer.data() + m_position, p, static_cast<size_t>(n));
    m_position = end;
    return *this;
}

void PadToEight(iArc& ar) {
    while (ar.GetPosition() % 8 != 0) {
        uint8_t zero = 0;
        const int64_t before = ar.GetPosition();
        ar.Transfer(zero);
        if (ar.GetPosition() == before) break;  // a reader at its end cannot move further
    }
}
