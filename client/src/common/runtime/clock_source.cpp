/*
 * Reads the system clocks and maps timestamps of one clock onto the default clock. The default
 * clock is fetched from the global plug-in environment on each call, so nothing about it is cached
 * here. Conversion takes two steps: wasClockSynchronized finds the sync record for a clock's UUID,
 * and convertTimestamp then works from that record alone, without reading a clock.
 */
#include "runtime/clock_source.h"

#include <cmath>

#include "framework/plugin_environment.h"
#include "os/clock.h"
#include "runtime/logging.h"

namespace pwr {

PVQPCClock::PVQPCClock()
    : PVClockSource("d3ad8390-29cc-11e6-bdf4-0800200c9a66", "QPC", "A QPC based clock source") {}

float PVQPCClock::getFrequencyMHz() const {
    // The division is done in double and narrowed last: 10,000,000 counts per second give 10.0.
    return static_cast<float>(static_cast<double>(os::queryPerformanceFrequency()) / 1000000.0);
}

uint64_t PVQPCClock::getTimestamp() const {
    return os::queryPerformanceCounter();
}

PVNanoClock::PVNanoClock()
    : PVClockSource("8ad42930-517d-11e5-b970-0800200c9a66", "NANO",
                    "A clock_gettime based clock source returning time in nanoseconds since the Epoch") {}

uint64_t PVNanoClock::getTimestamp() const {
    return os::preciseSystemTimeNs();
}

PVTSCClock::PVTSCClock()
    : PVClockSource("5138ffc0-517d-11e5-b970-0800200c9a66", "TSC", "A TSC based clock source") {}

uint64_t PVTSCClock::getTimestamp() const {
    return os::readTsc();
}

void getPVSystemClockSources(const SystemMetadata& /*metadata*/, std::vector<PVClockSource*>& clocks) {
    clocks.push_back(new PVQPCClock());
    clocks.push_back(new PVNanoClock());
    clocks.push_back(new PVTSCClock());
}

void freePVSystemClockSources(std::vector<PVClockSource*>& clocks) {
    for (PVClockSource*& clock : clocks) {
        delete clock;
        // The loop variable is a reference, so the null lands in the list and a second call
        // deletes nothing twice.
        clock = nullptr;
    }
}

namespace {
const PVClockSource* defaultClock() {
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDefaultClock() : nullptr;
}
}  // namespace

uint64_t getPVATimestamp() {
    const PVClockSource* clock = defaultClock();
    if (clock == nullptr) {
        PW_WARNING("WARNING: no default clock is set; cannot take a timestamp\n");
        return 0;
    }
    return clock->getTimestamp();
}

const std::string& getPVAClockUUID() {
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::string kNone;
    const PVClockSource* clock = defaultClock();
    return clock != nullptr ? clock->uuid : kNone;
}

bool wasClockSynchronized(const std::string& uuid, const std::deque<PVClockSync>& syncs, PVClockSync& out) {
    for (const PVClockSync& sync : syncs) {
        // Each record looked at is copied before the comparison, so after a false result this
        // holds the last record of the queue, or its earlier content if the queue is empty.
        out = sync;
        PW_DEBUG("DEBUG: Looking at sync clock %s\n", sync.clockUUID.c_str());
        if (sync.clockUUID == uuid) {
            PW_DEBUG("DEBUG: Found clock UUID %s with freq %.2f and val %llu (Default = %s, %.2f, %llu)\n",
                     sync.clockUUID.c_str(), static_cast<double>(sync.clockFreqMHz),
                     static_cast<unsigned long long>(sync.clockValue), sync.defaultClockUUID.c_str(),
                     static_cast<double>(sync.defaultClockFreqMHz),
                     static_cast<unsigned long long>(sync.defaultClockValue));
            return true;
        }
    }
    return false;
}

uint64_t convertTimestamp(const PVClockSync& sync, uint64_t timestamp) {
    const double f = sync.clockFreqMHz;
    const double F = sync.defaultClockFreqMHz;
    uint64_t result = sync.defaultClockValue;
    // The negated comparisons also catch NaN, which a plain "f <= 0.0" would let through.
    if (!(f > 0.0) || !(F > 0.0) || !std::isfinite(f) || !std::isfinite(F)) {
        PW_WARNING("WARNING: cannot convert timestamps of clock %s (%.2f MHz) to clock %s (%.2f MHz)\n",
                   sync.clockUUID.c_str(), f, sync.defaultClockUUID.c_str(), F);
    } else {
        // The difference taken as signed: a timestamp before the sync reading maps before it.
        const auto ticks = static_cast<int64_t>(timestamp - sync.clockValue);
        // Fractions are dropped toward zero on both sides of the sync reading: -5 ticks from 2 MHz
        // to 3 MHz scale to -7.5 and become -7.
        const double scaled = std::trunc(static_cast<double>(ticks) * (F / f));
        const double magnitude = std::fabs(scaled);
        // Converting a double of this size to uint64_t is undefined, so it is caught before the
        // cast below.
        if (magnitude >= 18446744073709551616.0) {  // 2 to the 64th
            result = scaled > 0.0 ? UINT64_MAX : 0;
        } else {
            const auto step = static_cast<uint64_t>(magnitude);
            const uint64_t base = sync.defaultClockValue;
            if (scaled >= 0.0) {
                // The room left is compared before adding, since the sum itself would wrap.
                result = step > UINT64_MAX - base ? UINT64_MAX : base + step;
            } else {
                // With a base of 100, a step back of 150 gives 0 and one of 30 gives 70.
                result = step > base ? 0 : base - step;
            }
        }
    }
    PW_INFO("INFO: input TSC = %llu, output TSC = %llu\n", static_cast<unsigned long long>(timestamp),
            static_cast<unsigned long long>(result));
    return result;
}

}  // namespace pwr
