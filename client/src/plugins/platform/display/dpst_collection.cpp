// The DPST plug-in's collection set-up: the options, the backlight checks, the display
// settings from the registry, the metadata and the register reads.
#include <algorithm>

#include "config/input_msg.h"
#include "framework/pmt_helpers.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/display/display_support.h"
#include "plugins/platform/display/dpst_impl.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kSetUp = "DPST::Impl::initializeCollection";
constexpr const char* kCheck = "sblMetaData::isValidBacklight";
// The keys of the words read at the start, past the backlight indexes of the duty words.
constexpr uint64_t kControlWord = 0x100;
// The backlight index is added to this key and the next: SBL 2 has 0x202 for its control word and
// 0x302 for its frequency, clear of the duty-word keys 1 and 2.
constexpr uint64_t kBacklightControlWord = 0x200;
constexpr uint64_t kBacklightFrequencyWord = 0x300;
constexpr const char* kBacklightLeftOut = "the backlight is left out of the report";

// The backlight an option or metadata key belongs to: 2 when it holds the digit 2, else 1.
int backlightIndexOf(const std::string& key) {
    return key.find('2') != std::string::npos ? 2 : 1;
}

// A name as one ':'-separated field of a "DISPLAY-INFO" value: a ':' of its own would split
// it, so it is written as '-'.
std::string asField(std::string name) {
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

// The set-up value's name in a pair's key ("SBLC-PWM-FREQ-VALUE" of DPST_SBLC-PWM-FREQ-VALUE_MMIO):
// its '_'-separated piece that holds `part`.
std::string valueName(const std::string& key, const char* part) {
    // The caller has checked that the key holds `part`. In the example above it is found at 5,
    // between the '_' at 4 and the one at 24, which gives 19 characters from 5. With no '_' in
    // front the piece starts at 0; with none behind it runs to the end.
    const std::size_t at = key.find(part);
    const std::size_t begin = key.rfind('_', at);
    const std::size_t end = key.find('_', at);
    const std::size_t first = begin == std::string::npos ? 0 : begin + 1;
    return key.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

}  // namespace

// Whether the backlight can be measured: a known index, an enabled controller, a duty register to
// read and a usable frequency. The order of the tests decides only which reason is logged.
bool sblMetaData::isValidBacklight() const {
    if (sblIndex != 1 && sblIndex != 2) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDpstLogTag, "DEBUG: %s: Invalid south backlight index: %d\n", kCheck,
                   sblIndex);
        return false;
    }
    const auto control = static_cast<uint32_t>(ctlValue);
    // Bit 31 is the enable bit. An all-ones word has it set too, so that value needs its own test:
    // 0x80000000 passes, 0xFFFFFFFF does not.
    if ((control & 0x80000000u) == 0 || control == 0xFFFFFFFFu) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDpstLogTag, "DEBUG: %s: South backlight %d is not enabled\n", kCheck,
                   sblIndex);
        return false;
    }
    // An offset of 0 would put the read on the base address itself.
    if (dutyOffset == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDpstLogTag,
                   "DEBUG: %s: Missing duty cycle register offset for South backlight %d\n", kCheck, sblIndex);
        return false;
    }
    // The frequency is what dutyPercent divides by, so 0 could never give a percentage.
    if (freqValue == 0 || freqValue == 0xFFFFFFFFu) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kDpstLogTag, "DEBUG: %s: Invalid frequency (%d) for South backlight %d\n",
                   kCheck, static_cast<int>(freqValue), sblIndex);
        return false;
    }
    return true;
}

// Sorts the options by name, checks that there is something to measure, and only then adds one
// metadata record and one input message. Each refusal returns 1 with both lists untouched.
int DPST::Impl::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                     const pwr::OptionPairs& options) {
    // Owned here until the checks are passed, so an early return frees the record.
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, 0);
    std::map<uint32_t, uint32_t> readMap;
    std::map<int, sblMetaData> backlights;
    std::map<int, std::string> frequencyKeys;  // the set-up value name of each backlight's frequency
    uint32_t control = 0;
    uint64_t base = 0;
    uint64_t mask = 0;
    for (const auto& [key, value] : options) {
        const int index = backlightIndexOf(key);
        // Each option creates or finds an entry, even one that concerns no backlight: a key
        // without a digit 2 lands on entry 1. Entries left incomplete this way are weeded out by
        // isValidBacklight.
        sblMetaData& backlight = backlights[index];
        backlight.sblIndex = index;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kDpstLogTag, "INFO: %s: initializeCollection: key: %s, value: %s, index: %d\n",
                   kSetUp, key.c_str(), value.c_str(), index);
        if (display::contains(key, "DPST-CTL-A")) {
            control = pwr::stringToNumber<uint32_t>(value);
            if (pwr::readsAllOnes(control)) {
                // Not read: whether DPST is enabled is not known, so nothing of it is reported.
                m_unread.say(kControlWord, "DPST control register", "dpst is left out");
                return 1;
            }
        } else if (display::contains(key, "SBLC-PWM-CTL2")) {
            // The name itself holds a 2, so the index here is 2 whatever the backlight, and a
            // repeated option replaces the offset. That leaves a single read, the 4-byte sample
            // that process expects for packed words.
            readMap[static_cast<uint32_t>(index)] = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "SBLC-PWM-DUTY") && display::contains(key, "OFFSET")) {
            // The offset and the value of a register come as separate options with a common name,
            // so the second word of the key is needed to tell them apart.
            backlight.dutyOffset = pwr::stringToNumber<uint32_t>(value);
        } else if (display::contains(key, "SBLC-PWM-FREQ") && display::contains(key, "VALUE")) {
            backlight.freqValue = pwr::stringToNumber<uint32_t>(value);
            // Kept so that a frequency reading 0 can be traced to the set-up value it came from.
            frequencyKeys[index] = valueName(key, "SBLC-PWM-FREQ");
        } else if (display::contains(key, "SBLC-PWM-CTL1") && display::contains(key, "VALUE")) {
            backlight.ctlValue = static_cast<int32_t>(pwr::stringToNumber<uint32_t>(value));
        } else if (display::contains(key, "MMIO-BASEADDR")) {
            base = pwr::stringToNumber<uint64_t>(value, false);
        } else if (display::contains(key, "BASEADDR-MASK")) {
            mask = pwr::stringToNumber<uint64_t>(value, false);
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kDpstLogTag,
                       "WARNING: %s: the configuration entry %s=%s (backlight %d) is none the feature knows; it is "
                       "ignored\n",
                       kDpstLogTag, key.c_str(), value.c_str(), index);
        }
    }
    // Bit 31 is the enable bit. Without a control option the word is still 0, and the feature is
    // refused as not enabled.
    m_enabled = (control & 0x80000000u) != 0;
    if (!m_enabled) {
        display::giveUserNote("DPST is not enabled on this system");
        return 1;
    }
    // A control register offset given as an option is read as it is, with no backlight checks. No
    // frequency is then added to the record, which is how processMetadata knows that the samples
    // hold packed words.
    if (readMap.empty()) {
        for (const auto& [index, backlight] : backlights) {
            // A backlight whose control or frequency word was not read is left out, said.
            const std::string name = "SBL " + std::to_string(index);
            // If both words of a backlight read all ones, only the control register is named.
            // isValidBacklight below turns down either case.
            if (pwr::readsAllOnes(static_cast<uint32_t>(backlight.ctlValue))) {
                m_unread.say(
                    kBacklightControlWord + static_cast<uint64_t>(index),
                    [&] { return "backlight control register of " + name; }, kBacklightLeftOut);
            } else if (pwr::readsAllOnes(backlight.freqValue)) {
                m_unread.say(
                    kBacklightFrequencyWord + static_cast<uint64_t>(index),
                    [&] { return "backlight frequency register of " + name; }, kBacklightLeftOut);
            }
            if (backlight.isValidBacklight()) {
                readMap[static_cast<uint32_t>(index)] = backlight.dutyOffset;
                // The index ends the key because processMetadata finds the backlight by looking
                // for a 2 in it.
                record->addValue("SBLC-PWM-FREQ" + std::to_string(index), pwr::toString(backlight.freqValue));
            } else if (backlight.freqValue == 0 && backlight.dutyOffset != 0 &&
                       (static_cast<uint32_t>(backlight.ctlValue) & 0x80000000u) != 0 &&
                       !pwr::readsAllOnes(static_cast<uint32_t>(backlight.ctlValue))) {
                // An enabled backlight whose frequency register reads 0: it cannot be running at
                // 0 Hz, so the register gave no reading; the backlight is left out, said.
                m_zeroFrequencyKeys.emplace_back(index, frequencyKeys[index]);
            }
        }
        if (readMap.empty()) {
            // Kept apart from the return value, so that the caller can tell this refusal from the
            // others.
            m_noActiveBacklight = true;
            display::giveUserNote("No active south backlights detected on this system");
            return 1;
        }
    }
    // Without a base every read would land at the bare offset.
    const uint64_t maskedBase = base & mask;
    // A missing base or mask option leaves its value at 0 and is refused here as well.
    if (maskedBase == 0) {
        PW_ERROR("ERROR: %s: The MMIO base address of the display registers is 0; the feature is not collected\n",
                 kDpstLogTag);
        return 1;
    }
    // processMetadata takes the state from this record, where any number but 0 means enabled.
    record->addValue("DPST_ENABLED", "1");
    addDisplayInfoMetadata(*record);
    // The ownership passes to the list with the release.
    metadata.push_back(record.release());
    createInputMsg(messages, readMap, maskedBase);
    return 0;
}

void DPST::Impl::addDisplayInfoMetadata(pwr::MetricMetadata& metadata) {
    const DisplayVector displays;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& [adapter, monitor] = displays[i];
        // The placeholder stays when the registry holds no such value, so the field is never empty
        // and the display still gets its four fields.
        std::string epsm = "N/A";
        std::string aggressiveness = "N/A";
        const std::string path = Registry::NormalizeRegKey(adapter.deviceKey, "System");
        uint64_t value = 0;
        if (Registry::RegReadDword(path, "Dpst6_3ApplyExtraDimming", value) == 0) {
            epsm = value != 0 ? "true\n" : "false\n";
        }
        // `value` is shared by both reads but used only after a successful one, so the first
        // result cannot pass for the second.
        if (Registry::RegReadDword(path, "PowerDpstAggressivenessLevel", value) == 0) {
            aggressiveness = std::to_string(value);
        }
        // An adapter "A:B" with monitor "P", no first setting and a level of 2 becomes
        // "A-B:P:N/A:2".
        metadata.addValue("DISPLAY-INFO" + std::to_string(i), asField(adapter.deviceString) + ":" +
                                                                  asField(monitor.deviceString) + ":" + epsm + ":" +
                                                                  aggressiveness);
    }
}

void DPST::Impl::createInputMsg(std::vector<pwr::InputMsg*>& messages, const std::map<uint32_t, uint32_t>& readMap,
                                uint64_t maskedBase) const {
    auto* message = new pwr::InputMsg("DPST", m_pluginId, 0, 0);
    // The registers are read at the start and the end of the run as well as at each poll.
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    // The map runs in ascending index order, which fixes the place of each word in the payload;
    // process relies on the same order.
    for (const auto& [index, offset] : readMap) {
        auto* operation = new MMIOOperation(maskedBase + offset);
        // Four bytes per read, the word size by which process checks the length and steps through
        // the payload.
        operation->setSize(4);
        message->addOperation(operation);
    }
    // The list takes the message over as a bare pointer; it is not freed here.
    messages.push_back(message);
}
