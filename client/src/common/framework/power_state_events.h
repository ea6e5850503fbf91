// The machine's sleeps and resumes as Microsoft-Windows-Kernel-Power records them: event 42
// at a sleep's start (its user data begins with the target state, a 32-bit word), event 37
// at the resume. Every way a run learns of them (the replay of a recorded session, the
// session of a continuous collection) gives them to the plug-in environment here.
#pragma once
#include <cstdint>

class PluginEnvironment;

namespace pwr {

// Records a sleep or resume in the environment's system state events; other events of the
// provider are ignored.
void takePowerStateEvent(PluginEnvironment& environment, uint16_t eventId, uint64_t timestamp,
                         const uint8_t* data, uint32_t length);

}  // namespace pwr
