// The platform maker's PCI vendor id. Host bridges and devices that carry another vendor id
// are not the platform's own, and the machine models give the platform's devices this id.
#pragma once
#include <cstdint>

namespace pwr {

inline constexpr uint16_t PLATFORM_VENDOR_ID = 0x1AB2;

}  // namespace pwr
