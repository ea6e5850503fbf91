// Sampled values read from aggregated telemetry counters: per-core utilisation and
// scalability, frequency limits and targets. One feature per row of the table; each
// requested feature gets a value worker whose quantity the row names (a percentage, a
// frequency or a voltage).
#pragma once
#include <cstdint>
#include <memory>

#include "feature_table/aggr_telem_value_instance.h"
#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/value_family.h"

inline constexpr const char* kAggrTelemValueUuid = "38a55149-5ef2-4ff0-a0ee-641d59711694";

// A row of this plug-in's table: the frame's row and the quantity of the feature's values
// (0 frequency, 1 percent, 2 voltage).
struct ValueFeatureRow {
    FeatureTableEntry entry;
    uint8_t quantityType = 0;
};

struct AggrTelemValueTraits : ValueFamilyTraits<AggrTelemValueTraits> {
    using Instance = AggrTelemValueInstance;
    static constexpr const char* kClassName = "AggrTelemValue";
    static constexpr const char* kComponentName = "aggr-telem-value";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemValue : public FeatureTablePlugin<AggrTelemValueTraits> {
  public:
    AggrTelemValue();
};
