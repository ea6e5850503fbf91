// The PMC register window: the SSRAM base of the configuration, the PWRM base that SSRAM
// holds, and one input message that reads the feature's counters in the PWRM window at
// BEGIN, END and POLL. The features that read PMC counters this way differ only in a few
// keys, names and warnings, which their PmcWindowVariant gives.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin_requirement.h"
#include "hw_operations/register_operations.h"

namespace pwr {
class InputMsg;
class Metadata;
class MetricMetadata;
}  // namespace pwr

// The working record of one set-up.
struct PmcRegisterWindow {
    static constexpr uint64_t kDefaultMask = 0xFFFFFFFFFFFFFFF0ull;

    uint64_t ssramBar = 0;
    bool ssramBarGiven = false;  // the configuration (or its set-up read) gave the SSRAM base
    uint64_t ssramMask = kDefaultMask;
    uint64_t pwrmMask = kDefaultMask;
    uint64_t pwrmBaseOffset = 0;
    std::vector<std::pair<std::string, std::string>> enableEntries;
    std::map<std::string, uint64_t> counterOffsets;  // counter name -> offset, byte-wise name order
    pwr::MetricMetadata* passThrough = nullptr;      // handed to the caller's metadata list
    uint64_t ssramBase = 0;
    uint64_t pwrmBase = 0;
};

// Where a feature departs from the common set-up.
struct PmcWindowVariant {
    // Takes one of the feature's own keys (tried before the SSRAM enable entries): true when
    // the pair is consumed. The counter rule fills window.counterOffsets.
    std::function<bool(const std::string& key, const std::string& value, PmcRegisterWindow& window)> counterRule;
    // Takes one of the feature's own keys tried after the SSRAM enable entries; may be empty.
    std::function<bool(const std::string& key, const std::string& value, PmcRegisterWindow& window)> lateRule;
    bool acceptsPwrmMask = true;
    bool warnsZeroSsramBar = true;  // an SSRAM base of 0 is warned about even when none is given
    bool refusesZeroMaskedBaseAsError = false;  // the masked-to-0 base refused with an ERROR line
    bool enablesWithoutEntries = false;  // enableSSRAMRead is called (and refuses) with no entries too
    bool checksVersion = true;           // the SSRAM version word is read and checked
    std::string messageName;      // the counter message's name; empty: the feature name
    std::string operationSuffix;  // appended to each counter name to name its operation
};

// Runs the set-up for one feature (the feature name is its log tag). 0 on success, also when
// no SSRAM base is configured (then no message is made); 1 on failure, after any enable
// write it made has been put back.
int setUpPmcRegisterWindow(int pluginId, int metricId, const std::string& featureName,
                           const pwr::OptionPairs& pairs, std::vector<pwr::InputMsg*>& messages,
                           std::vector<pwr::Metadata*>& metadata, const PmcWindowVariant& variant,
                           PmcRegisterWindow& window);


bool pmcKeyContains(const std::string& key, const char* part);
