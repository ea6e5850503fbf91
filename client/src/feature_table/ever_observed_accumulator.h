// A summary for sampled-value metrics whose samples tell, per entity, whether it is "In State"
// or not: one table row per entity, "Y" when it was seen "In State" at least once during the
// run, "N" otherwise, in the order of each entity's first sample. The SLP_S0 debug metric and
// the S0ix and PMC status metrics of the platform library attach it to their containers.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "metrics/accumulator.h"
#include "metrics/data_element.h"

class EverObservedAccumulator : public pwr::Accumulator {
  public:
    EverObservedAccumulator() = default;

    // Nothing to set up: 0.
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& system) override;
    // Writes the table "<metric> Summary - Sampled: Ever Observed"; 0.
    int finalize(const pwr::Metric* metric) override;
    // Takes in the current sampling point. An element whose value is no handle is skipped
    // (with a warning) and the point's result is 1; the others are recorded.
    int processMessage(const pwr::Metric* metric) override;

    // Entity names in the order of their first sample, and their flags (tests).
    const std::vector<std::string>& entityOrder() const { return m_entityOrder; }
    const std::map<std::string, uint64_t>& everObserved() const { return m_everObserved; }

  private:
    // What the elements of one (entity, descriptor) pair of the container file under: the
    // flag of the entity's name, and the state handle last met with the pair and whether it
    // is the "In State" one, so that a pair keeping its state costs no name comparison.
    struct PairEntry {
        uint64_t* flag = nullptr;
        bool stateKnown = false;
        uint64_t stateId = 0;
        bool inState = false;
    };
    // The entry of the element's pair, made (and its name filed) when the pair is new.
    PairEntry& entryOf_i(const pwr::DataElement& element, bool inState);
    static bool namesInState_i(const pwr::Data& value);

    std::vector<std::string> m_entityOrder;
    std::map<std::string, uint64_t> m_everObserved;
    std::deque<PairEntry> m_entries;
    std::vector<PairEntry*> m_entryOfPair;  // by the container's pair number; null while not met
};
