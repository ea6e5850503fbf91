/*
 * Turns raw latency registers into nanoseconds and maps between latency types and their names.
 * decodeLtrRegister picks the layout from the register kind, then hands 16-bit fields to
 * decodeLtrValue or 9-bit codes to decodeLtrCode. Its return count is what getLtrTypeName needs to
 * name the values. The functions keep no state.
 */
#include "plugins/platform/link/ltr_decoding.h"

#include <cstring>
#include <string>

#include "metrics/metric.h"

// Other code relies on this order: entry 0 names a single value, 1 to 3 the three codes, 4 and 5
// the two fields.
const char* const ltrTypeNames[6] = {"LTR", "Fast Snp", "Slow Snp", "No Snp", "Snoop", "No-Snoop"};

namespace {

// Nanoseconds of a 9-bit code in 2 us steps; 511 defers to the second register.
uint64_t decodeLtrCode(uint32_t code, uint32_t reg2) {
    if (code == 0) {
        return 0;
    }
    if (code == 511) {
        return ltrRegisterRead(reg2) ? reg2 >> 8 : kLtrNotRead;
    }
    // Code 2 gives 2000 ns and code 510 gives 1018000 ns; code 1 gives 0, like code 0.
    return uint64_t{code - 1} * 2000;
}

bool isKind(const char* kind, const char* name) {
    return kind != nullptr && std::strcmp(kind, name) == 0;
}

}  // namespace

uint64_t decodeLtrValue(uint16_t field) {
    if ((field & 0x8000) == 0) {
        return kNoLtrRequirement;
    }
    const unsigned scale = (field >> 10) & 0x7;
    if (scale > 5) {
        return 0;
    }
    // The widest case, 1023 shifted by 25, exceeds 32 bits, hence the 64-bit operand.
    return uint64_t{field & 0x3FFu} << (5 * scale);
}

int decodeLtrRegister(const char* kind, uint32_t reg, uint32_t reg2, uint64_t out[3]) {
    if (isKind(kind, "CPPM-MISC-CFG") || isKind(kind, "VR-CURRENT-CFG")) {
        return 0;
    }
    const bool aggregate = isKind(kind, "AGGREGATE-SUBSYSTEM") || isKind(kind, "CUR-PLT");
    if (!ltrRegisterRead(reg)) {
        out[0] = kLtrNotRead;
        out[1] = kLtrNotRead;
        if (aggregate) {
            out[2] = kLtrNotRead;
        }
        return aggregate ? 3 : 2;
    }
    if (aggregate) {
        out[0] = decodeLtrCode((reg >> 9) & 0x1FF, reg2);
        out[1] = decodeLtrCode(reg & 0x1FF, reg2);
        out[2] = decodeLtrCode((reg >> 18) & 0x1FF, reg2);
        return 3;
    }
    out[0] = decodeLtrValue(static_cast<uint16_t>(reg & 0xFFFF));
    out[1] = decodeLtrValue(static_cast<uint16_t>(reg >> 16));
    return 2;
}

const char* getLtrTypeName(int index, int count) {
    int first = 0;
    int names = 1;
    if (count == 3) {
        first = 1;
        names = 3;
    } else if (count == 2) {
        first = 4;
        names = 2;
    }
    if (index < 0 || index >= names) {
        return nullptr;
    }
    return ltrTypeNames[first + index];
}

int getLtrTypeIndex(const pwr::Metric& metric) {
    const std::string name = metric.getName();
    // "No-Snoop" contains "Snoop", so it must be tested first or no-snoop metrics would return 0.
    if (name.find(ltrTypeNames[5]) != std::string::npos) {
        return 1;
    }
    if (name.find(ltrTypeNames[4]) != std::string::npos || name.find(ltrTypeNames[0]) != std::string::npos) {
        return 0;
    }
    return 2;
}
