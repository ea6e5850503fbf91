// One measurement handed to a metric container: the entity measured, the descriptor the
// value belongs to (a state, an event, a counter; may be absent), the value, the duration
// it covers in time-stamp clock ticks and optional run-time attribute values. Plug-ins
// usually keep one element per entity and descriptor, set a new value before each
// Metric::setData and reuse it; the container fills in the duration and the analyser
// descriptor. Writers and accumulators read the container's own copy of a sampled element,
// and a traced element itself, which the container delivers before setData returns.
#pragma once
#include <cstdint>
#include <type_traits>
#include <vector>

#include "runtime/attribute_managers.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"

namespace pwr {

class Metric;

class DataElement {
  public:
    // No value, no additional info, duration 0; the analyser descriptor is the descriptor.
    DataElement(const EntityHandle* entity, const DataDescriptor* descriptor);
    // The value is held inline, so that copies never allocate for a number.
    DataElement(const DataElement& other) = default;
    DataElement& operator=(const DataElement&) = delete;
    ~DataElement() = default;

    // 0, or 1 with a warning for null (nothing changed). setDescriptor also sets the
    // analyser descriptor.
    int setEntity(const EntityHandle* entity);
    int setDescriptor(const DataDescriptor* descriptor);
    int setAdditionalInfo(const DynamicAttributeValueManager* info);

    // The first value gives the element's Data its type; later ones go through
    // Data::setValue, which refuses a value of another type (1, the old value stays).
    template <class T>
    int setValue(const T& value) {
        if (!m_hasValue) {
            m_value = Data(value);
            m_hasValue = true;
            return 0;
        }
        if constexpr (std::is_base_of_v<DataHandle, T>) {
            // Traced states are handed over as descriptors, one per point: a handle value
            // takes the next handle inline.
            if (m_value.getType() == DataType::HANDLE) {
                return m_value.setHeldHandleId_i(value.getId());
            }
        }
        return m_value.setValue(value);
    }

    const EntityHandle* getEntity() const { return m_entity; }
    const DataDescriptor* getDescriptor() const { return m_descriptor; }
    const DynamicAttributeValueManager* getAdditionalInfo() const { return m_additionalInfo; }
    uint64_t getDuration() const { return m_duration; }
    // The value; null with a warning when none was set. Read for every sample, so the
    // common case stays inline.
    const Data* getValue() const {
        if (!m_hasValue) {
            warnNoValue_i();
            return nullptr;
        }
        return &m_value;
    }
    // The descriptor that names the element for the outside performance analyser; null
    // with a warning when it was never set.
    const DataDescriptor* getZelvoDescriptor() const;
    // During the element's delivery by a metric container: the number the container gave the
    // element's (entity, descriptor) pair, from 0 up in the order the pairs were first met.
    // The container's own accumulators find their sums by it.
    uint32_t getPairNumber() const { return m_pairNumber; }
    // During the delivery of a traced transition: whether the period the element closes began
    // in the run's window, so that its state was entered there. The state in force at a
    // slice's start holds on into it without an entry. Always so outside a slice.
    bool entersInWindow() const { return m_entersInWindow; }
    // During the delivery of a traced transition: the ticks of the period it closes that lie
    // outside the run's window (before a slice's start, after its stop), which its duration
    // leaves out; the period's whole length is both. 0 where the window holds the whole period.
    uint64_t getTicksOutsideWindow() const { return m_ticksOutsideWindow; }

  private:
    friend class Metric;

    // Makes this element a copy of the other: the metric container recycles its copies
    // instead of making new ones for every sample. The plug-in has usually just set the
    // entity: it is copied on its own, apart from the descriptor beside it, so that it is
    // read as it was written, straight from the pending write.
    void copyFrom_i(const DataElement& other) {
        m_entity = other.m_entity;
        m_hasValue = other.m_hasValue;
        if (other.m_hasValue) {
            m_value = other.m_value;
        }
        m_descriptor = other.m_descriptor;
        m_additionalInfo = other.m_additionalInfo;
        m_duration = other.m_duration;
        m_zelvoDescriptor = other.m_zelvoDescriptor;
        m_pairNumber = other.m_pairNumber;
        m_entersInWindow = other.m_entersInWindow;
        m_ticksOutsideWindow = other.m_ticksOutsideWindow;
    }
    void setPairNumber_i(uint32_t number) { m_pairNumber = number; }
    void setEntersInWindow_i(bool enters) { m_entersInWindow = enters; }
    void setTicksOutsideWindow_i(uint64_t ticks) { m_ticksOutsideWindow = ticks; }
    void setDuration_i(uint64_t duration) { m_duration = duration; }
    void setZelvoDescriptor_i(const DataDescriptor* descriptor) { m_zelvoDescriptor = descriptor; }
    static void warnNoValue_i();
    // The value without the warning; null when none was set.
    const Data* peekValue_i() const { return m_hasValue ? &m_value : nullptr; }
    // Whether a value was set (an element that only names its pair has none).
    bool hasValue() const { return m_hasValue; }

    const EntityHandle* m_entity;
    const DataDescriptor* m_descriptor;
    Data m_value;  // meaningful only with m_hasValue
    const DynamicAttributeValueManager* m_additionalInfo = nullptr;
    uint64_t m_duration = 0;
    const DataDescriptor* m_zelvoDescriptor;
    uint64_t m_ticksOutsideWindow = 0;
    uint32_t m_pairNumber = 0;
    bool m_hasValue = false;
    bool m_entersInWindow = true;
};

// An accumulator's entry for the element's pair, in its table by the container's pair
// number (null while the pair was not met); the table grows to hold the number.
// Looked up for every element of every data point: inline, with the growth out of line.
template <class Entry>
[[gnu::noinline, gnu::cold]] void growPairTable(std::vector<Entry*>& table, uint32_t pair) {
    table.resize(std::size_t{pair} + 1, nullptr);
}
template <class Entry>
[[gnu::always_inline]] inline Entry*& entryOfPair(std::vector<Entry*>& table, const DataElement& element) {
    const uint32_t pair = element.getPairNumber();
    if (pair >= table.size()) {
        growPairTable(table, pair);
    }
    return table[pair];
}

}  // namespace pwr
