// The built-in accumulator of TracedEvent metrics. Each element records that an event
// happened on an entity, optionally for a descriptor; its value usually refers to the
// event's handle, whose name is the event name (values of other kinds have the empty
// name). The accumulator counts elements per entity-descriptor key and value, and builds
// the sample-count table (through its summariser), the event counts per event name and
// entity (one table per descriptor) and the ten most frequent values of each key.
#pragma once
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

class TracedEventAccumulator : public BuiltInAccumulator {
  public:
    enum Summary : uint8_t {
        SampleCount = 0,
        EventNameCounts = 1,
        TopTenEvent = 2,
    };
    // The table-type keywords of the output configuration, by Summary value.
    static const std::vector<std::string>& keywords();

    explicit TracedEventAccumulator(std::list<Summary> summaries);
    bool givesTables() const override { return !m_summaries.empty(); }
    ~TracedEventAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    // 1 when the summariser fails.
    int processMessage(const pwr::Metric* metric) override;

  private:
    struct KeyCounts {
        const pwr::EntityHandle* entity = nullptr;
        const pwr::DataDescriptor* descriptor = nullptr;
        uint64_t count = 0;
        std::unordered_map<pwr::Data, uint64_t, pwr::DataHash> values;
        pwr::RecentValues<uint64_t> recent;  // the counts of the values met last
    };

    void createEventNameCountTable(const pwr::Metric* metric, const pwr::TableInfo& info);
    void createTopEventTable(const pwr::Metric* metric, const pwr::TableInfo& info);

    pwr::DataType m_valueType = pwr::DataType::NONE;
    std::map<uint64_t, KeyCounts> m_keys;  // by key
    std::unordered_map<uint64_t, KeyCounts*> m_keyIndex;
    std::vector<KeyCounts*> m_keyOfPair;  // by the container's pair number; null while not met
    MetHandles m_met;
    std::list<Summary> m_summaries;
};
