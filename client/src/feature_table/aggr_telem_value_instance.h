// The worker of one feature of a feature-table plug-in that reports sampled values read from
// aggregated telemetry counters (temperatures and other readings).
//
// At collection set-up it stores the feature's configuration pairs as a metric metadata
// record. In post-processing it reads back the order of the counters in a sample (message
// metadata) and the bit fields (IPs) of each counter with their scale factors and data
// formats (metric metadata), then turns each sample into one value per IP and record and
// feeds it to a sampled-value metric. Element names, formats and scale factors are worked
// out once per (counter, record position) and IP, not per record.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature_table/device_entity.h"
#include "feature_table/unread_records.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "framework/telemetry_fields.h"
#include "metrics/data_element.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class EntityHandle;
class InputMsg;
class Metadata;
class Metric;
class Quantity;
struct SystemMetadata;
}  // namespace pwr

class AggrTelemValueInstance {
  public:
    // The quantity is not owned and may be null (initReports then fails).
    AggrTelemValueInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                           const pwr::Quantity* quantity, const std::string& note, const std::string& tag);
    // The quantity chosen by its type: 0 frequency, 1 a "Percent" count quantity of this
    // instance's own, 2 voltage; any other type gives none, with an error.
    AggrTelemValueInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                           uint8_t quantityType, const std::string& note, const std::string& tag);
    virtual ~AggrTelemValueInstance();
    AggrTelemValueInstance(const AggrTelemValueInstance&) = delete;
    AggrTelemValueInstance& operator=(const AggrTelemValueInstance&) = delete;

    virtual int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    virtual int processMetadata(const pwr::Metadata* metadata);
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                     const std::string& featureName, const pwr::OptionPairs& options,
                                     const pwr::SystemMetadata& system);
    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    virtual int finalizeReports();

    // Reading access for tests and the plug-in.
    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::vector<std::string>& orderedCounters() const { return m_orderedCounters; }

  protected:
    // The top entity of an entity index first seen at record position `position`, and the
    // data elements of that position. 1 when the entity cannot be made.
    virtual int initDescriptors_i(uint32_t guid, uint16_t entityIndex, uint16_t pciLocation, uint16_t position);

  private:
    // One IP of one counter at one record position, worked out once.
    struct Slot {
        std::string element;  // the IP name, with "_<position>" from position 1 on
        uint8_t msb = 0;
        uint8_t lsb = 0;
        double scale = 1.0;
        pwr::pv_qformat format;
        bool hasFormat = false;
    };
    // The IPs of a counter in payload order, and where its slots start in a position's list.
    struct CounterLayout {
        const std::vector<pwr::IP>* ips = nullptr;  // null: the counter has no IP
        std::size_t firstSlot = 0;
    };
    // The top entity of an entity index, its data elements by element name, and those of
    // each position by slot of the layout they were looked up for.
    struct TelemetryEntity {
        const pwr::EntityHandle* top = nullptr;
        std::map<std::string, std::unique_ptr<pwr::DataElement>> owned;
        std::vector<std::vector<pwr::DataElement*>> elements;
        uint32_t layout = 0;
    };

    bool logEnabled(PWLogLevel level) const;
    int readMetricMetadata(const pwr::Metadata* metadata);
    int readPair(const std::string& key, const std::string& value);
    void buildLayout();
    std::vector<Slot>& slotsAt(std::size_t position);
    bool makeElements(TelemetryEntity& entity, std::size_t position);

    int m_pluginSid;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    const pwr::Quantity* m_quantity;
    std::string m_note;
    std::string m_tag;
    telemetry::UnreadRecords m_unread;
    pwr::UnreadFields m_unreadFields;

    std::vector<std::string> m_orderedCounters;
    pwr::IPMap m_counterIps;
    std::map<std::string, float> m_scaleFactors;
    std::map<std::string, pwr::pv_qformat> m_dataFormats;
    std::string m_stateGroup;
    std::string m_entityGroup;
    std::string m_topLevelEntity;

    std::unique_ptr<pwr::Metric> m_metric;
    DeviceEntityTree m_devices;
    std::unordered_map<uint16_t, TelemetryEntity> m_entities;

    // Worked out from the metadata on the first sample; dropped when more metadata comes.
    bool m_layoutValid = false;
    uint32_t m_layoutNumber = 0;  // counts the layouts worked out
    std::vector<CounterLayout> m_layout;
    std::size_t m_slotCount = 0;
    std::vector<std::vector<Slot>> m_positions;
};
