// What the five built-in accumulators share: the sample-count summariser that a summary
// list holding SAMPLE-COUNT gets, the clock frequency and unit suffix that initialize
// takes, the first steps of processMessage, the notes of the tables they build, and the
// record of the entities and descriptors they met.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/accumulator.h"
#include "metrics/sample_count_summarizer.h"

class BuiltInAccumulator : public pwr::Accumulator {
  public:
    ~BuiltInAccumulator() override;

    // The sample counter measures no sampling interval across the time.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

  protected:
    // The flags are those of the summariser, made only with `sampleCount`.
    BuiltInAccumulator(bool sampleCount, bool sampledTitle, bool withIntervals, bool entityOnly);

    // The clock frequency, the unit suffix, then the summariser's initialize (whose
    // result does not count).
    void initializeCommon_i(const pwr::Metric* metric, const pwr::SystemMetadata& metadata);
    // Whether the accumulator takes the data point, after the summariser counted it. It does
    // not with no summaries (a DEBUG line).
    [[gnu::always_inline]] bool takesDataPoint_i(const pwr::Metric* metric, bool noSummaries) {
        if (noSummaries) {
            skipDataPoint_i(metric);
            return false;
        }
        if (m_summarizer) {
            m_summarizer->countDataPoint(metric->getData());
        }
        return true;
    }
    void finalizeSampleCount_i(const pwr::Metric* metric);
    // A notes object made from the table settings, kept until the accumulator goes.
    pwr::TextNotes* newNotes_i(const pwr::TableInfo& info);

    // The DEBUG line of a data point not taken for want of summaries.
    void skipDataPoint_i(const pwr::Metric* metric) const;

    std::unique_ptr<SampleCountSummarizer> m_summarizer;
    std::string m_unitSuffix;
    double m_clockMHz = 0.0;

  private:

    std::vector<std::unique_ptr<pwr::TextNotes>> m_tableNotes;
};

// The entities and descriptors an accumulator met in data and in the metric's entity-
// descriptor combinations, in ascending id.
struct MetHandles {
    std::map<uint64_t, const pwr::EntityHandle*> entities;
    std::map<uint64_t, const pwr::DataDescriptor*> descriptors;
    bool dataWithoutDescriptor = false;

    // Records the entity and descriptor of an element (the first handle of an id stays).
    void meet(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor);
    void addCombinations(const pwr::Metric* metric);
    // The descriptor ids that get tables, ascending: 0 for data without a descriptor (also
    // beside named descriptors, so that it is never hidden) or when there is no
    // descriptor at all, then every descriptor.
    std::vector<uint64_t> descriptorGroups() const;
};
