// The actions of pavrit that report instead of collecting: the help (text or JSON), the
// version, the lists of plug-ins, the processor's family/model/stepping, the S0 low-power
// idle state with the ACPI LPIT table, and the copy of a file to the data output; and the
// two registry checks of virtualisation-based security.
//
// What they print goes to the data output handle (standard output) and shows whatever the
// verbosity; the help goes to the debug logger at level FATAL.
#pragma once
#include <string>
#include <vector>

#include "controller/run_options.h"
#include "framework/system_metadata.h"

// 0, or -1 when the help cannot be made (an unknown processor; the JSON file not written).
int printHelp(pwr::SystemMetadata& metadata, const RunOptions& options, bool showHidden, bool json);
// Always 0.
int printVersion(const pwr::SystemMetadata& metadata);
// Always 0. Kinds are names of getPluginKindNames(); hidden entries are listed only with
// showHidden.
int listPlugins(const pwr::SystemMetadata& metadata, const std::vector<std::string>& kinds, bool showHidden);
// "0x6.0x8c.0x1": each number in lower-case hexadecimal without leading zeros.
std::string formatFms(const pwr::FMS& fms);
// Always 0.
int printFms(const pwr::SystemMetadata& metadata);
// Always 0: the S0 low-power idle state, then the LPIT.
int printLpitInfo();
void printS0LowPowerIdleState();
void printLpitTable();
// Copies the file, byte for byte, to the data output handle: 0, or -1 with the reason on
// standard error.
int copyFileToDataOutput(const std::string& path);

// A DWORD value under the machine hive: false when it does not exist, its value == 1 when
// it was read, true (assumed enabled) when it could not be read.
bool isRegistryFlagEnabled(const std::string& keyPath, const std::string& valueName);
bool isVbsEnabled();
bool isHvciEnabled();
