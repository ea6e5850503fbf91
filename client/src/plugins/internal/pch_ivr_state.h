// PCH idle voltage reduction: how long the PCH spent in each IVR state per sampling interval,
// from one 32-bit residency counter per state (100 us units) that the configured message of
// the capability reads; the time no counter claims is "No IVR".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kPchIvrStateFeature = "pch-ivr-state";
inline constexpr const char* kPCHIvrStateUuid = "08829727-c861-47a3-8fdc-04a18dd4e955";

class PCHIvrState : public SingleCapabilityPlugin {
  public:
    class Impl;

    PCHIvrState();

    // The message of the configuration is the plug-in's; it adds neither message nor metadata.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    // A sample at a reset timestamp is consumed by the reset.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class PCHIvrState::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    const std::vector<std::string>& stateNames() const { return m_stateNames; }
    const pwr::Metric* metric() const { return m_metric.get(); }

  private:
    // The residencies of the interval that ends at `timestamp`; 1 when one was refused.
    int deliverInterval(uint64_t timestamp, const uint8_t* payload, float clockMHz);

    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<std::string> m_stateNames;
    std::vector<const pwr::DataDescriptor*> m_descriptors;      // "No IVR", then one per state
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;  // one per descriptor
    const pwr::EntityHandle* m_entity = nullptr;
    uint64_t m_previousTsc = 0;
    std::vector<uint32_t> m_previous;  // raw counters of the previous sample; empty before the first
    std::vector<uint64_t> m_deltas;    // per counter, the interval's ticks (reused)
    // Per counter: its previous raw count was read (not all ones: a counter word that was not
    // read). Without a reading of every counter at both ends the interval is not measured.
    std::vector<uint8_t> m_previousRead;
    bool m_delivered = false;  // residencies were given to the container
    pwr::UnreadWords m_unread{kPchIvrStateFeature};  // by counter: the counters said to read all ones
    std::vector<uint8_t> m_announced;  // per state (No IVR first): given to the metric
    uint64_t m_counterCount = 0;       // N, fixed by the first non-empty sample
    // The counters' 32 bits in steps of 100 microseconds, from initReports on.
    pwr::CounterWidth m_width;
    double m_ticksPerMs = 0.0;
    pwr::CounterOutrun m_outrun{kPchIvrStateFeature};
};
