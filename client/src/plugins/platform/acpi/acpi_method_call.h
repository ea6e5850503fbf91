// One ACPI control-method call as the replay hands it over: the operating system's event
// record (112 bytes) followed by the event's user data, a u16 count of UTF-16 units and the
// units of the method's full path ("\_SB.PCI0.LPCB.EC0._Q66").
//
// Every read is bounded by the payload and by the record's own user-data length: a count
// that claims more units than the user data hold gives the units that are there, and the
// call is marked cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/guid.h"

namespace acpi {

// The provider of the calls and the id of its method-evaluation event.
inline constexpr pwr::os::Guid kKernelAcpiProvider = {
    0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}};
inline constexpr uint16_t kMethodCallEventId = 7;

inline constexpr std::size_t kEventRecordSize = 112;

class MethodCall {
  public:
    // Reads the record; the path units are copied into `pathBuffer`, which the caller keeps
    // from call to call so that a path of a length seen before costs no allocation.
    MethodCall(const uint8_t* payload, std::size_t length, std::u16string& pathBuffer);

    // Whether the whole 112-byte record is there.
    bool hasRecord() const { return m_hasRecord; }
    // Whether the record is the Kernel-Acpi method-evaluation event.
    bool isMethodCall() const;
    uint32_t processId() const { return m_processId; }
    uint16_t eventId() const { return m_eventId; }
    // The path as far as the user data hold it.
    std::u16string_view path() const { return m_path; }
    // The count the record gives, and whether the user data held fewer units than that (or no
    // count at all).
    uint16_t declaredUnits() const { return m_declaredUnits; }
    bool cut() const { return m_cut; }

  private:
    bool m_hasRecord = false;
    pwr::os::Guid m_provider{};
    uint16_t m_eventId = 0;
    uint32_t m_processId = 0;
    uint16_t m_declaredUnits = 0;
    bool m_cut = false;
    std::u16string_view m_path;
};

// The top-level namespace of a method path: what follows its first backslash, up to the first
// "." after it (all of it when none follows); empty when the path has no backslash.
// "\_SB.PCI0.LPCB" gives "_SB", "\_GPE._L6F" gives "_GPE".
std::u16string_view topLevelNamespace(std::u16string_view path);

// The UTF-8 text of UTF-16 units, as the other texts of event payloads are converted.
std::string toText(std::u16string_view units);

}  // namespace acpi
