// The idle and busy duration histograms of one OS C-state container: every interval a node
// spent in a state, sorted into duration buckets per node and state, written to the
// wakeup-analysis CSV file at the end as hit counts and as times. The part of an interval the
// container takes out as not measured (a sleep) is "Unknown": with the rest of the interval
// when that is "Unknown" too, else as an interval of its own. In a slice, a period cut at an
// edge counts its time in the window in the bucket of its whole length (as far as it is known:
// one still open at the stop ends there), and a hit only when it began in the window.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "metrics/accumulator.h"
#include "plugins/core/os_traced/duration_histogram.h"

class CStateHistogramAccumulator : public pwr::Accumulator {
  public:
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;

    // The text of one pass: 0 hit counts, 1 times.
    std::string buildPass(const pwr::Metric* metric, int pass) const;
    // Counts one interval of an entity in a state key ("0" to "4" or "Unknown").
    void addInterval(const std::string& entity, const std::string& stateKey, uint64_t duration);
    // Counts `time` of a period `length` long in the column of its length, and one hit only
    // when the period was `entered` in the window.
    void addPeriod(const std::string& entity, const std::string& stateKey, uint64_t length, uint64_t time,
                   bool entered);

  private:
    DurationHistogram& histogramOf(const std::string& entity, const std::string& stateKey);

    float m_clockMHz = 0.0f;
    std::map<std::string, std::map<std::string, DurationHistogram>> m_histograms;
    // The state key of each descriptor met, by the handle's unique id.
    std::map<uint64_t, std::string> m_stateKeys;
    // The ticks of each entity's next interval that the container took out as not measured.
    std::map<const pwr::EntityHandle*, uint64_t> m_notMeasured;
};
