#include "framework/power_state_events.h"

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

}  // namespace pwr
