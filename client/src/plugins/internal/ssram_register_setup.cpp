/*
 * Adapts one shared PMC register-window set-up to two features that differ in how they name
 * counters and in what they check. setUpSsramRegisters validates the PS_ON constants first, then
 * picks the feature's rules through variantOf and passes both rules and window to
 * setUpPmcRegisterWindow. The counter rules recognise offset keys and store their values in the
 * window by counter name.
 */
#include "plugins/internal/ssram_register_setup.h"

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPsOnCounter = "PS-ON-MSG";

// Sets what both features share, then what differs. A counter rule returns true only for a key
// whose offset it has stored.
PmcWindowVariant variantOf(SsramFeatureKind kind) {
    PmcWindowVariant variant;
    variant.acceptsPwrmMask = false;
    variant.warnsZeroSsramBar = false;
    if (kind == SsramFeatureKind::PsOn) {
        variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
            if (!pmcKeyContains(key, "PSONOFFSET")) {
                return false;
            }
            // Every matching key writes the same entry, so the last one wins. checkPsOnConstants
            // has already parsed the value by the time this rule is built.
            window.counterOffsets[kPsOnCounter] = pwr::stringToNumber<uint64_t>(value);
            return true;
        };
        variant.refusesZeroMaskedBaseAsError = true;
        variant.enablesWithoutEntries = true;
        variant.checksVersion = false;
    } else {
        variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
            if (!pmcKeyContains(key, ":OFFSET")) {
                return false;
            }
            // Registers get an entry each; two keys that reduce to the same register name share
            // one, and the later offset stays.
            window.counterOffsets[slpS0RegisterName(key)] = pwr::stringToNumber<uint64_t>(value);
            return true;
        };
        // Register names from slpS0RegisterName contain no underscore, so
        // SLPS0ConfigInstance::processMetadata can cut "CPPMVRIC1_MMIO" at its first underscore
        // and get the whole name back.
        variant.operationSuffix = "_MMIO";
    }
    return variant;
}

// The PS_ON counter's constants: its offset, and the RTC clock (MHz) it counts in, which
// every residency is divided by. False, after an ERROR line that names the key and says
// why, when one is missing or no number the feature can use.
bool checkPsOnConstants(const std::string& featureName, const pwr::OptionPairs& pairs) {
    bool clockGiven = false;
    // Goes through every pair, so one unusable value fails the feature even if another key gives a
    // good one.
    for (const auto& [key, value] : pairs) {
        if (pmcKeyContains(key, "PSONOFFSET")) {
            uint64_t offset = 0;
            if (!pwr::tryStringToNumber(value, offset)) {
                PW_ERROR("ERROR: %s: %s=%s is no register offset; the feature is not collected.\n",
                         featureName.c_str(), key.c_str(), value.c_str());
                return false;
            }
        } else if (key.find("RTCCLOCK") != std::string::npos) {
            uint32_t clock = 0;
            if (!pwr::tryStringToNumber(value, clock) || clock == 0) {
                PW_ERROR("ERROR: %s: %s=%s is no RTC clock (a number of MHz from 1 to 4294967295); the feature "
                         "is not collected.\n",
                         featureName.c_str(), key.c_str(), value.c_str());
                return false;
            }
            clockGiven = true;
        }
    }
    if (!clockGiven) {
        PW_ERROR("ERROR: %s: the configuration gives no RTCCLOCK, the clock its counter counts in; the feature is "
                 "not collected.\n",
                 featureName.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Cuts at the colon before looking for the underscore, so underscores after the colon have no
// effect: "A_B:OFFSET_C" gives "B". A key with neither comes back whole.
std::string slpS0RegisterName(const std::string& key) {
    const std::string beforeColon = key.substr(0, key.find(':'));
    const std::size_t underscore = beforeColon.rfind('_');
    return underscore == std::string::npos ? beforeColon : beforeColon.substr(underscore + 1);
}

int setUpSsramRegisters(SsramFeatureKind kind, int pluginId, int metricId, const std::string& featureName,
                        const pwr::OptionPairs& pairs, std::vector<pwr::InputMsg*>& messages,
                        std::vector<pwr::Metadata*>& metadata) {
    if (kind == SsramFeatureKind::SlpS0) {
        for (const auto& [key, value] : pairs) {
            PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        }
    }
    // Tested before the window is set up, so a bad constant ends the call before
    // setUpPmcRegisterWindow runs.
    if (kind == SsramFeatureKind::PsOn && !checkPsOnConstants(featureName, pairs)) {
        return 1;
    }
    PmcRegisterWindow window;
    if (kind == SsramFeatureKind::PsOn) {
        window.ssramMask = 0;  // without a mask key the base masks to 0, which is refused
    }
    return setUpPmcRegisterWindow(pluginId, metricId, featureName, pairs, messages, metadata, variantOf(kind),
                                  window);
}
