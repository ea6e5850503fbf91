// The power limits of discrete graphics devices from aggregated telemetry: one current value
// per limit field, fed to a sampled-delta metric, and at the end the "Package Limits Summary"
// table of every limit's last value in watts. One capability; the implementation object is
// made by the first initializeCollection, processMetadata or reset and dropped at the start
// of every run.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugins/platform/pmc/single_capability_plugin.h"
#include "plugins/platform/telemetry/telemetry_components.h"

namespace pwr {
class DataElement;
class Metric;
class TableMessage;
}  // namespace pwr

inline constexpr const char* kAggrTelemPowerLimitsUuid = "037f2f71-c636-4a9d-8693-f32ea401e6b6";

class AggrTelemPowerLimits : public SingleCapabilityPlugin {
  public:
    class Impl;

    AggrTelemPowerLimits();

    // One metadata record with the feature's pairs, for the feature's metric id.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

  protected:
    std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) override;
};

class AggrTelemPowerLimits::Impl : public SingleCapabilityImpl {
  public:
    explicit Impl(int pluginSid);
    ~Impl() override;

    int processMetadata(const pwr::Metadata* metadata) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

    // The last value of every limit field, by field name; only those in readFields() were read.
    const std::map<std::string, double>& fieldValues() const { return m_fieldValues; }
    const std::set<std::string>& readFields() const { return m_readFields; }
    const pwr::Metric* metric() const { return m_metric.get(); }

    // "PL" and the third character of the field name, when it has one.
    static std::string rowLabel(const std::string& field);
    // "the record of " and the row labels of the fields, joined with " and ".
    static std::string limitNames(const std::vector<pwr::IP>& fields);

  private:
    int readPairs(const pwr::MetricMetadata& record);
    const pwr::pv_qformat& formatOf(const std::string& counter, const pwr::IP& field);

    TelemetryComponents m_fields;  // the counters, their fields and data formats
    std::map<std::string, pwr::pv_qformat> m_defaultFormats;
    telemetry::UnreadRecords m_unread;
    std::map<std::string, double> m_fieldValues;
    std::set<std::string> m_readFields;  // fields whose record was read at least once
    std::set<std::string> m_unreadNow;   // fields that are no reading in the sample at hand
    pwr::UnreadFields m_unreadFields;
    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;  // one per field, in m_fieldValues order
    std::unique_ptr<pwr::TableMessage> m_table;
};
