// The worker of one platform latency tolerance feature. At collection set-up it reads the
// PCH's LTR registers in the PMC's PWRM window at BEGIN, END and POLL and keeps the LTR
// ignore register's value as metadata. In post-processing every sample is decoded into
// nanoseconds per component (snoop and no-snoop) and per aggregate register (fast, slow and
// no snoop), reported by two sampled-value containers with an LTR histogram each and, at the
// end, one Ignore/Min/Max table each.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "runtime/unread_words.h"

struct pv_driver_msg;
class LatencyAccumulator;
class WriterStream;
class LtrMinMaxTable;

namespace pwr {
class DataElement;
class EntityHandle;
class InputMsg;
class Metadata;
class Metric;
class TableMessage;
struct SystemMetadata;
}  // namespace pwr

class PlatformLTRInstance {
  public:
    static constexpr uint8_t kNoReset = 5;

    PlatformLTRInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                        const std::string& tag);
    virtual ~PlatformLTRInstance();
    PlatformLTRInstance(const PlatformLTRInstance&) = delete;
    PlatformLTRInstance& operator=(const PlatformLTRInstance&) = delete;
    // The feature's name, and why a value the result holds is none the collection would have
    // taken (empty while every one is usable): the feature gives no table without it.
    const std::string& name() const { return m_name; }
    const std::string& storedValueFault() const { return m_storedValueFault; }

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    // Both containers are finalised; 1 when either failed.
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // Keeps the reset for the sample of its timestamp; always 0.
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // "Yes" or "No " by the component's ignore bit; "   " without one, or without the ignore
    // register's value; "Unknown" for a component with a bit when the register read all ones
    // (at collection a read that failed is kept so).
    std::string getIgnoreText(const std::string& component) const;

    // Reading access for the tests.
    const std::map<std::string, uint32_t>& counterPositions() const { return m_counterPositions; }
    const std::map<std::string, int32_t>& ignoreBits() const { return m_ignoreBits; }
    uint32_t ignoreRegister() const { return m_ignoreRegister; }

  private:
    int recordAggregate(int k, const uint64_t values[3], const bool recorded[3], uint64_t timestamp, bool unknown);
    int setAggregateValue(pwr::Metric& container, const pwr::EntityHandle* entity, const std::string& text,
                          uint64_t timestamp);
    void updateAggregateMinMax(int k, int j, uint64_t value);
    std::string getAggregateMinText(int k, int j) const;
    std::string getAggregateMaxText(int k, int j) const;
    int pushMinMaxTable(int i);
    // Says once per counter, at the default verbosity, that it read all ones.
    void sayUnread(const char* counter, uint32_t position);
    // Warns once per run for a configuration fault met while decoding.
    void warnOnce(bool& warned, const char* text, const std::string& counter, uint64_t timestamp);

    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;

    uint32_t m_ignoreRegister = 0;
    bool m_hasIgnoreRegister = false;
    // Why the ignore register the result holds is no word of it (then it is taken as not read).
    std::string m_ignoreRegisterFault;
    // Why a configuration value the result holds is none the collection would have taken; the
    // feature gives no table then.
    std::string m_storedValueFault;
    std::array<std::unique_ptr<pwr::Metric>, 2> m_ltrMetrics;  // "Snoop", "No-Snoop"
    std::array<std::unique_ptr<LatencyAccumulator>, 2> m_accumulators;
    std::unique_ptr<pwr::DataElement> m_ltrElement;
    std::unique_ptr<LtrMinMaxTable> m_componentMinMax;
    // Whether the sample being processed holds extremes: it lies in the run's window and was
    // not taken while the machine slept (LtrMinMaxTable::takes).
    bool m_takesExtremes = false;
    std::array<std::unique_ptr<pwr::TableMessage>, 2> m_minMaxTables;

    std::map<std::string, uint32_t> m_counterPositions;  // counter name -> payload position
    std::map<uint32_t, const pwr::EntityHandle*> m_componentEntities;
    std::array<std::array<const pwr::EntityHandle*, 3>, 2> m_aggregateEntities{};  // [k][j]
    std::map<std::string, int32_t> m_ignoreBits;  // block name -> bit
    std::array<std::array<uint64_t, 3>, 2> m_aggregateMin;
    std::array<std::array<uint64_t, 3>, 2> m_aggregateMax{};
    std::array<std::array<bool, 3>, 2> m_aggregateSeen{};  // whether a value was read

    // Decoding plan, from initReports: the counters in name order with their kind.
    struct Counter {
        std::string name;
        uint32_t position;
        int aggregate;  // 0 or 1 for the aggregates, -1 for a component, -2 for a configuration register
        const pwr::EntityHandle* entity;  // a component's
    };
    std::vector<Counter> m_counters;
    int64_t m_cppmPosition = -1;  // "CPPM-MISC-CFG"'s position, -1 without one

    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = kNoReset;
    std::string m_text;  // the value text being set; kept to spare an allocation per value
    bool m_warnedShortPayload = false;
    bool m_warnedNoCppm = false;
    bool m_warnedNoEntity = false;
    pwr::UnreadWords m_unread;  // the registers said to read all ones, by payload position
};
