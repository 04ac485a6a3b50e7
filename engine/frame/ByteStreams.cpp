/*
 * Moves raw bytes between a caller's memory and a file, an owned buffer or a borrowed view,
 * advancing a position by what was transferred. Readers cut each request to what is left before
 * their end, so a record read past it leaves the remaining fields as the caller set them. The
 * memory writer grows its buffer instead, and the file writer remembers failure until it is
 * closed.
 */
#include "frame/ByteStreams.h"

#include <algorithm>
#include <cstring>

bsFileRead::bsFileRead(const char* szFileName) : m_file(szFileName, FileMode::Read) {
    // A size that is zero or negative becomes length 0, which makes Serialize return before it
    // reads.
    const int64_t size = m_file.Size();
    m_length = size > 0 ? size : 0;
}

bsFileRead::~bsFileRead() = default;

iArc& bsFileRead::Serialize(void* p, uint64_t n) {
    if (p == nullptr || !m_file.IsOpen()) return *this;
    const int64_t position = GetPosition();
    if (position >= m_length) return *this;
    n = std::min<uint64_t>(n, static_cast<uint64_t>(m_length - position));
    // A short read (the file shrank or failed) shows in the position, as the end of the file does.
    (void)m_file.Read(p, n);
    return *this;
}

int64_t bsFileRead::GetPosition() const { return m_file.IsOpen() ? m_file.Tell() : 0; }

bool bsFileRead::Seek(int64_t offset, int origin) { return m_file.Seek(offset, origin); }

bsFileWrite::bsFileWrite(const char* szFileName) : m_file(szFileName, FileMode::Write) {}

bsFileWrite::~bsFileWrite() { Close(); }

iArc& bsFileWrite::Serialize(void* p, uint64_t n) {
    if (p == nullptr || !m_file.IsOpen()) return *this;
    if (!m_file.Write(p, n)) m_failed = true;
    return *this;
}

int64_t bsFileWrite::GetPosition() const { return m_file.IsOpen() ? m_file.Tell() : 0; }

// The result covers earlier writes as well as the close itself, because m_failed is never reset.
bool bsFileWrite::Close() {
    if (!m_file.IsOpen()) return !m_failed;
    if (!m_file.Close()) m_failed = true;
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

// Negative offsets work through unsigned wraparound: from position 10, -4 gives 6, while -20 gives
// a huge target that fails the size check. A rejected target or unknown origin still returns true
// with the position unchanged, so only GetPosition shows whether it moved.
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

iArc& bsViewRead::Serialize(void* p, uint64_t n) {
    if (p == nullptr || m_position >= m_nSize) return *this;
    n = std::min(n, m_nSize - m_position);
    std::memcpy(p, m_pData + m_position, static_cast<size_t>(n));
    m_position += n;
    return *this;
}

bool bsViewRead::Seek(int64_t offset, int origin) {
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return false;
    const uint64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? m_position : m_nSize;
    // Adding 1 before negating keeps the lowest int64_t value from overflowing: -5 becomes 4, then
    // 5 once unsigned. The forward test subtracts from the size, so a large offset cannot wrap a
    // sum.
    if (offset < 0 ? static_cast<uint64_t>(-(offset + 1)) + 1 > base
                   : static_cast<uint64_t>(offset) > m_nSize - base)
        return false;
    m_position = offset < 0 ? base - (static_cast<uint64_t>(-(offset + 1)) + 1) : base + static_cast<uint64_t>(offset);
    return true;
}

const uint8_t* bsViewRead::Take(uint64_t n) {
    // Comparing with the remaining bytes avoids overflow for a huge n and relies on m_position
    // never passing m_nSize.
    if (n > m_nSize - m_position) return nullptr;
    const uint8_t* p = m_pData + m_position;
    m_position += n;
    return p;
}

iArc& bsMemWrite::Serialize(void* p, uint64_t n) {
    if (p == nullptr) return *this;
    const uint64_t end = m_position + n;
    if (end > m_buffer.size()) {
        if (end > m_buffer.capacity()) {
            // Growing by half keeps small appends from reallocating each time: at capacity 32, an
            // end of 40 reserves 48, and an end of 100 reserves 100.
            const uint64_t grown = m_buffer.capacity() + m_buffer.capacity() / 2;
            m_buffer.reserve(static_cast<size_t>(std::max(grown, end)));
        }
        m_buffer.resize(static_cast<size_t>(end), 0);
    }
    if (n > 0) std::memcpy(m_buffer.data() + m_position, p, static_cast<size_t>(n));
    m_position = end;
    return *this;
}

// From position 13 this transfers three bytes to reach 16; when reading, their values are
// discarded.
void PadToEight(iArc& ar) {
    while (ar.GetPosition() % 8 != 0) {
        uint8_t zero = 0;
        const int64_t before = ar.GetPosition();
        ar.Transfer(zero);
        if (ar.GetPosition() == before) break;  // a reader at its end cannot move further
    }
}
