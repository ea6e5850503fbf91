/*
 * Sets up a data element and changes what it points to. The setters share one pattern: null is
 * refused with a warning and 1, and the old pointer stays; otherwise the pointer is stored and 0
 * returned. The descriptor is held twice, so the constructor and setDescriptor write both members
 * together.
 */
#include "metrics/data_element.h"

#include "runtime/logging.h"

namespace pwr {

DataElement::DataElement(const EntityHandle* entity, const DataDescriptor* descriptor)
    : m_entity(entity), m_descriptor(descriptor), m_zelvoDescriptor(descriptor) {}

int DataElement::setEntity(const EntityHandle* entity) {
    if (entity == nullptr) {
        PW_WARNING("WARNING: Please provide a valid entity.\n");
        return 1;
    }
    m_entity = entity;
    return 0;
}

int DataElement::setDescriptor(const DataDescriptor* descriptor) {
    if (descriptor == nullptr) {
        PW_WARNING("WARNING: Please provide a valid descriptor.\n");
        return 1;
    }
    m_descriptor = descriptor;
    m_zelvoDescriptor = descriptor;
    return 0;
}

int DataElement::setAdditionalInfo(const DynamicAttributeValueManager* info) {
    if (info == nullptr) {
        PW_WARNING("WARNING: Please provide a valid DynamicAttributeValueManager.\n");
        return 1;
    }
    // Only the pointer is kept, so the manager must live as long as the element or its copies use
    // it.
    m_additionalInfo = info;
    return 0;
}

void DataElement::warnNoValue_i() {
    PW_WARNING("WARNING: Value is not set in the DataElement object. Returning an invalid Data object.\n");
}

const DataDescriptor* DataElement::getZelvoDescriptor() const {
    if (m_zelvoDescriptor == nullptr) {
        PW_WARNING(
            "WARNING: Zelvo descriptor is not set. Was this DataElement objectever added to Metric before "
            "calling getZelvoDescriptor?\n");
    }
    // The warning does not stop the call: callers get the null and must test for it.
    return m_zelvoDescriptor;
}

}  // namespace pwr
