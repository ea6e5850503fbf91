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

// The log that records the sleeps ends at `lastRead` (its records after it lost): a sleep open
// there is known only up to it. Closes it there, so that no later sample is taken for one of
// its sleep, and returns the stamp it began at (0 when none was open).
uint64_t endSleepKnownAt(PluginEnvironment& environment, uint64_t lastRead);

}  // namespace pwr
