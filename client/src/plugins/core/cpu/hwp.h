// The hardware P-state plug-in: what the hardware performance controller of every logical
// CPU offers (its capability fields) and what the OS asks of it (the desired performance
// of its request), decoded from the HWP registers by the settings of the configuration.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

class HWP : public MetricPlugin {
  public:
    class Impl;

    HWP();
    ~HWP() override;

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
