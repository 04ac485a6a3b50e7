/*
 * Pauses are stretched or shortened by one process-wide atomic factor, taken from the environment
 * on first use and replaced on reload; the tick clock and processor count ignore it.
 */
#include "frame/EngineClock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

double ReadTimeScale() {
    const char* text = std::getenv("CONVERTOMV_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Written as !(value > 0.0) so that NaN also falls back to 1.0, as do zero, negatives and
    // anything above 100.
    if (end == text || !(value > 0.0) || value > 100.0) return 1.0;
    return value;
}

std::atomic<double>& TimeScale() {
    static std::atomic<double> scale{ReadTimeScale()};
    return scale;
}

}  // namespace

double EngineTimeScale() { return TimeScale().load(std::memory_order_relaxed); }

void ReloadTimeScale() { TimeScale().store(ReadTimeScale(), std::memory_order_relaxed); }

void SleepMs(int ms) {
    if (ms <= 0) return;
    // Microseconds keep short scaled pauses alive: 5 ms at 0.02 gives 100 us, where whole
    // milliseconds would give 0.
    const auto scaled = std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0 * EngineTimeScale()));
    std::this_thread::sleep_for(scaled);
}

uint32_t TickMs() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so unsigned differences stay right across a wrap.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int ProcessorCount() {
#if defined(__linux__)
    // A run held to some processors (taskset, a farm's task) gets that many workers, not one
    // per processor of the machine, each with its own encoders and histograms.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
#endif
    // Reached when the affinity query fails or does not exist; 0 here means unknown.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}
