// The built-in accumulator of SampledDelta metrics. At each sampling point such a metric
// reports, per entity and descriptor, how much a counter grew since the previous point
// (energy, bytes, operations) with the length of the interval. The accumulator sums
// amounts and intervals per entity-descriptor key and reports each key's total and its
// average rate: the total per second converted to the rate quantity of the metric's
// quantity (millijoules to milliwatts, say). Without a rate quantity it reports the
// totals alone (TOTAL-DELTA).
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/built_in_accumulator.h"
#include "runtime/data.h"

class SampledDeltaAccumulator : public BuiltInAccumulator {
  public:
    enum Summary : uint8_t {
        SampleCount = 0,
        AverageRateTotal = 1,
        TotalDelta = 2,
    };
    // The table-type keywords of the output configuration, by Summary value.
    static const std::vector<std::string>& keywords();

    explicit SampledDeltaAccumulator(std::list<Summary> summaries);
    bool givesTables() const override { return !m_summaries.empty(); }
    ~SampledDeltaAccumulator() override;

    // Also fixes the summary list: AVERAGE-RATE-TOTAL when a rate can be computed,
    // TOTAL-DELTA in its place when it cannot.
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    // 1 when the summariser fails.
    int processMessage(const pwr::Metric* metric) override;
    // A key with time not measured keeps its row, also when none of its samples was measured.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

  private:
    struct KeySums {
        const pwr::EntityHandle* entity = nullptr;
        const pwr::DataDescriptor* descriptor = nullptr;
        uint64_t samples = 0;
        double duration = 0.0;  // ticks
        pwr::Data delta;
        bool notMeasured = false;  // some of its time was not measured
    };
    // The key's row, made when first met.
    KeySums& rowOf_i(const pwr::DataElement& element);
    // Whether the rows with data were measured over the same time (within the spread of polls
    // taken at slightly different instants): only then do their totals add up.
    bool rowsMeasuredAlike_i() const;
    // Pushes the row of a key none of whose time was measured: its key, no rate or total.
    void pushUnmeasuredRow_i(pwr::TableMessage& table, const KeySums& sums) const;

    void setUpRates_i(const pwr::Metric* metric);
    // The key's average rate; false when its duration or the clock is 0.
    bool averageRate_i(const KeySums& sums, double& rate) const;
    // Enters the metric's entity-descriptor combinations into the rows.
    void addCombinations_i(const pwr::Metric* metric);
    // Whether any element had a descriptor: the tables then have a descriptor column.
    bool hasDescriptors_i() const { return !m_met.descriptors.empty(); }
    void addKeyColumns_i(pwr::TableMessage& table, const pwr::Metric* metric) const;
    // Sets the key cells of a row, and the "Total" row's when sums is null.
    void setKeyCells_i(pwr::TableMessage& table, const KeySums* sums) const;
    void createAverageRateTotalTable(const pwr::Metric* metric, const pwr::TableInfo& info);
    void createTransposedAverageRateTotalTable(const pwr::Metric* metric, const pwr::TableInfo& info);
    void createTotalDeltaTable(const pwr::Metric* metric, const pwr::TableInfo& info);

    std::string m_rateUnitSuffix;
    std::map<uint64_t, KeySums> m_rows;  // by key, from data and the combinations
    std::unordered_map<uint64_t, KeySums*> m_rowOfKey;
    std::vector<KeySums*> m_rowOfPair;  // by the container's pair number; null while not met
    double m_rateFactor = 1.0;
    std::list<Summary> m_summaries;
    bool m_ratesSetUp = false;
    MetHandles m_met;  // the entities and descriptors met in data
};
