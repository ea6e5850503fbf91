// ACPI control-method calls (device-acpi-calls): every method evaluation the operating system
// traces (Kernel-Acpi event 7) becomes one traced event of the "Device ACPI Calls" metric,
// counted by the method's top-level namespace and by the kind of process that caused it
// ("System", "Idle", "Other"). The plug-in asks the collectors for nothing of its own: the
// collection configuration enables the provider for the feature.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/plugin.h"

inline constexpr const char* kACPICallsUuid = "1285758a-aa45-427a-bfa9-e7ccf534f841";

class ACPICalls : public MetricPlugin {
  public:
    class Impl;

    ACPICalls();
    ~ACPICalls() override;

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

    // The process classes, in column order, and the namespace rows every table has.
    static const std::vector<std::string>& processClasses();
    static const std::vector<std::string>& fixedNamespaces();

  protected:
    // A fresh implementation object: no container, counts or descriptors of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    Impl* m_impl = nullptr;
};
