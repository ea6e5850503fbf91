// The package power limits (feature "pwr-limits"): each limit's power, time window,
// temperature offset and enable status, from registers the configuration names. Every slot
// goes to a PowerLimitsImpl made on first need for the run.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

class PowerLimitsImpl;

inline constexpr const char* kPowerLimitsUuid = "97c56a20-85b3-4bd4-80c3-9c29ec5a41fb";

class PowerLimits : public MetricPlugin {
  public:
    PowerLimits();
    ~PowerLimits() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const PowerLimitsImpl* getImpl() const { return m_impl.get(); }

  protected:
    // Each run starts without a model: the next call makes a new one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    PowerLimitsImpl& impl();

    std::unique_ptr<PowerLimitsImpl> m_impl;
};
