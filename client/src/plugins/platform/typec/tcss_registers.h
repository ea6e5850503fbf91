// What both Type-C plug-ins do with their configuration: find the register block, name the
// registers of "ADDR-OFFSET" and "MSG-ID" keys, find a register's message, tell the metric of a
// metadata record, and change IOM_TELEM_CONFIG for a run with the write-back of its old value.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin_requirement.h"

namespace pwr {
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

using TcssRegisterIds = std::vector<std::pair<std::string, uint32_t>>;

bool keyContains(const std::string& key, const char* part);
// The text after the key's last "_" (the whole key without one).
std::string keySuffix(const std::string& key);
// The second "_"-separated part of a register key; false when it has fewer than two parts.
bool registerNameOf(const std::string& key, std::string& name);
// The message id of the last entry that names the register; 0 when none does.
uint32_t messageIdOf(const TcssRegisterIds& ids, const std::string& name);

// "IOM-PORTID-A", "IOM-PORTID-B", "REG-BAR" or "REGBAR-MASK".
bool isRegisterBlockKey(const std::string& key);
// The register block of these options: mask AND (REG-BAR + port id x 0x10000), the port id A
// on family 6, model 0x7E, stepping 0 and B elsewhere; 0 when its address bits are all 0 or all 1.
uint64_t tcssRegisterBase(const pwr::OptionPairs& options, const pwr::SystemMetadata& system, uint64_t& mask);

// The metric id of a metric or message record; -1 for records of other types.
int metricIdOf(const pwr::Metadata* metadata);

// IOM_TELEM_CONFIG, read at once; false when it cannot be read.
bool readTelemConfig(uint64_t address, uint32_t& value);
// Writes the value at once; false after the warning naming the register's offset.
bool writeTelemConfig(uint64_t address, uint64_t offset, uint32_t value);
// The FINI message that writes the value read before the change back.
pwr::InputMsg* telemConfigRestore(int pluginId, int metricId, uint64_t address, uint32_t value);
