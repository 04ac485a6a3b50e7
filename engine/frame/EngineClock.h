// Time facilities of the engine: pauses, the millisecond clock and the processor count.
//
// Every fixed pause and poll period of the engine goes through SleepMs, which scales it by
// the factor in the environment variable CONVERTOMV_TIME_SCALE (default 1, for example 0.02
// in tests). Only the pauses are scaled; the clock reads real time.
#pragma once

#include <cstdint>

// Sleeps for `ms` milliseconds times the engine's time scale.
void SleepMs(int ms);
// The engine's time scale (re-read from the environment by ReloadTimeScale).
double EngineTimeScale();
void ReloadTimeScale();
// Milliseconds since an arbitrary fixed moment; wraps like a 32-bit tick counter.
uint32_t TickMs();
// Number of logical processors this thread may run on, at least 1.
int ProcessorCount();
