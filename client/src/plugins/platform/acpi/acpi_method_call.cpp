/*
 * Decodes a traced event from raw bytes: a fixed-size record, then user data made of a 16-bit
 * character count and a UTF-16 path. The constructor does all the reading, and the helper
 * functions take the namespace from the path and convert it for output.
 */
#include "plugins/platform/acpi/acpi_method_call.h"

#include <algorithm>
#include <cstring>

#include "runtime/system_info.h"

namespace acpi {

namespace {

constexpr std::size_t kProcessIdOffset = 12;
constexpr std::size_t kProviderOffset = 24;
constexpr std::size_t kEventIdOffset = 40;
constexpr std::size_t kUserDataLengthOffset = 86;

template <typename T>
T readAt(const uint8_t* bytes, std::size_t offset) {
    T value;
    // Copying works at any alignment; the caller must have checked the length.
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

}  // namespace

MethodCall::MethodCall(const uint8_t* payload, std::size_t length, std::u16string& pathBuffer) {
    if (payload == nullptr || length < kEventRecordSize) {
        return;
    }
    m_hasRecord = true;
    m_processId = readAt<uint32_t>(payload, kProcessIdOffset);
    m_provider = readAt<pwr::os::Guid>(payload, kProviderOffset);
    m_eventId = readAt<uint16_t>(payload, kEventIdOffset);
    // The user data: no more than the record says, no more than the payload holds.
    const std::size_t userLength =
        std::min<std::size_t>(readAt<uint16_t>(payload, kUserDataLengthOffset), length - kEventRecordSize);
    const uint8_t* user = payload + kEventRecordSize;
    // No room even for the count, so the path stays empty and is marked as cut.
    if (userLength < 2) {
        m_cut = true;
        return;
    }
    m_declaredUnits = readAt<uint16_t>(user, 0);
    const std::size_t present = (userLength - 2) / 2;
    // With 10 bytes of user data and a count of 6, (10 - 2) / 2 = 4 characters are present, so 4
    // are kept and the path is cut.
    const std::size_t units = std::min<std::size_t>(m_declaredUnits, present);
    m_cut = units < m_declaredUnits;
    pathBuffer.resize(units);
    std::memcpy(pathBuffer.data(), user + 2, units * 2);
    m_path = pathBuffer;
}

bool MethodCall::isMethodCall() const {
    return m_hasRecord && m_provider == kKernelAcpiProvider && m_eventId == kMethodCallEventId;
}

// "\_SB.PCI0" gives "_SB"; without a dot the whole rest is returned.
std::u16string_view topLevelNamespace(std::u16string_view path) {
    const std::size_t backslash = path.find(u'\\');
    if (backslash == std::u16string_view::npos) {
        return {};
    }
    const std::u16string_view rest = path.substr(backslash + 1);
    return rest.substr(0, rest.find(u'.'));
}

std::string toText(std::u16string_view units) {
    return pwr::u16StringToString(std::u16string(units));
}

}  // namespace acpi
