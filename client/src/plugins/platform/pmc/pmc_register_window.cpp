/*
 * Turns the configuration pairs of one feature into a single message of 4-byte MMIO reads, one per
 * counter. The pairs are first sorted into the shared window record, which the variant's rules can
 * also fill. The steps after that depend on each other: the masked SSRAM base is needed for the
 * version check and for reading the PWRM pointer, and the masked pointer is the base of the
 * counter addresses. A failure from the enabling step onwards goes through restorePmcWritesNow
 * before the set-up returns 1.
 */
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/pw_utils.h"

#include <cstdio>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "hw_operations/register_operations.h"
#include "runtime/logging.h"
#include "framework/pmt_helpers.h"

namespace {


// Step 1: the common keys, then the feature's own; what no rule takes is passed on.
void scanKeys(const pwr::OptionPairs& pairs, const PmcWindowVariant& variant, PmcRegisterWindow& window,
              const char* tag) {
    // The first matching branch consumes the pair, so the order decides ownership: a variant's
    // rule never sees a key that an earlier branch matches. A repeated key overwrites the earlier
    // value. With acceptsPwrmMask false, a PWRMBASE-MASK key goes on to the variant's rules and,
    // if they decline it, to the passed-on metadata.
    for (const auto& [key, value] : pairs) {
        if (pmcKeyContains(key, "_SSRAMBASE")) {
            window.ssramBar = pwr::stringToNumber<uint64_t>(value);
            // Tells a base given as 0 from one that is absent, since ssramBar is 0 in both cases.
            window.ssramBarGiven = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address = %llu (0x%llx)\n", pwr::asULL(window.ssramBar),
                       pwr::asULL(window.ssramBar));
        } else if (pmcKeyContains(key, "SSRAMBAR-MASK")) {
            window.ssramMask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address Mask = 0x%llx\n", pwr::asULL(window.ssramMask));
        } else if (variant.acceptsPwrmMask && pmcKeyContains(key, "PWRMBASE-MASK")) {
            window.pwrmMask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     counterBaseOffsetMask = %llx\n", pwr::asULL(window.pwrmMask));
        } else if (pmcKeyContains(key, "PWRMBASE-OFFSET")) {
            window.pwrmBaseOffset = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     counterBaseOffset = %llx\n", pwr::asULL(window.pwrmBaseOffset));
        } else if (variant.counterRule && variant.counterRule(key, value, window)) {
            continue;
        } else if (pmcKeyContains(key, "MSE-BME-ENABLE")) {
            // Only collected here; enableSSRAMRead gets the entries once the base has passed its
            // checks.
            window.enableEntries.emplace_back(key, value);
        } else if (variant.lateRule && variant.lateRule(key, value, window)) {
            continue;
        } else {
            window.passThrough->addValue(key, value);
        }
    }
}

}  // namespace

bool pmcKeyContains(const std::string& key, const char* part) {
    return key.find(part) != std::string::npos;
}

int setUpPmcRegisterWindow(int pluginId, int metricId, const std::string& featureName,
                           const pwr::OptionPairs& pairs, std::vector<pwr::InputMsg*>& messages,
                           std::vector<pwr::Metadata*>& metadata, const PmcWindowVariant& variant,
                           PmcRegisterWindow& window) {
    const char* tag = featureName.c_str();
    // Must exist before scanKeys, which writes through it. It joins the caller's list at once, so
    // it stays there on every early return too.
    window.passThrough = new pwr::MetricMetadata(pluginId, metricId);
    metadata.push_back(window.passThrough);
    scanKeys(pairs, variant, window, tag);

    if (window.ssramBar == 0) {
        if (variant.warnsZeroSsramBar || window.ssramBarGiven) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: the SSRAM base address is 0 (%s); nothing is collected\n", tag,
                       window.ssramBarGiven ? "the SSRAM device has no address" : "the configuration gives none");
        }
        return 0;
    }
    // With the default mask the low four bits are dropped: 0xFE001004 becomes 0xFE001000, while
    // 0xC becomes 0 and is refused below.
    window.ssramBase = window.ssramBar & window.ssramMask;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: SSRAM Base Address = %llu (0x%llx)\n", pwr::asULL(window.ssramBase),
               pwr::asULL(window.ssramBase));
    // A base that masks to 0 would read the SSRAM check at address 0: refused.
    if (window.ssramBase == 0) {
        if (variant.refusesZeroMaskedBaseAsError) {
            PW_LOG_TAG(PW_LOG_LEVEL_ERROR, tag, "ERROR: %s: the SSRAM base address masks to 0\n", tag);
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: the SSRAM base address 0x%llx masks to 0; the feature is not collected\n", tag,
                       pwr::asULL(window.ssramBar));
        }
        return 1;
    }

    // Index of the first message added from here on; messages the caller already had lie below it.
    const std::size_t restoresFrom = messages.size();
    if ((variant.enablesWithoutEntries || !window.enableEntries.empty()) &&
        !enableSSRAMRead(messages, window.enableEntries, pluginId, metricId)) {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    }

    if (variant.checksVersion && !checkSsramVersion(window.ssramBase, tag)) {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    }

    // Without a pointer offset the base stays 0, and each counter offset is then used as the whole
    // address.
    window.pwrmBase = 0;
    if (window.pwrmBaseOffset != 0) {
        uint64_t pointerWord = 0;
        if (!readPwrmBasePointer(window.ssramBase, window.pwrmBaseOffset, window.pwrmMask, tag, "counters",
                                 pointerWord)) {
            restorePmcWritesNow(messages, restoresFrom, tag);
            return 1;
        }
        // For example, a pointer word of 0xFE00000F gives 0xFE000000 under the default mask, and a
        // counter at offset 0x31C is read at 0xFE00031C.
        window.pwrmBase = pointerWord & window.pwrmMask;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: PWRMBASE address = %llu (0x%llx)\n", pwr::asULL(window.pwrmBase),
                   pwr::asULL(window.pwrmBase));
    }

    auto* message = new pwr::InputMsg(variant.messageName.empty() ? featureName : variant.messageName, pluginId,
                                      metricId, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    for (const auto& [name, offset] : window.counterOffsets) {
        auto* operation = new MMIOOperation(window.pwrmBase + offset);
        operation->setSize(4);
        operation->setName(name + variant.operationSuffix);
        message->addOperation(operation);
    }
    // Added last, so a set-up that fails leaves no counter message behind.
    messages.push_back(message);
    return 0;
}
