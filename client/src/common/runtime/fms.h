// A processor's identity as CPUID reports it: family, model and stepping.
#pragma once
#include <cstdint>

namespace pwr {

struct FMS {
    uint8_t family = 0;
    uint8_t model = 0;
    uint8_t stepping = 0;  // 0 means any stepping where records are matched
};

}  // namespace pwr
