// Attribute records: the typed 64-bit attributes of one data point, and the operations that
// turn framework values (processes, threads, name/value pairs, numbers, ranges, texts) into
// attributes.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <sstream>

#include "plugins/writers/zelvo_log.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/attribute_managers.h"
#include "runtime/data_handle.h"
#include "runtime/process_manager.h"
#include "runtime/quantity.h"

namespace {

// The position in the table is the number of the type, so the order must follow the ZELVO_ values:
// type 6 prints as QUANTITY. Each name is filled up to 16 characters to keep the debug lines
// aligned.
const char* const kAttributeTypeNames[] = {
    "METRIC          ", "ENTITY          ", "FIELD           ", "PROCESS         ", "THREAD          ",
    "CALL_STACK_FRAME", "QUANTITY        ", "COLOR           ", "INFO            ", "INT             ",
    "UINT            ", "REAL            ", "INT_LOWER_BOUND ", "INT_UPPER_BOUND ", "UINT_LOWER_BOUND",
    "UINT_UPPER_BOUND", "REAL_LOWER_BOUND", "REAL_UPPER_BOUND", "DURATION        ",
};

const char* typeName(uint32_t type) {
    return type < std::size(kAttributeTypeNames) ? kAttributeTypeNames[type] : "UNKNOWN         ";
}

// The handle a value refers to, or null when it is no handle or names nothing.
const pwr::DataHandle* handleOf(const pwr::Data* value) {
    const pwr::DataHandle* handle = nullptr;
    if (value == nullptr || value->getType() != pwr::DataType::HANDLE || value->toHandle(handle) != 0) {
        return nullptr;
    }
    return handle;
}

template <class T>
const T* handleOf(const pwr::Data* value, pwr::DataHandleType type) {
    const pwr::DataHandle* handle = handleOf(value);
    // The handle type is compared before the cast, since static_cast checks nothing at run time.
    // The caller must pass the tag that belongs to T.
    return handle != nullptr && handle->getHandleType() == type ? static_cast<const T*>(handle) : nullptr;
}

std::string realText(double value) {
    std::ostringstream text;
    // The default stream format keeps six significant digits: 0.5 gives "0.5", 1234567.0 gives
    // "1.23457e+06".
    text << value;
    return text.str();
}

// The value as the records give it in text form; false for a type without one.
bool valueText(const pwr::Data& value, std::string& out) {
    switch (value.getType()) {
        case pwr::DataType::INT: {
            int64_t v = 0;
            value.toInt(v);
            out = std::to_string(v);
            return true;
        }
        case pwr::DataType::UINT: {
            uint64_t v = 0;
            value.toUInt(v);
            out = std::to_string(v);
            return true;
        }
        case pwr::DataType::REAL: {
            double v = 0;
            value.toReal(v);
            out = realText(v);
            return true;
        }
        case pwr::DataType::INT_RANGE: {
            pwr::Data::IntRange v;
            value.toIntRange(v);
            // The bounds are joined by a plain minus sign, so -5 to 3 reads "-5-3".
            out = std::to_string(v.first) + "-" + std::to_string(v.second);
            return true;
        }
        case pwr::DataType::UINT_RANGE: {
            pwr::Data::UIntRange v;
            value.toUIntRange(v);
            out = std::to_string(static_cast<int64_t>(v.first)) + "-" +
                  std::to_string(static_cast<int64_t>(v.second));
            return true;
        }
        case pwr::DataType::REAL_RANGE: {
            pwr::Data::RealRange v;
            value.toRealRange(v);
            out = realText(v.first) + "-" + realText(v.second);
            return true;
        }
        default:
            return false;
    }
}

// Turns the bit pattern made by encodeReal() back into a number; here it serves the debug lines.
double decode(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

}  // namespace

// Normally the result is the bit pattern of the double, 1.0 giving 0x3FF0000000000000. Legacy
// records carry a whole number instead, cut towards zero: 2.9 gives 2, and -2.9 gives -2 in two's
// complement, 0xFFFFFFFFFFFFFFFE.
uint64_t ZelvoWriter::encodeReal(double value) const {
    if (!m_legacyRecords) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    const double whole = std::trunc(value);
    // The limits are -2^63 and 2^63, the upper one excluded because int64_t cannot hold it.
    // Casting a double outside the target's range is undefined, so the check must come before the
    // cast.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
        return static_cast<uint64_t>(static_cast<int64_t>(whole));
    }
    // Values from 2^63 up to but not including 2^64 fit the unsigned type alone: 1e19 is stored as
    // 10000000000000000000.
    if (whole >= 0 && whole < 18446744073709551616.0) {
        return static_cast<uint64_t>(whole);
    }
    // NaN fails each comparison above and ends here, together with the infinities and numbers
    // outside both ranges.
    return uint64_t{1} << 63;
}

// The attributes built in this code enter a list through this method, which keeps the count within
// the limit. When it returns 1 the list is unchanged.
int ZelvoWriter::addRecordAttribute(uint32_t type, uint64_t value, AttributeList* list) {
    if (list == nullptr) {
        ZW_WARNING("Invalid attribute list.\n");
        return 1;
    }
    if (list->count >= AttributeList::kMaxAttributes) {
        ZW_WARNING("Maximum attribute count '%d' exceeded.\n",
                   static_cast<int>(AttributeList::kMaxAttributes));
        // The refused attribute is counted; those already in the list stay there.
        ++m_attributeOverflows;
        return 1;
    }
    // A count of 256 here means that the 257th attribute is about to be added. The flag keeps the
    // note from being repeated for later records.
    if (list->count >= 256 && !m_importVersionNoted) {
        m_importVersionNoted = true;
        zelvoNote(
            "Note: The generated .pwr result file can only be imported in Zelvo 2018 Update 2 or later.\n");
    }
    if (m_debug) {
        ZW_DEBUG("Adding 'type: %s value: %llu' to record at [%d].\n", typeName(type),
                 static_cast<unsigned long long>(value), static_cast<int>(list->count));
    }
    // An attribute that names an id of the process names the file's own number of it.
    const bool id = type == ZELVO_ENTITY || type == ZELVO_FIELD || type == ZELVO_COLOR || type == ZELVO_QUANTITY ||
                    type == ZELVO_INFO;
    // types and values are parallel arrays: entry i of both makes one attribute, and count is
    // raised after both are filled.
    list->types[list->count] = type;
    list->values[list->count] = id ? fileUid(value) : value;
    ++list->count;
    return 0;
}

// Adds the attributes in the manager's order and stops at the first failure. What was added before
// it remains in the list, so after a 1 the list may be incomplete.
int ZelvoWriter::addInfoAttributes(const pwr::AttributeValueManager* values, AttributeList* list) {
    if (list == nullptr || values == nullptr) {
        ZW_WARNING("Can't process attributes.\n");
        return 1;
    }
    for (const auto& [attribute, value] : *values) {
        // A null attribute marks the end of the values, not a gap to skip.
        if (attribute == nullptr) {
            break;
        }
        if (addInfoAttribute(attribute, &value, list) != 0) {
            ZW_WARNING("Failed to process info attribute\n");
            return 1;
        }
    }
    return 0;
}

int ZelvoWriter::addDynamicInfoAttributes(const pwr::DynamicAttributeValueManager* values,
                                          AttributeList* list) {
    // No dynamic values is a normal case and succeeds, whereas addInfoAttributes() treats a null
    // manager as an error.
    if (values == nullptr) {
        return 0;
    }
    if (list == nullptr) {
        ZW_WARNING("Can't process attributes.\n");
        return 1;
    }
    for (const auto& [id, value] : *values) {
        const pwr::DataHandle* handle = nullptr;
        // The values are keyed by handle id, so each attribute is looked up first. The order of
        // the conditions matters: the handle must exist and be an attribute before it is cast and
        // used.
        if (pwr::DataHandle::get(id, handle) != 0 || handle == nullptr ||
            handle->getHandleType() != pwr::DataHandleType::Attribute ||
            addInfoAttribute(static_cast<const pwr::Attribute*>(handle), &value, list) != 0) {
            ZW_WARNING("Failed to process info attribute\n");
            return 1;
        }
    }
    return 0;
}

int ZelvoWriter::addInfoAttribute(const pwr::Attribute* attribute, const pwr::Data* value,
                                  AttributeList* list) {
    if (list == nullptr || attribute == nullptr || value == nullptr) {
        ZW_WARNING("Can't process attribute.\n");
        return 1;
    }
    // Branches on the number of the attribute type. Process, thread and name/value attributes are
    // handled; other types return 0 and add nothing, so a mixed set of attributes is no error.
    switch (static_cast<int>(attribute->getAttributeType())) {
        case 3: {
            const auto* process = handleOf<pwr::Process>(value, pwr::DataHandleType::Process);
            if (process == nullptr) {
                ZW_WARNING("Failed to get data handle for process attribute.\n");
                return 1;
            }
            // The process information is dealt with before the attribute is added, so a failure
            // here leaves no attribute that names the process.
            if (handleProcess(*process, true) != 0) {
                ZW_WARNING("Failed to handle process information. \n");
                return 1;
            }
            // The cast by way of int64_t extends the sign, so a negative number would keep its
            // value in two's complement.
            return addRecordAttribute(ZELVO_PROCESS,
                                      static_cast<uint64_t>(static_cast<int64_t>(process->getPid())), list);
        }
        case 4: {
            const auto* thread = handleOf<pwr::Thread>(value, pwr::DataHandleType::Thread);
            if (thread == nullptr) {
                ZW_WARNING("Failed to get data handle for thread attribute.\n");
                return 1;
            }
            // The same order as for a process: first the thread's information, then the attribute
            // with its id.
            if (handleThread(*thread, true) != 0) {
                ZW_WARNING("Failed to handle thread information. \n");
                return 1;
            }
            if (addRecordAttribute(
                    ZELVO_THREAD, static_cast<uint64_t>(static_cast<int64_t>(thread->getTid())), list) != 0) {
                ZW_WARNING("Unable to add thread attribute to the record.\n");
                return 1;
            }
            return 0;
        }
        case 5: {
            // A text (the value of a traced string) is carried as a text entry.
            if (value->getType() == pwr::DataType::STRING) {
                std::string text;
                value->toString(text);
                // addStringValue() writes one info entry per distinct text and adds a reference to
                // it.
                return addStringValue(text, list);
            }
            const auto* pair = handleOf<pwr::NameValuePair>(value, pwr::DataHandleType::NameValuePair);
            if (pair == nullptr) {
                ZW_WARNING("Failed to get data handle for info attribute.\n");
                return 1;
            }
            ZW_DEBUG("Info attribute. Type: %s, name: %s, valueDesc: %s,value: %d, uniqueId: %llu.\n",
                     attribute->getName().c_str(), pair->getInfoName().c_str(), pair->getValueDesc().c_str(),
                     static_cast<int>(pair->getValue()), static_cast<unsigned long long>(pair->getId()));
            const int64_t id = getInfoTypeId("nameid_attribute");
            // -1 means that the info type has no id; nothing has been written or added at this
            // point.
            if (id == -1) {
                ZW_WARNING("Invalid info type. Failed to process info attribute.\n");
                return 1;
            }
            // The entry is written before the attribute that refers to it, under the pair's own
            // id. If the write fails, the list gets no reference.
            if (writeInfoRecord("nameid_attribute", static_cast<uint32_t>(id), pair->getInfoName(),
                                pair->getInfoName(), pair->getValueDesc(), pair->getValue(), pair->getId(),
                                -1) != 0) {
                ZW_WARNING("Failed to write an info record for nameid attribute.\n");
                return 1;
            }
            if (addRecordAttribute(ZELVO_INFO, pair->getId(), list) != 0) {
                ZW_WARNING("Unable to add nameid value to the record.\n");
                return 1;
            }
            return 0;
        }
        default:
            return 0;
    }
}

// The form asked for applies to the first attribute; later ones are added as text whatever asText
// says. With asText false, two frequency attributes holding a real number and a quantity give
// QUANTITY and REAL for the first and one INFO for the second.
int ZelvoWriter::addDataAttributes(const pwr::AttributeValueManager* values, AttributeList* list,
                                   bool asText) {
    if (list == nullptr || values == nullptr) {
        ZW_WARNING("Can't process attributes.\n");
        return 1;
    }
    bool first = true;
    for (const auto& [attribute, value] : *values) {
        if (attribute == nullptr) {
            break;
        }
        if (addDataAttribute(attribute, &value, list, first ? asText : true, nullptr) != 0) {
            ZW_WARNING("Failed to process info attribute\n");
            return 1;
        }
        // The position decides, not the type: an attribute that addDataAttribute() passes over
        // still uses up the first place.
        first = false;
    }
    return 0;
}

// The counterpart of addDataAttributes() for values keyed by handle id, with the same rule for the
// first attribute. A null manager succeeds without adding anything.
int ZelvoWriter::addDynamicDataAttributes(const pwr::DynamicAttributeValueManager* values,
                                          AttributeList* list, bool asText) {
    if (values == nullptr) {
        return 0;
    }
    bool first = true;
    for (const auto& [id, value] : *values) {
        const pwr::DataHandle* handle = nullptr;
        if (pwr::DataHandle::get(id, handle) != 0 || handle == nullptr ||
            handle->getHandleType() != pwr::DataHandleType::Attribute ||
            addDataAttribute(static_cast<const pwr::Attribute*>(handle), &value, list, first ? asText : true,
                             nullptr) != 0) {
            ZW_WARNING("Failed to process info attribute\n");
            return 1;
        }
        first = false;
    }
    return 0;
}

int ZelvoWriter::addDataAttribute(const pwr::Attribute* attribute, const pwr::Data* value,
                                  AttributeList* list, bool asText, std::string* textOut) {
    // One destination is enough: the list for a record, or textOut for a caller that wants the
    // text alone.
    if (attribute == nullptr || value == nullptr || (list == nullptr && textOut == nullptr)) {
        ZW_WARNING("Can't process attribute.\n");
        return 1;
    }
    // Attributes of other types are passed over with 0; addInfoAttributes() is the path for
    // processes, threads and name/value pairs.
    if (attribute->getAttributeType() != pwr::AttributeType::Frequency) {
        return 0;
    }
    // The unit comes from the attribute's own quantity, which may be null; the value is then added
    // without one.
    if (addValueAttribute(value, attribute->getQuantity(), list, asText, textOut) != 0) {
        ZW_WARNING("Unable to add first attribute data to the record.\n");
        return 1;
    }
    return 0;
}

int ZelvoWriter::getFirstAttributeAsString(const pwr::AttributeValueManager* values, std::string& textOut) {
    // Cleared first, so the caller gets an empty text and 0 when there is no attribute or when the
    // first one is not a frequency.
    textOut.clear();
    if (values == nullptr || values->begin() == values->end() || values->begin()->first == nullptr) {
        return 0;
    }
    // With a null list and asText true the value goes straight into textOut: no attribute is added
    // and no info record is written.
    if (addDataAttribute(values->begin()->first, &values->begin()->second, nullptr, true, &textOut) != 0) {
        ZW_WARNING("Failed to process info attribute\n");
        return 1;
    }
    return 0;
}

// Adds one value in one of two forms. As numbers it gives an optional QUANTITY followed by one
// attribute, or by two for a range; as text it gives a single INFO, or fills textOut when that is
// set. textOut is filled in text form alone, so with asText false a list is needed.
int ZelvoWriter::addValueAttribute(const pwr::Data* value, const pwr::Quantity* quantity, AttributeList* list,
                                   bool asText, std::string* textOut) {
    if (value == nullptr) {
        return 0;
    }
    if (list == nullptr && textOut == nullptr) {
        ZW_WARNING("Invalid attribute list.\n");
        return 1;
    }
    // The quantity goes in ahead of the value it describes, and its metadata is handled first
    // because that yields the uid to refer to. If a later step fails, the QUANTITY stays in the
    // list.
    if (!asText && quantity != nullptr) {
        int64_t quantityUid = -1;
        if (handleQuantityMetadata(quantity, quantityUid) != 0) {
            ZW_WARNING("Failed to handle quantity metadata uid:%llu'.\n",
                       static_cast<unsigned long long>(quantity->getId()));
            return 1;
        }
        if (addRecordAttribute(ZELVO_QUANTITY, static_cast<uint64_t>(quantityUid), list) != 0) {
            ZW_WARNING("Unable to add quantity attribute to the record.\n");
            return 1;
        }
    }
    const pwr::DataType type = value->getType();
    // Neither type has a number or text to add; handles are resolved by addInfoAttribute().
    if (type == pwr::DataType::NONE || type == pwr::DataType::HANDLE) {
        ZW_WARNING("Unsupported data type obtained.\n");
        return 1;
    }
    if (type == pwr::DataType::STRING) {
        std::string text;
        value->toString(text);
        // A string has no numeric form, so with asText false it still becomes a text entry, after
        // the quantity if there is one.
        if (asText && textOut != nullptr) {
            *textOut = text;
            return 0;
        }
        if (addStringValue(text, list) != 0) {
            ZW_WARNING("Unable to process string value '%s'.\n", text.c_str());
            return 1;
        }
        return 0;
    }
    if (asText) {
        std::string text;
        valueText(*value, text);
        if (quantity != nullptr) {
            // The unit follows in brackets without a space: 1500 with the unit text "MHz" becomes
            // "1500(MHz)".
            text += "(" + quantity->toUnitsString() + ")";
        }
        if (textOut != nullptr) {
            *textOut = text;
            return 0;
        }
        if (addStringValue(text, list) != 0) {
            ZW_WARNING("Unable to process string value '%s'.\n", text.c_str());
            const bool range = type == pwr::DataType::INT_RANGE || type == pwr::DataType::UINT_RANGE ||
                               type == pwr::DataType::REAL_RANGE;
            ZW_WARNING("%s", range ? "Unable to process value range attribute as string'.\n"
                                   : "Unable to process value attribute as string'.\n");
            return 1;
        }
        return 0;
    }
    switch (type) {
        case pwr::DataType::INT: {
            int64_t v = 0;
            value->toInt(v);
            // The cast keeps the bits, so -1 is stored as 0xFFFFFFFFFFFFFFFF; the type INT tells a
            // reader to take them as signed.
            if (addRecordAttribute(ZELVO_INT, static_cast<uint64_t>(v), list) != 0) {
                ZW_WARNING("Unable to add integer value '%lld' to the record.\n", static_cast<long long>(v));
                return 1;
            }
            return 0;
        }
        case pwr::DataType::UINT: {
            uint64_t v = 0;
            value->toUInt(v);
            if (addRecordAttribute(ZELVO_UINT, v, list) != 0) {
                ZW_WARNING("Unable to add unsigned integer value '%llu' to the record.\n",
                           static_cast<unsigned long long>(v));
                return 1;
            }
            return 0;
        }
        case pwr::DataType::REAL: {
            double v = 0;
            value->toReal(v);
            const uint64_t bits = encodeReal(v);
            ZW_DEBUG("Adding real value '%lf' to the record. Encoded 64bit value: %llu, real value: %lf\n", v,
                     static_cast<unsigned long long>(bits), decode(bits));
            // The note concerns reals stored as bit patterns, so legacy records do not trigger it,
            // and the flag limits it to one.
            if (!m_legacyRecords && !m_realNoted) {
                m_realNoted = true;
                zelvoNote("The generated .pwr file can only be visualized in Zelvo 2018 Update 3 or later\n");
            }
            if (addRecordAttribute(ZELVO_REAL, bits, list) != 0) {
                ZW_WARNING("Unable to add real value '%lf' to the record.\n", v);
                return 1;
            }
            return 0;
        }
        // A range takes two places in the list, the lower bound directly before the upper. If the
        // list is full after the first, the method returns 1 and the lower bound stays in it
        // alone.
        case pwr::DataType::INT_RANGE: {
            pwr::Data::IntRange v;
            value->toIntRange(v);
            if (addRecordAttribute(ZELVO_INT_LOWER_BOUND, static_cast<uint64_t>(v.first), list) != 0) {
                ZW_WARNING("Unable to add lower bound integer value '%lld' to the record.\n",
                           static_cast<long long>(v.first));
                return 1;
            }
            if (addRecordAttribute(ZELVO_INT_UPPER_BOUND, static_cast<uint64_t>(v.second), list) != 0) {
                ZW_WARNING("Unable to add upper bound integer value '%lld' to the record.\n",
                           static_cast<long long>(v.second));
                return 1;
            }
            return 0;
        }
        case pwr::DataType::UINT_RANGE: {
            pwr::Data::UIntRange v;
            value->toUIntRange(v);
            // Unsigned bounds are passed on without conversion, under types of their own, so
            // values of 2^63 and above keep their meaning.
            if (addRecordAttribute(ZELVO_UINT_LOWER_BOUND, v.first, list) != 0) {
                ZW_WARNING("Unable to add lower bound unsigned integer value '%llu' to the record.\n",
                           static_cast<unsigned long long>(v.first));
                return 1;
            }
            if (addRecordAttribute(ZELVO_UINT_UPPER_BOUND, v.second, list) != 0) {
                ZW_WARNING("Unable to add upper bound unsigned integer value '%llu' to the record.\n",
                           static_cast<unsigned long long>(v.second));
                return 1;
            }
            return 0;
        }
        case pwr::DataType::REAL_RANGE: {
            pwr::Data::RealRange v;
            value->toRealRange(v);
            // Each bound is encoded by itself. In legacy records both lose their fraction, so 1.2
            // to 3.8 is stored as 1 to 3.
            const uint64_t low = encodeReal(v.first);
            const uint64_t high = encodeReal(v.second);
            ZW_DEBUG(
                "Adding lower bound real value '%lf' to the record. Encoded 64bit value: %llu, real value: "
                "%lf\n",
                v.first, static_cast<unsigned long long>(low), decode(low));
            if (addRecordAttribute(ZELVO_REAL_LOWER_BOUND, low, list) != 0) {
                ZW_WARNING("Unable to add lower bound real value '%lf' to the record.\n", v.first);
                return 1;
            }
            ZW_DEBUG(
                "Adding upper bound real value '%lf' to the record. Encoded 64bit value: %llu, real value: "
                "%lf\n",
                v.second, static_cast<unsigned long long>(high), decode(high));
            if (addRecordAttribute(ZELVO_REAL_UPPER_BOUND, high, list) != 0) {
                ZW_WARNING("Unable to add upper bound real value '%lf' to the record.\n", v.second);
                return 1;
            }
            // Ranges have a flag separate from that of single reals, so a run with both kinds
            // gives the note twice. It is reached after both bounds were added.
            if (!m_legacyRecords && !m_realRangeNoted) {
                m_realRangeNoted = true;
                zelvoNote("The generated .pwr file can only be visualized in Zelvo 2018 Update 3 or later\n");
            }
            return 0;
        }
        default:
            ZW_WARNING("Unsupported data type obtained.\n");
            return 1;
    }
}

// Attributes hold 64-bit values, so a text is written as an info record and the list gets that
// record's uid. m_textValues remembers the uid of each text: the first "abc" writes a record, the
// next one reuses it.
int ZelvoWriter::addStringValue(const std::string& text, AttributeList* list) {
    if (list == nullptr) {
        ZW_WARNING("Invalid attribute list.\n");
        return 1;
    }
    const int64_t id = getInfoTypeId("nameid_attribute");
    if (id == -1) {
        return 1;
    }
    auto known = m_textValues.find(text);
    if (known == m_textValues.end()) {
        const uint64_t uid = makeFreshUid("nameid_attribute");
        if (writeInfoRecord("nameid_attribute", static_cast<uint32_t>(id), text, text, "", 0, uid, -1) != 0) {
            ZW_WARNING("Failed to write an info record for string attribute '%s'.\n", text.c_str());
            return 1;
        }
        // The text is remembered after its record was written. Done earlier, a failed write would
        // leave a uid that later calls refer to without a record behind it.
        known = m_textValues.emplace(text, uid).first;
    }
    // A text already known still takes a place in this list, and a full list makes the call fail
    // although the info record exists.
    if (addRecordAttribute(ZELVO_INFO, known->second, list) != 0) {
        ZW_WARNING("Unable to add string value '%s' to the record.\n", text.c_str());
        return 1;
    }
    return 0;
}

// Lays the list out as one binary record in m_record and passes it to the store of the metric. The
// list is only read, so its owner has to empty it before using it for the next data point.
int ZelvoWriter::writeAttributeRecord(uint64_t tsc, uint64_t metricId, const AttributeList* list) {
    if (list == nullptr) {
        ZW_WARNING("Invalid attribute list.\n");
        return 1;
    }
    if (list->count > AttributeList::kMaxAttributes) {
        ZW_WARNING("Maximum attribute count '%d' exceeded.\n",
                   static_cast<int>(AttributeList::kMaxAttributes));
        return 1;
    }
    // The fixed part is 4 + 8 + 5 * 2 = 22 bytes, and each attribute adds 4 for its type and 8 for
    // its value. Three attributes make 58 bytes.
    const uint64_t size = 22 + 12 * uint64_t{list->count};
    if (m_debug) {
        const auto name = m_metricNames.find(metricId);
        ZW_DEBUG("Writing PV2 record. Metric: %s. TSC: %llu.\n",
                 name != m_metricNames.end() ? name->second.c_str() : "",
                 static_cast<unsigned long long>(tsc));
        // The values printed are those of the file, as ids were already translated when the
        // attributes were added.
        for (uint32_t i = 0; i < list->count; ++i) {
            ZW_DEBUG("\tType: %s Value: %llu\n", typeName(list->types[i]),
                     static_cast<unsigned long long>(list->values[i]));
        }
        ZW_DEBUG("Size of pv2 record is: %lu bytes.\n", static_cast<unsigned long>(size));
    }
    m_record.clear();
    // The whole record is reserved at once and then filled through p. The stores below must add up
    // to exactly this size, so a new field needs a change to the 22 or the 12 above.
    uint8_t* p = m_record.extend(size);
    p = Record::store(p, 0x02400010, 4);
    p = Record::store(p, tsc, 8);
    // The length leaves out the 12 bytes before it but counts its own two: 46 for a record of 58
    // bytes. As it has 16 bits, it can describe at most 5460 attributes, and kMaxAttributes must
    // not go beyond that.
    p = Record::store(p, size - 12, 2);
    p = Record::store(p, 0x47, 2);
    p = Record::store(p, 6, 2);
    p = Record::store(p, recordVersion(), 2);
    p = Record::store(p, list->count, 2);
    // Type and value alternate in the record, unlike in the list, where they are two arrays. A
    // record without attributes ends after its count of 0.
    for (uint32_t i = 0; i < list->count; ++i) {
        p = Record::store(p, list->types[i], 4);
        p = Record::store(p, list->values[i], 8);
    }
    const int result = writeToStore(metricId, m_record.data(), m_record.size());
    if (result == 0) {
        // Set after a successful write alone, so a failed one does not count as a record written.
        m_recordWritten = true;
    }
    return result;
}
