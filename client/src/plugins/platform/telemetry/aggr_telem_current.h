// The maximal virus current that telemetry aggregators record: the SoC's (pmt-current, metric
// id 0) and a discrete graphics device's (dgfx-current, metric id 1), each field of a counter
// one component, reported in milliamperes as a sampled value. One implementation object
// serves both features with separate state per metric id; it is made by the first
// initializeCollection or processMetadata and dropped at the start of every run.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "plugins/platform/telemetry/telemetry_components.h"

namespace pwr {
class Metric;
}

inline constexpr const char* kAggrTelemCurrentUuid = "df5ca54a-a6ef-4f74-b904-fc921b9bc2d7";

class AggrTelemCurrent : public SingleCapabilityPlugin {
  public:
    class Impl;

    AggrTelemCurrent();

    // One metadata record with the feature's pairs, for the feature's metric id.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // The framework's default: the sample of a reset is consumed.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class AggrTelemCurrent::Impl : public SingleCapabilityImpl {
  public:
    static constexpr std::size_t kMetrics = 2;

    explicit Impl(int pluginSid);
    ~Impl() override;

    // Each metric id takes the metadata addressed to it.
    int processMetadata(const pwr::Metadata* metadata) override;
    // Both metrics are made, whichever features were asked for.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Both metrics are finalized; 1 when either failed.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    const pwr::Metric* metric(std::size_t metricId) const { return m_metrics[metricId].get(); }

  private:
    int readPairs(std::size_t metricId, const pwr::MetricMetadata& record);

    std::array<std::unique_ptr<TelemetryComponents>, kMetrics> m_components;
    std::array<std::unique_ptr<pwr::Metric>, kMetrics> m_metrics;
};
