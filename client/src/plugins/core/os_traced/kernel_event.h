// A replayed kernel event as the OS-traced plug-ins receive it: the message payload is the
// 112-byte event record followed by the event's user data. Every read is bounded by the
// payload: a field that does not lie wholly inside it reads as absent.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/driver_interface.h"
#include "os/guid.h"
#include "plugins/core/tracing/event_callbacks.h"

namespace os_traced {

inline constexpr std::size_t kEventRecordSize = 112;
inline constexpr std::size_t kTimeStampOffset = 16;
inline constexpr std::size_t kProviderOffset = 24;
inline constexpr std::size_t kEventIdOffset = 40;
inline constexpr std::size_t kVersionOffset = 42;
inline constexpr std::size_t kOpcodeOffset = 45;
inline constexpr std::size_t kProcessorOffset = 80;
inline constexpr std::size_t kUserDataLengthOffset = 86;

// The event classes, as the replay's callbacks know them.
inline constexpr const pwr::os::Guid& kPowerClass = kPowerEventClass;
inline constexpr const pwr::os::Guid& kPerfInfoClass = kPerfInfoEventClass;
inline constexpr const pwr::os::Guid& kThreadClass = kThreadEventClass;
inline constexpr const pwr::os::Guid& kProcessClass = kProcessEventClass;
inline constexpr const pwr::os::Guid& kImageClass = kImageEventClass;

inline constexpr uint8_t kOpIdleEnter = 57;
inline constexpr uint8_t kOpIdleExit = 58;
inline constexpr uint8_t kOpFrequency = 51;
inline constexpr uint16_t kSleepEventId = 42;
inline constexpr uint16_t kResumeEventId = 37;

// The event classes this plug-in tells apart.
enum class EventClass : uint8_t { other, power, perfInfo, thread, process, image };

// A view of one message's payload.
class KernelEvent {
  public:
    KernelEvent(const uint8_t* payload, std::size_t length) : m_payload(payload), m_length(length) {}
    explicit KernelEvent(const pv_driver_msg& message)
        : m_payload(message.payload), m_length(message.payload != nullptr ? message.payload_len : 0) {}

    // Whether the whole event record is there.
    bool hasRecord() const { return m_length >= kEventRecordSize; }
    uint64_t timestamp() const { return read<uint64_t>(kTimeStampOffset); }
    uint16_t eventId() const { return read<uint16_t>(kEventIdOffset); }
    uint8_t version() const { return read<uint8_t>(kVersionOffset); }
    pwr::os::Guid provider() const { return read<pwr::os::Guid>(kProviderOffset); }
    uint8_t opcode() const { return read<uint8_t>(kOpcodeOffset); }
    uint16_t processor() const { return read<uint16_t>(kProcessorOffset); }
    EventClass eventClass() const;

    // The user data: what follows the record, no more than the record's own length says.
    std::size_t userLength() const;
    // Whether the user data hold `bytes` bytes from `offset` on.
    bool hasUser(std::size_t offset, std::size_t bytes) const {
        return offset <= userLength() && bytes <= userLength() - offset;
    }
    template <typename T>
    T user(std::size_t offset) const {
        return hasUser(offset, sizeof(T)) ? read<T>(kEventRecordSize + offset) : T{};
    }
    const uint8_t* userData() const { return m_payload + kEventRecordSize; }

    // A counted UTF-16 text at offset (a u16 count, then the units): false when it does
    // not lie wholly inside the user data. next is the offset after it.
    bool countedText(std::size_t offset, std::u16string& text, std::size_t& next) const {
        if (!hasUser(offset, 2)) {
            return false;
        }
        const std::size_t count = user<uint16_t>(offset);
        if (!hasUser(offset + 2, count * 2)) {
            return false;
        }
        text.resize(count);
        std::memcpy(text.data(), userData() + offset + 2, count * 2);
        next = offset + 2 + count * 2;
        return true;
    }
    // A zero-terminated UTF-16 text at offset, up to its zero or the end of the user data;
    // terminated tells whether the zero was there.
    void zeroText(std::size_t offset, std::u16string& text, bool& terminated) const {
        text.clear();
        terminated = false;
        for (std::size_t at = offset; hasUser(at, 2); at += 2) {
            const auto unit = user<char16_t>(at);
            if (unit == 0) {
                terminated = true;
                return;
            }
            text.push_back(unit);
        }
    }

  private:
    template <typename T>
    T read(std::size_t offset) const {
        T value{};
        if (m_payload != nullptr && offset + sizeof(T) <= m_length) {
            std::memcpy(&value, m_payload + offset, sizeof(T));
        }
        return value;
    }

    const uint8_t* m_payload;
    std::size_t m_length;
};

inline EventClass KernelEvent::eventClass() const {
    if (!hasRecord()) {
        return EventClass::other;
    }
    pwr::os::Guid guid;
    std::memcpy(&guid, m_payload + kProviderOffset, sizeof(guid));
    if (guid == kPowerClass) {
        return EventClass::power;
    }
    if (guid == kPerfInfoClass) {
        return EventClass::perfInfo;
    }
    if (guid == kThreadClass) {
        return EventClass::thread;
    }
    if (guid == kProcessClass) {
        return EventClass::process;
    }
    if (guid == kImageClass) {
        return EventClass::image;
    }
    return EventClass::other;
}

inline std::size_t KernelEvent::userLength() const {
    if (!hasRecord()) {
        return 0;
    }
    const std::size_t declared = read<uint16_t>(kUserDataLengthOffset);
    const std::size_t present = m_length - kEventRecordSize;
    return declared < present ? declared : present;
}

}  // namespace os_traced
