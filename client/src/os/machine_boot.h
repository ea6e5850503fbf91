// The boot of the simulated machine. The machine boots when its state directory is first
// used: the instant is kept in boot.json there, and every counter of the machine (its
// registers and the TSC) counts from it, so that a fresh state directory is a freshly
// booted machine and a counter reads its model's start value at boot. Later runs in the
// same directory see the machine as it has run since; when the host itself has booted again
// (its boot id differs), so does the machine.
//
// The boot file: {"format": 1, "monotonicNs": <CLOCK_MONOTONIC in ns>, "hostBootId": "<id>"}.
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

inline constexpr const char* kMachineBootFileName = "boot.json";

// The host's boot id (/proc/sys/kernel/random/boot_id, without its line end); empty when it
// cannot be read.
std::string hostBootId();

// The monotonic instant (ns) at which the machine of `directory` booted: the instant its boot
// file holds when that file is whole, names `bootId` and lies no later than the monotonic
// clock.
// Otherwise the machine boots at `nowNs`: a missing file is created exclusively (of two
// processes booting at once, the later one takes the earlier one's instant), a damaged one
// or one of another host boot is replaced whole, under the lock of boot.lock. When the
// directory cannot hold the file, the machine boots at `nowNs` for this caller alone.
uint64_t bootMachine(const std::string& directory, const std::string& bootId, uint64_t nowNs);

// The boot instant (ns) of the machine of the current state directory, found once per
// directory in the process.
uint64_t machineBootNs();
// The boot instant last found by machineBootNs (finding it when none was): for the TSC,
// which is read too often to look at the state directory each time.
uint64_t lastMachineBootNs();
// Forgets the instants found, so that the next reads look at the state directory again
// (when the machine model is loaded again).
void forgetMachineBoot();

// The boot instant in performance-counter ticks.
uint64_t machineBootCounter();

}  // namespace pwr::os
