/*
 * Reads the monotonic and wall clocks through clock_gettime and scales each to the unit its caller
 * wants, and lets a machine model's function stand in for the rdtsc instruction.
 */
#include "os/clock.h"

#include <x86intrin.h>

#include <atomic>
#include <ctime>

namespace pwr::os {

namespace {
// Two separate atomics, stored one after the other: function and frequency do not change as one
// unit.
std::atomic<uint64_t (*)()> g_tscRead{nullptr};
std::atomic<uint64_t> g_tscFrequency{0};
}  // namespace

uint64_t queryPerformanceCounter() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole ticks only, the rest is cut off: 2 s and 350 ns give 20,000,000 + 3 ticks.
    return static_cast<uint64_t>(ts.tv_sec) * kPerformanceFrequency + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t monotonicTimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t preciseSystemTimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t readTsc() {
    // Loaded once, so that clearing the override between the test and the call cannot lead to a
    // call through null.
    auto fn = g_tscRead.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : __rdtsc();
}

uint64_t tscFrequencyHz() { return g_tscFrequency.load(std::memory_order_acquire); }

void setTscOverride(const TscOverride& o) {
    g_tscRead.store(o.read, std::memory_order_release);
    g_tscFrequency.store(o.frequencyHz, std::memory_order_release);
}

void clearTscOverride() { setTscOverride(TscOverride{}); }

}  // namespace pwr::os
