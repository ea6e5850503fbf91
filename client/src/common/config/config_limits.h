// The limits a configuration value is held to where its plug-in decodes it into a field or a
// table of a fixed size. Each limit is written here once: the plug-in that decodes the value and
// the check of the configuration (config_value.cpp, run by a collection and by pvconfig-dump)
// both use it, so that a value the check accepts is one the plug-in can hold.
#pragma once
#include <cstdint>
#include <limits>

namespace pwr::config_limits {

// The devices a north complex D-state table holds (NC-DSTATE MAXSS, and a device's index).
inline constexpr uint32_t kNorthComplexDevices = 4096;
// The D0ix states a north complex D-state table holds, D0i0 up (NC-DSTATE MAXD0ix).
inline constexpr uint32_t kNorthComplexD0ixStates = 4096;
// The largest low-power-mode requirements block read or decoded, in DWORDs (":SIZE-DWORDS").
inline constexpr uint32_t kRequirementBlockDwords = 16384;
// A PCH activity interval is sent to the collection driver in 16 bits (INTERVAL-MILLISECONDS).
using PchIntervalMs = uint16_t;
inline constexpr uint64_t kPchIntervalMs = std::numeric_limits<PchIntervalMs>::max();
// The lanes of a mod-PHY lane table: the lanes are read by the registers of one driver
// message, which holds at most 65535 operations (MAX-LANE-NUMBER).
inline constexpr uint64_t kModPhyLanes = 65535;
// A PCH activity counter's lanes counted together are read as a 32-bit count
// (AGGREGATED-LANES-METADATA).
using AggregatedLanes = uint32_t;
inline constexpr uint64_t kAggregatedLanes = std::numeric_limits<AggregatedLanes>::max();
// A PCH activity counter's scale (SCALE-METADATA): a 32-bit count times the scale is a number
// of ticks within 64 bits.
inline constexpr uint64_t kPchCounterScale = uint64_t{1} << 32;
// The widest field the package power plug-in reads from a bit range of its limit and unit
// registers (PKG-PWR ...-MASK-LOW / -MASK-HIGH).
inline constexpr unsigned kPackagePowerFieldBits = 31;

}  // namespace pwr::config_limits
