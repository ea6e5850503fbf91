/*
 * Keeps a running minimum and maximum per device and latency type and renders them as table texts.
 * Updates grow the per-device vectors on demand, while the text getters read without growing them
 * and warn about devices that never reported. The sleep check at the end serves the table's
 * decision on which samples count.
 */
#include "plugins/platform/link/ltr_min_max_table.h"

#include "framework/plugin_environment.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kNoLtrText = "No LTR";
constexpr const char* kUnknownText = "Unknown";

// The warning of an extreme that was never reported, one line on the debug logger.
void warnNotReported(const char* readText, uint32_t device, uint32_t type) {
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << readText << device << " for type: " << type
                                        << " which has not reported any LTR." << std::endl;
}

}  // namespace

namespace {

// The device's extreme, made when the device is new.
LtrExtreme& extremeOf(std::vector<LtrExtreme>& extremes, uint32_t device) {
    if (device >= extremes.size()) {
        // New entries start unseen, so devices skipped by the growth still read as "Unknown".
        extremes.resize(std::size_t{device} + 1);
    }
    return extremes[device];
}

// The device's extreme; one never seen when the device never reported.
LtrExtreme readExtreme(const std::vector<LtrExtreme>& extremes, uint32_t device) {
    return device < extremes.size() ? extremes[device] : LtrExtreme{};
}

}  // namespace

void LtrMinMaxTable::update(uint64_t valueNs, uint32_t device, uint32_t type) {
    // The not-read marker is a huge number and would otherwise become the maximum.
    if (type > 1 || valueNs == kLtrNotRead) {
        return;
    }
    LtrExtreme& high = extremeOf(maximum[type], device);
    if (valueNs == kNoLtrRequirement) {
        // The flag outlasts later values: after no requirement, 5000 and 3000, the maximum text is
        // "No LTR" and the minimum is 3000.
        high.noLtr = true;
    } else if (!high.seen || valueNs > high.value) {
        high.value = valueNs;
        high.seen = true;
    }
    LtrExtreme& low = extremeOf(minimum[type], device);
    // The no-requirement marker is the largest 64-bit value, so any real latency replaces it
    // without a special case.
    if (!low.seen || valueNs < low.value) {
        low.value = valueNs;
        low.seen = true;
    }
}

std::string LtrMinMaxTable::getMinText(uint32_t device, uint32_t type) {
    const LtrExtreme low = type > 1 ? LtrExtreme{} : readExtreme(minimum[type], device);
    if (!low.seen) {
        warnNotReported("Attempted to read Min LTR for a device at index : ", device, type);
        return kUnknownText;
    }
    return low.value == kNoLtrRequirement ? kNoLtrText : std::to_string(low.value);
}

std::string LtrMinMaxTable::getMaxText(uint32_t device, uint32_t type) {
    const LtrExtreme high = type > 1 ? LtrExtreme{} : readExtreme(maximum[type], device);
    if (high.noLtr) {
        return kNoLtrText;
    }
    if (high.seen) {
        return std::to_string(high.value);
    }
    warnNotReported("Attempted to read Max LTR for a device at index :", device, type);
    return kUnknownText;
}

bool ltrSampleTakenAsleep(uint64_t timestamp) {
    // Asks for sleep ticks in the single tick before the stamp. Zero is excluded because
    // subtracting 1 would wrap, and without an environment no sample counts as asleep.
    return timestamp != 0 && g_pluginEnvironment != nullptr &&
           g_pluginEnvironment->getTicksAsleep(timestamp - 1, timestamp) != 0;
}
