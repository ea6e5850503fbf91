// The collection set-up of the Type-C telemetry: the register block, the MMIO reads grouped
// into messages by id, the IOM_TELEM_CONFIG changes that each feature needs with the write-back
// of the old value at FINI, and the metadata of post-processing.
#include <algorithm>

#include "config/input_msg.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "plugins/platform/typec/type_c_telem.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace {

// Names a read message by the id that the MSG-ID options give its registers. An id without a case
// gets an empty name, and its message is still built.
const char* messageName(uint32_t id) {
    switch (id) {
        case 10:
            return "TCSS-TCX-TELEM";
        case 15:
            return "TCSS-PM-DBG-TELEM";
        case 20:
            return "TCSS-DEMOTION-CAUSES";
        default:
            return "";
    }
}

void echoPair(const char* tag, const std::string& key, const std::string& value) {
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, tag) << 4 << "INFO" << ": " << key << " => " << value << std::endl;
}

}  // namespace

int TypeCTelem::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                     const std::string& featureName, const pwr::OptionPairs& options,
                                     const pwr::SystemMetadata& system) {
    // The register base and mask lie in the run state, so the first successful look-up serves the
    // later set-ups of the same run.
    Run& state = runState<Run>();
    // Read before the look-up below because it steers two things: while the base is unknown, the
    // options that describe the register block are left to tcssRegisterBase, and only then is that
    // function called.
    const bool baseKnown = state.registerBase != 0;
    // Offsets and message ids are collected apart and joined by register name in
    // initializeTCSSMessage, so the two options of one register may come in either order.
    RegisterList registers;
    MessageIdList messageIds;
    for (const auto& [key, value] : options) {
        PW_DEBUG("DEBUG: Inside %s, command: %s, INIT VALUE key: %s, Value: %s\n", "TypeCTelem::initializeCollection",
                 featureName.c_str(), key.c_str(), value.c_str());
        if (!baseKnown && isRegisterBlockKey(key)) {
            continue;
        }
        std::string name;
        if (keyContains(key, "ADDR-OFFSET")) {
            if (registerNameOf(key, name)) {
                registers.emplace_back(name, pwr::stringToNumber<uint64_t>(value, false));
            }
        } else if (keyContains(key, "MSG-ID")) {
            if (registerNameOf(key, name)) {
                messageIds.emplace_back(name, pwr::stringToNumber<uint32_t>(value));
            }
        }
    }
    // A base of 0 ends the set-up before a worker is asked for, so nothing is queued and no
    // register is touched. Since 0 also means "not known", the next set-up of the run looks again.
    if (!baseKnown) {
        state.registerBase = tcssRegisterBase(options, system, state.registerMask);
        PW_WARNING("WARNING: TypeC SubSystem REG BAR address = %llu\n",
                   static_cast<unsigned long long>(state.registerBase));
        if (state.registerBase == 0) {
            PW_WARNING("WARNING: Found invalid TypeC SubSystem REGBAR address.\n");
            return 1;
        }
    }
    // Stays 1 for an unknown feature. The metric id then stays 0 as well, which makes the loop
    // below free the operations instead of queueing them.
    int result = 1;
    int metricId = 0;
    if (featureName == "tcss-state") {
        metricId = TCSSTCxStateMetric::kMetricId;
        result = tcx().initializeCollection(messages, metadata, options, state.registerBase);
    } else if (featureName == "tcss-pm-dbg") {
        metricId = TCSSIPPMStatusMetric::kMetricId;
        result = pm().initializeCollection(messages, metadata, options, state.registerBase, state.pmSetUpDone);
    } else {
        PW_WARNING("WARNING: Got unknown switch(%s) for TCSS telemetry metric plugin.\n", featureName.c_str());
    }
    std::map<uint32_t, std::vector<pwr::Operation*>> operations;
    // The worker has already run here and may have changed IOM_TELEM_CONFIG. If this step fails,
    // the worker's write-back message therefore stays in the list although the set-up returns 1.
    const int built = initializeTCSSMessage(registers, messageIds, operations);
    const bool keep = built == 0 && metricId != 0;
    // The map holds raw pointers, and each operation leaves it in one of two ways: deleted here,
    // or handed to the message of its id. The map is ordered, so the messages are queued by
    // ascending id.
    for (auto& [id, list] : operations) {
        if (!keep || list.empty()) {
            for (pwr::Operation* operation : list) {
                delete operation;
            }
            continue;
        }
        auto* message = new pwr::InputMsg(messageName(id), getSID(), metricId, static_cast<int>(id));
        message->setCPUString("ANY");
        message->addReadTrigger("BEGIN");
        message->addReadTrigger("END");
        // The tcss-state registers are read at every poll as well as at begin and end. Those of
        // tcss-pm-dbg are polled only when maxDetail is not 0; otherwise two readings, at begin
        // and end, are all there is.
        if (metricId == TCSSTCxStateMetric::kMetricId || system.maxDetail != 0) {
            message->addReadTrigger("POLL");
        }
        for (pwr::Operation* operation : list) {
            message->addOperation(operation);
        }
        messages.push_back(message);
    }
    if (built != 0) {
        PW_WARNING("WARNING: Unable to initialize TCSS message.\n");
        return 1;
    }
    return result;
}

// Makes one MMIO read per register and groups the reads by message id. The address is the masked
// base plus the offset: base 0xFB001004, mask 0xFFFFF000 and offset 0x40 give 0xFB001040. Without
// a run state the address counts as 0. On failure the operations made so far remain in the map,
// and the caller must free them.
int TypeCTelem::initializeTCSSMessage(const RegisterList& registers, const MessageIdList& messageIds,
                                      std::map<uint32_t, std::vector<pwr::Operation*>>& operations) const {
    for (const auto& [name, offset] : registers) {
        const uint64_t address = run() != nullptr ? (run()->registerBase & run()->registerMask) + offset : 0;
        if (address == 0) {
            PW_DEBUG("DEBUG: Inside %s, identified MMIO operation to read at address 0x0.\n",
                     "TypeCTelem::initializeTCSSMessage");
            return 1;
        }
        const uint32_t id = messageIdOf(messageIds, name);
        // An id of 0 ends the loop without making it a failure: the registers before this one are
        // still read, this one and those after it are not.
        if (id == 0) {
            PW_DEBUG("DEBUG: Invalid MSG ID received for TCSS telemetry metric.\n");
            break;
        }
        auto* operation = new MMIOOperation(address);
        operation->setName(name);
        operations[id].push_back(operation);
    }
    return 0;
}

// Uses the run's register base if there is one and otherwise works it out from the options. The
// mask and the selected IPs go into locals, so asking for help does not prepare or disturb a later
// set-up.
PVDynamicHelpType TypeCTelem::getDynamicHelpDisplayType(const std::string& featureName,
                                                        const pwr::OptionPairs& options,
                                                        const pwr::SystemMetadata& system) {
    uint64_t mask = 0;
    if (registerBase() == 0 && tcssRegisterBase(options, system, mask) == 0) {
        return PV_DYNAMIC_HELP_ERROR;
    }
    if (featureName == "tcss-state") {
        return PV_DYNAMIC_HELP_SHOW;
    }
    if (featureName != "tcss-pm-dbg") {
        return PV_DYNAMIC_HELP_ERROR;
    }
    std::vector<std::string> selected;
    return selectTcssIps(m_requestedIps, TCSSIPPMStatusMetric::knownIps(options), selected)
               ? PV_DYNAMIC_HELP_SHOW
               : PV_DYNAMIC_HELP_ERROR;
}

// Takes the options first, because the register's address and the enable bit come from them, then
// clears that bit if it is set. With bit 3 and a register value of 0x1F, the mask is 0x8, 0x17 is
// written and 0x1F is queued for the write-back. If the bit is clear already, neither a write nor
// a write-back takes place.
int TCSSTCxStateMetric::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                             std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options,
                                             uint64_t registerBase) {
    for (const auto& [key, value] : options) {
        // Tested first, so a key that holds "-METADATA" becomes a record and is not read as a
        // register setting, whatever else it contains.
        if (keyContains(key, "-METADATA")) {
            auto* record = new pwr::MetricMetadata(m_pluginId, kMetricId);
            record->addValue(key, value);
            metadata.push_back(record);
            echoPair("tcss-state", key, value);
        } else if (keyContains(key, "IOM-TELEM-CONFIG")) {
            const std::string suffix = keySuffix(key);
            if (suffix == "ADDRESS") {
                m_IomTelemConfigRegoffset = pwr::stringToNumber<uint32_t>(value);
                PW_INFO("INFO: TypeC Subsystem m_IomTelemConfigRegoffset:%llu\n",
                        static_cast<unsigned long long>(m_IomTelemConfigRegoffset));
            } else if (suffix == "STARTING-BIT" && keyContains(key, "TELEM-ENABLE")) {
                m_telemEnableBit = pwr::stringToNumber<uint32_t>(value);
            }
        }
    }
    const uint64_t address = registerBase + m_IomTelemConfigRegoffset;
    uint32_t value = 0;
    if (!readTelemConfig(address, value)) {
        // The counters do not depend on this register: an unreadable one counts as 0, which
        // has the enable bit clear, so nothing is written and the feature is collected.
        PW_WARNING("WARNING: MMIO read failed for IOM_TELEM_CONFIG at offset = %llu\n",
                   static_cast<unsigned long long>(m_IomTelemConfigRegoffset));
        value = 0;
    } else if (pwr::readsAllOnes(value)) {
        // One that reads all ones was not read (its block is gone or powered down): nothing
        // is written back over it, as for one that cannot be read.
        m_unreadWords.say(address, "telemetry configuration register IOM_TELEM_CONFIG",
                          "it is left unchanged and the counters are read as they are");
        value = 0;
    }
    m_iomTelemConfigInitVal = value;
    PW_INFO("INFO: IomTelemConfigInitVal %x\n", value);
    PW_INFO("INFO: m_iomTelemConfigInitVal %x\n", m_iomTelemConfigInitVal);
    // The remainder keeps the shift below 32; shifting a 32-bit value by 32 or more is undefined.
    const uint32_t mask = 1u << (m_telemEnableBit % 32);
    if ((value & mask) == 0) {
        return 0;
    }
    if (!writeTelemConfig(address, m_IomTelemConfigRegoffset, value & ~mask)) {
        return 1;
    }
    // Queued only after the write succeeded, and with the whole old value rather than just the
    // bit, so that FINI puts back the register as it was found.
    messages.push_back(telemConfigRestore(m_pluginId, kMetricId, address, m_iomTelemConfigInitVal));
    return 0;
}

// Maps the last part of each TCSS-IP-MAP key to its select code; a repeated name keeps the last
// code. It needs no worker, so the help can check a selection before a run exists.
std::map<std::string, uint32_t> TCSSIPPMStatusMetric::knownIps(const pwr::OptionPairs& options) {
    std::map<std::string, uint32_t> known;
    for (const auto& [key, value] : options) {
        if (keyContains(key, "TCSS-IP-MAP")) {
            known[keySuffix(key)] = pwr::stringToNumber<uint32_t>(value);
        }
    }
    return known;
}

// Puts the codes of the selected IPs into the three select fields and keeps the other bits. With
// fields starting at bits 0, 3 and 6 the widths are 3, 3 and 4. For a read value of 0xFFFF and a
// single selected IP of code 2, the steps give 0xFFFA, 0xFFC2 and 0xFC02.
uint32_t TCSSIPPMStatusMetric::composeSelect(uint32_t read) const {
    uint32_t value = read;
    for (int p = 0; p < 3; ++p) {
        const uint32_t start = m_selectStartBits[p] % 32;
        // Up to the next select field above this one; the topmost field is 4 bits wide.
        uint32_t width = 4;
        for (const uint32_t other : m_selectStartBits) {
            const uint32_t otherStart = other % 32;
            if (otherStart > start && otherStart - start < width) {
                width = otherStart - start;
            }
        }
        // Computed in 64 bits and then cut to 32, so a field near the top loses the bits beyond
        // the register: start 30 with width 4 gives 0xC0000000.
        const uint32_t fieldMask = static_cast<uint32_t>(((uint64_t{1} << width) - 1) << start);
        // Cleared even when no IP is selected for this position, so an unused field ends as 0
        // instead of keeping an earlier selection.
        value &= ~fieldMask;
        if (static_cast<std::size_t>(p) < m_selectedIps.size()) {
            const auto code = m_knownIps.find(m_selectedIps[static_cast<std::size_t>(p)]);
            if (code != m_knownIps.end()) {
                // The mask keeps a code that is too large for its field from changing the field
                // above it.
                value |= (code->second << start) & fieldMask;
            }
        }
        PW_DEBUG("DEBUG: IomTelemConfigRegVal %x\n", value);
    }
    return value;
}

// The options are parsed at every call, but the IPs are selected and the register changed only
// while setUpDone is false. A later set-up of the run queues its own write-back and metadata from
// the values kept by the first.
int TCSSIPPMStatusMetric::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                               std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& options,
                                               uint64_t registerBase, bool& setUpDone) {
    for (const auto& [key, text] : options) {
        echoPair("tcss-pm-dbg", key, text);
        const uint32_t value = pwr::stringToNumber<uint32_t>(text);
        const std::string suffix = keySuffix(key);
        if (keyContains(key, "TCSS-IP-MAP")) {
            m_knownIps[suffix] = value;
        } else if (keyContains(key, "DEMOTION-CAUSES")) {
            // The map keys also contain the shorter text, so they are told apart in here, before
            // the suffixes of the plain settings are looked at.
            if (keyContains(key, "DEMOTION-CAUSES-MAP")) {
                m_demotionCauses[suffix] = value;
            } else if (suffix == "STARTING-BIT") {
                m_demotionStartBit = value;
            } else if (suffix == "MASK") {
                m_demotionMask = value;
            }
        } else if (keyContains(key, "IOM-TELEM-CONFIG")) {
            if (suffix == "STARTING-BIT") {
                for (int n = 0; n < 3; ++n) {
                    // The position is taken from the key: one that contains "IP1" sets the start
                    // bit of the second select field.
                    if (keyContains(key, ("IP" + std::to_string(n)).c_str())) {
                        m_selectStartBits[n] = value;
                    }
                }
            } else if (suffix == "ADDRESS") {
                m_IomTelemConfigRegoffset = value;
                PW_INFO("INFO: TypeC Subsystem m_IomTelemConfigRegoffset:%llu\n",
                        static_cast<unsigned long long>(m_IomTelemConfigRegoffset));
            }
        }
    }
    const uint64_t address = registerBase + m_IomTelemConfigRegoffset;
    if (!setUpDone) {
        // Needs the complete IP map from the loop above. A selection that does not hold fails
        // here, before the register is read or written.
        if (!selectTcssIps(m_requestedIps, m_knownIps, m_selectedIps)) {
            return 1;
        }
        uint32_t read = 0;
        if (!readTelemConfig(address, read)) {
            PW_WARNING("WARNING: MMIO read failed for IOM_TELEM_CONFIG at offset = %llu\n",
                       static_cast<unsigned long long>(m_IomTelemConfigRegoffset));
            return 1;
        }
        // One that reads all ones was not read: the select fields cannot be set in it, nor its
        // value written back.
        if (pwr::readsAllOnes(read)) {
            m_unreadWords.say(address, "telemetry configuration register IOM_TELEM_CONFIG",
                              "the IPs cannot be selected and their power management status is not collected");
            return 1;
        }
        // Kept before the write, because after it the register holds the new selection. Later
        // set-ups do not read it again and so still write back this value.
        m_iomTelemConfigInitVal = read;
        PW_INFO("INFO: m_iomTelemConfigInitVal %x\n", m_iomTelemConfigInitVal);
        const uint32_t newValue = composeSelect(read);
        if (newValue != read && !writeTelemConfig(address, m_IomTelemConfigRegoffset, newValue)) {
            return 1;
        }
    }
    messages.push_back(telemConfigRestore(m_pluginId, kMetricId, address, m_iomTelemConfigInitVal));
    // One record per selected IP, numbered in the order of the select fields: ENTITY-LIST_0 names
    // the IP whose code went into the first one.
    for (std::size_t i = 0; i < m_selectedIps.size(); ++i) {
        auto* record = new pwr::MetricMetadata(m_pluginId, kMetricId);
        record->addValue("ENTITY-LIST_" + std::to_string(i), m_selectedIps[i]);
        metadata.push_back(record);
    }
    // Set last, so a set-up that failed on the way is repeated in full by the next call.
    setUpDone = true;
    return 0;
}
