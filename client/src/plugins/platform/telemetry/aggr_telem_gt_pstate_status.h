// The P-state status of discrete graphics devices: the frequency fields of aggregated
// telemetry counters, per device or tile, as a sampled-value metric. One capability; the
// plug-in forwards its slots to an implementation object made by the first
// initializeCollection or processMetadata and dropped at the start of every run.
#pragma once
#include <memory>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "plugins/platform/telemetry/telemetry_components.h"

namespace pwr {
class Metric;
}

inline constexpr const char* kAggrTelemGTPstateStatusUuid = "3a301df3-1950-482f-a840-87f45cd70661";

class AggrTelemGTPstateStatus : public SingleCapabilityPlugin {
  public:
    class Impl;

    AggrTelemGTPstateStatus();

    // One metadata record (metric id 1) with the feature's pairs.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // Records the reset; without an implementation object a warning and 2 (the sample is
    // taken as consumed).
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class AggrTelemGTPstateStatus::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    const pwr::Metric* metric() const { return m_metric.get(); }
    const TelemetryComponents& components() const { return m_components; }

  private:
    int readPairs(const pwr::MetricMetadata& record);

    TelemetryComponents m_components;
    std::unique_ptr<pwr::Metric> m_metric;
};
