// The OS CPU C-state and P-state plug-in: per package, module, core and logical processor,
// the idle states (as ACPI C-states) and the frequencies the operating system requested,
// the OS wakeups that ended idle periods, idle and busy duration histograms and the wakeup
// analysis, all from the kernel's own event trace replayed as messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

class OsCpuCPState : public MetricPlugin {
  public:
    class Impl;

    OsCpuCPState();
    ~OsCpuCPState() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // For tests: the run's implementation object, or null.
    Impl* impl() const { return m_impl; }

  protected:
    // A run starts without an implementation object, analysis, nodes or open CSV file.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl* ensureImpl();

    Impl* m_impl = nullptr;
};
