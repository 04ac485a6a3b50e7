/*
 * Keeps one process-wide CPU time counter per stage and turns them into a text report.
 * AddStageTime feeds the counters from many threads, while ResetStageTimes zeroes them and stores
 * the process clock as a baseline. Whatever the process has used since that baseline beyond the
 * counted stages is reported as "other". The figures are therefore CPU seconds summed over threads
 * and can exceed the elapsed time.
 */
#include "frame/StageTimes.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

std::array<std::atomic<uint64_t>, static_cast<size_t>(Stage::Count)> g_stageNs{};
std::atomic<uint64_t> g_processStartNs{0};

// Indexed by Stage, so the order must follow the enum; the assertion below checks only the number
// of names.
constexpr const char* kStageNames[] = {"sampling", "exposure", "tone_mapping", "encoding", "decoding"};
static_assert(std::size(kStageNames) == static_cast<size_t>(Stage::Count));

#if defined(_WIN32)
uint64_t FileTimeNs(const FILETIME& kernel, const FILETIME& user) {
    // A FILETIME counts 100 ns ticks in two 32-bit halves. For example, 5,000,000 kernel and
    // 15,000,000 user ticks give 20,000,000 * 100 ns, or 2 s.
    const auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100;
}
#else
uint64_t ClockNs(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
#endif

}  // namespace

const char* StageName(Stage stage) {
    const auto i = static_cast<size_t>(stage);
    // A negative value becomes huge as size_t, so this one comparison rejects both ends.
    return i < std::size(kStageNames) ? kStageNames[i] : "?";
}

uint64_t ThreadCpuNs() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    return GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) ? FileTimeNs(kernel, user) : 0;
#else
    return ClockNs(CLOCK_THREAD_CPUTIME_ID);
#endif
}

uint64_t ProcessCpuNs() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    return GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) ? FileTimeNs(kernel, user) : 0;
#else
    return ClockNs(CLOCK_PROCESS_CPUTIME_ID);
#endif
}

// Relaxed order is enough because the counters are independent sums and publish no other data.
// Stage::Count and values beyond it are ignored.
void AddStageTime(Stage stage, uint64_t ns) {
    const auto i = static_cast<size_t>(stage);
    if (i < g_stageNs.size()) g_stageNs[i].fetch_add(ns, std::memory_order_relaxed);
}

uint64_t StageTimeNs(Stage stage) {
    const auto i = static_cast<size_t>(stage);
    return i < g_stageNs.size() ? g_stageNs[i].load(std::memory_order_relaxed) : 0;
}

// Call it with no StageTimer open: one that spans the reset later adds its time from before it as
// well.
void ResetStageTimes() {
    for (auto& counter : g_stageNs) counter.store(0, std::memory_order_relaxed);
    g_processStartNs.store(ProcessCpuNs(), std::memory_order_relaxed);
}

uint64_t OtherTimeNs() {
    const uint64_t now = ProcessCpuNs(), start = g_processStartNs.load(std::memory_order_relaxed);
    uint64_t counted = 0;
    for (const auto& counter : g_stageNs) counted += counter.load(std::memory_order_relaxed);
    // Both differences stop at 0 instead of wrapping round. With a start of 2 s, 10 s now and 7 s
    // counted, "other" is 1 s; a stage that ends after `now` was read can push the counted sum
    // above the total.
    const uint64_t total = now > start ? now - start : 0;
    return total > counted ? total - counted : 0;
}

std::string FormatStageTimes() {
    std::string text;
    char line[64];
    uint64_t total = 0;
    for (size_t i = 0; i < g_stageNs.size(); ++i) {
        const uint64_t ns = g_stageNs[i].load(std::memory_order_relaxed);
        total += ns;
        std::snprintf(line, sizeof line, "%s %.3f\n", kStageNames[i], static_cast<double>(ns) * 1e-9);
        text += line;
    }
    const uint64_t other = OtherTimeNs();
    // The total is the stages plus "other", so the printed lines add up even when "other" was held
    // at 0.
    std::snprintf(line, sizeof line, "other %.3f\ntotal %.3f\n", static_cast<double>(other) * 1e-9,
                  static_cast<double>(total + other) * 1e-9);
    return text + line;
}

bool WriteStageTimesIfAsked() {
    const char* path = std::getenv("CONVERTOMV_STAGE_TIMES");
    if (path == nullptr || *path == '\0') return true;
    const std::string text = FormatStageTimes();
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The file is closed even after a short write, and a failed close counts as failure because
    // buffered data may reach the disk only then.
    return std::fclose(file) == 0 && written;
}
