// Metadata records: the typed descriptive records that plug-ins hand to each other and that
// the result file stores beside the raw samples. Every stored record begins with a 32-bit
// type tag (0 message, 1 metric, 2 system, 3 operation, 4 collector) followed by its body;
// pwr::Metadata::deserialize reads the tag, makes the record and lets it read its body.
//
// Binary conventions (through pwr::Serializer): little-endian numbers, strings as a uint16
// length and the bytes, list counts of uint16. Strings are read with read_string, so an
// empty string reads back as empty. A string beyond 65535 bytes is written cut to its first
// 65535 bytes; a record with a list beyond 65535 entries is not written at all. A record
// whose body cannot be read is not returned, except for the parts its reader treats as
// optional: the org msg tag of an operation, the fields of a system record after its
// command line.
#pragma once
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pw_set.h"

namespace pwr {

class Serializer;

class Metadata {
  public:
    enum __metadata_data_type : int32_t {
        MSG_METADATA = 0,
        METRIC_METADATA = 1,
        SYSTEM_METADATA = 2,
        OPERATION_METADATA = 3,
        COLLECTOR_METADATA = 4,
    };

    virtual ~Metadata() = default;

    __metadata_data_type getType() const { return m_type; }
    virtual int getPluginID() const { return -1; }

    // Appends the type tag and the body. 0 on success; -1 with a warning, and nothing
    // appended, when a list of the record is too long for its binary form.
    int serialize(Serializer& s) const;
    // Reads one tagged record from the read position. The caller owns the result; null
    // when fewer than 4 bytes remain (nothing consumed), for an unknown tag (the tag stays
    // consumed) or when the body cannot be read (what was read stays consumed).
    // version: the version of the program that wrote the data (major << 16 | minor << 8 |
    // revision, as the result file's header gives it); handed on to the readers of the
    // bodies, none of which reads differently by it.
    static Metadata* deserialize(Serializer& s, uint32_t version);

  protected:
    explicit Metadata(__metadata_data_type type) : m_type(type) {}
    Metadata(const Metadata&) = default;
    Metadata(Metadata&&) noexcept = default;
    Metadata& operator=(const Metadata&) = default;
    Metadata& operator=(Metadata&&) noexcept = default;

    // Writes the body; false when a list is too long (the caller drops the bytes).
    virtual bool serialize_i(Serializer& s) const = 0;
    // Reads the body: 0 on success, -1 on failure.
    virtual int deserialize_i(Serializer& s, uint32_t version) = 0;

  private:
    __metadata_data_type m_type;
};

// One operation of an input message: name, operation keyword, payload size and the tag of
// the message it was derived from.
class OperationMetadata : public Metadata {
  public:
    OperationMetadata() : Metadata(OPERATION_METADATA) {}
    OperationMetadata(const std::string& name, const std::string& operation, uint32_t size)
        : Metadata(OPERATION_METADATA), m_name(name), m_operation(operation), m_size(size) {}

    const std::string& getName() const { return m_name; }
    const std::string& getOperation() const { return m_operation; }
    uint32_t getSize() const { return m_size; }
    const std::string& getOrgMsgTag() const { return m_orgMsgTag; }
    void setOrgMsgTag(const std::string& tag) { m_orgMsgTag = tag; }

  protected:
    bool serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, uint32_t version) override;

  private:
    std::string m_name;
    std::string m_operation;
    uint32_t m_size = 0;
    std::string m_orgMsgTag;
};

// One input message: ids, capability, message name, its operations and its triggers. It
// owns the operation metadata in its queue.
class MsgMetadata : public Metadata {
  public:
    MsgMetadata() : MsgMetadata(-1, -1, -1) {}
    MsgMetadata(int pluginId, int metricId, int msgId)
        : Metadata(MSG_METADATA), m_pluginId(pluginId), m_metricId(metricId), m_msgId(msgId) {}
    // Not copied: the record owns its operation metadata, whose classes it does not know.
    MsgMetadata(const MsgMetadata& other) = delete;
    MsgMetadata& operator=(const MsgMetadata& other) = delete;
    MsgMetadata(MsgMetadata&& other) noexcept;
    MsgMetadata& operator=(MsgMetadata&& other) noexcept;
    ~MsgMetadata() override;

    int getPluginID() const override { return m_pluginId; }
    int getMetricID() const { return m_metricId; }
    int getMsgID() const { return m_msgId; }
    const std::string& getCapName() const { return m_capName; }
    void setCapName(const std::string& name) { m_capName = name; }
    const PWSet<std::string>& getCapGroups() const { return m_capGroups; }
    void setCapGroups(const PWSet<std::string>& groups) { m_capGroups = groups; }
    const std::string& getMsgName() const { return m_msgName; }
    void setMsgName(const std::string& name) { m_msgName = name; }
    // In the order added; an entry read back from stored bytes is null where its operation
    // record could not be read.
    const std::deque<OperationMetadata*>& getMetaValues() const { return m_metaValues; }
    // Appends the record and takes ownership of it.
    void addMetaValue(OperationMetadata* value) { m_metaValues.push_back(value); }
    // Deletes the first record of the name (an operation that will not be collected); false
    // when there is none.
    bool removeMetaValue(const std::string& name);
    const PWSet<std::string>& getTriggers() const { return m_triggers; }
    void setTriggers(const PWSet<std::string>& triggers) { m_triggers = triggers; }
    const PWSet<std::string>& getTracepointNames() const { return m_tracepointNames; }
    void setTracepointNames(const PWSet<std::string>& names) { m_tracepointNames = names; }

  protected:
    bool serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, uint32_t version) override;

  private:
    void deleteMetaValues_i();

    int m_pluginId;
    int m_metricId;
    int m_msgId;
    std::string m_capName;
    PWSet<std::string> m_capGroups;
    std::string m_msgName;
    std::deque<OperationMetadata*> m_metaValues;
    PWSet<std::string> m_triggers;
    PWSet<std::string> m_tracepointNames;
};

using MetadataValues = std::vector<std::pair<std::string, std::string>>;

// What a metric plug-in records about one metric: ids and (key, value) pairs.
class MetricMetadata : public Metadata {
  public:
    MetricMetadata() : MetricMetadata(-1, -1) {}
    MetricMetadata(int pluginId, int metricId)
        : Metadata(METRIC_METADATA), m_pluginId(pluginId), m_metricId(metricId) {}

    // The largest stored record that every result form keeps whole: the info log stores
    // each record as one event of at most 65,535 bytes, its 4-byte length and its bytes.
    static constexpr uint64_t kMaxStoredSize = 65531;

    int getPluginID() const override { return m_pluginId; }
    int getMetricID() const { return m_metricId; }
    const MetadataValues& getValues() const { return m_values; }
    void addValue(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }
    // The bytes of the stored record (type tag included), counting every string whole: a
    // size above kMaxStoredSize means the record cannot be stored as it is.
    uint64_t storedSize() const;

  protected:
    bool serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, uint32_t version) override;

  private:
    int m_pluginId;
    int m_metricId;
    MetadataValues m_values;
};

// What a collector records about its run: its name and (key, value) pairs.
class CollectorMetadata : public Metadata {
  public:
    CollectorMetadata() : Metadata(COLLECTOR_METADATA) {}
    explicit CollectorMetadata(std::string name) : Metadata(COLLECTOR_METADATA), m_name(std::move(name)) {}

    const std::string& getName() const { return m_name; }
    const MetadataValues& getValues() const { return m_values; }
    void addValue(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }

  protected:
    bool serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, uint32_t version) override;

  private:
    std::string m_name;
    MetadataValues m_values;
};

// The record a collection keeps of the features it collects (a CollectorMetadata of this
// name, stored ahead of every message's metadata): one value per feature, keyed by its name.
// The value is empty for a feature with messages of its own, and names (comma-separated) the
// features whose messages collect for it otherwise.
inline constexpr const char* kFeaturesRecordName = "FEATURES";
// The record of the features refused when the collection was set up (a CollectorMetadata of
// this name): one value per feature, keyed by its name, its value the reason. A result
// without it refused none, or was stored before refusals were kept.
inline constexpr const char* kRefusedRecordName = "REFUSED";
// The data-file entry that a reader adds when a result's metadata was cut short; its value
// names the file that was cut.
inline constexpr const char* kMetadataCutKey = "METADATA-CUT";
// The data-file entry that keeps a cause of a result's losses (one entry a cause), in the
// records read from it and in a result written from them.
inline constexpr const char* kResultLossKey = "RESULT-LOSS";
// Kept beside the causes of a result's losses when none of them cost a traced event before the
// result's stop (a killed run's logs are cut at the kill, and its stop is the last record
// read): an absence of events is then known up to the stop. Without it, a result read in part
// may have lost any of its events.
inline constexpr const char* kEventsWholeKey = "EVENTS-WHOLE";
// The data-file entry of a result whose collection did not end (it was killed): its stop is its
// last record read, and each sampled entity's time from its last sample up to there was not
// measured.
inline constexpr const char* kStopAtLastRecordKey = "STOP-AT-LAST-RECORD";
// The data-file entry of a log of traced events whose records end before the session did (the
// log was cut, lost events, or holds a damaged record): "<plug-in id> <stamp of its last record
// read>", one entry per plug-in its events reach. The plug-in's tables built from events end
// there, the rest of the run being time not measured.
inline constexpr const char* kEventsEndKey = "EVENTS-END";
// The data-file entry of the hardware log of a run that ended, when its records end before the
// run did (the log was cut, or could not write its last events): "<plug-in id> <stamp of its
// last record read> <the log's name>", one entry per plug-in whose samples it holds. Each
// sampled entity of the plug-in measured nothing from its last sample up to the stop: that
// time is not measured, told as the lost end of the log (not as a sleep or a sample left out).
inline constexpr const char* kSamplesEndKey = "SAMPLES-END";
// The data-file entry of a log of traced events that a result names and lacks (missing, or
// unreadable from its header on): "<plug-in id> <the log's name>", one entry per plug-in whose
// events it would have held. The plug-in's tables are built from no event of it: it gives none,
// and the reader's line names the log and the features it leaves without tables.
inline constexpr const char* kLogMissingKey = "LOG-MISSING";
// The data-file entry of the damaged records in the middle of a hardware log: "<plug-in id>
// <stamp of the record read before> <stamp of the record read after> <the log's name>", one per
// run of damaged records and plug-in whose samples the log holds. The plug-in's sampled tables
// take that span as time not measured (and every interval across it), told as records lost.
inline constexpr const char* kSamplesLostKey = "SAMPLES-LOST";
// The data-file entry of a hardware log that a result names and lacks (missing, unreadable from
// its header on, another run's): its name and why it is lacking ("<log> is missing"). The
// features whose samples it held give no table, each for that cause.
inline constexpr const char* kSamplesLogLackingKey = "SAMPLES-LOG-LACKING";
// The data-file entry of a result that lacks the log of its extra session, where the machine's
// sleeps and resumes are recorded: its name and why it is lacking. No sleep of the run is known,
// and each table built from samples says that its time may hold one.
inline constexpr const char* kSleepsNotKnownKey = "SLEEPS-NOT-KNOWN";
// The data-file entry of a message a collector left out of the collection: "<feature>: <why>".
inline constexpr const char* kNotCollectedKey = "NOT-COLLECTED";

std::ostream& operator<<(std::ostream& os, const MsgMetadata& metadata);
std::ostream& operator<<(std::ostream& os, const OperationMetadata& metadata);
std::ostream& operator<<(std::ostream& os, const MetricMetadata& metadata);
std::ostream& operator<<(std::ostream& os, const CollectorMetadata& metadata);

}  // namespace pwr
