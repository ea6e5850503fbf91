// The built-in accumulator of TracedValueTransition metrics. Such a metric receives one
// element per traced transition point: the entity, optionally a descriptor naming the
// traced quantity, the value and the duration since the pair's previous transition
// point (from the collection's begin for the first). The accumulator attributes each
// element's duration to its value and counts the element as one entry into it, unless its
// period began before a slice's start (the state in force there was entered before it). An
// element's duration is the time that ended at its transition point, so the time after a
// pair's last transition point belongs to a state nobody reported and counts in no table.
//
// Tables, one per descriptor: residency per value in percent of the pair's traced time,
// in milliseconds, or both (normal or transposed layout), and entry counts per value with
// a "Total" row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/built_in_accumulator.h"
#include "metrics/distinct_values.h"
#include "metrics/recent_values.h"
#include "runtime/data.h"

class TracedTransitionAccumulator : public BuiltInAccumulator {
  public:
    enum Summary : uint8_t {
        ResidencyPercentage = 0,
        ResidencyMillisecond = 1,
        TransitionCounts = 2,
        ResidencyCombined = 3,
    };
    // The table-type keywords of the output configuration, by Summary value.
    static const std::vector<std::string>& keywords();

    explicit TracedTransitionAccumulator(std::list<Summary> summaries);
    bool givesTables() const override { return !m_summaries.empty(); }
    ~TracedTransitionAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;
    // A state's time nothing measured is the pair's "Unknown" (the metric's own state of that
    // name, else one added); a number's time only leaves the traced time.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

  private:
    struct ValueSums {
        uint64_t time = 0;  // ticks
        uint64_t entries = 0;
    };
    struct KeySums {
        uint64_t entries = 0;                              // of states entered in the window
        uint64_t elements = 0;                             // every element met, entered or not
        uint64_t tracedTime = 0;                           // ticks
        pwr::DistinctValues* values = nullptr;             // the values of the key's descriptor id
        std::unordered_map<uint32_t, ValueSums> perValue;  // by the value's index
        pwr::RecentValues<ValueSums> recent;               // the sums of the states met last
    };
    // The residency of entity E at value V of descriptor id D.
    struct Cell {
        bool keyHasEntries = false;
        bool percentValid = false;
        double percent = 0.0;
        bool timeValid = false;
        double time = 0.0;
    };

    KeySums& keySumsOf_i(const pwr::DataElement& element);
    const pwr::DataDescriptor* unknownState_i(const pwr::Metric* metric);
    std::vector<pwr::ListedValue> valueList_i(const pwr::Metric* metric, uint64_t descriptorId) const;
    Cell cell_i(uint64_t entityId, uint64_t descriptorId, uint32_t index) const;
    uint64_t entries_i(uint64_t entityId, uint64_t descriptorId, uint32_t index) const;
    std::string title_i(const pwr::Metric* metric, const pwr::TableInfo& info, const std::string& summaryText,
                        uint64_t descriptorId) const;
    void createResidencyTables_i(const pwr::Metric* metric, const pwr::TableInfo& info, bool percent,
                                 bool time);
    void createNormalResidencyTable_i(const pwr::Metric* metric, const std::string& title,
                                      const pwr::TextNotes* notes, uint64_t descriptorId, bool percent,
                                      bool time);
    void createTransposedResidencyTable_i(const pwr::Metric* metric, const std::string& title,
                                          const pwr::TextNotes* notes, uint64_t descriptorId, bool percent,
                                          bool time);
    void createEntryCountTables_i(const pwr::Metric* metric, const pwr::TableInfo& info);

    pwr::DataType m_valueType = pwr::DataType::NONE;
    std::unordered_map<uint64_t, KeySums> m_keys;
    std::vector<KeySums*> m_keyOfPair;  // by the container's pair number; null while not met
    std::map<uint64_t, pwr::DistinctValues> m_valuesPerDescriptor;
    MetHandles m_met;
    std::list<Summary> m_summaries;
    const pwr::DataDescriptor* m_unknownState = nullptr;
};
