// The DDR bandwidth plug-in: the memory controller's 32-bit request counters (per
// component) and actual counters (DRAM reads and writes), read together on any CPU, turned
// into bytes and reported as traffic per component and per access type.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

class BigCoreBW : public MetricPlugin {
  public:
    class Impl;

    BigCoreBW();
    ~BigCoreBW() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    // Drops the implementation object; the run makes its own on first need.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl();

    Impl* m_impl = nullptr;
};
