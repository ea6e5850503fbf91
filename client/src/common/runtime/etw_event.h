// The payload of one event, built from lists of values and packed into the pieces an
// event is written with.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/trace_event.h"

class EtwEvent {
  public:
    // The descriptor is borrowed: it must outlive the event.
    explicit EtwEvent(const pwr::os::EventDescriptor* type);
    virtual ~EtwEvent();
    EtwEvent(const EtwEvent&) = delete;
    EtwEvent& operator=(const EtwEvent&) = delete;

    // Points one piece at each value, in this order: the 64-bit values, the 32-bit
    // values, the second 64-bit values, the strings (UTF-16 with their terminating zero).
    // Returns the total size. The pieces point into the event's lists, which must stay
    // unchanged until the event is written.
    virtual uint32_t PackEvent();

    uint32_t Count() const { return m_count; }
    uint32_t Size() const { return m_size; }
    const pwr::os::EventDataDescriptor* Descriptor() const { return m_descriptors.get(); }
    const pwr::os::EventDescriptor* Type() const { return m_type; }

    void addUInt64(uint64_t value) { m_uint64s.push_back(value); }
    void addUInt32(uint32_t value) { m_uint32s.push_back(value); }
    void addSecondUInt64(uint64_t value) { m_secondUint64s.push_back(value); }
    void addString(std::u16string text) { m_strings.push_back(std::move(text)); }

  private:
    std::vector<uint64_t> m_uint64s;
    std::vector<uint32_t> m_uint32s;
    std::vector<uint64_t> m_secondUint64s;
    std::vector<std::u16string> m_strings;
    std::unique_ptr<pwr::os::EventDataDescriptor[]> m_descriptors;
    const pwr::os::EventDescriptor* m_type;
    uint32_t m_count = 0;
    uint32_t m_size = 0;
};
