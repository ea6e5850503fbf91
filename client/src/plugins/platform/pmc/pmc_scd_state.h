// South-complex device states: at each sample, which power islands of the South Complex are
// enabled and which of its devices are in D0i0 or D0i3, from three 32-bit status words whose
// layout is built in. The feature reads no metadata; its message comes from the configuration.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

inline constexpr const char* kPMCSCDStateUuid = "a3db7c21-6c1d-431b-8aa7-51c7fea834e2";

class PMCSCDState : public SingleCapabilityPlugin {
  public:
    class Impl;

    PMCSCDState();

    // The object is made here only; metadata, resets and the collection set-up keep the
    // defaults of every metric plug-in (a sample at a reset is consumed before process).
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class PMCSCDState::Impl : public SingleCapabilityImpl {
  public:
    static constexpr std::size_t kWords = 3;  // power islands, D0ix word 1, D0ix word 2

    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata*) override { return 0; }
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Finalises both containers; 1 when either fails.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    // One reported bit: its word, its bit in the word and its element. Every sample hands
    // each device over in this order (word 0, 1, 2; bits ascending), which lets the containers
    // find the devices again without a lookup.
    struct Device {
        uint8_t word;
        uint8_t bit;
        pwr::DataElement* element;
    };

    std::vector<Device> m_devices;
    // The elements of each container's sampling point, in the devices' order: the islands
    // (word 0) and the D0ix devices (words 1 and 2).
    std::vector<pwr::DataElement*> m_islandElements;
    std::vector<pwr::DataElement*> m_d0ixElements;
    pwr::Metric* m_islands = nullptr;
    pwr::Metric* m_d0ix = nullptr;
    const pwr::DataDescriptor* m_islandStates[2] = {nullptr, nullptr};  // ENABLED, DISABLED
    const pwr::DataDescriptor* m_d0ixStates[2] = {nullptr, nullptr};    // D0i0, D0i3
};
