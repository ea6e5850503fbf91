// The records around a slice of a result. A slice is processed from its
// start to its stop; every plug-in is also given the records before the start, as baselines
// only, and its first samples after the stop, which close the intervals that straddle it
// (MetricManager::process), so that its first interval in the slice is measured from its last
// sample before it, the states in force at the start are those the records set, and its last
// interval reaches the stop. While a record before the start is processed the environment's
// unread hole lies just before it: its containers keep nothing of it but the baseline; after the
// stop they keep only the part of the interval up to it. A plug-in that counts what each record
// holds outside its containers (events it counts itself, a state it counts per sample) counts
// only the records that lie in the run (liesInRun).
#pragma once
#include <cstdint>

#include "framework/system_metadata.h"

namespace pwr {

// Whether a record stamped `tsc` lies in the time the run reports: every record of a
// collection; of a slice, those from its start to its stop (the others are its baselines and
// the samples that close its last intervals).
inline bool liesInRun(const SystemMetadata& system, uint64_t tsc) {
    return !(system.sliceStartsLater && tsc < system.startTSC) && !(system.sliceStopsEarlier && tsc > system.stopTSC);
}

}  // namespace pwr
