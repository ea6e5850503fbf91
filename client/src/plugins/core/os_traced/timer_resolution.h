// The timer resolution plug-in: how long the system timer ran at each granted resolution,
// and how long the kernel and each process held each resolution it requested, from the
// operating system's timer events.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class TimerResolution : public MetricPlugin {
  public:
    TimerResolution();
    ~TimerResolution() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // A resolution in 100-ns units as its label: milliseconds with one decimal, then "ms".
    static std::string label(uint32_t resolution);

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    using RequesterKey = std::pair<std::string, std::string>;  // name, process id text
    struct Request {
        uint64_t timestamp = 0;
        uint32_t resolution = 0;
    };

    void setGrantedValue(uint64_t timestamp, const std::string& label, uint64_t duration);
    // The granted interval that ends at t: the resolution in force since the last change, or
    // "Unknown" since the start while no initial resolution or change has been seen (a
    // recording that begins during a sleep has no initial resolution).
    void setGrantedInterval(uint64_t t);
    void setGrantedInterval(uint64_t t, const std::string& label);
    // The time from `since` to `t` that a slice holds.
    uint64_t heldSince(uint64_t t, uint64_t since) const;
    std::string grantedLabel() const;
    void setRequestedValue(uint64_t timestamp, const RequesterKey& requester, const std::string& label,
                           uint64_t duration);
    const pwr::DataDescriptor* descriptorOf(std::map<std::string, const pwr::DataDescriptor*>& labels,
                                            const std::string& label);
    void kernelRequest(uint64_t t, uint32_t resolution, uint8_t reason);
    void processRequest(uint64_t t, uint32_t resolution, const RequesterKey& key);

    uint64_t m_resetTimestamp = 0;
    uint8_t m_resetReason = 0;
    uint64_t m_lastGrantedChange = UINT64_MAX;
    uint32_t m_currentResolution = UINT32_MAX;
    int64_t m_savedOverrideResolution = -1;
    int64_t m_savedKernelResolution = -1;
    bool m_initialResolutionSeen = false;
    const pwr::SystemMetadata* m_system = nullptr;
    const pwr::EntityHandle* m_grantedEntity = nullptr;
    std::unique_ptr<pwr::Metric> m_grantedContainer;
    std::unique_ptr<pwr::DataElement> m_grantedElement;
    std::unique_ptr<pwr::Metric> m_requestedContainer;
    SkippedRecords m_skipped;
    std::unique_ptr<pwr::DataElement> m_requestedElement;
    std::map<std::string, const pwr::DataDescriptor*> m_grantedLabels;
    std::map<std::string, const pwr::DataDescriptor*> m_requestedLabels;
    std::map<RequesterKey, const pwr::EntityHandle*> m_requesterEntities;
    std::map<RequesterKey, Request> m_resolutionRequests;
};
