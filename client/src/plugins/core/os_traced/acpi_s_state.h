// The ACPI S-state plug-in: how long the system stayed in each system state (S0 to S4)
// from the operating system's sleep and resume events, and the note that the system slept
// or hibernated during the collection. The hidden "hibernation" feature collects the same
// events only so that a sleep is noticed.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

class ACPISState : public MetricPlugin {
  public:
    ACPISState();
    ~ACPISState() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Pushes the state that ends at the timestamp; 0, or 1 with a warning.
    int setSState(int state, uint64_t timestamp);
    // The note on the sleeps and hibernations of the system-state events within start..stop:
    // "Note: System" and every state's total (a sleep still open at the stop counted up to
    // it, and named so when no later event ends it), then the closing text.
    static std::string sleepNote(const std::map<uint64_t, uint32_t>& events, uint64_t start, uint64_t stop);
    // The state (1 S0 to 5 S4) in force at the timestamp by the events before it.
    static int stateInForceAt(const std::map<uint64_t, uint32_t>& events, uint64_t timestamp);

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    std::map<int, const pwr::DataDescriptor*> m_sStateDescriptors;
    std::unique_ptr<pwr::Metric> m_metric;
    SkippedRecords m_skipped;
    std::unique_ptr<pwr::DataElement> m_dataElement;
    int m_currentSState = 1;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    int m_reportEnabled = 0;
    uint64_t m_lastPushTsc = 0;  // the time of the latest state pushed
};
