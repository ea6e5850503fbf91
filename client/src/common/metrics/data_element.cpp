#include "metrics/data_element.h"

#include "runtime/logging.h"

namespace pwr {

DataElement::DataElement(const EntityHandle* entity, const DataDescriptor* descriptor)
    : m_entity(entity), m_descriptor(descriptor), m_zelvoDescriptor(descriptor) {}

DataElement::DataElement(const DataElement& other)
    : m_entity(other.m_entity),
      m_descriptor(other.m_descriptor),
      m_value(other.m_value != nullptr ? new Data(*other.m_value) : nullptr),
      m_additionalInfo(other.m_additionalInfo),
      m_duration(other.m_duration),
      m_zelvoDescriptor(other.m_zelvoDescriptor) {}

DataElement::~DataElement() {
    delete m_value;
}

void DataElement::copyFrom_i(const DataElement& other) {
    m_entity = other.m_entity;
    m_descriptor = other.m_descriptor;
    m_additionalInfo = other.m_additionalInfo;
    m_duration = other.m_duration;
    m_zelvoDescriptor = other.m_zelvoDescriptor;
    if (other.m_value == nullptr) {
        delete m_value;
        m_value = nullptr;
    } else if (m_value == nullptr) {
        m_value = new Data(*other.m_value);
    } else {
        *m_value = *other.m_value;
    }
}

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
    return m_zelvoDescriptor;
}

}  // namespace pwr
