// Throttling reasons: for the CPU cores, the integrated graphics and the ring, which of the
// named bits of the domain's reason register were set in each sample. Every named bit of a
// sample feeds "Reason" or "Not Reason" to the domain's sampled container; the set bits
// also feed the filtered container, which so counts the samples each reason was active in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

class ThrotReason : public MetricPlugin {
  public:
    class Impl;

    ThrotReason();
    ~ThrotReason() override;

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
    // The implementation object, created on first need.
    Impl& impl();

    Impl* m_impl = nullptr;
};
