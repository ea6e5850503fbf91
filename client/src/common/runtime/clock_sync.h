// A sync record: readings of one clock and of the default clock taken together, by which
// timestamps of that clock are mapped into the default clock's domain.
#pragma once
#include <cstdint>
#include <string>

namespace pwr {

struct PVClockSync {
    std::string clockUUID;
    std::string clockName;
    float clockFreqMHz = 0.0f;
    uint64_t clockValue = 0;
    std::string defaultClockUUID;
    std::string defaultClockName;
    float defaultClockFreqMHz = 0.0f;
    uint64_t defaultClockValue = 0;
};

}  // namespace pwr
