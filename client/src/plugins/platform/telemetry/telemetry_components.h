// The components of a telemetry feature that reports one value per named bit field (IP) of
// its counters: the counters' order in a sample, their fields with data formats and scale
// factors, and for every endpoint the entities and data elements of its fields.
//
// An endpoint first seen at a record ordinal gets a parent entity: a new "Tile_<n>" under
// its device for a tile endpoint, the device itself for another discrete one, an unnamed
// entity under the system for the processor's own telemetry. Under the parent every field
// of every counter gets an entity and a data element, keyed by the field name, with
// "_<ordinal>" from ordinal 1 on. The slots of a record (its fields, formats and elements)
// are worked out once per endpoint and ordinal, so that a sample allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature_table/device_entity.h"
#include "feature_table/unread_records.h"
#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "framework/telemetry_fields.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/logging.h"

namespace pwr {
class DataElement;
class EntityHandle;
class MsgMetadata;
}  // namespace pwr

struct pv_driver_msg;

// The warning of a sample that came before its feature's report was prepared (metadata that
// arrived after initReports): the sample is skipped.
void warnNoReport(const char* tag, uint64_t timestamp);

class TelemetryComponents {
  public:
    // One field of one counter at one record ordinal.
    struct Slot {
        std::string key;  // field name, "_<ordinal>" from ordinal 1 on
        uint8_t msb = 0;
        uint8_t lsb = 0;
        bool hasFormat = false;  // a data format was configured (or the default was stored)
        pwr::pv_qformat format;
        double scale = 1.0;
        pwr::DataElement* element = nullptr;
        uint32_t component = 0;  // index of the element's entity in components()
    };

    struct Options {
        std::string logTag;                                 // component tag of every message
        PWLogLevel unknownTypeLevel = PW_LOG_LEVEL_ERROR;   // level of "Unknown PMT type"
        bool defaultFormats = true;  // a field without format is read as U<width>.0 (stored once)
        const char* feature = nullptr;  // the feature that lines about lost readings name; the tag when null
    };

    explicit TelemetryComponents(Options options);
    ~TelemetryComponents();
    TelemetryComponents(const TelemetryComponents&) = delete;
    TelemetryComponents& operator=(const TelemetryComponents&) = delete;

    // Metadata. Each call drops the slots worked out so far (the elements stay).
    void appendCounters(const pwr::MsgMetadata& record);
    // A counter key: 0 with the field added (its name in `field`), 1 after a warning.
    int readFieldKey(const std::string& key, const std::string& value, std::string& field);

    enum class KeyKind { Field, DataFormat, ScaleFactor, Skipped };
    // A key of a metric metadata record: a scale factor (with `scaleFactors`; else such a key
    // is a counter key) or a data format of the field named after its last "_", or else a
    // counter key. 1 after a warning for a counter key that cannot be read.
    int readKey(const std::string& key, const std::string& value, bool scaleFactors, KeyKind& kind,
                std::string& field);
    void setDataFormat(const std::string& field, const pwr::pv_qformat& format);
    void setScaleFactor(const std::string& field, float scale);
    // The end of a metric metadata record: an ERROR for each format (and scale factor)
    // that names no field of any counter.
    void checkAttributes() const;

    const std::vector<std::string>& counters() const { return m_counters; }
    const pwr::IPMap& fields() const { return m_fields; }
    // The format configured for a field, or null.
    const pwr::pv_qformat* dataFormat(const std::string& field) const;

    // Records per counter of a payload of `length` bytes: (length / 16) / counters, 0 when it
    // holds less than one record per counter.
    std::size_t recordsPerCounter(std::size_t length) const;

    enum class Result { Ok, NoFields, InitFailed };
    // The slots of counter `counter` (an index into counters()) for the record at ordinal
    // `ordinal`, made with their elements when the endpoint has none for these keys. NoFields
    // when the counter has no field (with the warning), InitFailed when the elements could
    // not be made (with its message).
    Result slots(std::size_t counter, const telemetry::Record& record, uint16_t ordinal, Slot*& first,
                 std::size_t& count);

    // Calls visit(slot, record) for every field of every record of the sample, counter by
    // counter and ordinal by ordinal; records beyond the counters' share are not read, nor
    // is a record the driver could not read (its endpoint is left out, said once). A field
    // that reads all ones for its width is no reading (framework/telemetry_fields.h): it is
    // said once and handed to unread(slot, record) instead, which leaves its entity's sample
    // out. 1 at the first failure (of a visit, or a counter without fields or elements, with
    // its message), else 0.
    template <class Visit, class Unread>
    // A field of all ones for its width is no reading (unread), unless `fieldAllOnes` says all
    // ones is a value of the fields: then only a record whose whole value reads all ones is.
    int forEachField(const pv_driver_msg& message, Visit visit, Unread unread,
                     pwr::AllOnes fieldAllOnes = pwr::AllOnes::IsNoReading);

    // The qualified names of the component entities, one per name, in order of creation.
    const std::vector<std::string>& components() const { return m_components; }

  private:
    struct CounterLayout {
        const std::vector<pwr::IP>* fields = nullptr;
        std::size_t firstSlot = 0;
    };

    bool logEnabled(PWLogLevel level) const;
    void invalidate();
    void buildLayout();
    // The parent entity of a new endpoint; null (after the message) for an unknown type.
    const pwr::EntityHandle* parentEntity(const telemetry::Record& record);
    // The slots of the endpoint at the ordinal: from the existing elements when every key has
    // one, else from new ones under a new parent. False after a message.
    bool makeSlots(const telemetry::Record& record, uint16_t ordinal, std::vector<Slot>& slots);
    uint32_t componentIndex(const std::string& qualifiedName);

    Options m_options;
    telemetry::UnreadRecords m_unread;
    pwr::UnreadFields m_unreadFields;
    std::vector<std::string> m_counters;
    pwr::IPMap m_fields;
    std::map<std::string, pwr::pv_qformat> m_formats;
    std::map<std::string, float> m_scales;

    DeviceEntityTree m_devices;
    // endpoint id -> element key -> element
    std::map<uint16_t, std::map<std::string, std::unique_ptr<pwr::DataElement>>> m_elements;
    std::map<uint16_t, std::map<std::string, uint32_t>> m_elementComponents;
    std::vector<std::string> m_components;
    std::unordered_map<std::string, uint32_t> m_componentIndex;

    bool m_layoutValid = false;
    std::vector<CounterLayout> m_layout;
    std::size_t m_slotCount = 0;
    std::unordered_map<uint32_t, std::vector<Slot>> m_slots;  // (endpoint id << 16 | ordinal) -> slots
};

template <class Visit, class Unread>
int TelemetryComponents::forEachField(const pv_driver_msg& message, Visit visit, Unread unread,
                                      pwr::AllOnes fieldAllOnes) {
    const std::size_t perCounter = recordsPerCounter(message.payload_len);
    const auto* payload = static_cast<const uint8_t*>(message.payload);
    const std::size_t records = message.payload_len / telemetry::kRecordBytes;
    for (std::size_t c = 0; c < m_counters.size() && perCounter != 0; ++c) {
        for (std::size_t i = 0; i < perCounter; ++i) {
            if (m_unread.leftOut(payload, records, perCounter, c, i, m_counters[c])) {
                continue;
            }
            const telemetry::Record record = telemetry::readRecord(payload + (c * perCounter + i) * telemetry::kRecordBytes);
            Slot* first = nullptr;
            std::size_t count = 0;
            const Result found = slots(c, record, static_cast<uint16_t>(i), first, count);
            if (found == Result::InitFailed && logEnabled(PW_LOG_LEVEL_INFO)) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Failed to initialize data elements\n");
            }
            if (found != Result::Ok) {
                return 1;
            }
            for (std::size_t j = 0; j < count; ++j) {
                Slot& slot = first[j];
                const bool read = fieldAllOnes == pwr::AllOnes::IsAValue
                                      ? record.raw != UINT64_MAX
                                      : pwr::telemetryFieldIsRead(record.raw, slot.msb, slot.lsb);
                if (!read) {
                    m_unreadFields.sayField(c, record.raw, slot.key, m_counters[c], record.guid, record.endpointId,
                                            slot.msb, slot.lsb);
                    if (unread(slot, record) != 0) {
                        return 1;
                    }
                    continue;
                }
                if (visit(slot, record) != 0) {
                    return 1;
                }
            }
        }
    }
    return 0;
}
