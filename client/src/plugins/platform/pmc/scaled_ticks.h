// Counter steps turned into sample-clock ticks by a configured scale, as the PMC and package
// plug-ins compute them.
#pragma once
#include <cstdint>
#include <limits>

// The ticks of a counter step times the scale, computed in single precision; a product that is
// not positive gives 0, one beyond 64 bits saturates.
inline uint64_t scaledTicks(uint64_t delta, float scale) {
    const float ticks = static_cast<float>(delta) * scale;
    if (!(ticks > 0.0f)) {
        return 0;
    }
    if (ticks >= 18446744073709551616.0f) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(ticks);
}
