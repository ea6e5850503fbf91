#include "framework/power_state_events.h"

#include <algorithm>
#include <iterator>

#include "framework/plugin_environment.h"

namespace pwr {

namespace {
constexpr uint16_t kSleepEvent = 42;
constexpr uint16_t kResumeEvent = 37;
constexpr uint32_t kWorkingState = 1;
}  // namespace

void takePowerStateEvent(PluginEnvironment& environment, uint16_t eventId, uint64_t timestamp,
                         const uint8_t* data, uint32_t length) {
    if (eventId == kSleepEvent && length >= 4 && data != nullptr) {
        const uint32_t state = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                               (uint32_t{data[3]} << 24);
        environment.addSystemStateEvent(timestamp, state);
        environment.setHybernationEventDetected();
    } else if (eventId == kResumeEvent && environment.getHybernationEventDetected()) {
        environment.addSystemStateEvent(timestamp, kWorkingState);
    }
}

uint64_t endSleepKnownAt(PluginEnvironment& environment, uint64_t lastRead) {
    const auto& events = environment.getSystemStateEvents();
    const auto after = events.upper_bound(lastRead);
    if (after == events.begin() || after != events.end()) {
        return 0;  // no state event up to it, or the log's records went on past it
    }
    const auto [began, state] = *std::prev(after);
    if (state == kWorkingState) {
        return 0;
    }
    environment.addSystemStateEvent(std::max(lastRead, began + 1), kWorkingState);
    return began;
}

}  // namespace pwr
