// The worker of one latency tolerance (LTR) feature of telemetry aggregators: the SoC's, a
// discrete graphics device's or the compute die's. It reads from metadata the counters, the
// component fields they pack (with their Q-formats) and the LTR thresholds; turns each sample
// into one LTR text per component ("No LTR", or nanoseconds) in a sampled-value metric, with
// the latency histogram where the feature asks for it; and keeps each component entity's
// minimum and maximum for the summary tables it publishes at the end.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "plugins/platform/telemetry/telemetry_components.h"
#include "runtime/unread_words.h"

class LatencyAccumulator;
class WriterStream;

namespace pwr {
class InputMsg;
class Metadata;
class MetricMetadata;
class Metric;
struct SystemMetadata;
}  // namespace pwr

// One row of the thresholds table: a state and its threshold in microseconds.
struct LtrThreshold {
    std::string state;
    uint64_t value = 0;
};

class AggrTelemSocLtrInstance {
  public:
    AggrTelemSocLtrInstance(int pluginSid, int metricId, std::string name, std::string title,
                            std::string thresholdsTitle, std::string summaryTitle, bool latencyHistogram);
    ~AggrTelemSocLtrInstance();
    AggrTelemSocLtrInstance(const AggrTelemSocLtrInstance&) = delete;
    AggrTelemSocLtrInstance& operator=(const AggrTelemSocLtrInstance&) = delete;

    // One metadata record with the feature's pairs; always 0.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // The thresholds table, the Min/Max table where the feature has one, then the metric.
    int finalizeReports();
    // A reset changes nothing: its sample is processed as any other.
    int reset(uint8_t, uint64_t, const pwr::SystemMetadata&) { return 0; }

    // The text of a raw LTR field value of the component field: "No LTR" for 0 and all ones,
    // else nanoseconds (microseconds in the field's Q-format, or whole, times 1000).
    std::string ltrValueText(const std::string& field, uint64_t value) const;
    void addThresholdsTable();
    void addMinMaxTable();

    const std::vector<LtrThreshold>& thresholds() const { return m_thresholds; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::string& summaryTitle() const { return m_summaryTitle; }

  private:
    bool logEnabled(PWLogLevel level) const;
    int readPairs(const pwr::MetricMetadata& record);
    // The state's text in the thresholds table.
    std::string stateText(const std::string& state) const;
    // Whether the machine slept since the previous sample (which the sample at `timestamp`
    // becomes).
    bool sleptSince(uint64_t timestamp);

    int m_pluginSid;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_thresholdsTitle;
    std::string m_summaryTitle;
    bool m_latencyHistogram;

    TelemetryComponents m_components;
    std::vector<LtrThreshold> m_thresholds;
    LtrMinMaxTable m_extremes;  // nanoseconds per component entity (type 0)
    std::unique_ptr<LatencyAccumulator> m_histogram;
    std::unique_ptr<pwr::Metric> m_metric;  // after the accumulator: the metric goes first
    std::string m_text;                     // the value text being set
    uint64_t m_previousTsc = 0;             // of the previous sample; 0 before the first
    std::vector<uint8_t> m_given;           // by component: a value was given to the metric
};
