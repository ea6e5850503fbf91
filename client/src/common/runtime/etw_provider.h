// A registered event provider that writes events, and the readers of the payloads its
// struct events carry.
#pragma once
#include <cstdint>
#include <string>

#include "os/guid.h"
#include "os/trace_event.h"
#include "runtime/etw_event.h"

class EtwProvider {
  public:
    // Registers the provider; a failed registration leaves a provider whose writes fail.
    explicit EtwProvider(const pwr::os::Guid& guid);
    virtual ~EtwProvider();
    EtwProvider(const EtwProvider&) = delete;
    EtwProvider& operator=(const EtwProvider&) = delete;

    // Each write returns true when the event was stored by every session that takes it.
    virtual bool WriteEvent(EtwEvent& event);
    // One 8-byte value.
    virtual bool WriteIntEvent(const pwr::os::EventDescriptor& descriptor, uint64_t value);
    // A 32-bit size, then that many bytes.
    virtual bool WriteStructEvent(const pwr::os::EventDescriptor& descriptor, const void* data, int size);
    // A 32-bit order, a 32-bit size, then that many bytes.
    virtual bool WriteOrderedStructEvent(const pwr::os::EventDescriptor& descriptor, const void* data,
                                         int size, int order);
    // A 32-bit value, then the text in UTF-16 with a terminating zero.
    virtual bool WriteIntStringPairEvent(const pwr::os::EventDescriptor& descriptor, uint32_t value,
                                         const std::string& text);

    // The bytes of a struct event (the user data past the size word), or null when the
    // size word does not fit the user data. size, when given, receives the size word.
    static const uint8_t* ReadStructEvent(const pwr::os::EventRecord* record, uint32_t* size = nullptr);
    // The bytes of an ordered struct event (past the order and size words), or null when
    // the size word does not fit the user data.
    static const uint8_t* ReadOrderedStructEvent(const pwr::os::EventRecord* record, uint32_t* size = nullptr,
                                                 int32_t* order = nullptr);

    const pwr::os::Guid& getGuid() const { return m_guid; }

  protected:
    uint64_t m_regHandle = 0;
    pwr::os::Guid m_guid;
};
