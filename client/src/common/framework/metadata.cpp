/*
 * Writes metadata records to a Serializer, reads them back and prints them as text. A stored
 * record is a 32-bit type tag followed by the fields of its kind: Metadata::serialize writes the
 * tag and calls the kind's serialize_i, and Metadata::deserialize reads the tag, makes the
 * matching object and calls its deserialize_i. Fields carry no names, so each pair of these
 * methods must handle the same fields in the same order and width. A message record holds
 * operation records, which pass through the same two entry points, and it owns them as raw
 * pointers.
 */
#include "framework/metadata.h"

#include <iostream>

#include "framework/metadata_io.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/serializer.h"

namespace pwr {

using metadata_io::readStringPairs;
using metadata_io::readStrings;
using metadata_io::readValue;
using metadata_io::writeStringPairs;
using metadata_io::writeStrings;
using metadata_io::writeValue;

// ---- Metadata ----------------------------------------------------------------------------

int Metadata::serialize(Serializer& s) const {
    // The record is built apart and appended whole, so that a record that cannot be written
    // leaves nothing behind.
    Serializer record;
    // The tag goes first because deserialize needs it to choose the class before it can read
    // anything else.
    writeValue(record, static_cast<int32_t>(m_type));
    if (!serialize_i(record)) {
        // A message whose operation record fails logs twice: once for the operation record, then
        // once for the message that is given up because of it.
        PW_WARNING("WARNING: metadata record of type %d is too large for its stored form -- not written!\n",
                   static_cast<int>(m_type));
        return -1;
    }
    const std::vector<uint8_t>& bytes = record.get_buffer();
    s.write_to(bytes.data(), bytes.size());
    return 0;
}

// Returns a new object that the caller must delete, or null. On failure the read position is not
// put back, and the tag is not followed by a record length, so a caller cannot simply step over a
// record that failed.
Metadata* Metadata::deserialize(Serializer& s, uint32_t version) {
    int32_t tag = 0;
    if (!readValue(s, tag)) {
        return nullptr;
    }
    Metadata* record = nullptr;
    switch (tag) {
        case MSG_METADATA:
            record = new MsgMetadata();
            break;
        case METRIC_METADATA:
            record = new MetricMetadata();
            break;
        case SYSTEM_METADATA:
            record = new SystemMetadata();
            break;
        case OPERATION_METADATA:
            record = new OperationMetadata();
            break;
        case COLLECTOR_METADATA:
            record = new CollectorMetadata();
            break;
        default:
            std::cerr << "ERROR: unsupported Metadata Data Type " << tag << std::endl;
            return nullptr;
    }
    // A half-read record is dropped, not returned. The delete goes through a Metadata pointer, so
    // freeing the operation records that a message has already taken relies on Metadata having a
    // virtual destructor.
    if (record->deserialize_i(s, version) != 0) {
        delete record;
        return nullptr;
    }
    return record;
}

// ---- OperationMetadata -------------------------------------------------------------------

bool OperationMetadata::serialize_i(Serializer& s) const {
    if (!s.serialize_string(m_name) || !s.serialize_string(m_operation)) {
        return false;
    }
    writeValue(s, m_size);
    return s.serialize_string(m_orgMsgTag);
}

int OperationMetadata::deserialize_i(Serializer& s, uint32_t /*version*/) {
    // The reads stop at the first that fails, and name, operation and size are all required.
    if (!s.read_string(m_name) || !s.read_string(m_operation) || !readValue(s, m_size)) {
        return -1;
    }
    // The tag is optional: a record without one reads with an empty tag.
    if (!s.read_string(m_orgMsgTag)) {
        PW_WARNING("WARNING: couldn't extract org msg tag!\n");
        return 0;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "OK, read org msg tag = " << m_orgMsgTag << std::endl;
    return 0;
}

// ---- MsgMetadata -------------------------------------------------------------------------

MsgMetadata::MsgMetadata(MsgMetadata&& other) noexcept
    : Metadata(std::move(other)),
      m_pluginId(other.m_pluginId),
      m_metricId(other.m_metricId),
      m_msgId(other.m_msgId),
      m_capName(std::move(other.m_capName)),
      m_capGroups(std::move(other.m_capGroups)),
      m_msgName(std::move(other.m_msgName)),
      m_metaValues(std::move(other.m_metaValues)),
      m_triggers(std::move(other.m_triggers)),
      m_tracepointNames(std::move(other.m_tracepointNames)) {
    // The pointers now belong to the new object. The source must hold none of them, or its
    // destructor would delete the same operation records a second time.
    other.m_metaValues.clear();
}

MsgMetadata& MsgMetadata::operator=(MsgMetadata&& other) noexcept {
    if (this != &other) {
        // Frees the records this object owns before the vector is replaced; moving over the raw
        // pointers would leak them. The self-assignment check above keeps this from destroying the
        // very records to be kept.
        deleteMetaValues_i();
        Metadata::operator=(std::move(other));
        m_pluginId = other.m_pluginId;
        m_metricId = other.m_metricId;
        m_msgId = other.m_msgId;
        m_capName = std::move(other.m_capName);
        m_capGroups = std::move(other.m_capGroups);
        m_msgName = std::move(other.m_msgName);
        m_metaValues = std::move(other.m_metaValues);
        // A vector that was moved from by assignment has no promised content in general, so it is
        // emptied here to leave a single owner for each pointer.
        other.m_metaValues.clear();
        m_triggers = std::move(other.m_triggers);
        m_tracepointNames = std::move(other.m_tracepointNames);
    }
    return *this;
}

// Removes only the first entry of that name: from A, B, B, removing "B" leaves A, B. The record is
// deleted as well, so a pointer to it taken earlier from this message dangles. Returning at once
// matters, since the erase makes the loop's iterator invalid.
bool MsgMetadata::removeMetaValue(const std::string& name) {
    for (auto it = m_metaValues.begin(); it != m_metaValues.end(); ++it) {
        if (*it != nullptr && (*it)->getName() == name) {
            delete *it;
            m_metaValues.erase(it);
            return true;
        }
    }
    return false;
}

MsgMetadata::~MsgMetadata() {
    deleteMetaValues_i();
}

// Deleting an empty (null) entry does nothing. The clear is needed because move assignment goes on
// using the object after this call.
void MsgMetadata::deleteMetaValues_i() {
    for (OperationMetadata* value : m_metaValues) {
        delete value;
    }
    m_metaValues.clear();
}

bool MsgMetadata::serialize_i(Serializer& s) const {
    // The casts fix each id at four bytes whatever the member's type, to match the int32_t
    // variables that deserialize_i reads into.
    writeValue(s, static_cast<int32_t>(m_pluginId));
    writeValue(s, static_cast<int32_t>(m_metricId));
    writeValue(s, static_cast<int32_t>(m_msgId));
    if (!s.serialize_string(m_capName) || !writeStrings(s, m_capGroups) || !s.serialize_string(m_msgName)) {
        return false;
    }
    uint64_t count = 0;
    // Empty entries are not written, so they must not be counted either: the reader expects
    // exactly this many operation records. A list of A, null, B is stored as count 2 with A and B,
    // and comes back without the gap.
    for (const OperationMetadata* value : m_metaValues) {
        count += value != nullptr ? 1 : 0;
    }
    if (!s.serialize_count(count)) {
        return false;
    }
    for (const OperationMetadata* value : m_metaValues) {
        // Giving up midway is harmless to the caller's data, because the bytes so far sit in the
        // separate record that Metadata::serialize then discards.
        if (value != nullptr && value->serialize(s) != 0) {
            return false;
        }
    }
    return writeStrings(s, m_triggers) && writeStrings(s, m_tracepointNames);
}

int MsgMetadata::deserialize_i(Serializer& s, uint32_t version) {
    int32_t pluginId = 0;
    int32_t metricId = 0;
    int32_t msgId = 0;
    uint16_t count = 0;
    // The ids go into local variables and reach the members only when this whole group has been
    // read, whereas strings are read straight into the members. After a failure the object may
    // thus be partly filled and is not meant to be used.
    if (!readValue(s, pluginId) || !readValue(s, metricId) || !readValue(s, msgId) ||
        !s.read_string(m_capName) || !readStrings(s, m_capGroups) || !s.read_string(m_msgName) ||
        !metadata_io::readCount(s, count)) {
        return -1;
    }
    m_pluginId = pluginId;
    m_metricId = metricId;
    m_msgId = msgId;
    // Entries are appended to whatever m_metaValues holds, so this expects a newly made message,
    // as Metadata::deserialize provides. Even for a count of 65535 the index stops there without
    // wrapping round.
    for (uint16_t i = 0; i < count; ++i) {
        // Only operation records may follow. A record of another kind is not made at all (a
        // nested message or system record would recurse or reset the process's topology):
        // the message is damaged.
        int32_t tag = 0;
        if (!readValue(s, tag) || tag != OPERATION_METADATA) {
            return -1;
        }
        // Steps back over the four tag bytes just examined, because Metadata::deserialize reads
        // the tag itself; without this it would take the start of the operation's name for a tag.
        // The check above is also what makes the downcast below valid.
        s.rewind_read(sizeof(tag));
        // An operation record that cannot be read leaves an empty entry; reading goes on
        // from where it stopped.
        m_metaValues.push_back(static_cast<OperationMetadata*>(Metadata::deserialize(s, version)));
    }
    // Both lists are required, unlike the tag that ends an operation record: a message that stops
    // before them is rejected.
    if (!readStrings(s, m_triggers) || !readStrings(s, m_tracepointNames)) {
        return -1;
    }
    return 0;
}

// ---- MetricMetadata ----------------------------------------------------------------------

bool MetricMetadata::serialize_i(Serializer& s) const {
    writeValue(s, static_cast<int32_t>(m_pluginId));
    writeValue(s, static_cast<int32_t>(m_metricId));
    return writeStringPairs(s, m_values);
}

// Computes the size without writing anything, so it must change together with serialize_i. With no
// pairs the result is 14; one pair "a" = "xyz" adds 2 + 1 + 2 + 3, giving 22.
uint64_t MetricMetadata::storedSize() const {
    // Type tag, plug-in id, metric id, pair count; each string's uint16 length and bytes.
    uint64_t size = 4 + 4 + 4 + 2;
    for (const auto& [key, value] : m_values) {
        size += 2 + key.size() + 2 + value.size();
    }
    return size;
}

int MetricMetadata::deserialize_i(Serializer& s, uint32_t version) {
    int32_t pluginId = 0;
    int32_t metricId = 0;
    // Serves as both error flag and message text: null means that everything was read. The return
    // value of readStringPairs is not looked at, so a failure there counts only through this
    // variable.
    const char* field = nullptr;
    if (!readValue(s, pluginId)) {
        field = "plugin ID";
    } else if (!readValue(s, metricId)) {
        field = "metric ID";
    } else {
        m_pluginId = pluginId;
        m_metricId = metricId;
        readStringPairs(s, m_values, field);
    }
    if (field != nullptr) {
        PW_WARNING("WARNING: ERROR reading %s while deserializing metric metadata message!\n", field);
        return -1;
    }
    return 0;
}

// ---- CollectorMetadata -------------------------------------------------------------------

bool CollectorMetadata::serialize_i(Serializer& s) const {
    // A collector is identified by its name alone, so the name stands where a metric record has
    // its two ids.
    return s.serialize_string(m_name) && writeStringPairs(s, m_values);
}

int CollectorMetadata::deserialize_i(Serializer& s, uint32_t version) {
    const char* field = nullptr;
    if (!s.read_string(m_name)) {
        field = "name";
    } else {
        // Reached only once the name has been read, since the pairs start right behind it. As for
        // metrics, a non-null field afterwards means failure.
        readStringPairs(s, m_values, field);
    }
    if (field != nullptr) {
        PW_WARNING("WARNING: ERROR reading %s while deserializing collector metadata message!\n", field);
        return -1;
    }
    return 0;
}

// ---- Text dumps --------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const OperationMetadata& metadata) {
    os << "Operation Meta: Name = " << metadata.getName() << ", Operation = " << metadata.getOperation()
       << ", Size = " << metadata.getSize();
    // The tag is optional in a record, so an empty one is left out of the line instead of being
    // printed as a blank value.
    if (!metadata.getOrgMsgTag().empty()) {
        os << ", Org msg tag = " << metadata.getOrgMsgTag();
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const MsgMetadata& metadata) {
    os << "Msg Metadata Plugin ID: " << metadata.getPluginID() << std::endl;
    os << "Msg Metadata Metric ID: " << metadata.getMetricID() << std::endl;
    os << "Msg Metadata MSG ID: " << metadata.getMsgID() << std::endl;
    os << "Msg Metadata Switch name: " << metadata.getCapName() << std::endl;
    os << "Msg Metadata group names: ";
    for (const std::string& group : metadata.getCapGroups()) {
        os << group << " ";
    }
    os << std::endl;
    os << "Msg Metadata Msg name: " << metadata.getMsgName() << std::endl;
    for (const OperationMetadata* value : metadata.getMetaValues()) {
        // Reading can leave empty entries in the list, and dereferencing one would crash;
        // serialize_i skips them too.
        if (value != nullptr) {
            os << "\t" << *value << std::endl;
        }
    }
    os << "Msg Metadata triggers: ";
    for (const std::string& trigger : metadata.getTriggers()) {
        os << "\t" << trigger;
    }
    os << std::endl;
    return os;
}

namespace {

// Shared by the metric and collector dumps, which differ only in the label. The index is just the
// position in iteration order, counted from 0, and is not part of the stored data.
void dumpPairs(std::ostream& os, const MetadataValues& values, const char* label) {
    size_t i = 0;
    for (const auto& pair : values) {
        os << "\t" << label << "[" << i++ << "]: key = " << pair.first << ", value = " << pair.second
           << std::endl;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const MetricMetadata& metadata) {
    os << "Metric Metadata plugin ID: " << metadata.getPluginID() << std::endl;
    os << "Metric Metadata metric ID: " << metadata.getMetricID() << std::endl;
    dumpPairs(os, metadata.getValues(), "Metric Metadata payload");
    return os;
}

std::ostream& operator<<(std::ostream& os, const CollectorMetadata& metadata) {
    os << "Collector Meta: Name = " << metadata.getName() << std::endl;
    dumpPairs(os, metadata.getValues(), "Collector Metadata payload");
    return os;
}

}  // namespace pwr
