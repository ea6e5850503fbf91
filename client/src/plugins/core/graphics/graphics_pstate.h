// The P-state side of the integrated graphics plug-in: the GPU frequency read from its
// frequency register at every read point, and the P-states the operating system traces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

// Turns the raw frequency (and power-gating) words into MHz with the platform's parameters.
struct GraphicsFrequencyCalculator {
    std::vector<double> m_clockFreqMap;
    std::vector<uint32_t> m_refDividerMap;
    uint8_t m_clockFreqIdMask = 0;
    uint8_t m_clockFreqIdShift = 0;
    uint8_t m_statusFreqIdMask = 0;
    uint8_t m_statusFreqIdShift = 0;
    uint8_t m_renderGatedMask = 0;
    uint8_t m_mediaGatedMask = 0;
    uint8_t m_powerGatedShift = 0;
    uint8_t m_powerGatedMask = 0;
    uint32_t m_pllVc0 = 0;
    uint32_t m_freqUnit = 0;
    uint32_t m_freqMask = 0;
    uint32_t m_freqStartBit = 8;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    uint8_t m_gpllEnableMask = 0;
    uint8_t m_gpllEnableShift = 0;
    std::vector<uint32_t> m_hpllMap;
    uint32_t m_cckClock = 0;

    // MHz of one frequency word (and the power-gating word on the platforms that have one).
    float computeFrequency(uint32_t frequencyWord, uint32_t powerGatingWord) const;
    bool hasRequiredParameters() const;
};

// Fills the calculator from the init values; 0 when the platform's parameters are all there.
int readFrequencyParameters(GraphicsFrequencyCalculator& calculator, const pwr::MetadataValues& initValues);

// The platforms whose frequency comes from the power-gating and frequency words.
enum class GraphicsFrequencyClass { Pll, Gpll, Cck, Register };
GraphicsFrequencyClass graphicsFrequencyClass(const pwr::SystemMetadata* system);

class GraphicsPStateInstance {
  public:
    explicit GraphicsPStateInstance(int32_t pluginId);
    ~GraphicsPStateInstance();
    GraphicsPStateInstance(const GraphicsPStateInstance&) = delete;
    GraphicsPStateInstance& operator=(const GraphicsPStateInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs, std::vector<pwr::Metadata*>& metadatas,
                             const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system);
    int addMmioInputMsg(std::vector<pwr::InputMsg*>& inputMsgs, const pwr::OptionPairs& initValues);
    int createContainers(const pwr::SystemMetadata& system, const pwr::EntityHandle* iGpu);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* msg);
    int processTracedMsg(const pv_driver_msg* msg);
    bool recordTracedPState(uint64_t timestamp);
    int finalizeReports();

    void setInitValues(const pwr::MetadataValues& values) { m_initValues = values; }
    void setTracedMsgId(uint32_t id) { m_tracedMsgId = id; }

    // Read back by tests.
    uint32_t tracedFreqMHz() const { return m_tracedFreqMHz; }
    std::size_t tracedDescriptorCount() const { return m_tracedDescriptors.size(); }
    const GraphicsFrequencyCalculator* calculator() const { return m_frequencyCalculator; }

  private:
    int32_t m_pluginId;
    pwr::Metric* m_gfxPStateMetric = nullptr;
    GraphicsFrequencyCalculator* m_frequencyCalculator = nullptr;
    pwr::DataElement* m_pStateElement = nullptr;
    pwr::MetadataValues m_initValues;
    uint32_t m_tracedMsgId = 0xFFFFFFFFu;
    uint32_t m_tracedFreqMHz = 0;
    pwr::Metric* m_tracedPStateMetric = nullptr;
    pwr::DataElement* m_tracedElement = nullptr;
    std::map<uint32_t, const pwr::DataDescriptor*> m_tracedDescriptors;
    uint64_t m_stopTsc = 0;
    // Words read all ones (not read: 0 the frequency, 1 the power-gating word, 2 the MMIO
    // base), and the
    // timestamp of the last message, from which the first sample read after such ones counts.
    pwr::UnreadWords m_unread{"hw-igfx-pstate"};
    std::map<std::string, std::string> m_pairs;  // decoding space of a traced message
};
