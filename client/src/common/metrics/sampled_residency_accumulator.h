// The built-in accumulator of SampledResidency metrics. At each sampling point a metric
// of this type reports, per entity, the clock ticks spent in each state since the
// entity's previous sampling point, each element carrying the length of that interval.
// The accumulator sums the ticks per (entity, state) and the intervals per entity, and
// at the end builds residency tables: the share of time per state in percent, the time
// per state in milliseconds, or both, each in a normal layout (one push per state, one
// row per entity) or a transposed one (one push per entity, columns per state).
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/built_in_accumulator.h"

class SampledResidencyAccumulator : public BuiltInAccumulator {
  public:
    enum Summary : uint8_t {
        SampleCount = 0,
        ResidencyPercentage = 1,
        ResidencyMillisecond = 2,
        ResidencyCombined = 3,
    };
    // The table-type keywords of the output configuration, by Summary value.
    static const std::vector<std::string>& keywords();

    explicit SampledResidencyAccumulator(std::list<Summary> summaries);
    bool givesTables() const override { return !m_summaries.empty(); }
    bool showsTime() const override {
        return std::any_of(m_summaries.begin(), m_summaries.end(), [](Summary s) { return s != SampleCount; });
    }
    bool countsReadings() const override {
        return std::find(m_summaries.begin(), m_summaries.end(), SampleCount) != m_summaries.end();
    }
    ~SampledResidencyAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    // 1 for a value that is not in clock ticks (UINT) or a summariser failure.
    int processMessage(const pwr::Metric* metric) override;
    // The time is the entity's "Unknown": it adds to the entity's intervals and to that state.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

    // The largest share of its measured time that an entity's states add up to (of an entity
    // that counts several devices, per device), and that entity; 0 and null while no entity
    // has measured time. A share above 1 is a table whose states sum past its measured time
    // (their percentages past 100 less Unknown's).
    double largestStateSum(const pwr::Metric* metric, const pwr::EntityHandle*& entity) const;

  private:
    struct EntitySums {
        uint64_t duration = 0;   // ticks of the entity's sampling intervals, measured or not
        uint64_t lastPoint = 0;  // the data point whose interval was counted last
        double unknown = 0.0;    // ticks nothing measured
    };
    struct KeySums {
        uint64_t samples = 0;
        uint64_t residency = 0;  // ticks spent in the state
        EntitySums* entity = nullptr;
    };

    // The sums of the element's key, made when the key is new.
    KeySums& keySumsOf_i(const pwr::DataElement& element);
    EntitySums& entitySumsOf_i(const pwr::EntityHandle* entity);
    // The state that shows the time nothing measured: the metric's own "Unknown", else one
    // added to the states; null while no entity has such time.
    const pwr::DataDescriptor* unknownState_i();
    void addCombinations_i(const pwr::Metric* metric);
    // The percentage and time of entity and state; false each when it cannot be shown.
    void cellValues_i(const pwr::EntityHandle* entity, const pwr::DataDescriptor* state, bool& percentValid,
                      double& percent, bool& timeValid, double& time) const;
    void createTable_i(const pwr::Metric* metric, Summary summary);
    void createNormalTable_i(const pwr::Metric* metric, const pwr::TableInfo& info, const std::string& title,
                             bool percent, bool time);
    void createTransposedTable_i(const pwr::Metric* metric, const pwr::TableInfo& info,
                                 const std::string& title, bool percent, bool time);

    // The sums lie side by side in the order first met; the maps find them by key and by
    // entity id.
    std::deque<KeySums> m_keySumStore;
    std::deque<EntitySums> m_entitySumStore;
    std::unordered_map<uint64_t, KeySums*> m_keySums;
    std::vector<KeySums*> m_byPair;  // by the container's pair number; null while not met
    std::unordered_map<uint64_t, EntitySums*> m_entitySums;
    std::map<uint64_t, const pwr::EntityHandle*> m_entities;
    std::vector<const pwr::DataDescriptor*> m_states;
    std::list<Summary> m_summaries;
    uint64_t m_points = 0;
    bool m_hasUnknown = false;  // an entity has time nothing measured
    const pwr::DataDescriptor* m_unknownState = nullptr;
};
