// One measurement handed to a metric container: the entity measured, the descriptor the
// value belongs to (a state, an event, a counter; may be absent), the value, the duration
// it covers in time-stamp clock ticks and optional run-time attribute values. Plug-ins
// usually keep one element per entity and descriptor, set a new value before each
// Metric::setData and reuse it; the container fills in the duration and the analyser
// descriptor and keeps its own copy, which writers and accumulators read.
#pragma once
#include <cstdint>

#include "runtime/attribute_managers.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"

namespace pwr {

class Metric;

class DataElement {
  public:
    // No value, no additional info, duration 0; the analyser descriptor is the descriptor.
    DataElement(const EntityHandle* entity, const DataDescriptor* descriptor);
    // The copy owns its own value.
    DataElement(const DataElement& other);
    DataElement& operator=(const DataElement&) = delete;
    ~DataElement();

    // 0, or 1 with a warning for null (nothing changed). setDescriptor also sets the
    // analyser descriptor.
    int setEntity(const EntityHandle* entity);
    int setDescriptor(const DataDescriptor* descriptor);
    int setAdditionalInfo(const DynamicAttributeValueManager* info);

    // The first value creates the element's Data; later ones go through Data::setValue,
    // which refuses a value of another type (1, the old value stays).
    template <class T>
    int setValue(const T& value) {
        if (m_value == nullptr) {
            m_value = new Data(value);
            return 0;
        }
        return m_value->setValue(value);
    }

    const EntityHandle* getEntity() const { return m_entity; }
    const DataDescriptor* getDescriptor() const { return m_descriptor; }
    const DynamicAttributeValueManager* getAdditionalInfo() const { return m_additionalInfo; }
    uint64_t getDuration() const { return m_duration; }
    // The value; null with a warning when none was set. Read for every sample, so the
    // common case stays inline.
    const Data* getValue() const {
        if (m_value == nullptr) {
            warnNoValue_i();
        }
        return m_value;
    }
    // The descriptor that names the element for the outside performance analyser; null
    // with a warning when it was never set.
    const DataDescriptor* getZelvoDescriptor() const;

  private:
    friend class Metric;

    // Makes this element a copy of the other, reusing its own value storage: the metric
    // container recycles its copies instead of allocating new ones for every sample.
    void copyFrom_i(const DataElement& other);
    void setDuration_i(uint64_t duration) { m_duration = duration; }
    void setZelvoDescriptor_i(const DataDescriptor* descriptor) { m_zelvoDescriptor = descriptor; }
    static void warnNoValue_i();
    // The value without the warning; null when none was set.
    const Data* peekValue_i() const { return m_value; }

    const EntityHandle* m_entity;
    const DataDescriptor* m_descriptor;
    Data* m_value = nullptr;
    const DynamicAttributeValueManager* m_additionalInfo = nullptr;
    uint64_t m_duration = 0;
    const DataDescriptor* m_zelvoDescriptor;
};

}  // namespace pwr
