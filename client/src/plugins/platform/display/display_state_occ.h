// Display DC-state entries: the display microcontroller's DC5, DC6 (and DC6v) entry counters
// and its enable register, read over MMIO at every poll and turned into entries per interval,
// with a count of the samples that found each depth of dynamic display-state enabling.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

inline constexpr const char* kDisplayStateOccUuid = "d74027d0-aae8-11e7-8f1a-0800200c9a66";

class DisplayStateOcc : public MetricPlugin {
  public:
    class Impl;

    DisplayStateOcc();
    ~DisplayStateOcc() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const Impl* implementation() const { return m_impl; }

  protected:
    // A fresh implementation object: no counters, counts or container of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl();

    Impl* m_impl = nullptr;
};
