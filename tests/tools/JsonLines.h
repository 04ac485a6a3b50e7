// What the JSON-line tests share: a strict reader for the flat JSON objects the tool writes one
// a line (written here from the JSON grammar, not from the tool's writer), and a run of the tool
// with its standard output and standard error kept apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jsonlines {

// One member's value. `kind` says which of the other fields counts: `text`, `number` or `flag`;
// the rest keep their defaults. A JSON null sets `kind` alone, so a caller has to check `kind`
// before it reads a field.
struct Value {
    enum Kind { String, Number, Bool, Null } kind = Null;
    std::string text;  // String: the decoded UTF-8 bytes
    double number = 0;
    bool flag = false;
};
using Object = std::map<std::string, Value>;

// Reads one object of string, number, true/false and null members; nothing when the text is not
// exactly such an object (raw control characters or malformed UTF-8 in a string, a bad escape or
// number, a repeated key, anything after the closing brace).
class Reader {
public:
    explicit Reader(const std::string& text) : m_s(text) {}

    // Recursive descent without backtracking: each helper either consumes its token and moves
    // `m_at` on, or the whole parse ends with nullopt. Values are scalars only, so a nested object
    // or array fails in ReadValue.
    std::optional<Object> ReadObject() {
        Object object;
        Space();
        if (!Take('{')) return std::nullopt;
        Space();
        // `{}` is accepted here. Inside the loop a key must follow every comma, so `{"a":1,}`
        // fails when ReadString meets the brace.
        if (!Take('}')) {
            for (;;) {
                Space();
                std::string key;
                if (!ReadString(key)) return std::nullopt;
                Space();
                if (!Take(':')) return std::nullopt;
                Space();
                Value value;
                // `emplace` leaves an existing key alone and returns false, which is how a
                // repeated key is refused rather than silently dropped.
                if (!ReadValue(value) || !object.emplace(key, value).second) return std::nullopt;
                Space();
                if (Take('}')) break;
                if (!Take(',')) return std::nullopt;
            }
        }
        Space();
        if (m_at != m_s.size()) return std::nullopt;
        return object;
    }

private:
    bool Take(char c) {
        if (m_at < m_s.size() && m_s[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool TakeWord(const char* word) {
        const std::string w = word;
        // `compare` clamps the length at the end of the text, so a word cut short there compares
        // unequal. `m_at` never passes the size, so the call cannot throw.
        if (m_s.compare(m_at, w.size(), w) != 0) return false;
        m_at += w.size();
        return true;
    }
    void Space() {
        while (m_at < m_s.size() && (m_s[m_at] == ' ' || m_s[m_at] == '\t' || m_s[m_at] == '\r' || m_s[m_at] == '\n'))
            ++m_at;
    }
    bool Digit() const { return m_at < m_s.size() && m_s[m_at] >= '0' && m_s[m_at] <= '9'; }

    // The first character picks the string case, then the three words are tried, and whatever is
    // left must be a number. What follows the value is checked by ReadObject: in `nullx` the word
    // is taken and the `x` then fails as neither comma nor brace.
    bool ReadValue(Value& v) {
        if (m_at >= m_s.size()) return false;
        if (m_s[m_at] == '"') {
            v.kind = Value::String;
            return ReadString(v.text);
        }
        if (TakeWord("null")) return v.kind = Value::Null, true;
        if (TakeWord("true")) return v.kind = Value::Bool, v.flag = true, true;
        if (TakeWord("false")) return v.kind = Value::Bool, v.flag = false, true;
        const size_t start = m_at;
        Take('-');
        // A leading zero stands alone: for `01` only the `0` is taken, and ReadObject refuses the
        // `1` left behind.
        if (Take('0')) {
        } else if (Digit()) {
            while (Digit()) ++m_at;
        } else {
            return false;
        }
        if (Take('.')) {
            if (!Digit()) return false;
            while (Digit()) ++m_at;
        }
        if (Take('e') || Take('E')) {
            // At most one sign: minus is tried only when there was no plus, so `1e+-5` fails at
            // the digit check.
            if (!Take('+')) Take('-');
            if (!Digit()) return false;
            while (Digit()) ++m_at;
        }
        v.kind = Value::Number;
        // The scan above decides what is a number; `stod` on its own would also take forms such as
        // `inf` or hexadecimal, which JSON lacks.
        v.number = std::stod(m_s.substr(start, m_at - start));
        return true;
    }

    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Exactly four digits in either case, most significant first: `00e9` builds 0, 0, 0xE, 0xE9. A
    // bad digit leaves `m_at` partway, which is harmless because the parse then ends.
    bool ReadHex4(uint32_t& value) {
        if (m_at + 4 > m_s.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_s[m_at++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // A raw (unescaped) UTF-8 character of two to four bytes: decoded, then checked to be the
    // shortest form of a scalar value.
    bool ReadUtf8(std::string& out) {
        const auto lead = static_cast<unsigned char>(m_s[m_at]);
        // Number of continuation bytes by lead byte; -1 for a stray continuation byte (0x80 to
        // 0xBF) and for 0xF8 upward.
        const int extra = lead >= 0xF8 ? -1 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0 || m_at + static_cast<size_t>(extra) >= m_s.size()) return false;
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes.
        uint32_t cp = lead & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) {
            const auto c = static_cast<unsigned char>(m_s[m_at + i]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // Overlong forms and surrogates decode without trouble, so they are caught by value: C0 AF
        // gives 0x2F, below 0x80, and ED A0 80 gives 0xD800.
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.append(m_s, m_at, static_cast<size_t>(extra) + 1);
        m_at += static_cast<size_t>(extra) + 1;
        return true;
    }

    // Appends to `out` without clearing it, so callers pass an empty string. On failure `out` may
    // hold the part read so far.
    bool ReadString(std::string& out) {
        if (!Take('"')) return false;
        for (;;) {
            if (m_at >= m_s.size()) return false;
            const auto c = static_cast<unsigned char>(m_s[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!ReadUtf8(out)) return false;
                continue;
            }
            ++m_at;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_at >= m_s.size()) return false;
            const char e = m_s[m_at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!ReadHex4(cp)) return false;
                    // A low surrogate is valid only as the second half of a pair, which the branch
                    // below consumes.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (!TakeWord("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    // A reference, not a copy: the text must outlive the Reader.
    const std::string& m_s;
    size_t m_at = 0;
};

inline std::optional<Object> Parse(const std::string& line) { return Reader(line).ReadObject(); }

// The lines of `text`, each without its line feed; a last line without one is kept as well.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Empty lines in the middle are kept, but a final line feed adds none: "a\n\nb" gives "a", "",
    // "b", and "a\n" gives just "a".
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

struct Run {
    // Stays -1 when the tool could not be forked or waited for, or was ended by a signal.
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool with `args` (no shell, so names may hold any byte but NUL) and `input` as its
// standard input; `scratch` is a folder for the captured streams.
inline Run RunTool(const std::vector<std::string>& args, const std::string& scratch,
                   const std::string& input = "/dev/null") {
    // Fixed names, truncated on each run, so runs that overlap need different scratch folders.
    const std::string outPath = scratch + "/tool-stdout.txt", errPath = scratch + "/tool-stderr.txt";
    std::vector<char*> argv;
    std::string name = "convertomv";
    argv.push_back(name.data());
    // `execv` wants writable char pointers, hence the copies. `copies` must not change once `argv`
    // points into its strings.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 marks a stream that could not be opened and 127, below, a tool that could not be
        // started.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(CONVERTOMV_TOOL_PATH, argv.data());
        // `_exit` rather than `exit`, so the child does not flush stdio buffers or run exit
        // handlers inherited from the test process.
        _exit(127);
    }
    if (child < 0) return run;
    int status = 0;
    // The captured files are read only after the child has ended, when its output is complete.
    if (waitpid(child, &status, 0) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    return run;
}

}  // namespace jsonlines
