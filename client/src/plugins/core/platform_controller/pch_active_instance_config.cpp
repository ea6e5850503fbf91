// PCHActiveInstance at collection set-up: INIT pairs, register reads, input messages, the
// sampling-interval request and the metadata forwarded to post-processing.
#include <algorithm>
#include <memory>

#include "config/input_msg.h"
#include "runtime/pw_utils.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "os/device_io.h"
#include "plugins/core/platform_controller/pch_active_instance.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {

// Turns a feature's INIT pairs into everything the collector needs: register reads grouped into
// input messages, enable-register writes with their restores, a sampling-interval request and
// metadata records. initializeCollection drives it: readInitPairs sorts the pairs into a
// Configuration and the register store, the registers are enabled, operations are built from the
// Configuration and packed into messages, and the restore messages and metadata come last. The
// metric's variant, its id modulo 10, picks the path: 2 reads only SLP-S0, while the others read
// the active counters and the lanes. canCollect parses the same pairs but stops at checking that
// the needed locations are present.
constexpr const char* kInitName = "PCHActiveInstance::initializeCollection";
constexpr const char* kHWOperationName = "PCHActiveInstance::initializeHWOperation";
constexpr const char* kParseName = "PCHActiveInstance::parseHWOperationConfiguration";
constexpr uint32_t kPchIntervalIoctl = 0x9C402434;
// Used both as the id of the PCH-ACTIVE message and as the third byte of the interval request, so
// the two must stay the same number.
constexpr uint8_t kActiveMessageId = 20;
// The counters of a collection that is killed are kept up to their last second.
constexpr uint32_t kCounterCheckpointMs = 1000;
const char* const kRestrictedGenerations[] = {"QRC", "QRALP", "QRAH", "QRBH"};
// Each of these must be configured before a mailbox operation is built, and each value is handed
// to the operation under the same name.
const char* const kMailboxKeys[] = {"BUS",       "DEVICE",           "FUNCTION",
                                    "BAR-OFFSET", "ADDR-MASK",        "MTPMC-ADDR-OFFSET",
                                    "MSG-FULL-STS-ADDR-OFFSET", "MFPMC-ADDR-OFFSET"};


std::vector<std::string> tokens(const std::string& text, const char* delimiters) {
    return pwr::Tokenizer(text, delimiters).get_all_tokens();
}

// For operations that no message has taken yet. The list is cleared as well, so a second call on
// it does nothing.
void deleteOperations(std::vector<HWOperation*>& operations) {
    for (HWOperation* operation : operations) {
        delete operation;
    }
    operations.clear();
}

}  // namespace

// Matches by substring, so a platform name that merely contains one of the listed names is
// restricted too. Both callers combine this with variant 0 and two or more requested levels.
bool PCHActiveInstance::isRestrictedGeneration(const pwr::SystemMetadata& system) const {
    for (const char* generation : kRestrictedGenerations) {
        if (pwr::StringOps::contains(system.platformName, generation)) {
            return true;
        }
    }
    return false;
}

// Sorts each pair by the first substring its key matches, so the order of the tests decides for a
// key that would fit several. Besides config it changes the instance: the register store, the
// configured interval, the policy flag and possibly the default level. The touchHardware flag
// decides here only whether the pairs are logged; registers are parsed either way.
void PCHActiveInstance::readInitPairs(const std::string& featureName, const pwr::OptionPairs& pairs,
                                      Configuration& config, bool touchHardware) {
    for (const auto& [key, value] : pairs) {
        if (touchHardware) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(),
                       "DEBUG: Inside %s, command: %s, INIT VALUE key: %s, Value: %s\n", kInitName,
                       featureName.c_str(), key.c_str(), value.c_str());
        }
        // Tested first, so a key with one of these marks goes to the register parser even if it
        // also holds an MMIO or mailbox mark.
        if (pwr::StringOps::contains(key, "-REG") || pwr::StringOps::contains(key, "-ENABLECHK") || pwr::StringOps::contains(key, "-WRITE")) {
            processRegisterMetadata(key, value);
        } else if (pwr::StringOps::contains(key, "_PWRMBASE_")) {
            config.operations[PWRM_MMIO]["PWRMBASE"] = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "_SSRAMBASE_")) {
            config.operations[SSRAM_MMIO]["SSRAMBASE"] = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "_PCH-MAILBOX_")) {
            parseHWOperationConfiguration(PCHMAILBOX, key, value, config);
        } else if (pwr::StringOps::contains(key, "_PWRM-MMIO_")) {
            parseHWOperationConfiguration(PWRM_MMIO, key, value, config);
        } else if (pwr::StringOps::contains(key, "_SSRAM-MMIO_")) {
            parseHWOperationConfiguration(SSRAM_MMIO, key, value, config);
        } else if (pwr::StringOps::contains(key, "_LEVEL-ORDER_")) {
            // A rejected level choice ends the parsing at once. The pairs after it stay unread, so
            // callers must test levelsRejected before they use anything else in config.
            if (!selectLevels(value, config)) {
                config.levelsRejected = true;
                return;
            }
        } else if (pwr::StringOps::contains(key, "LEVEL-MSGS")) {
            // A key of any other token count names no level: ignored.
            const std::vector<std::string> parts = tokens(key, "_");
            if (parts.size() == 3) {
                config.levelMessages[parts[1]] = tokens(value, ",");
            }
        } else if (pwr::StringOps::contains(key, "INTERVAL-MILLISECONDS")) {
            // Only the recommended interval. A nonzero m_pchIntervalMs from the options takes
            // precedence over it in setPchSamplingInterval and counterCheckpointMs.
            m_configuredIntervalMs = pwr::stringToNumber<pwr::config_limits::PchIntervalMs>(value);
        } else if (pwr::StringOps::contains(key, "ER-POLICY")) {
            m_hasCountingPolicy = pwr::stringToNumber<uint16_t>(value) != 0;
        }
    }
}

// The token count tells the two kinds of key apart. With three tokens, as in
// X_PWRM-MMIO_ADDR-MASK, the value is a setting shared by every operation of that type and is
// stored under ADDR-MASK. With four, as in X_PMC_PWRM-MMIO_Y, it is the offset of descriptor PMC,
// stored with the type. A repeated key overwrites the earlier value, and any other count is logged
// and skipped.
void PCHActiveInstance::parseHWOperationConfiguration(uint32_t type, const std::string& key, const std::string& value,
                                                      Configuration& config) const {
    const std::vector<std::string> parts = tokens(key, "_");
    if (parts.size() == 3) {
        config.operations[type][parts[2]] = pwr::stringToNumber<uint64_t>(value);
    } else if (parts.size() == 4) {
        config.locations[parts[1]] = {type, pwr::stringToNumber<uint64_t>(value)};
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: Inside %s, bad syntax of hw operation : %s=%s\n",
                   kParseName, key.c_str(), value.c_str());
    }
}

// Splits the ordered levels into selected and unselected ones. Variant 2 has no levels and selects
// nothing, variant 1 takes them all, and the rest match them against the requested levels. Returns
// false for a bracket in a requested level or when nothing matches, which makes the caller drop
// the feature.
bool PCHActiveInstance::selectLevels(const std::string& order, Configuration& config) {
    const std::vector<std::string> levels = tokens(order, ",");
    if (variant() == 2) {
        return true;
    }
    if (variant() == 1) {
        config.selectedLevels.insert(config.selectedLevels.end(), levels.begin(), levels.end());
        return true;
    }
    // With no level requested, the default "1" is stored in the member itself, so levels() reports
    // it from then on.
    if (m_pchLevels.empty()) {
        m_pchLevels.emplace_back("1");
    }
    for (const std::string& level : levels) {
        bool selected = false;
        for (const std::string& wanted : m_pchLevels) {
            if (wanted.find_first_of("[]") != std::string::npos) {
                PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_name.c_str(), "ERROR: Invalid value specified for option pch-lvl.\n");
                return false;
            }
            // A substring test, not equality: with the order L1,L2,L10 a wanted "1" selects L1 and
            // L10 and leaves L2 unselected.
            if (level.find(wanted) != std::string::npos) {
                selected = true;
                break;
            }
        }
        (selected ? config.selectedLevels : config.unselectedLevels).push_back(level);
    }
    if (config.selectedLevels.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_name.c_str(), "ERROR: No valid value specified for option pch-lvl.\n");
        return false;
    }
    return true;
}

// Builds the read operation for one descriptor from its location (type and offset) and the
// settings shared by that type. Returns 0 with a new operation in out, which the caller then owns,
// or 1 with out left null when a location, a setting or a usable address is lacking.
int PCHActiveInstance::initializeHWOperation(const std::string& descriptor, const Configuration& config,
                                             const std::string& feature, HWOperation*& out) const {
    out = nullptr;
    const char* tag = m_name.c_str();
    const auto location = config.locations.find(descriptor);
    if (location == config.locations.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                   "DEBUG: Inside %s, could not locate operation type and address for descriptor : %s.\n",
                   kHWOperationName, descriptor.c_str());
        return 1;
    }
    const uint32_t type = location->second.first;
    const uint64_t offset = location->second.second;
    const auto found = config.operations.find(type);
    if (found == config.operations.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                   "DEBUG: Inside %s, could not locate configuration foroperation type : %u.\n", kHWOperationName,
                   type);
        return 1;
    }
    const std::map<std::string, uint64_t>& keys = found->second;
    // Leaves value untouched when the key is absent, so an optional setting keeps the default its
    // variable was given.
    const auto number = [&keys](const char* key, uint64_t& value) {
        const auto entry = keys.find(key);
        if (entry == keys.end()) {
            return false;
        }
        value = entry->second;
        return true;
    };
    if (type == PWRM_MMIO || type == SSRAM_MMIO) {
        const char* baseKey = type == PWRM_MMIO ? "PWRMBASE" : "SSRAMBASE";
        uint64_t base = 0;
        uint64_t mask = 0;
        if (!number(baseKey, base) || !number("ADDR-MASK", mask)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                       "DEBUG: Inside %s, for %s(%u) type operation, unable to locate %s or ADDR-MASK metadata.\n",
                       kHWOperationName, type == PWRM_MMIO ? "PWRM_MMIO" : "SSRAM_MMIO", type, baseKey);
            return 1;
        }
        uint64_t extra = 0;
        if (type == SSRAM_MMIO) {
            // The version check gets the base as configured, before the mask is applied, and a
            // failed check fails this descriptor.
            if (!checkSsramVersion(base, feature.c_str())) {
                return 1;
            }
            // Optional: the result is ignored on purpose, and extra stays 0 when the setting is
            // absent.
            number("ADDNL-OFFSET", extra);
        }
        // The mask applies to the base alone, not to the offsets. A base of 0xFE000004 with mask
        // 0xFFFFF000 and offset 0x1B3C gives 0xFE000000 + 0x1B3C = 0xFE001B3C. A sum of 0 is
        // refused below rather than read.
        const uint64_t address = (base & mask) + offset + extra;
        if (address == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                       "DEBUG: Inside %s, for %s(%u) type operation, identified MMIO operation to read at address "
                       "0x0.\n",
                       kHWOperationName, type == PWRM_MMIO ? "PWRM_MMIO" : "SSRAM_MMIO", type);
            return 1;
        }
        out = new MMIOOperation(address);
        out->setName(descriptor);
        return 0;
    }
    // Held by a unique_ptr so that the early return for a missing key frees the half-filled
    // operation; release() passes it to the caller at the end.
    auto operation = std::make_unique<PCHMailboxOperation>();
    for (const char* key : kMailboxKeys) {
        uint64_t value = 0;
        if (!number(key, value)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                       "DEBUG: Inside %s, for PCHMAILBOX(%u) type operation, unable to locate one of following "
                       "metadata :\n",
                       kHWOperationName, type);
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                       "DEBUG: => BUS, DEVICE, FUNCTION, BAR-OFFSET, ADDR-MASK, MTPMC-ADDR-OFFSET, "
                       "MSG-FULL-STS-ADDR-OFFSET, or MFPMC-ADDR-OFFSET\n");
            return 1;
        }
        operation->set(key, value);
    }
    // A mailbox location goes in as it is, with no base or mask added here; those settings were
    // passed to the operation separately.
    operation->set("ADDRESS", offset);
    operation->setName(descriptor);
    out = operation.release();
    return 0;
}

// Appends to out instead of replacing it, so several calls can fill one message. A failure deletes
// everything in out, including what earlier calls put there, so the caller is left with an empty
// list and nothing to free.
int PCHActiveInstance::buildOperations(const std::vector<std::string>& descriptors, const Configuration& config,
                                       const std::string& feature, bool locatedOnly,
                                       std::vector<HWOperation*>& out) const {
    for (const std::string& descriptor : descriptors) {
        // For descriptors that may be absent on a platform: without this skip, a missing location
        // would fail the whole list and drop the feature.
        if (locatedOnly && config.locations.count(descriptor) == 0) {
            continue;
        }
        HWOperation* operation = nullptr;
        if (initializeHWOperation(descriptor, config, feature, operation) != 0) {
            deleteOperations(out);
            return 1;
        }
        out.push_back(operation);
    }
    return 0;
}

uint32_t PCHActiveInstance::counterCheckpointMs() const {
    // The option wins even when it is shorter than the configured interval. An option of 0 with
    // 5000 configured gives 5000 ms, while an option of 100 gives the 1000 ms floor, as do two
    // zeros.
    const uint32_t interval = m_pchIntervalMs != 0 ? m_pchIntervalMs : m_configuredIntervalMs;
    return std::max<uint32_t>(kCounterCheckpointMs, interval);
}

void PCHActiveInstance::addInputMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const std::string& name,
                                        int messageId, std::vector<HWOperation*>& operations,
                                        uint32_t checkpointMs) const {
    auto* message = new pwr::InputMsg(name, static_cast<int>(m_pluginSid), static_cast<int>(m_metricId), messageId);
    message->setCPUString("ANY");
    message->setEndCheckpointMs(checkpointMs);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    if (poll) {
        message->addReadTrigger("POLL");
    }
    for (HWOperation* operation : operations) {
        message->addOperation(operation);
    }
    // The operations now belong to the message. Emptying the list keeps the caller from deleting
    // them and lets it reuse the same vector for the next message.
    operations.clear();
    messages.push_back(message);
}

// Joins the descriptors of the selected levels in level order. A level without a LEVEL-MSGS entry
// adds nothing, and names listed twice are kept twice.
std::vector<std::string> PCHActiveInstance::activeDescriptors(const Configuration& config) const {
    std::vector<std::string> names;
    for (const std::string& level : config.selectedLevels) {
        const auto found = config.levelMessages.find(level);
        if (found != config.levelMessages.end()) {
            names.insert(names.end(), found->second.begin(), found->second.end());
        }
    }
    return names;
}

// Asks the driver to sample the active message at the option's interval, or at the configured one
// when the option is 0. An interval below the recommended one is still used, after a warning. If
// both are 0 no request is sent, and a failed request only warns, so the collection goes on.
void PCHActiveInstance::setPchSamplingInterval(uint16_t option, uint16_t configured) const {
    uint16_t interval = configured;
    if (option != 0) {
        if (option < configured) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                       "WARNING: Requested interval %u ms for PCH data collection is less than the recommended "
                       "interval %u ms, which may prevent entry to deep sleep.\n",
                       static_cast<unsigned>(option), static_cast<unsigned>(configured));
        }
        interval = option;
    }
    if (interval == 0) {
        return;
    }
    // The interval travels as two bytes, low byte first: 1000 ms is 0x03E8 and is sent as 0xE8,
    // 0x03. Plug-in and metric ids are cut to their low byte.
    const uint8_t request[5] = {static_cast<uint8_t>(m_pluginSid & 0xFF), static_cast<uint8_t>(m_metricId & 0xFF),
                                kActiveMessageId, static_cast<uint8_t>(interval & 0xFF),
                                static_cast<uint8_t>(interval >> 8)};
    void* driver = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvHandle() : nullptr;
    if (!pwr::os::deviceIoControl(driver, kPchIntervalIoctl, request, sizeof(request), nullptr, 0, nullptr)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: Setup PCH interval failed. The interval to collect PCH metrics is undefined.\n");
    }
}

// Finds the component a metadata key speaks of and tells whether it is collected. The mark is cut
// out first: X_PMC-METADATA_Y becomes X_PMC_Y, whose middle token PMC is looked up. A key that
// does not then split into three tokens is not forwarded on this ground.
bool PCHActiveInstance::isCollectedComponentMetadata(const std::string& key,
                                                     const std::set<std::string>& collected) const {
    std::string rest = key;
    const std::size_t at = rest.find("-METADATA");
    if (at != std::string::npos) {
        rest.erase(at, 9);
    }
    const std::vector<std::string> parts = tokens(rest, "_");
    return parts.size() == 3 && collected.count(parts[1]) != 0;
}

// Writes the counting option first, then one record for each forwarded pair in the order of the
// pairs. Component metadata is filtered by what is collected, so that post-processing is not told
// of components without data; mappings, tables, lane numbers and the policy pass unfiltered.
void PCHActiveInstance::forwardMetadata(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& pairs,
                                        const std::set<std::string>& collected) const {
    auto* option = new pwr::MetricMetadata(static_cast<int>(m_pluginSid), static_cast<int>(m_metricId));
    option->addValue("COUNT-OPTION", m_countAlways ? "1" : "0");
    metadata.push_back(option);
    for (const auto& [key, value] : pairs) {
        const bool forwarded = (pwr::StringOps::contains(key, "-METADATA") && isCollectedComponentMetadata(key, collected)) ||
                               pwr::StringOps::contains(key, "-MAPPING") || pwr::StringOps::contains(key, "-TABLE") ||
                               pwr::StringOps::contains(key, "-LANE-NUMBER") || pwr::StringOps::contains(key, "ER-POLICY");
        if (forwarded) {
            auto* record = new pwr::MetricMetadata(static_cast<int>(m_pluginSid), static_cast<int>(m_metricId));
            record->addValue(key, value);
            metadata.push_back(record);
        }
    }
}

// Checks presence only: bases, masks and the SSRAM version are tested later, when
// initializeCollection builds the operations. A true result can therefore still be followed by a
// dropped feature. Parsing the pairs fills the register store here too, where a later parse finds
// the same entries again by name.
bool PCHActiveInstance::canCollect(const pwr::OptionPairs& pairs, const pwr::SystemMetadata& system) {
    if (isRestrictedGeneration(system) && variant() == 0 && m_pchLevels.size() >= 2) {
        return false;
    }
    Configuration config;
    readInitPairs(m_name, pairs, config, false);
    if (config.levelsRejected) {
        return false;
    }
    if (variant() == 2) {
        return config.locations.count("SLP-S0") != 0;
    }
    if (m_registerStore.empty() || config.locations.count("WALLTIME-SLP-S0") == 0 ||
        config.locations.count("PMC") == 0) {
        return false;
    }
    // One located lane is enough, as in the set-up, which skips lanes without a location. If the
    // list is missing, the lookup yields an empty one and the answer is false.
    for (const std::string& lane : config.levelMessages["MODPHY-LANE-ASSIGNMENT"]) {
        if (config.locations.count(lane) != 0) {
            return true;
        }
    }
    return false;
}

int PCHActiveInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                            std::vector<pwr::Metadata*>& metadata, const std::string& featureName,
                                            const pwr::OptionPairs& pairs, const pwr::SystemMetadata& system) {
    if (isRestrictedGeneration(system) && variant() == 0 && m_pchLevels.size() >= 2) {
        PW_LOG_TAG(PW_LOG_LEVEL_ERROR, m_name.c_str(),
                   "ERROR: The system %s cannot collect more than one group of PCH energy-reporting counters.\n",
                   system.platformName.c_str());
        return 1;
    }
    Configuration config;
    readInitPairs(featureName, pairs, config, true);
    if (config.levelsRejected) {
        return 1;
    }
    const bool poll = system.maxDetail != 0;
    std::set<std::string> collected;
    if (variant() == 2) {
        // Without a counting policy the option has no effect, so it is cleared before
        // enableRegisters and forwardMetadata use it. The feature is still collected despite the
        // level of this message.
        if (m_countAlways && !m_hasCountingPolicy) {
            m_countAlways = false;
            // Said of this feature: another feature of the platform may well have the policy.
            PW_LOG(PW_LOG_LEVEL_FATAL,
                   "Use of option 'pch-count-always' is redundant for the feature %s, which can only count "
                   "always.\n",
                   featureName.c_str());
        }
        std::vector<HWOperation*> operations;
        // Done before any register is written, so a failure can return without restoring anything.
        if (buildOperations({"SLP-S0"}, config, featureName, false, operations) != 0) {
            return 1;
        }
        addInputMessage(messages, poll, "PCH-SLPS0", 10, operations, counterCheckpointMs());
        collected.insert("SLP-S0");
    }
    // Variant 2 ignores the result, so it is collected even when it has no enable registers or one
    // of them cannot be changed.
    const int enabled = enableRegisters(featureName);
    if (variant() != 2) {
        // Whatever fails from here on drops the feature: what set-up changed is put back at once.
        if (enabled != 0) {
            restoreRegistersNow();
            const std::string text = "WARNING: " + featureName + " is not enabled on this system";
            PW_LOG(PW_LOG_LEVEL_FATAL, "%s\n", text.c_str());
            if (g_pluginEnvironment != nullptr) {
                g_pluginEnvironment->queueMessage(text.c_str());
            }
            return 1;
        }
        // Takes the unselected levels out of the map, so that their components are not counted as
        // collected further down. Levels that LEVEL-ORDER does not name stay in it.
        for (const std::string& level : config.unselectedLevels) {
            config.levelMessages.erase(level);
        }
        std::vector<HWOperation*> operations;
        // The wall time and PMC must be located, or the feature is dropped. The level descriptors
        // may be missing one by one and are then skipped.
        if (buildOperations({"WALLTIME-SLP-S0", "PMC"}, config, featureName, false, operations) != 0 ||
            buildOperations(activeDescriptors(config), config, featureName, true, operations) != 0) {
            deleteOperations(operations);
            restoreRegistersNow();
            return 1;
        }
        addInputMessage(messages, poll, "PCH-ACTIVE", kActiveMessageId, operations, counterCheckpointMs());
        setPchSamplingInterval(m_pchIntervalMs, m_configuredIntervalMs);
        // Reuses the list that addInputMessage emptied. Lanes without a location are skipped, but
        // at least one must remain for the feature to be kept.
        if (buildOperations(config.levelMessages["MODPHY-LANE-ASSIGNMENT"], config, featureName, true,
                            operations) != 0 ||
            operations.empty()) {
            restoreRegistersNow();
            return 1;
        }
        // Never polled, whatever the detail level: the lanes are read at BEGIN and END only.
        addInputMessage(messages, false, "PCH-MODPHY", 30, operations, counterCheckpointMs());
        for (const auto& [level, names] : config.levelMessages) {
            collected.insert(names.begin(), names.end());
        }
        collected.insert("WALLTIME-SLP-S0");
        collected.insert("PMC");
    }
    // Must follow enableRegisters, because only registers whose current value differs from the
    // initial one get a restore message.
    addRegisterRestoreMessages(messages);
    forwardMetadata(metadata, pairs, collected);
    return 0;
}
