// The info records of the import file (the dictionary its attribute records refer to) and
// the metric record that ties a metric to its class, quantity and groups. Each entry is
// written once, the first time something needs it; an entry counts as written only once its
// record is stored, so no record refers to an entry the file lacks.
#include <sstream>

#include "plugins/writers/zelvo_log.h"
#include "runtime/pw_utils.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/data_handle.h"
#include "runtime/quantity.h"

namespace {

// Builds the dictionary entries that metrics, entities, fields and colours need, and the metric
// records that refer to them. An entry first gets its type's id from getInfoTypeId, which may
// itself write a record, and then goes through writeInfoRecord. writeMetricMetadata drives the
// metric path: tab group, timeline group, quantity and finally the metric record, which looks up
// what the earlier steps left in the member maps. Process-wide uids become small file numbers
// through fileUid. m_record is one shared buffer, so whatever a record depends on must be written
// before the record itself is started.
constexpr uint32_t kTimedRecord = 0x02400010;
// The limit covers all texts of a record together plus the closing zero byte, so 399 characters
// pass and 400 fail.
constexpr std::size_t kMaxNames = 400;

// The code becomes the value of the class's info record, and a metric record carries such a code
// to name its class. uidAttribute is the attribute name under which the entry's uid is made.
struct MetricClass {
    uint16_t code;
    const char* shortName;
    const char* longName;
    const char* uidAttribute;
};

const MetricClass kMetricClasses[] = {
    {4, "SFSC", "Sampled Finite Set Counter", "metric_type_info"},
    {5, "SV", "Sampled Value", "info"},
    {6, "SFSV", "Sampled Finite Set Value", "info"},
    {7, "TFSC", "Traced Finite Set Counter", "info"},
    {8, "SC", "Sampled Counter", "info"},
    {9, "TE", "Traced Event", "info"},
};


}  // namespace

// Takes the id of an attribute created just for its id. The number is not what the file shows;
// fileUid replaces it when the record is built.
uint64_t ZelvoWriter::makeFreshUid(const char* attributeName) {
    return pwr::Attribute::create(attributeName, nullptr, static_cast<pwr::AttributeType>(5))->getId();
}

// Numbers uids from 1 in the order they are first asked for: 9000 gives 1, 70 gives 2, and 9000
// again gives 1. The number comes from the map's size, so removing an entry would hand out a
// number twice.
uint64_t ZelvoWriter::fileUid(uint64_t uid) {
    const auto known = m_fileUids.find(uid);
    if (known != m_fileUids.end()) {
        return known->second;
    }
    const uint64_t number = m_fileUids.size() + 1;
    m_fileUids.emplace(uid, number);
    return number;
}

// Returns 0 both when the record was stored and when an identical one already was. parentUid is -1
// for an entry without a parent; any value from 0 up is taken as a uid and renumbered. Since value
// and uid are stored in 32 bits, larger numbers would lose their upper half.
int ZelvoWriter::writeInfoRecord(const std::string& infoTypeName, uint32_t infoTypeId,
                                 const std::string& longName, const std::string& shortName,
                                 const std::string& description, uint64_t value, uint64_t uid,
                                 int64_t parentUid) {
    // Every id the file carries is the file's own number; an entity's, field's or colour's
    // value is its own id.
    if (infoTypeName == "entity" || infoTypeName == "field" || infoTypeName == "color") {
        value = fileUid(value);
    }
    // Renumbering comes before the key is built, so the key compares what the file would hold. A
    // parent not yet written also gets its number here and keeps it when its own record follows.
    uid = fileUid(uid);
    if (parentUid >= 0) {
        parentUid = static_cast<int64_t>(fileUid(static_cast<uint64_t>(parentUid)));
    }
    // All fields take part in the key, so two entries with the same names but different uids count
    // as different and both are written.
    std::string key;
    key.reserve(96 + infoTypeName.size() + longName.size() + shortName.size() + description.size());
    key.append("infotype:").append(infoTypeName);
    key.append("_longname:").append(longName);
    key.append("_shortname:").append(shortName);
    key.append("_description:").append(description);
    key.append("_value:").append(std::to_string(value));
    key.append("_uid:").append(std::to_string(uid));
    key.append("_parent_uid:").append(std::to_string(parentUid));
    if (m_infoRecords.count(key) != 0) {
        ZW_DEBUG("Info metadata for '%s' already written, skipping...\n", key.c_str());
        return 0;
    }
    ZW_DEBUG("Processing info metadata for '%s'.\n", key.c_str());
    // The type name and description count towards the limit too: a field with two names of 150
    // characters needs 300 + 5 + 8 = 313.
    const std::size_t names = longName.size() + shortName.size() + infoTypeName.size() + description.size();
    if (names + 1 > kMaxNames) {
        ZW_WARNING("Info names string too long\n");
        return 1;
    }
    m_record.clear();
    m_record.u32(kTimedRecord);
    m_record.u64(0);
    // The length leaves out the first 12 bytes, the leading word and the 64-bit zero. With 30
    // characters of text the record has 75 bytes and this field says 63.
    m_record.u16(names + 33);
    m_record.u16(0x48);
    m_record.u16(7);
    m_record.u16(recordVersion());
    m_record.u32(infoTypeId);
    m_record.u32(value);
    // A parent of -1 ends up as 0xFFFFFFFF, a number that tells the reader there is none.
    m_record.u32(static_cast<uint64_t>(parentUid));
    m_record.u32(uid);
    // The four lengths come before the texts and in the same order; the texts have no separators,
    // so a reader can split them only by these lengths.
    m_record.u16(longName.size());
    m_record.u16(shortName.size());
    m_record.u16(infoTypeName.size());
    m_record.u16(description.size());
    m_record.bytes(longName.data(), longName.size());
    m_record.bytes(shortName.data(), shortName.size());
    m_record.bytes(infoTypeName.data(), infoTypeName.size());
    m_record.bytes(description.data(), description.size());
    m_record.u8(0);
    if (writeToStore(m_metadataKey, m_record.data(), m_record.size()) != 0) {
        return 1;
    }
    m_infoRecords.emplace(std::move(key), value);
    return 0;
}

// Returns the id under which entries of this kind are filed, writing the kind's own record on
// first use, or -1 if that fails. The kinds are themselves info records, of type id 0. Callers
// need the id before they fill m_record, because this call may overwrite the buffer.
int64_t ZelvoWriter::getInfoTypeId(const std::string& name) {
    const auto known = m_infoTypeIds.find(name);
    if (known != m_infoTypeIds.end()) {
        return known->second;
    }
    // The id is used up even if the write below fails, so a later attempt takes the next one and
    // the ids can have gaps.
    const uint32_t id = m_nextInfoTypeId++;
    const uint64_t uid = makeFreshUid("info_type_info");
    if (writeInfoRecord("info_type", 0, name, name, "info_type_id", id, uid, -1) != 0) {
        ZW_WARNING("Failed to write info type metadata for '%s'.\n", name.c_str());
        return -1;
    }
    m_infoTypeIds.emplace(name, id);
    return id;
}

// Writes one info record per metric class. No member remembers that the table was written, so
// calling this once is up to the caller.
int ZelvoWriter::writeMetricTypeTable() {
    const int64_t id = getInfoTypeId("metric_type");
    if (id == -1) {
        return 1;
    }
    bool failed = false;
    for (const MetricClass& metricClass : kMetricClasses) {
        const uint64_t uid = makeFreshUid(metricClass.uidAttribute);
        if (writeInfoRecord("metric_type", static_cast<uint32_t>(id), metricClass.longName,
                            metricClass.shortName, "metric_type_id", metricClass.code, uid, -1) != 0) {
            // Goes on after a failure so that the remaining classes still reach the file; the
            // result is 1 if any of them failed.
            failed = true;
        }
    }
    if (failed) {
        ZW_WARNING("Failed to write metric type metadata.\n");
        return 1;
    }
    return 0;
}

// Writes what the metric record refers to and then the record itself. The order matters: the
// timeline group needs the tab group's uid as its parent, and writeMetricRecord refuses a metric
// whose groups or quantity are not registered. After a failure the call can be repeated, since
// finished steps find their entries and write nothing new.
int ZelvoWriter::writeMetricMetadata(uint64_t metricId, uint16_t code, const std::string& name,
                                     const std::string& shortName, const pwr::Quantity* quantity) {
    if (m_metricRecords.count(metricId) != 0) {
        return 0;
    }
    uint64_t tabGroup = 0;
    if (writeTabGroupMetadata(name, shortName, metricId, tabGroup) != 0) {
        ZW_WARNING("Failed to write tab group metadata '%s:%llu'.\n", name.c_str(),
                   static_cast<unsigned long long>(metricId));
        return 1;
    }
    ZW_DEBUG("Wrote tab group metadata '%s:%llu'.\n", name.c_str(),
             static_cast<unsigned long long>(metricId));
    if (writeTimelineGroupMetadata(name, shortName, metricId, tabGroup) != 0) {
        ZW_WARNING("Failed to write timeline group metadata '%s:%llu'.\n", name.c_str(),
                   static_cast<unsigned long long>(metricId));
        return 1;
    }
    ZW_DEBUG("Wrote timeline group metadata '%s:%llu'.\n", name.c_str(),
             static_cast<unsigned long long>(metricId));
    // Stays -1 for a metric without a quantity, which is not an error; the metric record then
    // holds 0xFFFFFFFF in that place.
    int64_t quantityUid = -1;
    if (handleQuantityMetadata(quantity, quantityUid) != 0) {
        ZW_WARNING("Failed to create quantity metadata for metric '%s'.\n", name.c_str());
        return 1;
    }
    // The metric's id is passed three times because both group maps are keyed by it, also where
    // several metrics share one group.
    if (writeMetricRecord(name, shortName, metricId, code, static_cast<int32_t>(quantityUid), metricId,
                          metricId) != 0) {
        ZW_WARNING("Failed to write metric metadata for metric '%s'.\n", name.c_str());
        return 1;
    }
    m_metricRecords.emplace(metricId, name);
    return 0;
}

// Puts the metric into one of three shared tab groups chosen by words in its name, or else into a
// group of its own. The result comes back in tabGroupUid, which is set only when 0 is returned.
int ZelvoWriter::writeTabGroupMetadata(const std::string& name, const std::string& shortName,
                                       uint64_t metricId, uint64_t& tabGroupUid) {
    // A metric whose record could not be stored yet keeps the group it was given.
    const auto known = m_tabGroups.find(metricId);
    if (known != m_tabGroups.end()) {
        tabGroupUid = known->second;
        return 0;
    }
    const int64_t id = getInfoTypeId("tab_group");
    if (id == -1) {
        return 1;
    }
    uint64_t* shared = nullptr;
    const char* groupName = nullptr;
    // The first match wins, so a name with both "Core C-State" and "Power" lands in the C-state
    // group. "Aborts" has to be the whole name, while the other words may stand anywhere in it.
    if (pwr::StringOps::contains(name, "Wakeups") || name == "Aborts" || pwr::StringOps::contains(name, "VM Residency") ||
        pwr::StringOps::contains(name, "Package C-State") || pwr::StringOps::contains(name, "Module C-State") ||
        pwr::StringOps::contains(name, "Core C-State")) {
        shared = &m_cStateTabGroup;
        groupName = "C-State Residency/Wakeups";
    } else if (pwr::StringOps::contains(name, "Temperature") || pwr::StringOps::contains(name, "temperature") || pwr::StringOps::contains(name, "Thermals") ||
               pwr::StringOps::contains(name, "thermals")) {
        shared = &m_temperatureTabGroup;
        groupName = "Temperature Metrics";
    } else if (pwr::StringOps::contains(name, "Power") || pwr::StringOps::contains(name, "power")) {
        shared = &m_powerTabGroup;
        groupName = "Power Metrics";
    }
    if (shared != nullptr) {
        // The first metric of a shared group writes the group's record, with its own metric id as
        // the value. Later ones only take over the uid.
        if (*shared == kGroupUnset) {
            const uint64_t uid = makeFreshUid("info_type_info");
            if (writeInfoRecord("tab_group", static_cast<uint32_t>(id), groupName, groupName, "tab_group_id",
                                metricId, uid, -1) != 0) {
                // Not taken: the next metric of the group writes it again.
                return 1;
            }
            *shared = uid;
        }
        // Each metric gets its own map entry even when the group is shared, because
        // writeMetricRecord looks the group up by metric id.
        m_tabGroups[metricId] = *shared;
        tabGroupUid = *shared;
        return 0;
    }
    const uint64_t uid = makeFreshUid("info_type_info");
    if (writeInfoRecord("tab_group", static_cast<uint32_t>(id), name, shortName, "tab_group_id", metricId,
                        uid, -1) != 0) {
        return 1;
    }
    m_tabGroups[metricId] = uid;
    tabGroupUid = uid;
    return 0;
}

// Gives the metric a timeline group below its tab group. Wakeups, "Aborts" and core C-state
// metrics share one, which bears the names of whichever of them came first; the others get one
// each.
int ZelvoWriter::writeTimelineGroupMetadata(const std::string& name, const std::string& shortName,
                                            uint64_t metricId, uint64_t parentUid) {
    if (m_timelineGroups.count(metricId) != 0) {
        return 0;
    }
    const int64_t id = getInfoTypeId("timeline_group");
    if (id == -1) {
        return 1;
    }
    // These names are a subset of those that select the C-state tab group, so the sharing metrics
    // all have the same parent. A name added here but not there could place a metric below another
    // metric's tab.
    const bool shared = pwr::StringOps::contains(name, "Wakeups") || name == "Aborts" || pwr::StringOps::contains(name, "Core C-State");
    if (shared && m_sharedTimelineGroup != kGroupUnset) {
        m_timelineGroups[metricId] = m_sharedTimelineGroup;
        return 0;
    }
    const uint64_t uid = makeFreshUid("info_type_info");
    if (writeInfoRecord("timeline_group", static_cast<uint32_t>(id), name, shortName, "timeline_group_id",
                        metricId, uid, static_cast<int64_t>(parentUid)) != 0) {
        return 1;
    }
    if (shared) {
        m_sharedTimelineGroup = uid;
    }
    m_timelineGroups[metricId] = uid;
    return 0;
}

// Writes the quantity and, before it, the quantity it turns into as a rate. quantityUid is set as
// soon as the quantity is known, so it is also filled in when the record already exists; a null
// quantity gives -1 and success.
int ZelvoWriter::handleQuantityMetadata(const pwr::Quantity* quantity, int64_t& quantityUid) {
    quantityUid = -1;
    if (quantity == nullptr) {
        return 0;
    }
    quantityUid = static_cast<int64_t>(quantity->getId());
    if (m_quantitiesWritten.count(quantity->getId()) != 0) {
        return 0;
    }
    const int type = static_cast<int>(quantity->toQuantity());
    // Types outside 1 to 13 are stored as 0, so 14 becomes 0 while 13 stays.
    const uint32_t typeCode = type >= 1 && type <= 13 ? static_cast<uint32_t>(type) : 0;
    const std::string& name = quantity->toQuantityString();
    const std::string units = quantity->toUnitsString() == "%" ? "percent" : quantity->toUnitsString();
    const pwr::Quantity* rate = nullptr;
    double multiplier = 1.0;
    // A failed conversion counts as having no rate: the outputs are reset in case the call changed
    // them, and the quantity is still written with multiplier 1.
    if (quantity->getRateConversion(rate, multiplier) != 0) {
        rate = nullptr;
        multiplier = 1.0;
    }
    int64_t rateUid = -1;
    // A quantity that is its own rate is not followed, as it is not yet marked as written and the
    // call would repeat without end. Its rateUid stays -1.
    if (rate != nullptr && rate != quantity && handleQuantityMetadata(rate, rateUid) != 0) {
        ZW_WARNING(
            "Failed to handle rate quantity metadata for quantity name:'%s' units:'%s' type:'%d' uid:'%llu' "
            "rate uid:'%s' multiplier:'%f'.\n",
            name.c_str(), units.c_str(), typeCode, static_cast<unsigned long long>(quantity->getId()),
            std::to_string(rateUid).c_str(), multiplier);
        return 1;
    }
    if (writeQuantityMetadata(name, name, units, typeCode, quantity->getId(), rateUid, multiplier) != 0) {
        ZW_WARNING(
            "Failed to write quantity metadata name:'%s' units:'%s' type:'%d' uid:'%llu' rate uid:'%s' "
            "multiplier:'%f'.\n",
            name.c_str(), units.c_str(), typeCode, static_cast<unsigned long long>(quantity->getId()),
            std::to_string(rateUid).c_str(), multiplier);
        return 1;
    }
    ZW_DEBUG(
        "Wrote quantity metadata name:'%s' units:'%s' type:'%d' uid:'%llu' rate uid:'%s' multiplier:'%f'.\n",
        name.c_str(), units.c_str(), typeCode, static_cast<unsigned long long>(quantity->getId()),
        std::to_string(rateUid).c_str(), multiplier);
    return 0;
}

int ZelvoWriter::writeQuantityMetadata(const std::string& name, const std::string& shortName,
                                       const std::string& units, uint32_t typeCode, uint64_t uid,
                                       int64_t rateUid, double multiplier) {
    const int64_t id = getInfoTypeId("quantity");
    if (id == -1) {
        return 1;
    }
    std::ostringstream longName;
    // Unit and multiplier travel inside the long name, separated by bars: "Energy" in "J" with
    // multiplier 1.0 becomes "Energy|J|1".
    longName << name << "|" << units << "|" << multiplier;
    // The rate's uid goes into the parent field, so for quantities a parent means the rate and -1
    // means there is none.
    if (writeInfoRecord("quantity", static_cast<uint32_t>(id), longName.str(), shortName, "quantity_type",
                        typeCode, uid, rateUid) != 0) {
        return 1;
    }
    m_quantitiesWritten.insert(uid);
    return 0;
}

// Writes the record that ties the metric to its class code, quantity and groups. It creates none
// of these: each must be registered already, and a gap gives a warning and 1 before m_record is
// touched.
int ZelvoWriter::writeMetricRecord(const std::string& name, const std::string& shortName, uint64_t metricId,
                                   uint16_t code, int32_t quantityUid, uint64_t tabKey,
                                   uint64_t timelineKey) {
    const std::size_t names = name.size() + shortName.size();
    if (names + 1 > kMaxNames) {
        ZW_WARNING("Metric name too long.\n");
        return 1;
    }
    if (quantityUid != -1) {
        // The record holds 32 bits of the quantity's id: a written quantity matches by them.
        bool written = false;
        for (uint64_t uid : m_quantitiesWritten) {
            written = written || static_cast<uint32_t>(uid) == static_cast<uint32_t>(quantityUid);
        }
        if (!written) {
            ZW_WARNING("Quantity metadata needs to be processed first.\n");
            return 1;
        }
    }
    const auto tab = m_tabGroups.find(tabKey);
    if (tab == m_tabGroups.end()) {
        ZW_WARNING("Tab group metadata needs to be processed first.\n");
        return 1;
    }
    const auto timeline = m_timelineGroups.find(timelineKey);
    if (timeline == m_timelineGroups.end()) {
        ZW_WARNING("Timeline group metadata needs to be processed first.\n");
        return 1;
    }
    ZW_DEBUG(
        "Processing metric metadata for metric %s, metric ID: %llu, metric type: %d, quantity: %d, metric "
        "tab "
        "group: %llu, metric timeline group: %llu.\n",
        name.c_str(), static_cast<unsigned long long>(metricId), code, quantityUid,
        static_cast<unsigned long long>(tab->second), static_cast<unsigned long long>(timeline->second));
    m_record.clear();
    m_record.u32(kTimedRecord);
    m_record.u64(0);
    // The same rule as for info records, with the first 12 bytes left out; 20 characters of names
    // give a 65-byte record and a length of 53.
    m_record.u16(names + 33);
    m_record.u16(0x48);
    m_record.u16(8);
    m_record.u16(recordVersion());
    m_record.u32(code);
    m_record.u32(metricId);
    m_record.u32(quantityUid == -1 ? ~uint32_t{0} : fileUid(static_cast<uint32_t>(quantityUid)));
    // fileUid returns the number the group's info record was given, which is how a reader matches
    // the two.
    m_record.u32(fileUid(tab->second));
    m_record.u32(fileUid(timeline->second));
    m_record.u16(name.size());
    m_record.u16(shortName.size());
    m_record.bytes(name.data(), name.size());
    m_record.bytes(shortName.data(), shortName.size());
    m_record.u8(0);
    // Unlike the info records, this one is stored under the metric's own id instead of
    // m_metadataKey.
    return writeToStore(metricId, m_record.data(), m_record.size());
}

// Writes the entity after all its ancestors, calling itself up the parent chain until a parent is
// null or already written. If an ancestor fails, the entity is not written either and can be tried
// again later.
int ZelvoWriter::writeEntityTopology(const pwr::EntityHandle& entity) {
    if (m_entities.count(entity.getId()) != 0) {
        // The name is put together only when debug output is on, as this path is taken again for
        // each known entity.
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
            const std::string name = entity.getName().empty() ? "NA" : entity.getName();
            ZW_DEBUG("Entity '%s' topology already processed. Skipping...\n",
                     makeIndexedName(name, entity.getId()).c_str());
        }
        return 0;
    }
    const std::string name = entity.getName().empty() ? "NA" : entity.getName();
    const pwr::EntityHandle* parent = entity.getParent();
    if (parent != nullptr && writeEntityTopology(*parent) != 0) {
        ZW_WARNING("Failed to write parent entity metadata for entity '%s'.\n", name.c_str());
        return 1;
    }
    const int64_t parentId = parent != nullptr ? static_cast<int64_t>(parent->getId()) : -1;
    if (writeEntityMetadata(name, name, entity.getId(), parentId, entity.getId()) != 0) {
        ZW_WARNING("Failed to write entity '%s' metadata.\n", name.c_str());
        return 1;
    }
    return 0;
}

int ZelvoWriter::writeEntityMetadata(const std::string& name, const std::string& shortName, uint64_t entityId,
                                     int64_t parentId, uint64_t entityKey) {
    const int64_t id = getInfoTypeId("entity");
    if (id == -1) {
        return 1;
    }
    // The entity's id serves as value and as uid, so both fields end up with the same file number,
    // and children that name it as parent get that number too.
    if (writeInfoRecord("entity", static_cast<uint32_t>(id), name, shortName, "entity_id", entityId, entityId,
                        parentId) != 0) {
        return 1;
    }
    m_entities.emplace(entityKey, parentId);
    return 0;
}

// fieldId works both ways: the caller passes the id to use for a new field, and for a name already
// written it is replaced by the id stored first. Callers should go on with the returned id, or
// they would refer to a field the file does not define.
int ZelvoWriter::writeFieldMetadata(const std::string& fieldName, const std::string& shortName,
                                    uint64_t& fieldId) {
    const auto known = m_fields.find(fieldName);
    if (known != m_fields.end()) {
        ZW_DEBUG("State '%s' metadata already processed. Skipping...\n", fieldName.c_str());
        fieldId = known->second;
        return 0;
    }
    const int64_t id = getInfoTypeId("field");
    if (id == -1) {
        return 1;
    }
    if (writeInfoRecord("field", static_cast<uint32_t>(id), fieldName, shortName, "field_id", fieldId,
                        fieldId, -1) != 0) {
        return 1;
    }
    m_fields.emplace(fieldName, fieldId);
    return 0;
}

// Writes the pair of colours for a state, once per field name. The record is tied to the field by
// its short name, not by an id, so the name must be spelled as in writeFieldMetadata.
int ZelvoWriter::writeColorMetadata(const std::string& fieldName) {
    if (m_fieldColors.count(fieldName) != 0) {
        return 0;
    }
    const int64_t id = getInfoTypeId("color");
    if (id == -1) {
        return 1;
    }
    const std::pair<std::string, std::string> colors = lookupStateColor(fieldName);
    const uint64_t uid = makeFreshUid("info_type_info");
    // The two colours share the long name, joined by a bar, and the fresh uid is used as value and
    // uid alike.
    if (writeInfoRecord("color", static_cast<uint32_t>(id), colors.first + "|" + colors.second, fieldName,
                        "color_id", uid, uid, -1) != 0) {
        return 1;
    }
    m_fieldColors.emplace(fieldName, uid);
    return 0;
}
