// One data point of a metric becomes one attribute record: the metric, then per entity (in
// the order the data point names them) its id and info attributes, then per entry the
// field, duration, colour, the descriptor's and the element's attributes and the value.
#include <algorithm>

#include "metrics/metric.h"
#include "runtime/pw_utils.h"
#include "plugins/writers/zelvo_log.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace {

// The descriptor a value refers to, or null when it names none.
const pwr::DataDescriptor* descriptorOf(const pwr::Data& value) {
    // toHandle reports success as 0, so a nonzero result, a null handle and a handle of another
    // type all end in null. The type test has to come before the cast below, because static_cast
    // checks nothing at run time.
    const pwr::DataHandle* handle = nullptr;
    if (value.toHandle(handle) != 0 || handle == nullptr ||
        handle->getHandleType() != pwr::DataHandleType::DataDescriptor) {
        return nullptr;
    }
    return static_cast<const pwr::DataDescriptor*>(handle);
}


}  // namespace

// Finds or opens the group that collects the entries of one entity within the current data point.
// The entity must not be null, since its id may be read. Use the returned reference before the
// next call: opening another group can grow m_groups and move the existing ones.
ZelvoWriter::EntityGroup& ZelvoWriter::groupFor(const pwr::EntityHandle* entity) {
    // Elements usually come entity by entity: the last group first, then the others. Many
    // groups are found through the index instead.
    if (m_groupCount > 0 && m_groups[m_groupCount - 1].entity == entity) {
        return m_groups[m_groupCount - 1];
    }
    // At exactly kScannedGroups groups the index is still empty, so that count has to be scanned
    // as well. The index covers every group once the count is above the limit.
    if (m_groupCount <= kScannedGroups) {
        for (std::size_t i = 0; i < m_groupCount; ++i) {
            if (m_groups[i].entity == entity) {
                return m_groups[i];
            }
        }
    } else {
        const auto found = m_groupIndex.find(entity->getId());
        if (found != m_groupIndex.end()) {
            return m_groups[found->second];
        }
    }
    // The group about to be opened is the first one past the scan limit, so the groups opened so
    // far are entered now. With a limit of N, positions 0 to N-1 go in here and the new group
    // follows at position N.
    if (m_groupCount == kScannedGroups) {
        for (std::size_t i = 0; i < m_groupCount; ++i) {
            m_groupIndex.emplace(m_groups[i].entity->getId(), i);
        }
    }
    if (m_groupCount >= kScannedGroups) {
        // m_groupCount has not been raised yet, so it is the position the new group is about to
        // get.
        m_groupIndex.emplace(entity->getId(), m_groupCount);
    }
    // m_groups is not shrunk between data points; m_groupCount says how many of its slots are in
    // use. A new slot is added when all are taken, otherwise one from an earlier point is used
    // again.
    if (m_groupCount == m_groups.size()) {
        m_groups.emplace_back();
    }
    EntityGroup& group = m_groups[m_groupCount++];
    group.entity = entity;
    // A reused slot still holds the entries of an earlier data point, which would otherwise end up
    // in this record.
    group.entries.clear();
    return group;
}

// Gives a text value a descriptor, so that a string state can go through the same field path as a
// descriptor handle. Descriptors are kept per metric id and text: a repeated text gets the same
// descriptor, and with it the same id, which is what fieldFor uses to recognise a field it has
// already written. The same text under another metric gets a descriptor of its own.
const pwr::DataDescriptor* ZelvoWriter::stringDescriptor(const pwr::Metric& metric, const std::string& text) {
    StringDescriptors& descriptors = m_stringDescriptors[metric.getId()];
    const auto known = descriptors.texts.find(text);
    if (known != descriptors.texts.end()) {
        return known->second;
    }
    // One "value" attribute per metric serves all its texts.
    if (descriptors.attribute == nullptr) {
        descriptors.attribute =
            pwr::Attribute::create("value", metric.getQuantity(), static_cast<pwr::AttributeType>(5));
    }
    pwr::DataDescriptorBuilder builder(text, "");
    builder.addAttributeValue(descriptors.attribute, pwr::Data(text));
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
    descriptors.texts.emplace(text, descriptor);
    return descriptor;
}

// Returns the field id and colour of a descriptor, writing the field and colour metadata the first
// time its id is seen. A null result means a step failed; nothing is cached then, so the next
// entry with this descriptor tries again.
const ZelvoWriter::FieldInfo* ZelvoWriter::fieldFor(const pwr::DataDescriptor& descriptor, uint64_t tsc) {
    const auto cached = m_descriptorFields.find(descriptor.getId());
    if (cached != m_descriptorFields.end()) {
        return &cached->second;
    }
    // m_text is a scratch string shared with writeMetricData, so a text left there by the caller
    // is overwritten here. stringDescriptor has already made its own copy by this time.
    if (getFirstAttributeAsString(&descriptor, m_text) != 0) {
        ZW_WARNING("Failed to get first attribute as string. TSC: %llu\n", pwr::asULL(tsc));
        return nullptr;
    }
    // The name is the descriptor's name, or "NA" when that is empty, followed by the first
    // attribute if there is one. Name "Busy" with first attribute "cpu" gives "Busy cpu"; with
    // neither, the result is "NA".
    std::string fieldName = descriptor.getName().empty() ? "NA" : descriptor.getName();
    if (!m_text.empty()) {
        fieldName += " " + m_text;
    }
    FieldInfo field;
    field.fieldId = descriptor.getId();
    if (writeFieldMetadata(fieldName, fieldName, field.fieldId) != 0) {
        ZW_WARNING("Unable to write '%s' data field metadata. TSC: %llu\n", fieldName.c_str(), pwr::asULL(tsc));
        return nullptr;
    }
    if (writeColorMetadata(fieldName) != 0) {
        ZW_WARNING("Unable to write '%s' data field color metadata. TSC: %llu\n", fieldName.c_str(),
                   pwr::asULL(tsc));
        return nullptr;
    }
    // Read after writeColorMetadata has succeeded for this name. The subscript would quietly
    // insert a default value for a name that has no entry.
    field.colorUid = m_fieldColors[fieldName];
    return &m_descriptorFields.emplace(descriptor.getId(), field).first->second;
}

// Picks the metric's type code and writes its metadata under the metric's id. The code is both
// input and output: the caller passes 6 when a sampled value turned out to be a state, and for the
// other metric types the incoming value is replaced.
int ZelvoWriter::processMetricMetadata(const pwr::Metric& metric, uint16_t& code) {
    switch (metric.getMetricType()) {
        case pwr::Metric::SampledDelta:
            code = 8;
            break;
        case pwr::Metric::SampledResidency:
            code = 4;
            break;
        case pwr::Metric::SampledValue:
            // A 6 set by the caller is kept and anything else becomes 5. A plain numeric metric
            // arrives with the initial 10 and leaves with 5.
            code = code == 6 ? 6 : 5;
            break;
        case pwr::Metric::TracedValueTransition:
            code = 7;
            break;
        case pwr::Metric::TracedEvent:
            code = 9;
            break;
        default:
            ZW_INFO("Metric type <%u> currently not supported for Zelvo output.\n",
                    static_cast<unsigned>(metric.getMetricType()));
            // An unsupported type is logged but is not an error: its metadata is still written,
            // with code 10.
            code = 10;
            break;
    }
    const std::string& name = m_metricNames[metric.getId()];
    // A value transition is described with the time quantity in place of the metric's own.
    const pwr::Quantity* quantity = metric.getMetricType() == pwr::Metric::TracedValueTransition
                                        ? pwr::Quantity::time()
                                        : metric.getQuantity();
    return writeMetricMetadata(metric.getId(), code, name, name, quantity);
}

// Works in two passes. The first checks the elements and sorts them into entity groups; the second
// fills the shared attribute list, which becomes a single record at the very end. Any failure
// returns 1 before that record is written, so a data point is never recorded in part, though
// metadata written up to then remains.
int ZelvoWriter::writeMetricData(const pwr::Metric& metric) {
    const uint64_t id = metric.getId();
    const std::string& name = m_metricNames[id];
    const pwr::Metric::MetricType type = metric.getMetricType();
    // These two legacy types do not become attribute records; they are turned into lock and unlock
    // records instead.
    if (type == pwr::Metric::TracedValueTransition &&
        (metric.getLegacyMetricType() == 14 || metric.getLegacyMetricType() == 15)) {
        return writeWakelockMetric(metric);
    }
    const bool traced = type == pwr::Metric::TracedValueTransition || type == pwr::Metric::TracedEvent;
    const pwr::Metric::DataPoint& point = metric.getData();
    // The record's time: the data point's, or past the last sample of one of its entities
    // when that has the same time (placeSampleTsc).
    const uint64_t sampleTsc = point.timestamp;
    uint64_t tsc = sampleTsc;

    uint16_t code = 10;
    // The index is filled when the count passes the limit, so it needs clearing just then. The
    // test reads the count left by the previous data point and must therefore come before the
    // reset below.
    if (m_groupCount > kScannedGroups) {
        m_groupIndex.clear();
    }
    m_groupCount = 0;
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            ZW_WARNING("Malformed data element for metric %s. TSC: %llu", name.c_str(), pwr::asULL(tsc));
            return 1;
        }
        Entry entry{element->getDescriptor(), element->getValue(), element->getDuration(),
                    element->getAdditionalInfo()};
        // A missing value counts as NONE. A sampled value may lack one, but a residency metric is
        // refused below because NONE is not UINT.
        const pwr::DataType valueType = entry.value != nullptr ? entry.value->getType() : pwr::DataType::NONE;
        if (type == pwr::Metric::SampledValue) {
            if (valueType == pwr::DataType::HANDLE) {
                entry.descriptor = descriptorOf(*entry.value);
                if (entry.descriptor == nullptr) {
                    ZW_WARNING("Malformed Sampled Value metric. Metric: '%s'\n", name.c_str());
                    return 1;
                }
                // The state is now carried by the descriptor, so the handle itself is dropped and
                // addValueAttribute later receives null.
                entry.value = nullptr;
                code = 6;
            } else if (valueType == pwr::DataType::STRING) {
                code = 6;
            }
            if (entry.descriptor == nullptr) {
                // Fallback for a sampled value that names no descriptor, whether it is a number or
                // a text. An entry that still has none makes the second pass fail.
                entry.descriptor = element->getZelvoDescriptor();
            }
        } else if (traced) {
            if (valueType == pwr::DataType::HANDLE) {
                entry.descriptor = descriptorOf(*entry.value);
                if (entry.descriptor == nullptr) {
                    ZW_WARNING("Malformed Traced metric. Metric: '%s'\n", name.c_str());
                    return 1;
                }
                entry.value = nullptr;
            } else if (valueType == pwr::DataType::STRING) {
                entry.value->toString(m_text);
                // The text becomes the descriptor but, unlike a handle, also stays as the entry's
                // value.
                entry.descriptor = stringDescriptor(metric, m_text);
            }
        } else if (type == pwr::Metric::SampledResidency && valueType != pwr::DataType::UINT) {
            ZW_WARNING("Wrong data type used for residency metric. Metric: '%s'\n", name.c_str());
            return 1;
        }
        groupFor(element->getEntity()).entries.push_back(entry);
    }

    // This has to follow the loop, since a handle or a text in any element may have changed the
    // code to 6.
    if (processMetricMetadata(metric, code) != 0) {
        ZW_WARNING("Failed to process '%s' metric metadata.\n", name.c_str());
        return 1;
    }
    // Codes 7 and 9 are the two traced types. The test also refuses a traced point without
    // elements, while an empty sampled point passes and gives a record with just the metric
    // attribute.
    if ((code == 7 || code == 9) && (m_groupCount != 1 || m_groups[0].entries.size() != 1)) {
        ZW_WARNING(
            "Traced metric data should have information for only one entity and only one descriptor. "
            "Metric: '%s'\n",
            name.c_str());
        return 1;
    }
    AttributeList* list = &m_attributes;
    // The list is a member reused by each record, so the attributes of the previous one are
    // dropped here.
    list->count = 0;
    if (addRecordAttribute(ZELVO_METRIC, id, list) != 0) {
        ZW_WARNING("Unable to add '%s' metric to the record. TSC: %llu\n", name.c_str(), pwr::asULL(tsc));
        return 1;
    }
    const bool asText = type != pwr::Metric::TracedValueTransition;
    for (std::size_t g = 0; g < m_groupCount; ++g) {
        // One record carries one time for all its entities, so the latest placed time has to be
        // known before any key is checked in the next loop. If the point says 100 and
        // placeSampleTsc gives 100 for one entity and 101 for another, the record is placed at
        // 101.
        tsc = std::max(tsc, placeSampleTsc(sampleTsc, getSampleKey(id, *m_groups[g].entity)));
    }
    for (std::size_t g = 0; g < m_groupCount; ++g) {
        const EntityGroup& group = m_groups[g];
        const pwr::EntityHandle& entity = *group.entity;
        SampleKey& key = getSampleKey(id, entity);
        // Fetched before checkSampleTsc is handed the key, so that the duration below counts from
        // the entity's previous sample and not from this one.
        const uint64_t last = getLastSampleTsc(key);
        if (checkSampleTsc(tsc, key, sampleTsc) != 0) {
            ZW_WARNING("Invalid TSC value for '%s' sample. TSC: %llu\n", key.text.c_str(), pwr::asULL(tsc));
            return 1;
        }
        const char* entityName = entity.getName().c_str();
        if (writeEntityTopology(entity) != 0) {
            ZW_WARNING("Unable to write '%s' entity metadata topology. TSC: %llu\n", entityName, pwr::asULL(tsc));
            return 1;
        }
        if (addRecordAttribute(ZELVO_ENTITY, entity.getId(), list) != 0) {
            ZW_WARNING("Unable to add '%s' entity to the record. TSC: %llu\n", entityName, pwr::asULL(tsc));
            return 1;
        }
        if (addInfoAttributes(&entity, list) != 0) {
            ZW_WARNING("Unable to add '%s' entity attributes to the record. TSC: %llu\n", entityName,
                       pwr::asULL(tsc));
            return 1;
        }
        for (const Entry& entry : group.entries) {
            // A duration of 0 means the element gave none, and the time since the entity's last
            // sample is used. With the last sample at 400 and this one at 1000 the entry gets 600.
            const uint64_t duration = entry.duration != 0 ? entry.duration : tsc - last;
            if (entry.descriptor == nullptr) {
                ZW_WARNING("Malformed data element for metric %s. TSC: %llu", name.c_str(), pwr::asULL(tsc));
                return 1;
            }
            const FieldInfo* field = fieldFor(*entry.descriptor, tsc);
            if (field == nullptr) {
                return 1;
            }
            const char* fieldName = entry.descriptor->getName().c_str();
            // The order of the calls from here on is the order of the attributes in the record, so
            // a new attribute has to be placed with that in mind.
            if (addRecordAttribute(ZELVO_FIELD, field->fieldId, list) != 0) {
                ZW_WARNING("Unable to add '%s' field to the record. TSC: %llu\n", fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addRecordAttribute(ZELVO_DURATION, duration, list) != 0) {
                ZW_WARNING("Unable to add '%s' duration to the record. TSC: %llu\n", fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addRecordAttribute(ZELVO_COLOR, field->colorUid, list) != 0) {
                ZW_WARNING("Unable to add '%s' state color to the record. TSC: %llu\n", fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addInfoAttributes(entry.descriptor, list) != 0) {
                ZW_WARNING("Unable to add '%s' data static field info attributes to the record. TSC: %llu\n",
                           fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addDynamicInfoAttributes(entry.additionalInfo, list) != 0) {
                ZW_WARNING("Unable to add '%s' field dynamic info attributes to the record. TSC: %llu\n",
                           fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addDataAttributes(entry.descriptor, list, asText) != 0) {
                ZW_WARNING("Unable to add '%s' field static data attributes to the record. TSC: %llu\n",
                           fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addDynamicDataAttributes(entry.additionalInfo, list, asText) != 0) {
                ZW_WARNING("Unable to add '%s' field dynamic data attributes to the record. TSC: %llu\n",
                           fieldName, pwr::asULL(tsc));
                return 1;
            }
            if (addValueAttribute(entry.value, nullptr, list, false, nullptr) != 0) {
                ZW_WARNING("Unable to add '%s' data to the record. TSC: %llu\n", fieldName, pwr::asULL(tsc));
                return 1;
            }
        }
    }
    if (writeAttributeRecord(tsc, id, list) != 0) {
        ZW_WARNING("Unable to write a '%s:%d' record. TSC: %llu\n", name.c_str(), static_cast<int>(id),
                   pwr::asULL(tsc));
        return 1;
    }
    return 0;
}
