// Latency tolerance of the low-power subsystem (LPSS) devices: the configuration names the
// devices by PCI location and the registers by their offsets from each device's base
// address (BAR). Feature lpss-ltr samples them during the collection and reports per-device
// LTR histograms and Min/Max tables; the connected-standby features read them at the
// connected-standby tracepoint and leave a note for every latency at or below 3000 ns.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

inline constexpr const char* kLpssLtrUuid = "e5e2d0f0-2f6c-11e7-9598-0800200c9a66";

class LPSSLTR : public MetricPlugin {
  public:
    class Impl;

    LPSSLTR();
    ~LPSSLTR() override;

    // 0: every message is processed; the metrics take the sample after a sleep as a new
    // baseline only, and show the time across the sleep as Unknown.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    // A collection starts with its set-up pending and without the object of an earlier run; a
    // post-processing also without the connected-standby notes of an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl();

    std::unique_ptr<Impl> m_impl;
};

// The nanoseconds of an LPSS latency field: as decodeLtrValue, and 0xFFFF (an unset
// register) reports no requirement.
uint64_t decodeLpssLtrValue(uint16_t field);
