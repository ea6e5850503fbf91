// The worker of one residency feature: for each entity of a telemetry endpoint (a package, a
// core, a tile), how long it spent in each of its states, read from counters of crystal-clock
// ticks in which several states may share one counter as bit fields.
//
// At collection set-up it turns the feature's configuration into one metric metadata record,
// deriving the factor from counter ticks to timestamp ticks ("CALC-SCALE") from the crystal
// clock. In post-processing it reads back the counter order and the fields of each counter,
// and turns the change of each field between two samples into the time of one state of one
// entity; the time left over goes to the default state, if one is configured. Entities and
// their states are made when first met; each (counter, record, field) is resolved to its
// entity and data element once, not per sample.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feature_table/device_entity.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "metrics/metric.h"
#include "feature_table/unread_records.h"
#include "framework/telemetry_fields.h"
#include "runtime/counter_outrun.h"
#include "runtime/counter_width.h"
#include "runtime/unread_words.h"
#include "plugins/platform/telemetry/telemetry_record.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class MetricMetadata;
class MsgMetadata;
class DataElement;
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

class AggrTelemResInstance {
  public:
    AggrTelemResInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                         const std::string& note);
    virtual ~AggrTelemResInstance();
    AggrTelemResInstance(const AggrTelemResInstance&) = delete;
    AggrTelemResInstance& operator=(const AggrTelemResInstance&) = delete;

    // 0 when the sample was measured or taken as the baseline, 1 on any failure.
    virtual int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int finalizeReports();
    // Records a reset for the sample of its timestamp; a reason above 4 is refused (1).
    int reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata& system);

    // The entity of an entity key with all its states. 1 when it cannot be made.
    int initDescriptors(uint32_t guid, const std::string& key, uint16_t pciLocation,
                        const std::string& ipName);
    // Makes the key's default state when the position is the default state's.
    void addDefaultState(const std::string& key, const pwr::EntityHandle* entity, uint8_t position,
                         std::vector<pwr::Metric::EntityDescCombo>& combinations);
    // The state an IP name reports: the IP name, or with entity attributes its part after the
    // last ":".
    std::string getStateName(const std::string& ipName) const;

    const std::string& name() const { return m_name; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    double calcScale() const { return m_calcScale; }
    uint8_t defaultStatePosition() const { return m_defaultStatePosition; }
    // The attribute of each IP name that has one, in metadata order.
    const std::vector<std::pair<std::string, std::string>>& attributes() const { return m_attributes; }
    const pwr::IPMap& counterIps() const { return m_counterIps; }

  protected:
    bool logEnabled(PWLogLevel level) const;

  private:
    // The states of one entity.
    struct EntityStates {
        const pwr::EntityHandle* entity = nullptr;
        std::map<std::string, std::unique_ptr<pwr::DataElement>> states;  // state name -> element
        const pwr::DataDescriptor* defaultDescriptor = nullptr;
        std::unique_ptr<pwr::DataElement> defaultElement;
        bool defaultMade = false;
        uint64_t sum = 0;        // residency given to its states in the current sample
        uint64_t touchedIn = 0;  // the number of the last sample that met it
        uint64_t closedIn = 0;   // the number of the last sample that gave it values
        uint64_t leftOutIn = 0;  // the number of the last sample that could not read it
        uint64_t given = 0;      // the duration its values of the current sample give (0: the container's)
    };
    // One field of one record, resolved to its entity and element for the endpoint id it was
    // resolved for.
    struct FieldSlot {
        EntityStates* entity = nullptr;
        pwr::DataElement* element = nullptr;
    };
    struct RecordSlots {
        bool resolved = false;
        uint16_t endpointId = 0;
        std::vector<FieldSlot> fields;
        // A record whose entity cannot be made (its endpoint could not be read): skipped
        // while it reads the same GUID and endpoint, said once.
        bool unreadable = false;
        uint32_t unreadableGuid = 0;
        bool afterUnread = false;  // the previous sample's record was not read
    };

    int readCounterOrder(const pwr::MsgMetadata& record);
    int readSettings(const pwr::MetricMetadata& record);
    int readCounterKey(const std::string& key, const std::string& value);
    const std::string* attributeOf(const std::string& ipName) const;
    std::string entityKey(uint16_t endpointId, const std::string& ipName) const;
    const pwr::EntityHandle* makeEntity(uint32_t guid, uint16_t pciLocation, const std::string& ipName);
    void addState(EntityStates& states, const std::string& ipName,
                  std::vector<pwr::Metric::EntityDescCombo>& combinations);
    pwr::DataElement* stateElement(const std::string& key, EntityStates& states, const std::string& ipName);
    int resolve(RecordSlots& slots, const std::vector<pwr::IP>& ips, uint32_t guid, uint16_t pciLocation,
                uint16_t endpointId);
    bool resolveRecord(RecordSlots& slots, const std::string& counter, const std::vector<pwr::IP>& fields,
                       const telemetry::Record& record);
    void takeBaseline(const uint8_t* payload, std::size_t records, uint64_t timestamp);
    int measure(const uint8_t* payload, std::size_t records, uint64_t timestamp);
    int deliver(pwr::DataElement& element, uint64_t value, uint64_t timestamp, uint64_t duration,
                const char* refused);
    int closeEntities(uint64_t timestamp, uint64_t duration);
    void reportUnreadableRecord(const std::string& counter, const std::vector<pwr::IP>& fields,
                                const telemetry::Record& record) const;
    std::string leftOutEntity(const std::vector<pwr::IP>& fields, const telemetry::Record& record) const;
    // Says once that the record at `position` read all ones.
    void sayAllOnes(std::size_t position, const std::string& counter, const telemetry::Record& record);
    void blockUnreadEntities(const uint8_t* payload, std::size_t records, std::size_t perCounter,
                             uint64_t duration);
    // The width and clock of each field of each counter (in m_orderedCounters' order), made
    // once the metadata is known.
    void makeFieldWidths();
    // Resolves every record of the sample that was read to its entities.
    void resolveReadRecords(const uint8_t* payload, std::size_t records, std::size_t perCounter);
    bool isBlocked(const EntityStates* entity) const;
    int settleBlockedEntities(uint64_t timestamp);

    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_note;
    telemetry::UnreadRecords m_unread{m_name};
    pwr::UnreadWords m_allOnes{m_name};  // by record position: the records said to read all ones
    pwr::UnreadFields m_unreadFields{m_name};  // the fields said to read all ones
    // Entities that get nothing from the current sample: of records it could not read, and of
    // records read again after the previous sample could not read them.
    std::vector<std::string> m_blockedKeys;
    std::vector<std::string> m_rebasedKeys;
    // Entities with a field whose interval is longer than it can measure (it may have wrapped
    // more than once): this sample is only their new baseline.
    std::vector<std::string> m_outrunKeys;
    // Per counter, per field: its width and the longest interval it measures at the clock.
    std::vector<std::vector<pwr::CounterWidth>> m_fieldWidths;
    pwr::CounterOutrun m_outrunSaid{m_name};  // the fields said to be outrun, by counter and field
    double m_ticksPerMs = 0.0;
    uint64_t m_shortestLimit = ~uint64_t{0};  // the shortest interval a field cannot measure

    std::unique_ptr<pwr::Metric> m_metric;
    std::string m_defaultState;
    std::string m_stateGroup;
    std::string m_entityGroup;
    std::string m_topLevelEntity;
    std::vector<std::pair<std::string, std::string>> m_attributes;  // IP name -> attribute, metadata order
    uint8_t m_defaultStatePosition = 0;
    std::vector<std::string> m_orderedCounters;
    pwr::IPMap m_counterIps;
    double m_calcScale = 0.0;

    DeviceEntityTree m_devices;
    std::map<std::string, EntityStates> m_entities;  // entity key -> its states, in key order

    // The previous sample: its raw values, one per record, and its timestamp.
    std::vector<uint64_t> m_previous;
    bool m_hasBaseline = false;
    uint64_t m_previousTimestamp = 0;
    bool m_firstSample = true;
    uint64_t m_sampleNumber = 0;

    // The resolved fields of each record position; dropped when the metadata changes.
    std::vector<RecordSlots> m_slots;
};

// The variant of a feature whose samples only log: it is set up and reads metadata as any
// residency feature, and its container receives no data.
class AggrTelemResInstanceCustomSample : public AggrTelemResInstance {
  public:
    using AggrTelemResInstance::AggrTelemResInstance;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
};
