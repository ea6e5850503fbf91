// The connected-standby timeline: what the platform does while the machine sleeps in
// connected standby, played by requestConnectedStandby (connected_standby.h) from the
// machine model's "connectedStandby.timeline" (sim/README.md). Each step is handed to the
// platform power driver (sim/platformpower/), which registers itself as the player, and is
// stamped with its planned instant: while a step plays, standbyInstant() on the playing
// thread is that instant, which the kernel stand-in's counter answers and registers are
// read at. Event steps are not the platform's: libPVOS writes them itself, as their
// provider would, to the sessions that enable it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/guid.h"

namespace pwr::os {

enum class StandbyStepKind : uint8_t { Query, Interval, Device, Event };
enum class StandbyQuery : uint8_t { Count, Describe, Reset, Blocking, Metadata };

struct StandbyStep {
    StandbyStepKind kind = StandbyStepKind::Query;
    uint64_t instant = 0;  // performance-counter time
    StandbyQuery query = StandbyQuery::Count;
    uint32_t intervalKind = 0;  // 0 entry, 1 exit, 2 cancel, or any other
    // A device's power-state change.
    std::u16string deviceName;
    uint32_t idLength = 0;
    uint32_t deviceType = 0;
    uint32_t component = 0;
    uint32_t state = 0;
    bool complete = false;
    // An event of a provider this system records, with its user data.
    Guid provider;
    uint16_t eventId = 0;
    std::vector<uint8_t> eventData;
};

// One step of the model's timeline, before its instant is planned: at `ms` after entry,
// before the wake or after it; `intervals` steps stand for their entries and exits.
enum class StandbyAnchor : uint8_t { AfterEntry, BeforeWake, AfterWake };
struct StandbyTimelineStep {
    StandbyAnchor anchor = StandbyAnchor::AfterEntry;
    uint64_t ms = 0;
    StandbyStep step;
    bool intervals = false;
    uint64_t fromMs = 0;
    uint64_t everyMs = 0;
    uint64_t lengthMs = 0;
};

// The steps of a timeline for a standby entered at performance-counter time `entry` that
// wakes `wakeMs` later, in the order of their instants (model order between equal ones):
// intervals expand into the entries and exits of those ending by the wake; steps after
// entry that would fall after the wake are left out.
std::vector<StandbyStep> planStandbyTimeline(const std::vector<StandbyTimelineStep>& timeline, uint64_t entry,
                                             uint64_t wakeMs);

using StandbyPlayer = void (*)(void* context, const StandbyStep& step);

// The platform power driver's player; null takes it away. Steps reach it on the thread
// that requested standby.
void setStandbyPlayer(StandbyPlayer player, void* context);

// The planned instant of the step playing on this thread, or 0 outside a step.
uint64_t standbyInstant();

// Plays the planned steps: each one at its instant (sleeping until then), handed to the
// player with standbyInstant() set; without a player those steps are skipped. Event steps
// are written, stamped with their instant, whether or not there is a player. Returns once
// the last step has played.
void playStandbyTimeline(const std::vector<StandbyStep>& steps);

}  // namespace pwr::os
