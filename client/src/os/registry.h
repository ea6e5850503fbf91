// Registry values below the machine hive: string, DWORD and binary values.
//
// Values come from the active machine model, overlaid by a writable state file
// ("registry.json" in the state directory) that keeps what was written between runs.
// Key paths are relative to the machine hive ("SOFTWARE\\Microsoft\\..."); keys and
// value names compare without regard to ASCII case. Results are Windows status codes:
// 0 success, 2 key or value not found.
//
// A model file cannot name a per-user directory, so in a string value the reference
// "%PAVRIT_STATE_DIR%" stands for the state directory (below) and is replaced when the
// value is read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pwr::os {

enum RegistryType : uint32_t {
    kRegSz = 1,
    kRegBinary = 3,
    kRegDword = 4,
};

struct RegistryValue {
    uint32_t type = kRegDword;
    std::vector<uint8_t> data;  // a DWORD is 4 little-endian bytes; a string its UTF-8 bytes

    static RegistryValue dword(uint32_t value);
    static RegistryValue binary(std::vector<uint8_t> bytes);
    static RegistryValue string(const std::string& text);
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// The value, or 2 when the key or the value does not exist.
uint32_t regQueryValue(const std::string& keyPath, const std::string& valueName, RegistryValue& out);

// A string value: 0, 2 when it does not exist, 1630 when the value is not a string.
uint32_t regQueryString(const std::string& keyPath, const std::string& valueName, std::string& out);

// Writes the value into the state file, holding the file's lock against other writers,
// threads and processes alike: 0; 87 for a malformed value or one the state file cannot
// hold (a binary value above 1 MB, a string above 32767 bytes, a key path, value name or
// string that is not UTF-8 text); 1450 when the file would grow past its 16 MB; 13 when
// the state file exists but cannot be read (it is then left alone); 112 or 5 when it
// cannot be written.
uint32_t regSetValue(const std::string& keyPath, const std::string& valueName, const RegistryValue& value);

// The directory of state that survives between runs: $PAVRIT_STATE_DIR, else
// $XDG_STATE_HOME/pavrit, else ~/.local/state/pavrit; empty when none can be named.
std::string stateDirectory();

}  // namespace pwr::os
