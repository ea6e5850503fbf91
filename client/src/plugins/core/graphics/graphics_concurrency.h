// The CPU and integrated GPU concurrency plug-in: per package, how each sample interval
// divides between CPU and GPU both active, only one of them, and neither, from three
// free-running counters of the package.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

class CPUGPUConcurrency : public MetricPlugin {
  public:
    CPUGPUConcurrency();
    ~CPUGPUConcurrency() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // Hands the reused element with the value over; 0, or 1 with a warning.
    int setElementData(uint64_t value, uint64_t timestamp, uint64_t interval);

  protected:
    // Drops the container, the counters' places and baselines, the descriptors and a pending
    // reset of an earlier run.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    // The counters in the order of m_counterWord.
    enum Counter { kBothCounter, kCpuCounter, kGpuCounter, kCounters };
    // The scaled delta of the counter; 0 when it is not in the payload.
    uint64_t scaled(Counter counter, uint32_t wordCount, float ratio) const;

    pwr::Metric* m_container = nullptr;
    std::vector<uint64_t> m_prevCounters;
    uint64_t m_prevTsc = 0;
    std::map<std::string, uint32_t> m_counterIndex;
    // m_counterIndex of each counter, looked up when the metadata arrives; kAbsent when none.
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    uint32_t m_counterWord[kCounters] = {kAbsent, kAbsent, kAbsent};
    std::map<std::string, const pwr::DataDescriptor*> m_descriptors;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
    pwr::DataElement* m_element = nullptr;
    const pwr::DataDescriptor* m_neitherDescriptor = nullptr;
    const pwr::DataDescriptor* m_unknownDescriptor = nullptr;
    bool m_firstSample = true;
    // The three counter words of the current sample and their deltas.
    uint64_t m_current[3] = {};
    uint64_t m_delta[3] = {};
    // The descriptors of the three counters, looked up once per run.
    const pwr::DataDescriptor* m_bothDescriptor = nullptr;
    const pwr::DataDescriptor* m_cpuDescriptor = nullptr;
    const pwr::DataDescriptor* m_gpuDescriptor = nullptr;
    // The package entity of the last sample's processor, found once per run and processor.
    int m_packageCpu = -1;
    const pwr::EntityHandle* m_packageEntity = nullptr;
};
