// The text form of the ACPI Low Power Idle Table (LPIT) that "--info" prints: a block per
// low-power state descriptor, then the table header.
//
// Every field is read within the bytes the firmware returned. Descriptors are walked by
// their own length; a descriptor of a type other than 0 (native C-state) is skipped with a
// line, and one whose length is too short for its type or runs past the table ends the
// text with "Could not retrieve LPIT descriptor data." (the header is not printed then).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kLpitHeaderBytes = 36;
inline constexpr uint32_t kLpitDescriptorBytes = 56;

// The descriptor blocks and the header block of the table's bytes. The text ends with the
// creator revision and no line end, or with the failure line.
std::string formatLpitTable(const std::vector<uint8_t>& table);
