// PCH IP power-gating status: for every IP block of the platform controller hub named in the
// configuration, whether the PMC sees it power gated at each sample (three 32-bit power-gating
// registers), one combined value for the CSME, and the raw values of the three power-gating
// acknowledge registers (PPASR).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

inline constexpr const char* kPCHIPStatusUuid = "07e7ca80-14a5-11e7-9598-0800200c9a66";

class PCHIPStatus : public SingleCapabilityPlugin {
  public:
    class Impl;
    static constexpr std::size_t kGatingRegisters = 3;
    static constexpr std::size_t kAckRegisters = 3;

    PCHIPStatus();

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class PCHIPStatus::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Finalises both containers; 1 when either fails.
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  private:
    // One IP block of a power-gating register; a CSME block has no entity of its own.
    struct Block {
        std::string name;
        unsigned bit;
        const pwr::EntityHandle* entity;
        bool csme;
    };

    // The blocks of each power-gating register from the bit maps; a block named after
    // initReports has no entity.
    void buildBlocks();
    int record(pwr::Metric& container, pwr::DataElement& element, const pwr::EntityHandle* entity, uint64_t t,
               uint64_t duration, const pwr::DataDescriptor* state, uint64_t raw);
    // The combined CSME value of the sample from the agents' bits; false when a register or
    // agent it needs is missing.
    bool csmeAgentsGated(const uint8_t* payload, std::size_t words) const;
    // The registers' payload positions from the index map (-1: none), looked up once.
    void resolvePositions();
    // The word at the position; false when there is none, it lies beyond the payload, or it
    // reads all ones (it was not read: no status sets every bit), which is said once.
    bool wordAt(int position, const uint8_t* payload, std::size_t words, uint32_t& word) const;
    // By payload position: the registers said to read all ones.
    mutable pwr::UnreadWords m_unread{"pch-ip-status"};

    pwr::Metric* m_gatedContainer = nullptr;
    pwr::Metric* m_ppasrContainer = nullptr;
    std::unique_ptr<EverObservedAccumulator> m_everObserved;
    pwr::DataElement* m_gatedElement = nullptr;
    pwr::DataElement* m_ppasrElement = nullptr;
    std::map<std::string, const pwr::EntityHandle*> m_entities;
    std::map<std::string, unsigned> m_registerPositions;                    // register name -> word
    std::array<std::map<std::string, unsigned>, kGatingRegisters> m_bits;  // IP block -> bit
    std::map<std::string, unsigned> m_csmeAgents;                           // agent -> bit
    const pwr::DataDescriptor* m_states[2] = {nullptr, nullptr};            // Not In State, In State
    // Since initReports: per power-gating register its blocks in name order; the CSME entity
    // when the configuration watches the CSME.
    std::array<std::vector<Block>, kGatingRegisters> m_blocks;
    const pwr::EntityHandle* m_csmeEntity = nullptr;
    std::array<const pwr::EntityHandle*, kAckRegisters> m_ackEntities{};
    std::array<int, kGatingRegisters> m_gatingPositions{-1, -1, -1};
    std::array<int, kAckRegisters> m_ackPositions{-1, -1, -1};
};
