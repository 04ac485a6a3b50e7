/*
 * Identifies source files, cuts batches into tasks and turns a farm plan into JSON text and back.
 * Writing is plain string building with a fixed order and spacing, because the hash of the exact
 * text is the plan's identity. Reading goes through a small parser into a tree of values, from
 * which typed getters take each field within limits; ParsePlan then checks that the batches follow
 * from the key ranges and that the tasks cover the batches without gaps. The path helpers give
 * every verb the same names inside the plan folder.
 */
#include "FarmPlan.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string_view>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "Cli.h"
#include "frame/FileIo.h"

namespace cli {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// A plan file is small; anything larger is not one.
constexpr int64_t kPlanFileLimit = 64 * kMiB;

// Sixteen digits and the closing zero fill the buffer; 255 gives 00000000000000ff. The hash is
// kept as text because the reader's numbers are signed 64-bit and would refuse its upper half.
std::string Hex64(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// --- A small JSON reader for the plan file: objects, arrays, strings, integers, booleans, null.
struct JsonValue {
    // Tells which of the fields below holds the value; the others keep their defaults. A fresh
    // value is null, so the parser needs to set nothing for that word.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // Returns null for an absent name. The pointer goes into this object and is good only as long
    // as the object lives unchanged.
    const JsonValue* Member(const std::string& name) const {
        const auto it = members.find(name);
        return it == members.end() ? nullptr : &it->second;
    }
};

// A recursive-descent parser over one text, with m_pos as the only state. Each method moves m_pos
// past what it accepted; after a false the position and the value are of no use, as nothing is
// rolled back. It keeps a reference to the text, which must outlive it.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : m_text(text) {}
    bool Parse(JsonValue& value) {
        // The text must end after the one value, apart from spaces, so a plan with something
        // appended is refused.
        if (!Value(value, 0)) return false;
        Space();
        return m_pos == m_text.size();
    }

private:
    void Space() {
        while (m_pos < m_text.size() && std::string_view(" \t\r\n").find(m_text[m_pos]) != std::string_view::npos) ++m_pos;
    }
    // Skips spaces first, so callers need not do so before punctuation or a string's opening
    // quote. Without a match only the spaces are consumed, which lets Value test for an optional
    // comma or an early closing bracket.
    bool Take(char c) {
        Space();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Does not look at what follows the word. For "truex" the x stays behind and fails the
    // caller's next check for a comma, a bracket or the end.
    bool Word(const char* word) {
        const size_t n = std::strlen(word);
        if (m_text.compare(m_pos, n, word) != 0) return false;
        m_pos += n;
        return true;
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            // JSON allows control characters in a string only in escaped form. Bytes from 0x80 up
            // pass unchanged, so UTF-8 paths survive; the cast keeps them from comparing as
            // negative.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size()) return false;
            const char e = m_text[m_pos++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // The plan writes \u only for control characters.
                    if (m_pos + 4 > m_text.size()) return false;
                    unsigned value = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = m_text[m_pos++];
                        value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                              : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                                              : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                                                          : 99);
                        if (value > 0xFFFF) return false;
                    }
                    if (value >= 0x80) return false;
                    out.push_back(static_cast<char>(value));
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool Value(JsonValue& v, int depth) {
        // Bounds the recursion, so deeply nested input cannot exhaust the stack. A plan itself
        // needs depth 3: the root at 0, a range list at 1, a pair at 2 and its numbers at 3.
        if (depth > 16) return false;
        Space();
        if (m_pos >= m_text.size()) return false;
        const char c = m_text[m_pos];
        if (c == '{') {
            ++m_pos;
            v.kind = JsonValue::Kind::Object;
            if (Take('}')) return true;
            do {
                std::string name;
                JsonValue member;
                if (!String(name) || !Take(':') || !Value(member, depth + 1)) return false;
                // A name given twice keeps its last value.
                v.members[name] = std::move(member);
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++m_pos;
            v.kind = JsonValue::Kind::Array;
            if (Take(']')) return true;
            do {
                // The element is parsed in place at the end of the list. A comma must be followed
                // by another value, so "[1,]" is refused.
                v.items.emplace_back();
                if (!Value(v.items.back(), depth + 1)) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return String(v.text);
        }
        if (Word("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            return true;
        }
        if (Word("false")) {
            v.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (Word("null")) return true;
        // Anything not recognised above is tried as a whole number; other characters leave
        // `digits` empty and fail. A fraction or exponent is not consumed, so for "1.5" the rest
        // fails the caller's next check.
        v.kind = JsonValue::Kind::Number;
        const size_t start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '-') ++m_pos;
        while (m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        const std::string digits = m_text.substr(start, m_pos - start);
        // The longest signed 64-bit number has 20 characters, the minus sign and 19 digits. Texts
        // of that length can still be out of range, and then stoll throws.
        if (digits.empty() || digits == "-" || digits.size() > 20) return false;
        try {
            v.number = std::stoll(digits);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

// Checks kind and inclusive limits together, so a caller can narrow the number to a smaller type
// without a further test. `out` is written only on success.
bool GetInt(const JsonValue& object, const char* name, int64_t low, int64_t high, int64_t& out) {
    const JsonValue* v = object.Member(name);
    if (v == nullptr || v->kind != JsonValue::Kind::Number || v->number < low || v->number > high) return false;
    out = v->number;
    return true;
}

bool GetString(const JsonValue& object, const char* name, std::string& out) {
    const JsonValue* v = object.Member(name);
    if (v == nullptr || v->kind != JsonValue::Kind::String) return false;
    out = v->text;
    return true;
}

// The limit is checked before any pair is copied. Only the shape and the 32-bit range are tested
// here; order and gaps are for ParsePlan to judge. Pairs are appended, so `out` should start
// empty.
bool GetPairs(const JsonValue& object, const char* name, size_t limit, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    const JsonValue* v = object.Member(name);
    if (v == nullptr || v->kind != JsonValue::Kind::Array || v->items.size() > limit) return false;
    for (const JsonValue& item : v->items) {
        if (item.kind != JsonValue::Kind::Array || item.items.size() != 2) return false;
        for (const JsonValue& n : item.items)
            if (n.kind != JsonValue::Kind::Number || n.number < 0 || n.number > UINT32_MAX) return false;
        out.emplace_back(static_cast<uint32_t>(item.items[0].number), static_cast<uint32_t>(item.items[1].number));
    }
    return true;
}

bool ParseIdentity(const JsonValue* v, SourceIdentity& id) {
    int64_t size = 0, mtime = 0;
    if (v == nullptr || v->kind != JsonValue::Kind::Object || !GetString(*v, "path", id.path) ||
        !GetInt(*v, "size", 0, INT64_MAX, size) || !GetInt(*v, "mtime_ns", INT64_MIN, INT64_MAX, mtime) ||
        !GetString(*v, "hash", id.hash))
        return false;
    id.size = static_cast<uint64_t>(size);
    id.mtimeNs = mtime;
    return true;
}

std::string IdentityJson(const SourceIdentity& id) {
    // The path is escaped because it may hold any character; the hash is not, as Hex64 gives only
    // hex digits.
    return "{\"path\": \"" + JsonEscape(id.path) + "\", \"size\": " + std::to_string(id.size) +
           ", \"mtime_ns\": " + std::to_string(id.mtimeNs) + ", \"hash\": \"" + id.hash + "\"}";
}

// `pair` picks the two numbers from an item, so one function writes key ranges, batches and tasks.
// Two tasks give "[[0, 2], [2, 4]]", and an empty list gives "[]", which GetPairs reads back.
template <typename T, typename F>
std::string PairsJson(const std::vector<T>& items, F pair) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        const auto [a, b] = pair(items[i]);
        text += (i ? ", [" : "[") + std::to_string(a) + ", " + std::to_string(b) + "]";
    }
    return text + "]";
}

}  // namespace

// Gives nothing when the path is not a regular file or any step fails, so a half-filled identity
// never gets out. LoadPlan makes the identity again and compares it with the stored one.
std::optional<SourceIdentity> IdentifySource(const std::string& path) {
    std::error_code ec;
    const auto file = std::filesystem::u8path(path);
    const auto absolute = std::filesystem::absolute(file, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    SourceIdentity id;
    id.path = PathToUtf8(absolute.lexically_normal());
    id.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // Nanoseconds since the Unix epoch, a fixed starting point that std::filesystem's own file
    // clock does not promise before C++20. The cast comes first so the product is formed in 64
    // bits.
    id.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    FileHandle in(path, FileMode::Read);
    if (!in.IsOpen()) return std::nullopt;
    // Only the ends are hashed, which keeps the check quick for large videos. A 10 MiB file gives
    // its first and last MiB; a change in the middle shows through size or time. A 1.5 MiB file
    // gives 1 MiB and then the remaining half, so the parts never overlap.
    const uint64_t head = std::min(id.size, kMiB);
    const uint64_t tail = std::min(id.size - head, kMiB);
    std::vector<uint8_t> bytes(static_cast<size_t>(head + tail));
    if (!in.Read(bytes.data(), head)) return std::nullopt;
    if (tail > 0 && (!in.Seek(static_cast<int64_t>(id.size - tail), SEEK_SET) || !in.Read(bytes.data() + head, tail)))
        return std::nullopt;
    id.hash = Hex64(XXH3_64bits(bytes.data(), bytes.size()));
    return id;
}

std::string PlanFolderFor(const std::string& output) { return output + ".farm"; }
std::string PlanFilePath(const std::string& folder) { return PathToUtf8(std::filesystem::u8path(folder) / "plan.json"); }
// MakeFarmPlan clears old files by the "task-" prefix, so a changed name here must be changed
// there too.
std::string TaskResultPath(const std::string& folder, size_t task) {
    return PathToUtf8(std::filesystem::u8path(folder) / ("task-" + std::to_string(task) + ".range"));
}
std::string TaskJobPath(const std::string& folder, size_t task) {
    return PathToUtf8(std::filesystem::u8path(folder) / ("task-" + std::to_string(task) + ".omb"));
}
std::string JoinLockPath(const std::string& folder) { return PathToUtf8(std::filesystem::u8path(folder) / "join.omb"); }

// Cuts the batches into consecutive tasks of about equal frame counts, none of them empty. With
// batch ends 50, 60, 70, 100 and 3 tasks the targets are 33 and 66. The first cut falls after
// batch 0 (17 frames off), the second after batch 2 (4 off), giving {0, 1}, {1, 3} and {3, 4}.
std::vector<FarmTask> SplitIntoTasks(const std::vector<BatchSpan>& batches, size_t tasks) {
    std::vector<FarmTask> result;
    if (batches.empty() || tasks == 0) return result;
    // More tasks than batches would leave some with no work.
    tasks = std::min(tasks, batches.size());
    const uint64_t frames = batches.back().end;
    uint32_t start = 0;
    for (size_t t = 0; t < tasks; ++t) {
        uint32_t end = static_cast<uint32_t>(batches.size());
        if (t + 1 < tasks) {
            // The batch border nearest to the task's share, leaving a batch for every later task.
            const uint64_t target = frames * (t + 1) / tasks;
            const uint32_t lowest = start + 1;
            // In the example the first task may end at 2 at most, as two later tasks need a batch
            // each; the second at 3.
            const uint32_t highest = static_cast<uint32_t>(batches.size() - (tasks - t - 1));
            end = lowest;
            for (uint32_t e = lowest; e <= highest; ++e) {
                const auto distance = [&](uint32_t border) {
                    // Signed, because a border may lie before the target as well as after it.
                    const int64_t d = static_cast<int64_t>(batches[border - 1].end) - static_cast<int64_t>(target);
                    return d < 0 ? -d : d;
                };
                // The strict comparison keeps the earlier border when two are equally near.
                if (distance(e) < distance(end)) end = e;
            }
        }
        result.push_back({start, end});
        start = end;
    }
    return result;
}

// The same plan must always give the same bytes: MakeFarmPlan compares them with the file on disk
// to decide whether finished results stay, and PlanId hashes them. Any change of order or spacing
// here makes existing results belong to another plan.
std::string PlanToJson(const FarmPlan& plan) {
    std::string args = "[";
    for (size_t i = 0; i < plan.arguments.size(); ++i) args += (i ? ", \"" : "\"") + JsonEscape(plan.arguments[i]) + "\"";
    args += "]";
    std::string text = "{\n";
    text += "  \"format\": \"convertomv-farm-plan\",\n  \"version\": 1,\n";
    text += "  \"output\": \"" + JsonEscape(plan.output) + "\",\n";
    text += "  \"options\": " + args + ",\n";
    text += "  \"source\": " + IdentityJson(plan.source) + ",\n";
    text += "  \"right\": " + (plan.right ? IdentityJson(*plan.right) : std::string("null")) + ",\n";
    text += "  \"layout\": \"" + JsonEscape(plan.layout) + "\",\n";
    text += std::string("  \"stereo\": ") + (plan.stereo ? "true" : "false") + ",\n";
    text += "  \"faces\": " + std::to_string(plan.N) + ",\n";
    text += "  \"frames\": " + std::to_string(plan.frames) + ",\n";
    text += "  \"key_plan\": " + PairsJson(plan.keyPlan, [](const KeyRange& r) { return std::pair(r.first, r.end); }) + ",\n";
    text += "  \"batches\": " + PairsJson(plan.batches, [](const BatchSpan& b) { return std::pair(b.first, b.end); }) + ",\n";
    text += "  \"tasks\": " + PairsJson(plan.tasks, [](const FarmTask& t) { return std::pair(t.firstBatch, t.endBatch); }) + "\n";
    return text + "}\n";
}

// Returns an error text, or an empty one when the plan holds together. Fields are stored as they
// are read, so after an error `plan` may be partly filled.
std::string ParsePlan(const std::string& text, FarmPlan& plan) {
    JsonValue root;
    if (!JsonParser(text).Parse(root) || root.kind != JsonValue::Kind::Object) return "the plan file is not JSON";
    std::string format;
    int64_t version = 0, N = 0, frames = 0;
    // Equal limits accept version 1 alone; a changed format needs a new number and a new limit
    // here.
    if (!GetString(root, "format", format) || format != "convertomv-farm-plan" || !GetInt(root, "version", 1, 1, version))
        return "not a convertomv farm plan";
    const JsonValue* options = root.Member("options");
    const JsonValue* stereo = root.Member("stereo");
    if (!GetString(root, "output", plan.output) || options == nullptr || options->kind != JsonValue::Kind::Array ||
        !ParseIdentity(root.Member("source"), plan.source) || !GetString(root, "layout", plan.layout) ||
        stereo == nullptr || stereo->kind != JsonValue::Kind::Bool || !GetInt(root, "faces", 1, omv::kMaxTiles, N) ||
        !GetInt(root, "frames", 1, INT32_MAX, frames))
        return "the plan file lacks a field or has a bad value";
    plan.arguments.clear();
    for (const JsonValue& a : options->items) {
        if (a.kind != JsonValue::Kind::String) return "the plan's options are not texts";
        plan.arguments.push_back(a.text);
    }
    const JsonValue* right = root.Member("right");
    plan.right.reset();
    // The right-eye source is optional: both an absent member and the null that PlanToJson writes
    // mean there is none.
    if (right != nullptr && right->kind != JsonValue::Kind::Null) {
        SourceIdentity id;
        if (!ParseIdentity(right, id)) return "the plan's right-eye source is malformed";
        plan.right = id;
    }
    plan.stereo = stereo->boolean;
    plan.N = static_cast<int32_t>(N);
    plan.frames = static_cast<uint32_t>(frames);
    // Every list has at most one entry per frame.
    std::vector<std::pair<uint32_t, uint32_t>> keys, batches, tasks;
    // The frame count was read first because it limits these lists, and its own minimum of 1 was
    // checked above.
    if (!GetPairs(root, "key_plan", plan.frames, keys) || !GetPairs(root, "batches", plan.frames, batches) ||
        !GetPairs(root, "tasks", plan.frames, tasks))
        return "the plan's ranges are malformed";
    plan.keyPlan.clear();
    for (const auto& [a, b] : keys) plan.keyPlan.push_back({a, b});
    plan.batches.clear();
    for (const auto& [a, b] : batches) plan.batches.push_back({a, b});
    plan.tasks.clear();
    for (const auto& [a, b] : tasks) plan.tasks.push_back({a, b});
    // The batches follow from the key-frame plan by the job's rule; the tasks cover them in order.
    if (plan.batches != PlanVideoBatches(plan.keyPlan, plan.frames)) return "the plan's batches do not follow its key frames";
    // Each task must start where the one before ended and hold at least one batch. With 4 batches,
    // {0, 2}, {2, 4} passes, while {0, 2}, {3, 4} fails because batch 2 would be in no task.
    uint32_t next = 0;
    for (const FarmTask& t : plan.tasks) {
        if (t.firstBatch != next || t.endBatch <= t.firstBatch || t.endBatch > plan.batches.size())
            return "the plan's tasks do not cover its batches";
        next = t.endBatch;
    }
    // The loop finds gaps and overlaps; this finds batches left over at the end.
    if (plan.tasks.empty() || next != plan.batches.size()) return "the plan's tasks do not cover its batches";
    return {};
}

// Hashes the file's text and not its meaning, so even an added space makes a new identity and
// earlier results count as stale.
uint64_t PlanId(const std::string& text) { return XXH3_64bits(text.data(), text.size()); }

std::string ReadPlan(const std::string& folder, FarmPlan& plan, uint64_t* planId) {
    const std::string path = PlanFilePath(folder);
    FileHandle in(path, FileMode::Read);
    if (!in.IsOpen()) return "no plan file in " + folder;
    const int64_t size = in.Size();
    // The size is checked before the buffer is allocated, so a wrong file under this name cannot
    // claim a huge amount of memory.
    if (size <= 0 || size > kPlanFileLimit) return "the plan file " + path + " is empty or too large";
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.Read(text.data(), text.size())) return "cannot read " + path;
    if (const std::string error = ParsePlan(text, plan); !error.empty()) return error + ": " + path;
    // Set only for a plan that passed every check; a caller that needs just the plan leaves the
    // pointer null.
    if (planId != nullptr) *planId = PlanId(text);
    return {};
}

}  // namespace cli
