#include "runtime/counter_width.h"

#include "runtime/counter_outrun.h"

#include <atomic>
#include <cstdio>

namespace pwr {

namespace {

// The plug-in being called on this thread (CounterSteps::setCalling), and the coarsest step
// noted per plug-in. A library host may run collections on several threads: the steps are
// shared, and a plug-in id is the same plug-in on each.
__attribute__((tls_model("initial-exec"))) thread_local int t_callingPlugin = -1;
std::atomic<uint64_t> g_pluginSteps[CounterSteps::kPlugins];

}  // namespace

void CounterSteps::setCalling(int sid) {
    t_callingPlugin = sid >= 0 && sid < kPlugins ? sid : -1;
}

void CounterSteps::note(uint64_t step) {
    const int sid = t_callingPlugin;
    if (sid < 0) {
        return;
    }
    std::atomic<uint64_t>& slot = g_pluginSteps[sid];
    uint64_t held = slot.load(std::memory_order_relaxed);
    while (held < step && !slot.compare_exchange_weak(held, step, std::memory_order_relaxed)) {
    }
}

void CounterSteps::forget() {
    for (std::atomic<uint64_t>& slot : g_pluginSteps) {
        slot.store(0, std::memory_order_relaxed);
    }
}

uint64_t CounterSteps::of(int sid) {
    return sid >= 0 && sid < kPlugins ? g_pluginSteps[sid].load(std::memory_order_relaxed) : 0;
}

std::string CounterWidth::outrunLine(const std::string& feature, const std::string& counter,
                                     uint64_t interval, double ticksPerMs) const {
    char text[320];
    if (ticksPerMs > 0.0) {
        const double limitMs = static_cast<double>(m_limit) / ticksPerMs;
        // Half the limit leaves room for a poll that a loaded machine delays.
        const unsigned long long poll =
            limitMs >= 2.0 ? static_cast<unsigned long long>(limitMs / 2.0) : 1ull;
        std::snprintf(
            text, sizeof(text),
            "ERROR: %s: The %s is %u bits wide and can pass its whole range in %.0f ms; the intervals of "
            "%.0f ms are "
            "left out of the report (not measured, Unknown): a poll interval of %llu ms (-n %llu) measures "
            "it\n",
            feature.c_str(), counter.c_str(), static_cast<unsigned>(m_width), limitMs,
            static_cast<double>(interval) / ticksPerMs, poll, poll);
    } else {
        std::snprintf(
            text, sizeof(text),
            "ERROR: %s: The %s is %u bits wide and can pass its whole range in %llu ticks; the intervals of "
            "%llu "
            "ticks are left out of the report (not measured, Unknown): a shorter poll interval measures "
            "it\n",
            feature.c_str(), counter.c_str(), static_cast<unsigned>(m_width),
            static_cast<unsigned long long>(m_limit), static_cast<unsigned long long>(interval));
    }
    return text;
}

std::string CounterWidth::resetLine(const std::string& feature, const std::string& counter, uint64_t before,
                                       uint64_t now, uint64_t interval, double ticksPerMs) {
    char text[384];
    const double span = ticksPerMs > 0.0 ? static_cast<double>(interval) / ticksPerMs : static_cast<double>(interval);
    std::snprintf(text, sizeof(text),
                  "ERROR: %s: The %s went from %llu to %llu, more than it can count in %.0f %s: it was reset; "
                  "the interval up to that reading is left out of the report (not measured, Unknown) and "
                  "the reading is the counter's new baseline\n",
                  feature.c_str(), counter.c_str(), static_cast<unsigned long long>(before),
                  static_cast<unsigned long long>(now), span, ticksPerMs > 0.0 ? "ms" : "ticks");
    return text;
}

namespace {
// Counted up and down once per record the engine hands over before a slice: the initial-exec
// model reaches it without a call into the dynamic loader on each.
__attribute__((tls_model("initial-exec"))) thread_local int t_recordsOutsideRun = 0;
}  // namespace

RecordsOutsideRun::Scope::Scope() {
    ++t_recordsOutsideRun;
}

RecordsOutsideRun::Scope::~Scope() {
    --t_recordsOutsideRun;
}

bool RecordsOutsideRun::active() {
    return t_recordsOutsideRun != 0;
}

}  // namespace pwr
