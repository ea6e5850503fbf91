/*
 * Flattens the value lists of an event into an array of address and size pairs, without copying
 * the values.
 */
#include "runtime/etw_event.h"

EtwEvent::EtwEvent(const pwr::os::EventDescriptor* type) : m_type(type) {}

EtwEvent::~EtwEvent() = default;

uint32_t EtwEvent::PackEvent() {
    m_count = static_cast<uint32_t>(m_uint64s.size() + m_uint32s.size() + m_secondUint64s.size() +
                                    m_strings.size());
    m_descriptors = std::make_unique<pwr::os::EventDataDescriptor[]>(m_count);
    uint32_t index = 0;
    uint32_t size = 0;
    // Advances index once per value, so the calls below must add up to m_count, the length of the
    // array.
    const auto point = [&](const void* value, uint32_t bytes) {
        m_descriptors[index].ptr = reinterpret_cast<uint64_t>(value);
        m_descriptors[index].size = bytes;
        m_descriptors[index].reserved = 0;
        ++index;
        size += bytes;
    };
    for (const uint64_t& v : m_uint64s) {
        point(&v, sizeof(v));
    }
    for (const uint32_t& v : m_uint32s) {
        point(&v, sizeof(v));
    }
    for (const uint64_t& v : m_secondUint64s) {
        point(&v, sizeof(v));
    }
    for (const std::u16string& s : m_strings) {
        // The string's size counts 16-bit units: "ab" takes 2 * 2 + 2 = 6 bytes, the terminating
        // zero included.
        point(s.c_str(), static_cast<uint32_t>(s.size() * 2 + 2));
    }
    m_size = size;
    return m_size;
}
