// The collection set-up that the PS_ON and SLP_S0 configuration features share: the PMC
// register window (SSRAM base, SSRAM enable, PWRM base, one input message of MMIO reads),
// with the points where the two features differ given by their kind.
#pragma once
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"

namespace pwr {
class InputMsg;
class Metadata;
}  // namespace pwr

enum class SsramFeatureKind {
    PsOn,   // one counter "PS-ON-MSG"; no mask key gives mask 0; enabling always; no version check
    SlpS0,  // one register per ":OFFSET" key; default mask; enabling with entries; version checked
};

// 0 on success, also without an SSRAM base (then no message); 1 on failure, after any enable
// write made has been put back. The feature's metadata is appended on every path.
int setUpSsramRegisters(SsramFeatureKind kind, int pluginId, int metricId, const std::string& featureName,
                        const pwr::OptionPairs& pairs, std::vector<pwr::InputMsg*>& messages,
                        std::vector<pwr::Metadata*>& metadata);

// The SLP_S0 register a ":OFFSET" key names: the text before its first ":" and after the last
// "_" before it ("SLPS0-CONFIG_REGS_CPPMVRIC1:OFFSET" and "CPPMVRIC1:OFFSET" give CPPMVRIC1).
std::string slpS0RegisterName(const std::string& key);
