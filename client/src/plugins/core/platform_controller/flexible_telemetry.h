// Flexible telemetry: EDRAM residency (edram-state), components' maximum temperatures
// (comp-max-temp) and voltage-regulator power states (vr-pwr-state) from free-running 32-bit
// counters that the collection configuration reads at every sample. The plug-in adds no
// message of its own; in post-processing each message gets the decoder its id chooses.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"
#include "plugins/core/platform_controller/flex_telem.h"

// The decoder of a message id: 0-19 EDRAM residency, 20-39 temperatures, 40-59 voltage
// regulator; null (with a DEBUG line) for any other id.
std::unique_ptr<FlexTelem> flexTelemFactory(int messageId, const std::vector<std::string>& counterNames);

class FlexibleTelemetry : public MetricPlugin {
  public:
    FlexibleTelemetry();

    // Refuses edram-state without EDRAM, and any feature of this plug-in requested together
    // with another of them, cpu-pkgc-dbg or sys (the error is printed once per run).
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // A message record makes its decoder; 1 for null, 0 otherwise.
    int processMetadata(const pwr::Metadata* metadata) override;
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    // Always 0: decoders log their own failures.
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    FlexTelem* decoder(int messageId) const;

  protected:
    // A run starts without decoders, pending reset or reported conflict.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    std::map<int, std::unique_ptr<FlexTelem>> m_decoders;  // message id -> decoder
    std::set<std::string> m_exclusiveNames;
    PendingReset m_pendingReset;
    bool m_conflictReported = false;
};
