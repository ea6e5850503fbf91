// Which plug-ins take the records before a slice's start. A slice of a result that starts after
// its collection did is processed from the slice's start; a plug-in listed here is also given
// every record before it, as a baseline only (MetricManager::process), so that its first
// interval in the slice is measured from its last sample before it and the states in force at
// the start are those the records set. While such a record is processed the environment's
// unread hole lies just before it: its containers keep nothing of it but the baseline, and the
// plug-in counts nothing of it in counts or totals of its own. A plug-in lists itself when it
// is built, once it keeps that rule.
#pragma once
#include <string>

namespace pwr {

void takeRecordsBeforeSlice(const std::string& pluginUuid);
bool takesRecordsBeforeSlice(const std::string& pluginUuid);

}  // namespace pwr
