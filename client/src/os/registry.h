// Registry values below the machine hive: DWORD and binary values.
//
// Values come from the active machine model, overlaid by a writable state file
// ("registry.json" in the state directory) that keeps what was written between runs.
// Key paths are relative to the machine hive ("SOFTWARE\\Microsoft\\..."); keys and
// value names compare without regard to ASCII case. Results are Windows status codes:
// 0 success, 2 key or value not found.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pwr::os {

enum RegistryType : uint32_t {
    kRegBinary = 3,
    kRegDword = 4,
};

struct RegistryValue {
    uint32_t type = kRegDword;
    std::vector<uint8_t> data;  // a DWORD is 4 little-endian bytes

    static RegistryValue dword(uint32_t value);
    static RegistryValue binary(std::vector<uint8_t> bytes);
};

// The value, or 2 when the key or the value does not exist.
uint32_t regQueryValue(const std::string& keyPath, const std::string& valueName, RegistryValue& out);

// Writes the value into the state file: 0, or 87 for a malformed value, 13 when the
// state file exists but cannot be read (it is then left alone), 5 when it cannot be
// written.
uint32_t regSetValue(const std::string& keyPath, const std::string& valueName, const RegistryValue& value);

// The directory of state that survives between runs: $PAVRIT_STATE_DIR, else
// $XDG_STATE_HOME/pavrit, else ~/.local/state/pavrit; empty when none can be named.
std::string stateDirectory();

}  // namespace pwr::os
