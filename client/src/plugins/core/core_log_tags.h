// The component tags of this library: switching one on shows the INFO and DEBUG messages of
// that component whatever the verbosity.
#pragma once

inline constexpr const char* kOsSessionLogTag = "os-session";    // the OS event session
inline constexpr const char* kCpuidTopologyLogTag = "cpuidtop";  // the CPUID topology
inline constexpr const char* kWindowTopologyLogTag = "wintop";   // the OS topology plug-in
inline constexpr const char* kKernelCollectorLogTag = "kernel-collector";  // the kernel-driver collector
inline constexpr const char* kGraphicsStateLogTag = "hw-igfx-state";  // the integrated graphics states
inline constexpr const char* kGfxLogTag = "gfx";    // graphics P-state availability
inline constexpr const char* kIgfxLogTag = "igfx";  // graphics P-state collection set-up
inline constexpr const char* kCpuGpuConcurrencyLogTag = "cpu-igpu-concurrency";  // CPU and GPU concurrency
inline constexpr const char* kNullTrackerLogTag = "null-tracker";  // plug-ins missing their implementation object
inline constexpr const char* kPowerLogTag = "power";        // package and DRAM power
inline constexpr const char* kDdrBwLogTag = "ddr-bw";       // DDR bandwidth
inline constexpr const char* kCoreTempLogTag = "core-temp";  // core temperature
inline constexpr const char* kDumpMsrLogTag = "dump-msr";   // the MSR dump
