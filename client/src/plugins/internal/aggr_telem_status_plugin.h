// The shape of the two discrete-graphics status plug-ins: one hidden capability of metric id
// 1 whose configured aggregated-telemetry message is recorded by the collector; the
// configuration's pairs go into one metric metadata record, read back in post-processing.
#pragma once
#include <string>
#include <vector>

#include "feature_table/unread_records.h"
#include "plugins/platform/pmc/single_capability_plugin.h"

class AggrTelemStatusPlugin : public SingleCapabilityPlugin {
  public:
    static constexpr int kMetricId = 1;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    AggrTelemStatusPlugin(const char* uuid, const char* className, const char* name, const char* description,
                          const char* tag);
};

// The 64-bit value of the first 16-byte aggregated-telemetry record of a payload (offset 8);
// false for a payload shorter than one record, and for a record the driver could not read,
// which `unread` says once.
bool aggrTelemStatusValue(const pv_driver_msg& message, uint64_t& value, telemetry::UnreadRecords& unread);
