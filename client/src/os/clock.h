// Clocks: the performance counter (CLOCK_MONOTONIC counted at 10 MHz), the precise
// system time, and the time-stamp counter. A machine model may supply the TSC.
#pragma once
#include <cstdint>

namespace pwr::os {

inline constexpr uint64_t kPerformanceFrequency = 10'000'000;  // ticks per second

uint64_t queryPerformanceCounter();
// The monotonic clock in nanoseconds; the performance counter is this divided by 100.
uint64_t monotonicTimeNs();
inline uint64_t queryPerformanceFrequency() { return kPerformanceFrequency; }

// Wall-clock time, nanoseconds since 1970-01-01 UTC.
uint64_t preciseSystemTimeNs();

// The time-stamp counter and its frequency in Hz (0 when unknown). Without an override
// the counter is the rdtsc instruction.
uint64_t readTsc();
uint64_t tscFrequencyHz();

struct TscOverride {
    uint64_t (*read)() = nullptr;   // replaces rdtsc when set
    uint64_t frequencyHz = 0;       // reported by tscFrequencyHz when non-zero
};
void setTscOverride(const TscOverride& o);
void clearTscOverride();

}  // namespace pwr::os
