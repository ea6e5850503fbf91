// Connected-standby analysis: the operating system's connected-standby sessions and
// idle-resiliency phases, the display-off periods and idle-resiliency moments that the trace
// driver reports with the registers read at them, and the device power-state changes in
// between, as one timeline and two summary tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

inline constexpr const char* kConnectedStandbyUuid = "9c5a9500-260a-11e7-9598-0800200c9a66";

class ConnectedStandby : public MetricPlugin {
  public:
    class Impl;

    ConnectedStandby();
    ~ConnectedStandby() override;

    // Every message is an event of its own, with nothing to re-base: a reset never
    // consumes it.
    ResetReturnCode reset(ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 0; }
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    const Impl* implementation() const { return m_impl; }

  protected:
    // A run starts without the sessions, pending events, handlers and totals of an earlier
    // one; a post-processing also without the notes filed during an earlier one.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl& impl();

    Impl* m_impl = nullptr;
};
