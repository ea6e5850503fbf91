// PMC power status: for every configured component, whether the power-management controller
// reports it power gated, in D3 and in D0i3 at each sample, from three 64-bit status words
// that one input message reads. Each kind has its own components (bit positions given by the
// configuration), its own container and an Ever Observed table.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feature_table/ever_observed_accumulator.h"
#include "plugins/platform/pmc/single_capability_plugin.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

inline constexpr const char* kPMCPowerStatusUuid = "0660e590-1bba-11e7-9598-0800200c9a66";

class PMCPowerStatus : public SingleCapabilityPlugin {
  public:
    class Impl;
    static constexpr std::size_t kKinds = 3;  // power gated, D3, D0i3

    PMCPowerStatus();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class PMCPowerStatus::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    std::array<pwr::Metric*, kKinds> m_containers{};
    std::array<std::unique_ptr<EverObservedAccumulator>, kKinds> m_everObserved;
    bool m_reportsMade = false;  // initReports made the containers of every kind with components
    std::array<std::map<std::string, unsigned>, kKinds> m_bits;  // component name -> bit
    std::map<std::string, unsigned> m_wordPositions;             // kind key -> payload word
    // Per kind, in name order: each component's bit and its element, which entity it is and
    // the state it was in at the last sample; the elements of a kind are one sampling point.
    std::array<std::vector<unsigned>, kKinds> m_componentBits;
    std::array<std::vector<pwr::DataElement*>, kKinds> m_elements;
    std::array<int, kKinds> m_positions{-1, -1, -1};             // payload word per kind; -1 none
    const pwr::DataDescriptor* m_states[2] = {nullptr, nullptr};  // Not In State, In State
    pwr::UnreadWords m_unread{"pmc-ip-status"};  // by kind: the status words said to read all ones
};
