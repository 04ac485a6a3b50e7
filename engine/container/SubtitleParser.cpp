#include "container/SubtitleParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <iconv.h>

#include "frame/ByteStreams.h"
#include "frame/FileIo.h"
#include "frame/JobStatus.h"

namespace {

constexpr size_t kChunkUnits = 1024;

template <typename Unit>
bool IsBlank(Unit u) {
    return u == Unit('\t') || u == Unit('\n') || u == Unit('\r') || u == Unit(' ');
}

template <typename Unit>
void TrimBlanks(std::basic_string<Unit>& s) {
    size_t end = s.size();
    while (end > 0 && IsBlank(s[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsBlank(s[begin])) ++begin;
    s = s.substr(begin, end - begin);
}

// The high bit of a unit's first byte (the low byte of a UTF-16 code unit in memory).
bool HighBitSet(char u) { return (static_cast<unsigned char>(u) & 0x80) != 0; }
bool HighBitSet(char16_t u) { return (u & 0x80) != 0; }

// Collects the file in chunks and hands out trimmed, non-blank lines. A file that holds
// kSubtitleLineLimit units without a line end is read no further, so a hostile file cannot
// grow the buffer beyond that.
template <typename Unit>
class LineReader {
public:
    LineReader(FileHandle& file, bool bSwapBytes) : m_file(file), m_bSwap(bSwapBytes) {}

    bool Next(std::basic_string<Unit>& line) {
        if (m_bStopped) return false;
        for (;;) {
            // Line ends and blank lines before a line are dropped, also across chunks.
            while (m_start < m_buf.size() && IsBlank(m_buf[m_start])) ++m_start;
            if (m_start == m_buf.size() && !m_bEof) {
                Compact();
                Fill();
                continue;
            }
            const size_t end = FindLineEnd();
            if (end != std::basic_string<Unit>::npos) return Take(end, line);
            if (m_bEof) {
                if (m_start == m_buf.size()) return Stop();
                return Take(m_buf.size(), line);
            }
            if (m_buf.size() - m_start >= kSubtitleLineLimit) return Stop();
            Compact();
            Fill();
        }
    }

private:
    bool Stop() {
        m_bStopped = true;
        m_buf.clear();
        m_buf.shrink_to_fit();
        return false;
    }

    bool Take(size_t end, std::basic_string<Unit>& line) {
        // Whether a long line's end arrives in the chunk that crosses the limit must not decide.
        if (end - m_start >= kSubtitleLineLimit) return Stop();
        line.assign(m_buf.begin() + static_cast<std::ptrdiff_t>(m_start), m_buf.begin() + static_cast<std::ptrdiff_t>(end));
        m_start = end;
        m_scanned = 0;
        // The text ends at a NUL as it would in a C string.
        const size_t nul = line.find(Unit(0));
        if (nul != std::basic_string<Unit>::npos) line.resize(nul);
        TrimBlanks(line);
        return true;
    }

    // Position of the first LF or CR after m_start, remembering how far earlier calls looked
    // so that a long line is scanned once, not once per chunk.
    size_t FindLineEnd() {
        for (size_t i = m_start + m_scanned; i < m_buf.size(); ++i) {
            if (m_buf[i] == Unit('\n') || m_buf[i] == Unit('\r')) return i;
        }
        m_scanned = m_buf.size() - m_start;
        return std::basic_string<Unit>::npos;
    }

    void Compact() {
        if (m_start == 0) return;
        m_buf.erase(0, m_start);
        m_start = 0;
    }

    void Fill();

    FileHandle& m_file;
    const bool m_bSwap;
    std::basic_string<Unit> m_buf;
    size_t m_start = 0;
    size_t m_scanned = 0;
    bool m_bEof = false;
    bool m_bStopped = false;
    // A byte of a code unit whose second byte has not come yet.
    int m_pendingByte = -1;
};

template <>
void LineReader<char>::Fill() {
    char chunk[kChunkUnits];
    const uint64_t n = m_file.ReadSome(chunk, sizeof chunk);
    if (n == 0) {
        m_bEof = true;
        return;
    }
    m_buf.append(chunk, static_cast<size_t>(n));
}

template <>
void LineReader<char16_t>::Fill() {
    unsigned char bytes[kChunkUnits * 2 + 1];
    size_t have = 0;
    if (m_pendingByte >= 0) bytes[have++] = static_cast<unsigned char>(m_pendingByte);
    m_pendingByte = -1;
    const uint64_t n = m_file.ReadSome(bytes + have, kChunkUnits * 2);
    if (n == 0) {
        // A lone last byte is no code unit.
        m_bEof = true;
        return;
    }
    have += static_cast<size_t>(n);
    if (have % 2 != 0) m_pendingByte = bytes[--have];
    for (size_t i = 0; i < have; i += 2) {
        const unsigned lo = m_bSwap ? bytes[i + 1] : bytes[i];
        const unsigned hi = m_bSwap ? bytes[i] : bytes[i + 1];
        m_buf.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
}

// atoi: leading white space, an optional sign, decimal digits; saturates instead of
// overflowing.
template <typename Unit>
int32_t ToInt(const std::basic_string<Unit>& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == Unit(' ') || (s[i] >= Unit('\t') && s[i] <= Unit('\r')))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == Unit('+') || s[i] == Unit('-'))) negative = s[i++] == Unit('-');
    int64_t value = 0;
    for (; i < s.size() && s[i] >= Unit('0') && s[i] <= Unit('9'); ++i) {
        value = std::min<int64_t>(value * 10 + (s[i] - Unit('0')), int64_t{1} << 32);
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// strtok over a string: runs of delimiters are skipped, a token ends at the next delimiter,
// which is consumed.
template <typename Unit>
class Tokenizer {
public:
    explicit Tokenizer(const std::basic_string<Unit>& s) : m_s(s) {}

    bool Next(const char* delimiters, std::basic_string<Unit>& token) {
        auto isDelimiter = [&](Unit u) {
            for (const char* d = delimiters; *d != '\0'; ++d)
                if (u == static_cast<Unit>(static_cast<unsigned char>(*d))) return true;
            return false;
        };
        while (m_pos < m_s.size() && isDelimiter(m_s[m_pos])) ++m_pos;
        if (m_pos >= m_s.size()) return false;
        const size_t begin = m_pos;
        while (m_pos < m_s.size() && !isDelimiter(m_s[m_pos])) ++m_pos;
        token = m_s.substr(begin, m_pos - begin);
        if (m_pos < m_s.size()) ++m_pos;
        return true;
    }

private:
    const std::basic_string<Unit>& m_s;
    size_t m_pos = 0;
};

// One "h:m:s,ms" group in milliseconds, each value limited from above; 32-bit arithmetic,
// so negative values wrap as they would in the stored unsigned time.
uint32_t GroupMs(int32_t h, int32_t m, int32_t s, int32_t ms) {
    const auto u = [](int32_t v, int32_t limit) { return static_cast<uint32_t>(std::min(v, limit)); };
    return ((u(h, 100) * 60u + u(m, 60)) * 60u + u(s, 60)) * 1000u + u(ms, 1000);
}

template <typename Unit>
bool ParseTiming(const std::basic_string<Unit>& line, uint32_t& start, uint32_t& end) {
    if (line.size() > kSubtitleTimingLimit) return false;
    Tokenizer<Unit> tok(line);
    std::basic_string<Unit> t[9];
    const char* const delimiters[9] = {":", ":", ",", " ", ">", ":", ":", ",", " "};
    for (int i = 0; i < 9; ++i) {
        if (!tok.Next(delimiters[i], t[i])) return false;
    }
    start = GroupMs(ToInt(t[0]), ToInt(t[1]), ToInt(t[2]), ToInt(t[3]));
    end = GroupMs(ToInt(t[5]), ToInt(t[6]), ToInt(t[7]), ToInt(t[8]));
    return true;
}

// Length of the UTF-8 sequence at s[0..n): 1..4 for a valid one, 0 for an invalid one, and
// -1 when it may be valid but is cut off by the end of the data.
int Utf8Length(const unsigned char* s, size_t n, char32_t& cp) {
    const unsigned char b = s[0];
    int len = 0;
    char32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (static_cast<size_t>(i) >= n) return -1;
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Decodes UTF-8; every byte that starts no valid sequence becomes U+FFFD.
std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const int len = Utf8Length(s + i, text.size() - i, cp);
        if (len <= 0) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

bool Cancelled(const JobStatus* job) { return job != nullptr && job->bCancel.load(); }

// True when the file is valid UTF-8 throughout (false once the job is cancelled).
bool FileIsUtf8(const char* szPath, const JobStatus* job) {
    FileHandle file(szPath, FileMode::Read);
    if (!file.IsOpen()) return false;
    unsigned char buffer[65536 + 4];
    size_t carry = 0;
    for (;;) {
        if (Cancelled(job)) return false;
        const uint64_t n = file.ReadSome(buffer + carry, 65536);
        const size_t have = carry + static_cast<size_t>(n);
        const bool atEnd = n == 0;
        size_t i = 0;
        while (i < have) {
            char32_t cp = 0;
            const int len = Utf8Length(buffer + i, have - i, cp);
            if (len == 0) return false;
            if (len < 0) {
                if (atEnd) return false;
                break;
            }
            i += static_cast<size_t>(len);
        }
        carry = have - i;
        if (atEnd) return carry == 0;
        std::memmove(buffer, buffer + i, carry);
    }
}

// GBK through the C library's converter; empty when the text does not convert.
class GbkConverter {
public:
    GbkConverter() : m_cd(iconv_open("UTF-16LE", "GBK")) {}
    ~GbkConverter() {
        if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
    }
    GbkConverter(const GbkConverter&) = delete;
    GbkConverter& operator=(const GbkConverter&) = delete;

    std::u16string Convert(const std::string& text) {
        if (m_cd == reinterpret_cast<iconv_t>(-1) || text.empty()) return {};
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::string in = text;
        std::string out(text.size() * 2 + 4, '\0');
        char* pin = in.data();
        size_t inLeft = in.size();
        char* pout = out.data();
        size_t outLeft = out.size();
        if (iconv(m_cd, &pin, &inLeft, &pout, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return {};
        const size_t units = (out.size() - outLeft) / 2;
        std::u16string result(units, u'\0');
        for (size_t i = 0; i < units; ++i) {
            result[i] = static_cast<char16_t>(static_cast<unsigned char>(out[2 * i]) |
                                              (static_cast<unsigned char>(out[2 * i + 1]) << 8));
        }
        return result;
    }

private:
    iconv_t m_cd;
};

struct NarrowText {
    bool bUtf8 = true;
    GbkConverter* gbk = nullptr;

    // At most as many code units as the line has bytes; anything else leaves the text empty.
    std::u16string operator()(const std::string& line) const {
        std::u16string text = bUtf8 ? FromUtf8(line) : gbk->Convert(line);
        if (text.empty() || text.size() > line.size()) return {};
        return text;
    }
};

struct WideText {
    std::u16string operator()(const std::u16string& line) const { return line; }
};

template <typename Unit, typename ToText>
void CueLoop(LineReader<Unit>& reader, const ToText& toText, std::vector<SubtitleEntry>& list, JobStatus* job) {
    uint32_t accepted = 0;
    std::basic_string<Unit> index, timing, text;
    // A cancel ends the parse between lines: the job then keeps nothing of it.
    while (!Cancelled(job) && reader.Next(index)) {
        size_t skip = 0;
        while (skip < index.size() && HighBitSet(index[skip])) ++skip;
        index.erase(0, skip);
        if (index.empty()) continue;
        const int64_t n = ToInt(index);
        if (n != accepted && n != static_cast<int64_t>(accepted) + 1) continue;

        if (!reader.Next(timing) || !reader.Next(text)) continue;
        SubtitleEntry entry;
        if (!ParseTiming(timing, entry.iStartMs, entry.iEndMs)) continue;
        entry.text = toText(text);
        list.push_back(std::move(entry));
        ++accepted;
        if (job != nullptr)
            job->iSubtitleDone = static_cast<int32_t>(std::min<uint32_t>(list.back().iEndMs, INT32_MAX));
    }
}

}  // namespace

SubtitleEncoding DetectSubtitleEncoding(const char* szPath) {
    if (szPath == nullptr || std::strlen(szPath) >= kSubtitlePathLimit) return SubtitleEncoding::Ansi;
    FileHandle file(szPath, FileMode::Read);
    unsigned char head[2] = {};
    if (!file.IsOpen() || !file.Read(head, 2)) return SubtitleEncoding::Ansi;
    if (head[0] == 0xEF && head[1] == 0xBB) return SubtitleEncoding::Utf8;
    if (head[0] == 0xFF && head[1] == 0xFE) return SubtitleEncoding::Utf16Le;
    if (head[0] == 0xFE && head[1] == 0xFF) return SubtitleEncoding::Utf16Be;
    return SubtitleEncoding::Ansi;
}

void ParseSubtitleFile(const char* szPath, std::vector<SubtitleEntry>& list, JobStatus* job,
                       SubtitleEncoding encoding) {
    if (szPath == nullptr || std::strlen(szPath) >= kSubtitlePathLimit) return;
    FileHandle file(szPath, FileMode::Read);
    if (!file.IsOpen()) return;
    if (encoding != SubtitleEncoding::Ansi) {
        unsigned char head[2];
        if (!file.Read(head, 2)) return;
    }
    switch (encoding) {
        case SubtitleEncoding::Utf16Le:
        case SubtitleEncoding::Utf16Be: {
            LineReader<char16_t> reader(file, encoding == SubtitleEncoding::Utf16Be);
            CueLoop(reader, WideText{}, list, job);
            return;
        }
        case SubtitleEncoding::Utf8: {
            LineReader<char> reader(file, false);
            CueLoop(reader, NarrowText{}, list, job);
            return;
        }
        case SubtitleEncoding::Ansi: {
            GbkConverter gbk;
            NarrowText toText;
            toText.bUtf8 = FileIsUtf8(szPath, job);
            toText.gbk = &gbk;
            LineReader<char> reader(file, false);
            CueLoop(reader, toText, list, job);
            return;
        }
    }
}

void CleanSubtitleList(std::vector<SubtitleEntry>& list) {
    for (SubtitleEntry& entry : list) TrimBlanks(entry.text);
    list.erase(std::remove_if(list.begin(), list.end(), [](const SubtitleEntry& e) { return e.text.empty(); }),
               list.end());
}

void WriteSubtitlePart(iArc& ar, const std::vector<SubtitleEntry>& first, const std::vector<SubtitleEntry>& second) {
    uint32_t counts[2] = {static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size())};
    ar.Transfer(counts[0]).Transfer(counts[1]);
    for (const auto* list : {&first, &second}) {
        for (const SubtitleEntry& entry : *list) {
            uint32_t start = entry.iStartMs, end = entry.iEndMs;
            uint32_t units = static_cast<uint32_t>(std::min(entry.text.size(), kSubtitleTextLimit));
            ar.Transfer(start).Transfer(end).Transfer(units);
            for (uint32_t i = 0; i < units; ++i) {
                uint16_t u = entry.text[i];
                ar.Transfer(u);
            }
        }
    }
    PadToEight(ar);
}
