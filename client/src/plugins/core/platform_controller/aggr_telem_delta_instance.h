// The worker of one feature of the telemetry counter plug-ins (bandwidth, counts, power): it
// turns the feature's aggregated-telemetry samples into deltas per sampling interval and
// reports them through one sampled-delta metric.
//
// At collection set-up it stores the feature's configuration pairs as a metric metadata
// record. In post-processing it reads back the order of the counters in a sample (message
// metadata) and the bit fields (IPs) of each counter with their dividers, scale factors,
// data formats and entity names (metric metadata). Each sample is compared record by record
// with the last one taken as reference. The layout (element per IP, formats, factors) is
// worked out once per counter and IP, and the elements of a record once per record position
// and entity index, not per sample.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feature_table/device_entity.h"
#include "feature_table/unread_records.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "runtime/counter_outrun.h"
#include "runtime/logging.h"
#include "framework/telemetry_fields.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class DataDescriptor;
class EntityHandle;
class InputMsg;
class Metadata;
class Metric;
class Quantity;
struct SystemMetadata;
}  // namespace pwr

class AggrTelemDeltaInstance {
  public:
    // The quantity is not owned.
    AggrTelemDeltaInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                           const std::string& tag, const std::string& note, const pwr::Quantity* quantity);
    virtual ~AggrTelemDeltaInstance();
    AggrTelemDeltaInstance(const AggrTelemDeltaInstance&) = delete;
    AggrTelemDeltaInstance& operator=(const AggrTelemDeltaInstance&) = delete;

    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    virtual int finalizeReports();
    virtual int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                     const std::string& featureName, const pwr::OptionPairs& options,
                                     const pwr::SystemMetadata& system);
    virtual int processMetadata(const pwr::Metadata* metadata);
    // Reasons 5 and above are refused (1). The reset's sample is differenced as any other: the
    // container takes a value whose interval holds a sleep as a new baseline.
    virtual uint8_t reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // Reading access for tests and the plug-in.
    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::vector<std::string>& orderedCounters() const { return m_orderedCounters; }

  protected:
    // The entity of an entity key met for the first time and the elements of the IPs
    // reported under it. 1 when the entity cannot be made or no IP is reported under it.
    virtual int initDescriptors_i(uint32_t guid, uint16_t entityIndex, const std::string& entityName,
                                  uint16_t pciLocation);
    // The name an IP's value is reported under.
    virtual std::string getCounterDisplayName(const std::string& ipName) const;
    // The delta of a field of `width` bits; a smaller current value is one wrap.
    virtual uint64_t computeDelta(uint64_t current, uint64_t previous, uint64_t width);
    // Gives the element its value and hands it to the metric.
    virtual int setDataValue(pwr::DataElement& element, double value, uint64_t duration, uint64_t timestamp);

    // Hands the element, whose value was set with result `setResult`, to the metric; 1 after
    // a warning when either failed.
    int deliver(pwr::DataElement& element, int setResult, uint64_t duration, uint64_t timestamp);
    bool logEnabled(PWLogLevel level) const { return pwr::isLogEnabled(level, m_name.c_str()); }
    pwr::Metric* metricForUpdate() { return m_metric.get(); }
    const std::string& name() const { return m_name; }
    const std::string& entityGroup() const { return m_entityGroup; }

  private:
    // The IPs reported under one entity name (the part of an IP name before ':'), or under
    // none: their display names in the order the metadata defines them.
    struct Group {
        std::string entityName;
        std::vector<std::string> displayNames;
    };
    // One IP of a counter, worked out once.
    struct Slot {
        const std::string* counter = nullptr;
        uint8_t msb = 0;
        uint8_t lsb = 0;
        uint64_t width = 0;
        double scale = 1.0;
        double divider = 1.0;
        pwr::pv_qformat format;
        std::size_t group = 0;   // index in m_groups
        std::size_t member = 0;  // index of its display name in the group; npos: not reported
    };
    struct CounterLayout {
        bool known = false;  // the counter has IPs in the metadata
        std::size_t firstSlot = 0;
        std::size_t slotCount = 0;
    };
    // The entity of an entity key and its elements by display name.
    struct KeyState {
        const pwr::EntityHandle* entity = nullptr;
        std::map<std::string, std::unique_ptr<pwr::DataElement>> elements;
    };
    // The elements of the IPs of the record at one payload position, for the counter and the
    // entity index it had when they were looked up.
    struct RecordElements {
        bool valid = false;
        uint16_t entityIndex = 0;
        std::size_t counter = 0;
        std::vector<pwr::DataElement*> elements;  // by slot of the record's counter
    };

    int readMetricMetadata(const pwr::Metadata* metadata);
    int readPair(const std::string& key, const std::string& value);
    void buildLayout();
    std::size_t groupOf(const std::string& entityName);
    // The elements of a record, made when needed. False (after a message) on failure.
    bool resolveRecord(std::size_t position, std::size_t counter, uint32_t guid, uint16_t pciLocation,
                       uint16_t entityIndex);
    pwr::DataElement* elementFor(KeyState& key, const std::string& displayName);
    void takeAsReference(const uint8_t* payload, std::size_t records, uint64_t timestamp);
    // Whether the record at the position was read: the driver read it, and its value is not all
    // ones.
    static bool readAt(const uint8_t* payload, std::size_t record);
    // Says once that the record at the position reads all ones.
    void sayAllOnes(const uint8_t* payload, std::size_t record, std::size_t counter);

    int m_pluginSid;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;
    std::string m_note;
    const pwr::Quantity* m_quantity;

    uint64_t m_referenceTsc = 0;             // the reference sample's timestamp
    std::vector<uint64_t> m_previousSample;  // raw values of the reference sample's records
    std::vector<uint8_t> m_previousRead;     // whether each of them was read
    telemetry::UnreadRecords m_unread{m_name};
    pwr::UnreadWords m_allOnes{m_name};  // by position: the records said to read all ones
    pwr::UnreadFields m_unreadFields{m_name};  // the fields said to read all ones
    // The fields said reset, by record and slot (record * 64 + slot).
    pwr::CounterOutrun m_resets{m_name};
    double m_ticksPerMs = 0.0;

    std::vector<std::string> m_orderedCounters;
    pwr::IPMap m_counterIps;
    std::vector<std::string> m_counterOrder;                     // counters in the order they were defined
    std::map<std::string, std::string> m_ipEntityNames;          // IP name -> entity name
    std::map<std::string, double> m_dividers;                    // IP name -> divider
    std::map<std::string, double> m_scaleFactors;                // IP name -> scale factor
    std::map<std::string, pwr::pv_qformat> m_dataFormats;        // IP name -> data format
    std::string m_entityGroup;
    std::string m_topLevelEntity;

    std::unique_ptr<pwr::Metric> m_metric;
    DeviceEntityTree m_devices;
    std::map<std::pair<uint16_t, std::string>, KeyState> m_keys;  // (entity index, entity name) -> key

    // Worked out from the metadata on the first sample; dropped when more metadata comes.
    bool m_layoutValid = false;
    std::vector<Group> m_groups;
    std::vector<Slot> m_slots;
    std::vector<CounterLayout> m_layout;
    std::vector<RecordElements> m_records;  // by payload position
};
