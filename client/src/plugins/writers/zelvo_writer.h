// The analyser import writer ("zelvo"): the run's metrics as the <output>.pwr import file of
// the outside performance analyser Zelvo.
//
// Nothing is written to the file while data arrives. Every record goes to a spill-to-disk
// byte store, one per key: the metadata store (file-level records, info records, process
// and thread records) under the message id of the system message, and one store per metric
// under the metric's id. At close the stores are copied into the file in ascending key
// order and deleted; metrics the analyser cannot show are marked unsupported and left out,
// and the file is removed again when no attribute or wakelock record was stored.
//
// One data point of a metric becomes one attribute record: the metric, then per entity its
// id and info attributes, then per entry the field, duration, colour and value attributes.
// The info records the attributes refer to (entities, fields, colours, texts, quantities,
// groups) are written once, the first time something needs them. Per data point the writer
// builds no text: sample keys, fields and colours are cached per metric, entity and
// descriptor.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/plugin.h"
#include "runtime/data.h"

namespace pwr {
class Attribute;
class AttributeValueManager;
class DataDescriptor;
class DynamicAttributeValueManager;
class EntityHandle;
class Metric;
class PVExtensibleBackingStore;
class Process;
class Quantity;
class Thread;
}  // namespace pwr

// Attribute type codes of the import format.
enum ZelvoAttributeType : uint32_t {
    ZELVO_METRIC = 0,
    ZELVO_ENTITY = 1,
    ZELVO_FIELD = 2,
    ZELVO_PROCESS = 3,
    ZELVO_THREAD = 4,
    ZELVO_CALL_STACK_FRAME = 5,
    ZELVO_QUANTITY = 6,
    ZELVO_COLOR = 7,
    ZELVO_INFO = 8,
    ZELVO_INT = 9,
    ZELVO_UINT = 10,
    ZELVO_REAL = 11,
    ZELVO_INT_LOWER_BOUND = 12,
    ZELVO_INT_UPPER_BOUND = 13,
    ZELVO_UINT_LOWER_BOUND = 14,
    ZELVO_UINT_UPPER_BOUND = 15,
    ZELVO_REAL_LOWER_BOUND = 16,
    ZELVO_REAL_UPPER_BOUND = 17,
    ZELVO_DURATION = 18,
};

// The attributes of the one record being built.
struct AttributeList {
    static constexpr uint32_t kMaxAttributes = 2048;
    uint32_t types[kMaxAttributes];
    uint64_t values[kMaxAttributes];
    uint32_t count = 0;
};

// One key's records, in the order stored.
struct ZelvoStoreEntry {
    std::unique_ptr<pwr::PVExtensibleBackingStore> store;
    std::string name;
    bool supported = true;
    // Why a metric was left out when it is not for want of support: its data points have too
    // many attributes, its temporary file could not be written, or its conversion failed.
    std::string leftOutReason;
};

struct ZelvoOutputFile {
    std::string suffix = ".pwr";
    std::string outputPath;
    std::map<uint64_t, std::unique_ptr<ZelvoStoreEntry>> stores;
    FILE* out = nullptr;
    bool outputEnabled = true;
};

// What the file-level records need of the system message.
struct ZelvoSystemSummary {
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    uint16_t versionRevision = 0;
    std::string platformName;
    std::string hostName;
    std::string osName;
    std::string osType;
    uint32_t osArchCode = 0;
    uint16_t osVersion[4] = {0, 0, 0, 0};
    std::vector<uint8_t> topology;  // 4 bytes per hardware thread
    uint32_t threadCount = 0;
    // Counts of Hz; 64 bits wide so that 4294.967296 MHz and more do not wrap.
    uint64_t tscFrequencyHz = 0;
    uint64_t cpuFrequencyHz = 0;
    uint32_t family = 0;
    uint32_t model = 0;
    uint32_t stepping = 0;
    uint64_t startTsc = 0;
    uint64_t stopTsc = 0;
    uint64_t startTime100ns = 0;
    uint64_t baseFrequencyMHz = 0;
};

// The state colour table: state name to (first colour, second colour).
using StateColorTable = std::map<std::string, std::pair<std::string, std::string>>;
// Fills the table with its fixed rows; filling it again leaves it unchanged.
void initStateColors(StateColorTable& table);

// name, "_" and the number in decimal.
std::string makeIndexedName(const std::string& name, uint64_t number);

// The OS/architecture code of the system info record.
uint32_t zelvoOsArchCode(const std::string& osName, const std::string& osType);
// The first four pieces of a dotted version text, each read in automatic base and cut to
// 16 bits; a missing piece gives 0.
void zelvoOsVersionParts(const std::string& version, uint16_t parts[4]);

class ZelvoWriter : public WriterPlugin {
  public:
    ZelvoWriter();
    ~ZelvoWriter() override;

    int openOutput(const std::string& outputBase, bool continuous) override;
    int closeOutput() override;

    // The pair of colour texts of a state name: an exact row, else the first row (in byte
    // order) whose name contains the state name ignoring case, else two random colours.
    std::pair<std::string, std::string> lookupStateColor(const std::string& stateName);

  protected:
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::SystemMessage& message) override;

    // Lifecycle and file assembly.
    int writeToStore(uint64_t key, const void* bytes, uint64_t size);
    // Leaves the metric out of the file; with a reason when it is not a metric the file
    // cannot show but one whose data could not be written.
    void markUnsupported(uint64_t key, const std::string& reason = std::string());
    ZelvoStoreEntry* getOrCreateStore(const std::string& name, uint64_t key);
    // 0 copied, 1 the store could not be read back (or its metric is left out), 2 the file
    // could not be written.
    int copyStoreToFile(ZelvoStoreEntry& entry, FILE* file);
    int assembleOutput();
    int flushStoredStates();
    int handleProcess(const pwr::Process& process, bool duringConversion);
    int handleThread(const pwr::Thread& thread, bool duringConversion);

    // The last accepted TSC per sample key, with the key's text for messages.
    struct SampleKey {
        std::string text;
        uint64_t lastTsc = 0;
        // The timestamp the last accepted sample came with, before it was moved past an
        // earlier sample of the same time.
        uint64_t lastOriginalTsc = 0;
        bool sampled = false;
    };
    // The sample key of an entity of a metric (or of a wakelock, with kWakelockKeys).
    SampleKey& getSampleKey(uint64_t metricId, const pwr::EntityHandle& entity);
    uint64_t getLastSampleTsc(SampleKey& key) const { return key.lastTsc; }
    // The file holds one sample per key and time: a sample with the time of the key's last
    // one (or of a run of such samples) is placed one TSC tick after the last, so that every
    // sample of one instant is kept, in the order it came. Other times stay as they are.
    uint64_t placeSampleTsc(uint64_t tsc, const SampleKey& key);
    // `originalTsc` is the sample's time before placeSampleTsc moved it.
    int checkSampleTsc(uint64_t tsc, SampleKey& key, uint64_t originalTsc);
    int checkSampleTsc(uint64_t tsc, SampleKey& key) { return checkSampleTsc(tsc, key, tsc); }
    bool m_movedSamplesNoted = false;
    static constexpr uint64_t kWakelockKeys = uint64_t{1} << 32;

    // The file's own number of a unique id of the process (an entity, field, colour,
    // quantity, text or group): numbered from 1 in the order the file first needs them, so
    // that a collection and a later processing of its result, whose processes made other
    // objects before, write the same file.
    uint64_t fileUid(uint64_t uid);
    std::unordered_map<uint64_t, uint64_t> m_fileUids;

    // File format: the file-level records.
    int writeCollectionInfoRecord();
    int writeSystemInfoRecord();
    int writeHardwareConfigurationRecord();
    int writeMagicRecord();
    int writeClockRecord();
    int writeBaseFrequencyRecord();
    void fillSystemSummary(const pwr::SystemMetadata& metadata);

    // Metric conversion.
    int writeMetricData(const pwr::Metric& metric);
    int processMetricMetadata(const pwr::Metric& metric, uint16_t& code);

    // Metadata records.
    int writeInfoRecord(const std::string& infoTypeName, uint32_t infoTypeId, const std::string& longName,
                        const std::string& shortName, const std::string& description, uint64_t value,
                        uint64_t uid, int64_t parentUid);
    int64_t getInfoTypeId(const std::string& name);
    int writeMetricTypeTable();
    int writeMetricMetadata(uint64_t metricId, uint16_t code, const std::string& name,
                            const std::string& shortName, const pwr::Quantity* quantity);
    int writeTabGroupMetadata(const std::string& name, const std::string& shortName, uint64_t metricId,
                              uint64_t& tabGroupUid);
    int writeTimelineGroupMetadata(const std::string& name, const std::string& shortName, uint64_t metricId,
                                   uint64_t parentUid);
    int handleQuantityMetadata(const pwr::Quantity* quantity, int64_t& quantityUid);
    int writeQuantityMetadata(const std::string& name, const std::string& shortName, const std::string& units,
                              uint32_t typeCode, uint64_t uid, int64_t rateUid, double multiplier);
    int writeMetricRecord(const std::string& name, const std::string& shortName, uint64_t metricId,
                          uint16_t code, int32_t quantityUid, uint64_t tabKey, uint64_t timelineKey);
    int writeEntityTopology(const pwr::EntityHandle& entity);
    int writeEntityMetadata(const std::string& name, const std::string& shortName, uint64_t entityId,
                            int64_t parentId, uint64_t entityKey);
    int writeFieldMetadata(const std::string& fieldName, const std::string& shortName, uint64_t& fieldId);
    int writeColorMetadata(const std::string& fieldName);
    // A new unique id, taken from an attribute made only for it.
    uint64_t makeFreshUid(const char* attributeName);

    // Attribute and sample records.
    int addRecordAttribute(uint32_t type, uint64_t value, AttributeList* list);
    int addInfoAttributes(const pwr::AttributeValueManager* values, AttributeList* list);
    int addDynamicInfoAttributes(const pwr::DynamicAttributeValueManager* values, AttributeList* list);
    int addInfoAttribute(const pwr::Attribute* attribute, const pwr::Data* value, AttributeList* list);
    int addDataAttributes(const pwr::AttributeValueManager* values, AttributeList* list, bool asText);
    int addDynamicDataAttributes(const pwr::DynamicAttributeValueManager* values, AttributeList* list,
                                 bool asText);
    int addDataAttribute(const pwr::Attribute* attribute, const pwr::Data* value, AttributeList* list,
                         bool asText, std::string* textOut);
    int getFirstAttributeAsString(const pwr::AttributeValueManager* values, std::string& textOut);
    int addValueAttribute(const pwr::Data* value, const pwr::Quantity* quantity, AttributeList* list,
                          bool asText, std::string* textOut);
    int addStringValue(const std::string& text, AttributeList* list);
    int writeAttributeRecord(uint64_t tsc, uint64_t metricId, const AttributeList* list);
    // The 64-bit word of a real value: its IEEE-754 bits, or in legacy mode the value cut
    // to an integer.
    uint64_t encodeReal(double value) const;

    // Wakelock records.
    int writeWakelockMetric(const pwr::Metric& metric);
    int writeWakelockSample(uint32_t metricId, uint8_t legacyTableClass, const pwr::EntityHandle& entity,
                            uint64_t sampleTsc, uint64_t duration, const pwr::AttributeValueManager& values);
    int writeKernelWakelockRecord(uint64_t tsc, const std::string& name, int32_t pid, int32_t tid,
                                  uint64_t expiryTsc, uint8_t kind, uint64_t metricId);
    int writeUserWakelockRecord(uint64_t tsc, const std::string& name, uint32_t packageUid, int32_t pid,
                                int32_t tid, uint8_t kind, uint8_t flag, uint64_t metricId);
    int writeApkMetadata(uint64_t tsc, uint32_t packageUid, const std::string& packageName,
                         uint64_t metricId);

    // Builds records in one reused buffer.
    class Record {
      public:
        void clear() { m_bytes.clear(); }
        void u8(uint64_t v) { m_bytes.push_back(static_cast<uint8_t>(v)); }
        void u16(uint64_t v) { put(v, 2); }
        void u32(uint64_t v) { put(v, 4); }
        void u64(uint64_t v) { put(v, 8); }
        void bytes(const void* data, std::size_t size);
        // Appends size bytes and returns them, to be filled with store().
        uint8_t* extend(std::size_t size);
        // Writes v little-endian in width bytes at p; returns the end.
        static uint8_t* store(uint8_t* p, uint64_t v, int width) {
            for (int i = 0; i < width; ++i) {
                p[i] = static_cast<uint8_t>(v >> (8 * i));
            }
            return p + width;
        }
        // Overwrites 2 bytes at offset.
        void patch16(std::size_t offset, uint64_t v);
        const uint8_t* data() const { return m_bytes.data(); }
        std::size_t size() const { return m_bytes.size(); }

      private:
        void put(uint64_t v, int width);
        std::vector<uint8_t> m_bytes;
    };

    uint16_t recordVersion() const { return m_legacyRecords ? 1 : 2; }
    // Forgets everything of an earlier run.
    void resetRunState();
    // Turns the output off for the first reason met: what could not be written, and what the
    // temporary file met when a write to it failed since failuresBefore.
    void disableOutput(const std::string& what, uint64_t failuresBefore);

    // A descriptor's field as the records refer to it, once written.
    struct FieldInfo {
        uint64_t fieldId = 0;
        uint64_t colorUid = 0;
    };
    // One entity's entries of the data point being converted.
    struct Entry {
        const pwr::DataDescriptor* descriptor;
        const pwr::Data* value;
        uint64_t duration;
        const pwr::DynamicAttributeValueManager* additionalInfo;
    };
    struct EntityGroup {
        const pwr::EntityHandle* entity;
        std::vector<Entry> entries;
    };
    struct ProcessState {
        const pwr::Process* process;
        uint64_t recordTsc;
    };
    struct ThreadState {
        const pwr::Thread* thread;
        uint64_t recordTsc;
    };
    // The field of a descriptor, written (with its colour) when new; null, after its
    // warning, on failure.
    const FieldInfo* fieldFor(const pwr::DataDescriptor& descriptor, uint64_t tsc);
    // The entity group of the data point being converted, added when new.
    EntityGroup& groupFor(const pwr::EntityHandle* entity);
    // The descriptor made for a traced string value of the metric.
    const pwr::DataDescriptor* stringDescriptor(const pwr::Metric& metric, const std::string& text);

    std::map<uint64_t, std::string> m_metricNames;
    struct PairHash {
        std::size_t operator()(const std::pair<uint64_t, uint64_t>& key) const {
            return std::hash<uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
        }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, SampleKey, PairHash> m_sampleKeys;
    ZelvoOutputFile m_output;
    std::unique_ptr<ZelvoSystemSummary> m_summary;
    uint64_t m_metadataKey = ~uint64_t{0};
    std::map<uint32_t, std::string> m_packageNames;

    // Group and quantity bookkeeping.
    std::map<uint64_t, uint64_t> m_tabGroups;       // metric id to tab group uid
    std::map<uint64_t, uint64_t> m_timelineGroups;  // metric id to timeline group uid
    std::set<uint64_t> m_quantitiesWritten;
    std::map<std::string, uint32_t> m_infoTypeIds;
    uint32_t m_nextInfoTypeId = 1;
    static constexpr uint64_t kGroupUnset = 0xDEADBEEF;
    uint64_t m_cStateTabGroup = kGroupUnset;
    uint64_t m_temperatureTabGroup = kGroupUnset;
    uint64_t m_powerTabGroup = kGroupUnset;
    uint64_t m_sharedTimelineGroup = kGroupUnset;

    // Metadata bookkeeping.
    std::map<uint64_t, std::string> m_metricRecords;             // metric id to name
    std::map<uint64_t, int64_t> m_entities;                      // entity id to parent id
    std::map<std::string, uint64_t> m_fields;                    // field name to field id
    std::map<std::string, uint64_t> m_fieldColors;               // field name to colour uid
    std::map<std::string, uint64_t> m_infoRecords;               // info key to value
    std::map<std::string, uint64_t> m_textValues;                // text to its uid
    std::unordered_map<uint64_t, FieldInfo> m_descriptorFields;  // descriptor id to its field
    // The descriptors made for the traced texts of a metric, with its "value" attribute.
    struct StringDescriptors {
        const pwr::Attribute* attribute = nullptr;
        std::map<std::string, const pwr::DataDescriptor*, std::less<>> texts;
    };
    std::map<uint64_t, StringDescriptors> m_stringDescriptors;  // by metric id

    // Process and thread bookkeeping, by key.
    std::map<std::string, ProcessState> m_processes;
    std::map<std::string, ThreadState> m_threads;
    std::map<std::pair<uint32_t, uint32_t>, uint8_t> m_threadsPerCore;

    StateColorTable m_stateColors;
    uint64_t m_colorSeed = 0;
    bool m_legacyRecords = false;
    bool m_outputFileOpened = false;
    bool m_recordWritten = false;
    bool m_importVersionNoted = false;
    bool m_realNoted = false;
    bool m_realRangeNoted = false;
    uint64_t m_storeFailures = 0;
    std::string m_lastStoreFailure;  // what the last failed write to a temporary file met
    std::string m_outputFailure;     // why no file can be made, said when it is closed
    uint64_t m_attributeOverflows = 0;  // data points dropped for too many attributes
    bool m_debug = false;  // debug lines wanted; taken for each metric message

    // Reused per data point.
    Record m_record;
    AttributeList m_attributes;
    std::vector<EntityGroup> m_groups;
    static constexpr std::size_t kScannedGroups = 16;
    std::unordered_map<uint64_t, std::size_t> m_groupIndex;  // used beyond kScannedGroups groups
    std::size_t m_groupCount = 0;
    std::string m_text;
    ZelvoStoreEntry* m_lastEntry = nullptr;
    uint64_t m_lastEntryKey = ~uint64_t{0};
};
