// The static tables of the SLP_S0 debug plug-in (one feature per row) and of the PMC IP
// residency and occurrence plug-in (texts by metric id 0 to 4).
#pragma once
#include <array>

#include "feature_table/feature_table_entry.h"

const FeatureTable& pchSlpS0DbgTable();
// The log tag of the SLP_S0 debug plug-in.
inline constexpr const char* kPchSlpS0DbgComponentName = "pch-slps0-dbg";

struct ResOccTelemTexts {
    const char* containerTag;
    const char* stateName;
    const char* featureName;
};
// By metric id: 0 to 2 residencies, 3 and 4 counts of state entries.
const std::array<ResOccTelemTexts, 5>& resOccTelemTable();
