/*
 * Writes events under one registered provider and reads struct payloads back out of event records.
 * The constructor registers, the destructor unregisters, and the writers return true when
 * writeEvent gives 0. Struct payloads carry their own length ahead of the bytes, and writers and
 * readers must agree on that layout.
 */
#include "runtime/etw_provider.h"

#include <cstring>

#include "os/trace_provider.h"
#include "runtime/system_info.h"

namespace {

// Holds the address, not a copy, so the data must stay alive until writeEvent returns.
pwr::os::EventDataDescriptor piece(const void* data, uint32_t size) {
    return pwr::os::EventDataDescriptor{reinterpret_cast<uint64_t>(data), size, 0};
}

// The bytes of a struct payload whose size word lies at sizeOffset and whose bytes begin
// right after it; null when the user data are too short for the words or the size.
const uint8_t* structPayload(const pwr::os::EventRecord* record, uint32_t sizeOffset, uint32_t* size) {
    if (record == nullptr || record->userData == nullptr) {
        return nullptr;
    }
    const uint32_t length = record->userDataLength;
    const uint32_t header = sizeOffset + 4;
    if (length < header) {
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(record->userData);
    uint32_t count = 0;
    std::memcpy(&count, bytes + sizeOffset, sizeof(count));
    // The subtraction cannot wrap because length is at least header here. With the size word at
    // offset 4 and 20 bytes of user data, header is 8 and a count up to 12 passes.
    if (count > length - header) {
        return nullptr;
    }
    if (size != nullptr) {
        *size = count;
    }
    // Points into the record's own user data, so it is valid no longer than they are.
    return bytes + header;
}

}  // namespace

EtwProvider::EtwProvider(const pwr::os::Guid& guid) : m_guid(guid) {
    pwr::os::registerProvider(guid, m_regHandle);
}

EtwProvider::~EtwProvider() {
    pwr::os::unregisterProvider(m_regHandle);
}

bool EtwProvider::WriteEvent(EtwEvent& event) {
    // Packing comes first because Count and Descriptor return its results.
    event.PackEvent();
    if (event.Type() == nullptr) {
        return false;
    }
    return pwr::os::writeEvent(m_regHandle, *event.Type(), event.Count(), event.Descriptor()) == 0;
}

bool EtwProvider::WriteIntEvent(const pwr::os::EventDescriptor& descriptor, uint64_t value) {
    const pwr::os::EventDataDescriptor data[1] = {piece(&value, sizeof(value))};
    return pwr::os::writeEvent(m_regHandle, descriptor, 1, data) == 0;
}

bool EtwProvider::WriteStructEvent(const pwr::os::EventDescriptor& descriptor, const void* data, int size) {
    // A negative size would turn into a huge unsigned one. Null data with size 0 is accepted and
    // writes a size word of 0.
    if (size < 0 || (data == nullptr && size != 0)) {
        return false;
    }
    const pwr::os::EventDataDescriptor pieces[2] = {piece(&size, sizeof(size)),
                                                    piece(data, static_cast<uint32_t>(size))};
    return pwr::os::writeEvent(m_regHandle, descriptor, 2, pieces) == 0;
}

bool EtwProvider::WriteOrderedStructEvent(const pwr::os::EventDescriptor& descriptor, const void* data,
                                          int size, int order) {
    if (size < 0 || (data == nullptr && size != 0)) {
        return false;
    }
    // The order word goes first, which puts the size at offset 4, where ReadOrderedStructEvent
    // looks for it.
    const pwr::os::EventDataDescriptor pieces[3] = {piece(&order, sizeof(order)), piece(&size, sizeof(size)),
                                                    piece(data, static_cast<uint32_t>(size))};
    return pwr::os::writeEvent(m_regHandle, descriptor, 3, pieces) == 0;
}

bool EtwProvider::WriteIntStringPairEvent(const pwr::os::EventDescriptor& descriptor, uint32_t value,
                                          const std::string& text) {
    // Kept in a local so that the converted text outlives the write.
    const std::u16string wide = pwr::stringToU16string(text);
    const pwr::os::EventDataDescriptor pieces[2] = {
        piece(&value, sizeof(value)), piece(wide.c_str(), static_cast<uint32_t>(wide.size() * 2 + 2))};
    return pwr::os::writeEvent(m_regHandle, descriptor, 2, pieces) == 0;
}

const uint8_t* EtwProvider::ReadStructEvent(const pwr::os::EventRecord* record, uint32_t* size) {
    return structPayload(record, 0, size);
}

const uint8_t* EtwProvider::ReadOrderedStructEvent(const pwr::os::EventRecord* record, uint32_t* size,
                                                   int32_t* order) {
    const uint8_t* bytes = structPayload(record, 4, size);
    if (bytes != nullptr && order != nullptr) {
        // A non-null result proves at least 8 bytes of user data, so the order word can be read.
        // On failure order is left unchanged.
        std::memcpy(order, record->userData, sizeof(*order));
    }
    return bytes;
}
