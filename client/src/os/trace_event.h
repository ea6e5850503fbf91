// The event record of the event-tracing facility: the descriptor a provider writes an
// event with, and the 112-byte record image that sessions store in event files and that
// replay hands to consumers. Offsets are part of the file format and of what consumers
// read: timestamp at 16, provider at 24, event id at 40, opcode at 45, processor index
// at 80, user-data length at 86.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/guid.h"

namespace pwr::os {

// What a provider says about one kind of event.
struct EventDescriptor {
    uint16_t id = 0;
    uint8_t version = 0;
    uint8_t channel = 0;
    uint8_t level = 0;
    uint8_t opcode = 0;
    uint16_t task = 0;
    uint64_t keyword = 0;
};
static_assert(sizeof(EventDescriptor) == 16);

// One piece of an event's user data; the pieces are stored back to back.
struct EventDataDescriptor {
    uint64_t ptr = 0;  // address of the bytes
    uint32_t size = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(EventDataDescriptor) == 16);

struct EventHeader {
    uint16_t size = 0;  // size of the record image, 112
    uint16_t headerType = 0;
    uint16_t flags = 0;
    uint16_t eventProperty = 0;
    uint32_t threadId = 0;
    uint32_t processId = 0;
    uint64_t timeStamp = 0;  // raw performance-counter value
    Guid providerId;         // provider, or the event class of a kernel event
    EventDescriptor eventDescriptor;
    uint64_t processorTime = 0;
    Guid activityId;
};
static_assert(sizeof(EventHeader) == 80);

struct BufferContext {
    uint16_t processorIndex = 0;  // the processor the event was written on
    uint16_t loggerId = 0;        // the session's slot
};
static_assert(sizeof(BufferContext) == 4);

struct EventRecord {
    EventHeader eventHeader;
    BufferContext bufferContext;
    uint16_t extendedDataCount = 0;
    uint16_t userDataLength = 0;
    void* extendedData = nullptr;
    void* userData = nullptr;     // during replay: the record's user data
    void* userContext = nullptr;  // during replay: the context of the log file being replayed
};

// The stream a record belongs to among those whose writer keeps their records in stamp order,
// and its stamp in that stream: false for a record of no such stream.
using RecordStreamFn = bool (*)(const EventRecord& record, uint64_t& stream, uint64_t& stamp);

inline constexpr uint32_t kEventRecordSize = 112;
inline constexpr uint32_t kMaxUserDataLength = 0xFFFF;

static_assert(sizeof(EventRecord) == kEventRecordSize);
static_assert(offsetof(EventRecord, eventHeader.timeStamp) == 16);
static_assert(offsetof(EventRecord, eventHeader.providerId) == 24);
static_assert(offsetof(EventRecord, eventHeader.eventDescriptor.id) == 40);
static_assert(offsetof(EventRecord, eventHeader.eventDescriptor.opcode) == 45);
static_assert(offsetof(EventRecord, bufferContext.processorIndex) == 80);
static_assert(offsetof(EventRecord, extendedDataCount) == 84);
static_assert(offsetof(EventRecord, userDataLength) == 86);
static_assert(offsetof(EventRecord, extendedData) == 88);
static_assert(offsetof(EventRecord, userData) == 96);
static_assert(offsetof(EventRecord, userContext) == 104);

}  // namespace pwr::os
