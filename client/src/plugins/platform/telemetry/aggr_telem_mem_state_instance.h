// The worker of the memory-controller state feature: how the memory controller divided its
// DCLK cycles between self refresh, clock-enable power down and active during a collection.
//
// Each sample's counters are compared with the previous sample's (the first sample, and the
// first after a sleep or a sample that could not be read whole, are baselines): the DCLK count (its low and high halves, "RATIO-LOW" and "RATIO-HIGH" fields)
// grows by its delta times the multiplier, and the SR and CKE sums by the average delta of
// their fields. At the end one table gives each state's share in percent and in cycles.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feature_table/aggr_telem_value_instance.h"
#include "feature_table/unread_records.h"
#include "framework/pmt_helpers.h"
#include "framework/telemetry_fields.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class MetricMetadata;
class MsgMetadata;
class DataElement;
class TableMessage;
}  // namespace pwr

class AggrTelemMemStateInstance : public AggrTelemValueInstance {
  public:
    AggrTelemMemStateInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                              const std::string& note, const std::string& tag);
    ~AggrTelemMemStateInstance() override;

    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;

    // The totals so far, for tests.
    uint64_t dclkTotal() const { return m_dclkTotal; }
    uint64_t srSum() const { return m_srSum; }
    uint64_t ckeSum() const { return m_ckeSum; }

    // A state's row of the table: its share in percent and its cycles; valid is false when
    // no DCLK cycle was counted (the cells stay empty).
    struct StateRow {
        const char* name;
        double percent;
        uint64_t cycles;
    };
    // The rows, by state name, from the DCLK total, the SR sum and the CKE sum; `overcounted`
    // tells that SR and CKE together exceed the DCLK total. The shares are of the part of the
    // time that `measuredShare` is (below 1 in a run with time not measured).
    static std::vector<StateRow> stateRows(uint64_t dclk, uint64_t srSum, uint64_t ckeSum, bool& overcounted,
                                           double measuredShare = 1.0);

  private:
    // Takes the counters' raw values of a whole sample as the ones the next counts from.
    void takeBaseline_i(const uint8_t* payload, std::size_t counters, uint64_t tsc);

    // How one IP of a counter is used.
    enum class Use : uint8_t { RatioLow, RatioHigh, SelfRefresh, ClockEnable, None };
    struct Field {
        Use use;
        uint8_t msb;
        uint8_t lsb;
        std::string name;
    };

    bool logEnabled(PWLogLevel level) const;
    int readCounterOrder(const pwr::MsgMetadata& record);
    int readSettings(const pwr::MetricMetadata& record);
    void buildLayout();
    void sendTable();
    // Whether the machine slept in (from, to].
    static bool sleptBetween(uint64_t from, uint64_t to);
    // Whether an interval of `cycles` (scaled DCLK cycles, `elapsed` timestamp ticks) is longer
    // than a self-refresh or clock-enable field can measure; each such field said once.
    bool outrun_i(uint64_t cycles, uint64_t elapsed, const pwr::SystemMetadata& system, std::size_t counters);
    // What the container is given: a baseline, a sample left out, a measured interval.
    void deliverBaseline_i(uint64_t tsc);
    void deliverNotMeasured_i(uint64_t tsc);
    int deliverInterval_i(uint64_t tsc, uint64_t cycles, uint64_t srAverage, uint64_t ckeAverage, uint64_t elapsed);
    // The time after the last sample, when the machine slept in it, is not measured.
    void settleTrailingSleep();

    std::string m_name;
    const pwr::Quantity* m_quantity;
    std::string m_title;
    std::string m_tag;

    std::vector<std::string> m_orderedCounters;
    pwr::IPMap m_counterIps;
    double m_multiplier = 0.0;

    // The fields of each counter in payload order, worked out on the first sample after the
    // metadata; a counter without IPs has none (and fails the sample).
    bool m_layoutValid = false;
    std::vector<std::vector<Field>> m_layout;
    std::vector<bool> m_hasIps;

    const pwr::SystemMetadata* m_system = nullptr;  // of the run, from initReports
    std::unique_ptr<pwr::Metric> m_metric;
    std::unique_ptr<pwr::TableMessage> m_table;
    // The states' elements, in the table's order (Active, CKE, SR), of the system entity.
    std::vector<std::unique_ptr<pwr::DataElement>> m_stateElements;
    bool m_deliveredAny = false;  // the container was given a first point
    std::vector<uint64_t> m_previous;  // the counters' raw values in the previous accepted sample
    bool m_hasBaseline = false;
    uint64_t m_previousTsc = 0;  // of the previous sample; 0 before the first
    bool m_measuring = false;    // a baseline was taken: time from here on is measured or Unknown
    uint64_t m_measuredTicks = 0;
    uint64_t m_unknownTicks = 0;  // time not measured: intervals that hold a sleep or a sample not read whole
    telemetry::UnreadRecords m_unread;
    pwr::UnreadWords m_allOnes;  // by counter: the records said to read all ones
    pwr::UnreadFields m_unreadFields;  // the fields said to read all ones
    pwr::CounterOutrun m_outrun;       // by counter and field: the fields said to be outrun
    uint64_t m_dclkTotal = 0;
    uint64_t m_srSum = 0;
    uint64_t m_ckeSum = 0;
    bool m_zeroDclkNoted = false;
};
