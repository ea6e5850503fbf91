// The integrated graphics state plug-in: how long the render and media engines spent in
// each of their C-states and how many graphics slices were active, from the GPU's
// memory-mapped residency counters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "metrics/metric.h"
#include "plugins/core/graphics/graphics_pstate.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

// The C-state side of the plug-in: collection set-up, parameters, containers and samples.
class GraphicsCStateInstance {
  public:
    explicit GraphicsCStateInstance(int pluginId);
    ~GraphicsCStateInstance();
    GraphicsCStateInstance(const GraphicsCStateInstance&) = delete;
    GraphicsCStateInstance& operator=(const GraphicsCStateInstance&) = delete;

    // Builds the one message of counter reads; 0 when it was added, 1 otherwise.
    int initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs, std::vector<pwr::Metadata*>& metadatas,
                             const pwr::OptionPairs& initValues);
    int createContainers(const pwr::SystemMetadata& system, const pwr::EntityHandle* iGpu);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* msg);
    int finalizeReports();
    // True when a ConfigDB platform lacks what the GPU clock needs.
    bool readParameters(const pwr::SystemMetadata& system);
    void addResidencyWarningNote();

    void setInitValues(const pwr::MetadataValues& values) { m_initValues = values; }
    // The residency warning note is shown once per post-processing.
    static void resetResidencyNote();

    // Read back by tests.
    uint8_t counterCount() const { return m_counterCount; }
    float gpuClockMHz() const { return m_gpuClockMHz; }
    float scalingFactor() const { return gfxCStateScalingFactor; }
    const std::vector<std::string>& ipNames() const { return m_ipNames; }
    const std::vector<std::string>& cStateNames() const { return m_cStateNames; }
    const std::vector<uint32_t>& sliceBits() const { return m_sliceBits; }
    const std::vector<double>& gpuFreqMap() const { return m_gpuFreqMap; }
    bool layoutUsable() const { return m_layoutUsable; }

  private:
    bool checkLayout();
    // The residency in TSC ticks that counter i's change from prev to cur stands for (0 when
    // the counters cannot be converted); warns of a wrapped counter and of a residency longer
    // than the sample.
    [[gnu::always_inline]] inline uint64_t counterResidency_i(uint32_t i, uint32_t cur, uint32_t prev,
                                                              uint64_t duration, bool convert,
                                                              bool clockTicks) const;
    // The warning of a residency longer than its sample.
    [[gnu::cold]] void warnLongResidency_i(uint32_t i, uint64_t r, uint64_t delta, uint64_t duration,
                                           bool clockTicks) const;
    // Gives the container the block's combinations, the first time.
    void announceBlock_i(uint32_t ip);
    // Why a sample does not measure an IP block: kNoGap when it does (or when the block is
    // powered down or was never measured).
    enum BlockGap : uint8_t { kNoGap = 0, kLeftOut = 1, kRebased = 2 };
    // Hands a valid sample to the containers, block by block.
    void handOver(uint64_t tsc, uint64_t duration, const uint64_t* residencies, uint32_t activeSlices,
                  uint64_t lastC0);
    // Tells the containers of a block the sample does not measure that its interval was not
    // measured: a counter read all ones (the sample is left out), or one read so before (this
    // reading is only the block's new baseline). 1 when a container refused it.
    int tellGap_i(uint32_t ip, uint64_t tsc, BlockGap gap, uint32_t activeSlices);
    // Says (once each) the counters of the block that read all ones beside others that read.
    [[gnu::cold]] void sayUnreadCounters_i(uint32_t ip);
    // Whether a counter of the block that the residencies use (C0 is derived) stepped back
    // further than a wrap in the interval from `from` to `tsc` explains at the counters' clock
    // (`width`): it was reset, the block's interval is not measured and the reading is its new
    // baseline (kRebased). Each such counter is said once, unless the interval holds a sleep,
    // after which counters start again as a matter of course. kNoGap when none was reset.
    [[gnu::cold]] BlockGap blockReset_i(uint32_t ip, uint64_t from, uint64_t tsc,
                                        const pwr::CounterWidth& width);
    // The name of counter i in the lines that speak of it: "<block> <state> residency counter".
    std::string counterName_i(uint32_t i) const;
    // Why the sample gives the slices of a measured block nothing: kNoGap when it gives them
    // their values.
    BlockGap sliceGap_i(uint32_t activeSlices) const;
    // The C-state values and the slice values of one IP block; 1 when a container refused one.
    int handOverStates_i(uint32_t ip, uint64_t tsc, uint64_t duration, const uint64_t* residencies);
    int handOverSlices_i(uint32_t ip, uint64_t tsc, uint64_t duration, uint32_t activeSlices, uint64_t lastC0);
    // Makes the slice elements of every IP block for each slice count that has a descriptor,
    // and for "Unknown".
    void prepareSliceElements_i();
    // Makes the slice elements of every IP block for a slice count whose descriptor was just made.
    void addSliceElements_i(uint32_t count);
    // The places of one IP block's slice elements: one per slice count, then "Unknown".
    std::size_t sliceStride_i() const { return m_sliceDescriptorOf.size() + 1; }

    int32_t m_pluginId;
    pwr::Metric* m_gfxCStateMetric = nullptr;
    pwr::Metric* m_gfxSliceMetric = nullptr;
    std::vector<pwr::DataElement*> m_cStateElements;
    std::vector<uint32_t> m_prevCounters;
    uint64_t m_prevTsc = 0;
    float m_maxNonTurboMHz = 0.0f;
    float m_minSampleMs = 20.0f;
    float m_gpuClockMHz = 0.0f;
    std::vector<double> m_gpuFreqMap;
    uint8_t m_gpuFreqBitMask = 0;
    uint8_t m_gpuFreqBitShift = 0;
    uint8_t m_rangeOffsetBit = 0;
    uint8_t m_cStateCount = 0;
    uint8_t m_ipCount = 0;
    uint8_t m_counterCount = 0;
    float gfxCStateScalingFactor = 1.0f;
    uint32_t m_sliceMask = 0;
    std::vector<std::string> m_ipNames;
    std::vector<uint32_t> m_sliceBits;
    std::vector<const pwr::EntityHandle*> m_ipEntities;
    std::vector<const pwr::DataDescriptor*> m_cStateDescriptors;
    std::vector<std::string> m_cStateNames;
    pwr::MetadataValues m_initValues;
    bool m_firstSample = true;
    std::map<uint32_t, const pwr::DataDescriptor*> m_sliceDescriptors;
    // The same descriptors by number of active slices, for the samples; null until met.
    std::vector<const pwr::DataDescriptor*> m_sliceDescriptorOf;
    // The slice elements by IP block, each block's by slice count and then "Unknown"
    // (sliceStride_i places a block); null for a count without descriptor.
    std::vector<std::unique_ptr<pwr::DataElement>> m_sliceElements;
    bool m_dataSeen = false;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;

    // The names, counts and parameters address every counter: false refuses the samples.
    bool m_layoutUsable = false;
    bool m_refusalWarned = false;
    bool m_saidUnlistedSlices = false;  // a slice code SLICE-CONCURRENCY-BITS does not list was said
    bool m_resetOccurred = false;
    // Working space of one sample, sized once with the layout.
    std::vector<uint32_t> m_current;
    std::vector<uint64_t> m_residencies;
    std::vector<uint64_t> m_sums;
    std::vector<uint8_t> m_blockValid;     // per IP block: measured in the current sample
    // Per IP block, why the current sample does not measure it (BlockGap).
    std::vector<uint8_t> m_blockGap;
    std::vector<uint8_t> m_blockMeasured;  // per IP block: measured in some sample
    std::vector<std::vector<pwr::Metric::EntityDescCombo>> m_blockCombinations;  // per IP block
    std::vector<uint8_t> m_blockAnnounced;  // per IP block: its combinations were given
    std::vector<uint64_t> m_blockLastSample;  // per IP block: the valid sample it was last measured in
    uint64_t m_validSamples = 0;              // the valid samples so far
    // The words said to read all ones: the slice concurrency word, and counter i as
    // kCounterWords + i.
    static constexpr uint64_t kSliceWord = 0;
    static constexpr uint64_t kCounterWords = 1;
    // The counter range word, which says whether the counters count GPU clocks / 256.
    static constexpr uint64_t kRangeWord = ~uint64_t{0};
    // Whether the counter range word has been read: until it is, counters that count GPU
    // clocks cannot be told in time.
    bool m_rangeKnown = false;
    pwr::UnreadWords m_unread{"hw-igfx-cstate"};
    pwr::CounterOutrun m_resets{"hw-igfx-cstate"};
    const pwr::DataDescriptor* m_unknownDescriptor = nullptr;
};

class GraphicsState : public MetricPlugin {
  public:
    GraphicsState();
    ~GraphicsState() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    // Drops both sides, the entity and a pending reset; the run builds the sides afresh from
    // its own metadata.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    int processPState(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    WriterStream* m_summaryStream = nullptr;
    GraphicsPStateInstance* m_pStateInstance = nullptr;
    bool m_pStateContainersReady = false;
    GraphicsCStateInstance* m_cStateInstance = nullptr;
    bool m_cStateContainersReady = false;
    const pwr::EntityHandle* m_iGpuEntity = nullptr;
};
