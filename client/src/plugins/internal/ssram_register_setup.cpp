#include "plugins/internal/ssram_register_setup.h"

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPsOnCounter = "PS-ON-MSG";

PmcWindowVariant variantOf(SsramFeatureKind kind) {
    PmcWindowVariant variant;
    variant.acceptsPwrmMask = false;
    variant.warnsZeroSsramBar = false;
    if (kind == SsramFeatureKind::PsOn) {
        variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
            if (!pmcKeyContains(key, "PSONOFFSET")) {
                return false;
            }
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
            window.counterOffsets[slpS0RegisterName(key)] = pwr::stringToNumber<uint64_t>(value);
            return true;
        };
        variant.operationSuffix = "_MMIO";
    }
    return variant;
}

}  // namespace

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
    PmcRegisterWindow window;
    if (kind == SsramFeatureKind::PsOn) {
        window.ssramMask = 0;  // without a mask key the base masks to 0, which is refused
    }
    return setUpPmcRegisterWindow(pluginId, metricId, featureName, pairs, messages, metadata, variantOf(kind),
                                  window);
}
