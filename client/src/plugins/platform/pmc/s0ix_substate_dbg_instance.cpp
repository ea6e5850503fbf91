/*
 * Collects and decodes the hardware counters that tell how long requirements blocked or broke an
 * S0ix substate. On the collecting side, initializeCollection turns the configuration into MMIO
 * reads, one message per type, and stores the counter definitions as metadata. On the decoding
 * side, processMetadata rebuilds the register order and bit fields, initReports makes a metric per
 * type, process turns successive samples into shares of time, and finalizeReports closes the
 * metrics. That order of calls matters, because a sample word is matched to its counter by
 * position alone. A reset must be announced before the message that carries its time stamp.
 */
#include "plugins/platform/pmc/s0ix_substate_dbg_instance.h"

#include <cctype>
#include <cstring>
#include <cstdio>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/base_address.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"
#include "runtime/unread_words.h"

namespace {

// Clears the low four bits of a base word, so that 0xFE00100C gives the address 0xFE001000. It
// applies wherever the configuration gives no mask of its own.
constexpr uint64_t kDefaultMask = 0xFFFFFFFFFFFFFFF0ull;

// The per-type values of one set-up.
struct DebugBlock {
    // Tells a missing offset from one given as 0. A given 0 refuses the feature at once, while a
    // missing offset matters only when the type has counters to read.
    bool hasCounterOffset = false;
    uint64_t counterOffset = 0;
    bool hasBaseOffset = false;
    uint64_t baseOffset = 0;
    uint64_t baseOffsetMask = kDefaultMask;
    // Worked out during set-up: the SSRAM base itself, or the masked word read at baseOffset. The
    // counters and the blocker enable register are addressed from here.
    uint64_t blockBase = 0;
    bool unread = false;  // the base word read all ones: the type is left out
    std::vector<std::pair<std::string, uint64_t>> entities;  // (value text, offset), INIT order
};

// The configuration of one set-up, as the key scan leaves it.
struct DebugWindow {
    uint64_t ssramBar = 0;
    uint64_t ssramMask = kDefaultMask;
    // For this offset and the two bits below, -1 means not configured, because 0 is a usable
    // offset and a usable bit number. Without an offset the enable register is left alone, even
    // when bits are given.
    int64_t enableOffset = -1;
    int64_t enableBit = -1;
    int64_t policyBit = -1;
    // Indexed by kBlock and kBreak, the same numbers that serve as message ids and as indices into
    // kTypeNames.
    DebugBlock types[2];
    pwr::OptionPairs enableEntries;
};

// The value text is offset, then optionally the top and bottom bit: "64:15:0" gives 64. Without a
// colon, find returns npos and substr keeps the whole text, so "64" gives 64 as well.
uint64_t entityOffset(const std::string& value) {
    return pwr::stringToNumber<uint64_t>(value.substr(0, value.find(':')));
}

// Sorts the options into the window and copies into the record just what decoding needs later: the
// scale and the counter definitions. A repeated setting overwrites the earlier one, whereas
// counter definitions add up. An unknown key is logged and skipped, it does not fail the set-up.
void scanKeys(const pwr::OptionPairs& options, DebugWindow& window, pwr::MetricMetadata& record, const char* tag) {
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     key: %s, value: %s\n", key.c_str(), value.c_str());
        // A key without BLOCKER selects the break block, also when it names neither type. That
        // does no harm for keys that belong to no type, since their branches do not use this
        // reference.
        DebugBlock& named = window.types[pmcKeyContains(key, "BLOCKER") ? S0ixSubstateDbgInstance::kBlock
                                                                         : S0ixSubstateDbgInstance::kBreak];
        // The order of these tests matters, because a key is matched by a part of its text. The
        // offset mask key also contains the offset key's text, so the longer one is tested first,
        // and BLOCK-ENABLE is taken out before the plain counter offsets. The leading underscore
        // here keeps the "-SSRAMBASE-" inside the offset keys from matching.
        if (pmcKeyContains(key, "_SSRAMBASE")) {
            window.ssramBar = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address = %llu (0x%llx)\n", pwr::asULL(window.ssramBar),
                       pwr::asULL(window.ssramBar));
        } else if (pmcKeyContains(key, "SSRAMBAR-MASK")) {
            window.ssramMask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address Mask = 0x%llx\n", pwr::asULL(window.ssramMask));
        } else if (pmcKeyContains(key, "BASEADDR-SSRAMBASE-OFFSET-MASK")) {
            named.baseOffsetMask = pwr::stringToNumber<uint64_t>(value);
        } else if (pmcKeyContains(key, "BASEADDR-SSRAMBASE-OFFSET")) {
            named.baseOffset = pwr::stringToNumber<uint64_t>(value);
            named.hasBaseOffset = true;
        } else if (pmcKeyContains(key, "BLOCK-ENABLE")) {
            if (pmcKeyContains(key, "OFFSET")) {
                window.enableOffset = pwr::stringToNumber<int64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got blocker enable offset 0x%llx\n",
                           pwr::asULL(static_cast<uint64_t>(window.enableOffset)));
            } else if (pmcKeyContains(key, "ENABLE-BIT")) {
                window.enableBit = pwr::stringToNumber<int64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got blocker enable bit 0x%llx\n",
                           pwr::asULL(static_cast<uint64_t>(window.enableBit)));
            } else if (pmcKeyContains(key, "POLICY-BIT")) {
                window.policyBit = pwr::stringToNumber<int64_t>(value);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got blocker enable policy bit 0x%llx\n",
                           pwr::asULL(static_cast<uint64_t>(window.policyBit)));
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                           "WARNING: %s: Bad syntax for metric metadata from configuration: %s=%s\n", tag,
                           key.c_str(), value.c_str());
            }
        } else if (pmcKeyContains(key, "BLOCKER") || pmcKeyContains(key, "BREAKER")) {
            named.counterOffset = pwr::stringToNumber<uint64_t>(value);
            named.hasCounterOffset = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag,
                       &named == &window.types[0] ? "INFO:     Blocker counter offset = 0x%llx\n"
                                                  : "INFO:     Breaker counter offset = 0x%llx\n",
                       pwr::asULL(named.counterOffset));
        } else if (pmcKeyContains(key, "CALC-SCALE")) {
            // The scale is not used while collecting. It travels in the metadata to
            // processMetadata, which needs it to turn counts into time.
            record.addValue("CALC-SCALE", value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     calcScale = %llu\n",
                       pwr::asULL(pwr::stringToNumber<uint64_t>(value)));
        } else if (pmcKeyContains(key, "Block") || pmcKeyContains(key, "Break")) {
            const int type = pmcKeyContains(key, "Block") ? S0ixSubstateDbgInstance::kBlock
                                                          : S0ixSubstateDbgInstance::kBreak;
            // The position in this list becomes the position of the counter's word in the message
            // payload. The full value text is kept beside the offset because it becomes part of
            // the operation's name.
            window.types[type].entities.emplace_back(value, entityOffset(value));
            // The decoder builds its counter definitions from this copy of key and value, so both
            // must be passed on unchanged.
            record.addValue(key, value);
        } else if (pmcKeyContains(key, "MSE-BME-ENABLE")) {
            window.enableEntries.emplace_back(key, value);
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: Bad syntax for metric metadata from configuration: %s=%s\n", tag,
                       key.c_str(), value.c_str());
        }
    }
}

// Reads the 64-bit base register of a debug block: 0 when read, kImmediateNoReading when it reads all ones, another value when it cannot be read.
int readBlockBase(uint64_t address, uint64_t& value) {
    // The size is set to 8 bytes because the base may lie above 4 GB. The result code is handed on
    // untouched, since the caller treats a word of all ones differently from a failed read.
    MMIOOperation base(address);
    base.set("SIZE", "8");
    return base.immediateRead(value);
}

// Sets the blocker enable and policy bits for the run and inserts, at `at`, the message that
// puts the old value back at FINI: before the SSRAM enable's restore, so that the register is
// written back while SSRAM still answers. 1 (logged) when the register cannot be read or
// written.
int enableBlocker(const DebugWindow& window, uint64_t address, int pluginId, int metricId, const char* tag,
                  std::vector<pwr::InputMsg*>& messages, std::size_t at) {
    // Until the insertion near the end, this function alone holds the message and the operation.
    // The early returns therefore delete both, and the operation is attached to the message only
    // once nothing can fail any more.
    auto* message =
        new pwr::InputMsg("ENABLEBLK", pluginId, metricId, S0ixSubstateDbgInstance::kEnableBlockerMessageId);
    auto* operation = new MMIOOperation(address);
    operation->setSize(4);
    operation->setName("ENABLEBLK-OP");
    uint32_t old = 0;
    if (operation->immediateRead(old) != 0) {
        delete operation;
        delete message;
        // A register that gave no reading (it failed, or read all ones) is never written.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                   "WARNING: %s: could not read necessary blocker enable bits at 0x%llx (no reading); nothing is "
                   "written.\n",
                   tag, pwr::asULL(address));
        return 1;
    }
    // The bits are added to the old value, so the register's other settings survive. With an old
    // value of 0x3 and enable bit 5, 0x23 is written.
    uint64_t value = old;
    if (window.enableBit >= 0) {
        // The mask keeps the shift within the 32 bits of the register that is written.
        value |= uint64_t{1} << (window.enableBit & 31);
    }
    if (window.policyBit >= 0) {
        value |= uint64_t{1} << (window.policyBit & 31);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: S0ix-subs-dbg enable blocker originally 0x%llx, writing 0x%llx\n",
               pwr::asULL(old), pwr::asULL(value));
    // The write happens here, during set-up and not through a trigger, so the blocker counters are
    // enabled before the first sample is taken.
    operation->set("VALUE", pwr::toString(value));
    if (operation->write(std::string("ANY")) != 0) {
        delete operation;
        delete message;
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: could not write necessary blocker enable bits.\n", tag);
        return 1;
    }
    // The same operation is used again for the restore: its value is switched back to the old
    // word, and the message's FINI trigger writes it at the end of the run. Without this line the
    // restore would write the changed value once more.
    operation->set("VALUE", pwr::toString(uint64_t{old}));
    message->addOperation(operation);
    message->addWriteTrigger("FINI");
    // The message goes in at the index from which fail() restores, so a failure later in the
    // set-up covers this register too. Messages already behind that index move up by one.
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), message);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: S0ix-subs-dbg enable blocker written and FINI trigger added\n");
    return 0;
}

}  // namespace

MessageTypeInfo::MessageTypeInfo() = default;
MessageTypeInfo::~MessageTypeInfo() = default;

S0ixSubstateDbgInstance::S0ixSubstateDbgInstance(int pluginId, int metricId, const std::string& name,
                                                 const std::string& title, const std::string& tag)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_tag(tag),
      m_unread(name),
      m_outrun(name) {}

S0ixSubstateDbgInstance::~S0ixSubstateDbgInstance() = default;

// Makes the entry on first use, so message metadata and metric metadata may arrive in either
// order. An empty slot thus means that nothing named this type, and the later steps skip it or
// refuse its samples.
MessageTypeInfo& S0ixSubstateDbgInstance::typeInfo(int index) {
    if (m_types[index] == nullptr) {
        m_types[index] = std::make_unique<MessageTypeInfo>();
    }
    return *m_types[index];
}

// Returns 0 with the read messages added, or 1 when the feature is not collected. The checks on
// configuration values alone come first and return directly, because nothing has been changed in
// the hardware yet. The later steps leave through fail(). The metadata record is added before the
// checks, so it stays in the list even when the set-up is refused.
int S0ixSubstateDbgInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                  std::vector<pwr::Metadata*>& metadata, const std::string&,
                                                  const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const char* tag = m_name.c_str();
    const char* function = "S0ixSubstateDbgInstance::initializeCollection";
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s:\n", function);
    auto* record = new pwr::MetricMetadata(m_pluginId, m_metricId);
    metadata.push_back(record);
    DebugWindow window;
    scanKeys(options, window, *record, tag);

    // The mask is applied here and not in the scan, because the options may give the mask after
    // the address.
    const uint64_t ssramBase = window.ssramBar & window.ssramMask;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: SSRAM Base Address = %llu (0x%llx)\n", pwr::asULL(ssramBase), pwr::asULL(ssramBase));
    if (ssramBase == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                   "WARNING: %s: the configuration gives no SSRAM base address (0); the feature is not collected\n",
                   tag);
        return 1;
    }
    for (int type = 0; type < 2; ++type) {
        // A missing offset passes here. It is caught further down, and only for a type that has
        // counters.
        if (window.types[type].hasCounterOffset && window.types[type].counterOffset == 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: the configuration gives the %s counters the offset 0; the feature is not "
                       "collected\n",
                       tag, kTypeNames[type]);
            return 1;
        }
    }

    // From here a failure puts back at once what the set-up changed.
    const std::size_t restoresFrom = messages.size();
    const auto fail = [&] {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    };
    // SSRAM reads must be enabled before the version check and the base reads below, which already
    // go to SSRAM. Without enable entries in the configuration this step is skipped and the reads
    // are tried as they are.
    if (!window.enableEntries.empty() &&
        !enableSSRAMRead(messages, window.enableEntries, m_pluginId, m_metricId)) {
        return fail();
    }
    if (!checkSsramVersion(ssramBase, tag)) {
        return fail();
    }
    // A type without a base offset has its debug block at the SSRAM base.
    for (DebugBlock& block : window.types) {
        // Set first for both types, so the early continue leaves a usable base. A successful base
        // read replaces it below.
        block.blockBase = ssramBase;
        if (!block.hasBaseOffset) {
            continue;
        }
        uint64_t value = 0;
        const uint64_t at = ssramBase + block.baseOffset;
        const int read = readBlockBase(at, value);
        const int type = static_cast<int>(&block - window.types);
        // A completed read is not enough: the word must also give a usable address under its mask.
        // Otherwise the counters would be read from a place that has nothing to do with the block.
        if (read != 0 || !pwr::baseLocates(value, block.baseOffsetMask)) {
            // A base word of all ones was not read: the type's counters are left out, the other
            // type is still collected. One that cannot be read, or whose address bits are all
            // 0 or all 1, refuses the feature.
            const bool allOnes = read == kImmediateNoReading || (read == 0 && pwr::readsAllOnes(static_cast<uint32_t>(value)));
            char where[128];
            std::snprintf(where, sizeof where, "MMIO 0x%llx, offset 0x%llx of the SSRAM at 0x%llx", pwr::asULL(at),
                          pwr::asULL(block.baseOffset), pwr::asULL(ssramBase));
            PW_ERROR("ERROR: %s\n",
                     pwr::baseLocatesNothingLine(tag, std::string(kTypeNames[type]) + " block base", where,
                                                 read == 0 && !allOnes, value, allOnes,
                                                 allOnes ? "its counters are left out" : "the feature is not collected")
                         .c_str());
            if (!allOnes) {
                return fail();
            }
            // With its list emptied, the type gets no read message below. The flag also keeps the
            // blocker enable from being written relative to a base that is not known.
            block.unread = true;
            block.entities.clear();
            continue;
        }
        block.blockBase = value & block.baseOffsetMask;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: S0ix-subs-dbg base offset address = %llu (0x%llx)\n",
                   pwr::asULL(block.blockBase), pwr::asULL(block.blockBase));
    }
    // One type can be missing, but with both unread there is nothing left to collect, so the
    // feature is refused and the changes are put back.
    if (window.types[kBlock].unread && window.types[kBreak].unread) {
        return fail();
    }
    // The enable offset counts from the blocker's debug block and not from the SSRAM base, so this
    // has to wait until that base is settled. An offset of 0 is valid and passes the test.
    if (window.enableOffset >= 0 && !window.types[kBlock].unread &&
        enableBlocker(window, window.types[kBlock].blockBase + static_cast<uint64_t>(window.enableOffset),
                      m_pluginId, m_metricId, tag, messages, restoresFrom) != 0) {
        return fail();
    }
    // Builds one message per type that has counters. The type number becomes the message id, by
    // which process() finds the matching entry.
    for (int type = 0; type < 2; ++type) {
        const DebugBlock& block = window.types[type];
        if (block.entities.empty()) {
            continue;
        }
        if (!block.hasCounterOffset) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: Requested message type %s but base address for that type is not found in "
                       "config. Check config and try again!\n",
                       tag, kTypeNames[type]);
            return fail();
        }
        auto* message = new pwr::InputMsg(kTypeNames[type], m_pluginId, m_metricId, type);
        message->addReadTrigger("BEGIN");
        message->addReadTrigger("END");
        message->addReadTrigger("POLL");
        for (const auto& [text, offset] : block.entities) {
            // Three parts make up the address: with a block at 0x1000, a counter offset of 0x200
            // and an entity offset of 0x8, the word is read at 0x1208. The read is 4 bytes wide,
            // as process() expects 32-bit words.
            auto* operation = new MMIOOperation(block.blockBase + block.counterOffset + offset);
            operation->setSize(4);
            // This name links collection and decoding: parseEntityInformation builds the same
            // type, dash and value text as its map key. If one side changes its form, the counters
            // are no longer found under their names.
            operation->setName(std::string(kTypeNames[type]) + "-" + text);
            message->addOperation(operation);
        }
        messages.push_back(message);
    }
    return 0;
}

// Reads the bit field from a value text: "64:15:0" gives bits 15 to 0, and "64:7" gives 7 to 0
// because a missing bottom bit counts as 0. A bare offset means the whole 32-bit word. The range
// is not checked here, the caller does that.
void S0ixSubstateDbgInstance::getEntityBits(const std::string& value, uint8_t& msb, uint8_t& lsb) {
    msb = 31;
    lsb = 0;
    if (value.find(':') == std::string::npos) {
        return;
    }
    const pwr::Tokenizer tokens(value, ":");
    const auto& all = tokens.get_all_tokens();
    msb = all.size() > 1 ? static_cast<uint8_t>(pwr::stringToNumber<uint16_t>(all[1])) : 0;
    lsb = all.size() > 2 ? static_cast<uint8_t>(pwr::stringToNumber<uint16_t>(all[2])) : 0;
}

// Turns one stored key and value into a counter definition. False means that the definition was
// not stored. Collection goes by its own list, so a counter dropped here makes the counts differ,
// and initReports then stops.
bool S0ixSubstateDbgInstance::parseEntityInformation(const std::string& key, const std::string& value) {
    const char* tag = m_name.c_str();
    const pwr::Tokenizer pieces(key, "_");
    // The definition is the second piece between underscores: in "KEY_Block:CompA:Low-Power" it is
    // "Block:CompA:Low-Power". An underscore inside the component or reason would cut the rest
    // off.
    const std::vector<std::string> parts =
        pieces.get_all_tokens().size() > 1 ? pwr::Tokenizer(pieces.get_all_tokens()[1], ":").get_all_tokens()
                                           : std::vector<std::string>();
    if (parts.size() < 3) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: %s is no <type>:<component>:<reason> definition\n",
                   tag, key.c_str());
        return false;
    }
    std::string type = parts[0];
    std::string component = parts[1];
    std::string reason = parts[2];
    bool invert = false;
    const std::size_t inverted = type.find("-Inv");
    // The suffix marks a counter that runs while the condition is absent. It has to go before the
    // type is compared: "Block-Inv" becomes "Block" and then, in upper case, the form compared
    // with kTypeNames.
    if (inverted != std::string::npos) {
        invert = true;
        type.erase(inverted, 5);
    }
    for (char& c : type) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // This must be tested before the dashes turn into spaces, or the text would no longer match.
    // The component then reads as "Not CompA", so the entry stands for reasons outside that
    // component.
    if (reason == "-Miscellaneous") {
        component = "Not " + component;
    }
    pwr::StringOps::replaceChars(reason, {'-'}, " ");
    const std::string displayName = component + ":" + reason;
    int index = -1;
    if (type == kTypeNames[kBlock]) {
        index = kBlock;
    } else if (type == kTypeNames[kBreak]) {
        index = kBreak;
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: Unexpected message type %s - expected %s or %s\n",
                   tag, type.c_str(), kTypeNames[kBlock], kTypeNames[kBreak]);
        return false;
    }
    EntityInfo entity;
    getEntityBits(value, entity.msb, entity.lsb);
    // A reversed field such as [3:7] has no width, and one that ends above bit 31 has no bits in
    // the word read. Both are refused here, so the width worked out in initReports is between 1
    // and 32.
    if (entity.msb < entity.lsb || entity.msb > 31) {
        // The counter lies in a 32-bit register.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: bits [%u:%u] of %s lie outside a 32-bit register\n",
                   tag, static_cast<unsigned>(entity.msb), static_cast<unsigned>(entity.lsb), key.c_str());
        return false;
    }
    const std::string entityKey = type + "-" + value;
    // The type's entry is made only after the checks above have passed, so a faulty definition
    // alone does not create one.
    MessageTypeInfo& info = typeInfo(index);
    // Two definitions with the same type and the same value text would share one map key, so the
    // first is kept. The same register with different bits has another value text and is a counter
    // of its own.
    if (info.entities.count(entityKey) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: Entity %s:%s already exists in map\n", tag,
                   type.c_str(), entityKey.c_str());
        return false;
    }
    entity.displayName = displayName;
    entity.invert = invert;
    info.entities.emplace(entityKey, entity);
    return true;
}

// Takes the two kinds of metadata that collection left: message metadata gives the order of the
// words in the payload, metric metadata gives the scale and the meaning of those words. Returns 1
// for a null, empty or unexpected record. A single definition that cannot be parsed is logged and
// does not fail the call.
int S0ixSubstateDbgInstance::processMetadata(const pwr::Metadata* metadata) {
    const char* function = "S0ixSubstateDbgInstance::processMetadata";
    const char* tag = m_name.c_str();
    if (metadata == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: metadata is NULL\n", function);
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& operations = static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues();
        if (operations.empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: empty message metadata\n", function);
            return 1;
        }
        for (const pwr::OperationMetadata* operation : operations) {
            const std::string name = operation != nullptr ? operation->getName() : std::string();
            // The operation names start with the type and a dash, so the text before the first
            // dash tells which type the register belongs to.
            const std::string type = name.substr(0, name.find('-'));
            if (type == kTypeNames[kBlock] || type == kTypeNames[kBreak]) {
                // Appending keeps the order of the operations, which is the order of the words in
                // the samples. Sorting or filtering this list would give values to the wrong
                // counters.
                typeInfo(type == kTypeNames[kBlock] ? kBlock : kBreak).registerOrder.push_back(name);
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s: unexpected operation type %s\n", function,
                           type.c_str());
                // An operation of another type belongs to a message that carries no counters, such
                // as the one that restores the blocker enable bits. The rest of it is skipped and
                // the call still succeeds.
                break;
            }
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& values = static_cast<const pwr::MetricMetadata*>(metadata)->getValues();
        if (values.empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: empty metric metadata\n", function);
            return 1;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s\n", function);
        for (const auto& [key, value] : values) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     key %s, value %s\n", key.c_str(), value.c_str());
            // Each value is checked as the configuration check took it before the collection:
            // one it refuses leaves the feature undecoded, as the collection would not have
            // set it up.
            if (pmcKeyContains(key, "CALC-SCALE")) {
                if (pwr::readStoredConstant(key, value, pwr::ConfigValueKind::Positive, m_storedValueFault)) {
                    // Set only from an accepted value, so a refused scale never replaces the one
                    // already held.
                    m_calcScale = pwr::stringToNumber<uint32_t>(value);
                }
            } else if (!pwr::readStoredConstant(key, value, pwr::ConfigValueKind::CounterField,
                                                m_storedValueFault)) {
                continue;
            } else if (!parseEntityInformation(key, value)) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s: Error parsing metadata for %s\n", function,
                           key.c_str());
            }
        }
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: encountered unexpected metadata type\n", function);
    return 1;
}

// Prepares a metric, its states and its counters for both types, after all metadata has been
// processed. Returns 1 when register order and definitions do not match, in which case process()
// finds no metric and refuses the samples.
int S0ixSubstateDbgInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        m_types[kBlock].reset();
        m_types[kBreak].reset();
        return 0;  // nothing of the feature is decoded: its plug-in says why
    }
    for (auto& info : m_types) {
        // A type whose counters were not collected (its block's base could not be read) has
        // no report; the other type keeps its own.
        if (info != nullptr && info->registerOrder.empty()) {
            info.reset();
            continue;
        }
        // Words are found by position and definitions by name, so the two counts must agree. A
        // duplicate shows up here as well: two registers with one name leave two places in the
        // order but one definition.
        if (info != nullptr && info->registerOrder.size() != info->entities.size()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: Unexpected number of entities\n",
                       "S0ixSubstateDbgInstance::initReports");
            return 1;
        }
    }
    const pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    // The third state exists only when the run had a reset. Time that spans a reset cannot be
    // split into the other two and goes there.
    const bool unknown = resetOccurredInRun();
    // Clock ticks in a millisecond: a clock of 100 MHz gives 100,000.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    for (int type = 0; type < 2; ++type) {
        if (m_types[type] == nullptr) {
            continue;
        }
        MessageTypeInfo& info = *m_types[type];
        const std::string kind = kKindNames[type];
        info.metric = std::make_unique<pwr::Metric>(m_title + " (" + kind + " Reasons)", pwr::Metric::SampledResidency,
                                                    std::string("S0IX-SUBSTATE-") + kTypeNames[type], m_tag, system,
                                                    pwr::Quantity::time());
        info.metric->setEntityGroupInfo(pwr::FieldDescription("Component: " + kind + " Reason", ""));
        info.descriptors.clear();
        info.elements.clear();
        // The order is fixed: slot 0 is the reason itself, slot 1 its opposite and slot 2, when
        // present, the unknown time. give() pairs these slots with the values array by index.
        std::vector<std::string> states = {kind, "Not " + kind};
        if (unknown) {
            states.push_back("Unknown");
        }
        for (const std::string& state : states) {
            info.descriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, "")));
            // The system entity and the null descriptor are placeholders. The elements are shared
            // by the type's counters, and entity and descriptor are set anew before a value is
            // handed over.
            info.elements.push_back(std::make_unique<pwr::DataElement>(systemEntity, nullptr));
        }
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        info.ordered.clear();
        for (const std::string& name : info.registerOrder) {
            // The width comes from the field and the scale: bits 15 to 0 are 16 bits, and at one
            // count per millisecond such a counter needs at least 65,536 ms to go round. process()
            // relies on this to tell a wrap from an interval too long to measure.
            EntityInfo& entity = info.entities[name];
            entity.handle = pwr::EntityHandle::create(pwr::Description(entity.displayName, ""), systemEntity);
            // At most one count per CALC-SCALE milliseconds.
            entity.width = pwr::CounterWidth(entity.msb >= entity.lsb ? entity.msb - entity.lsb + 1u : 32u,
                                             static_cast<double>(m_calcScale) * m_ticksPerMs);
            // These pointers lead into the entities map, in payload order, which spares a name
            // lookup per word. No entry may be removed from the map while they are in use.
            info.ordered.push_back(&entity);
            for (const pwr::DataDescriptor* descriptor : info.descriptors) {
                combinations.push_back({entity.handle, descriptor});
            }
        }
        info.metric->setEntityDescriptorCombinations(combinations);
    }
    debugDumpMetricEntityMap();
    return 0;
}

// The scale is the number of milliseconds per count. With a scale of 2, 50 counts are 100 ms,
// which is 10,000,000 ticks at 100 MHz. The delta is a 64-bit value, so the product is not cut to
// 32 bits.
uint64_t S0ixSubstateDbgInstance::toClockTicks(uint64_t counterDelta, double clockMHz) const {
    return pwr::scaledTicks(m_calcScale * counterDelta, clockMHz * 1000.0);
}

// Hands one value to the metric. Entity and descriptor must already be set on the element, since
// they tell where the value belongs. Either failure is logged with the time stamp and returned as
// 1, which ends the handling of the current message.
int S0ixSubstateDbgInstance::setDataForContainer(MessageTypeInfo& info, pwr::DataElement& element, uint64_t value,
                                                 uint64_t timestamp, uint64_t duration) {
    const char* function = "S0ixSubstateDbgInstance::setDataForContainer";
    if (element.setValue(value) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: %s: couldn't set %s value for Data Element at TSC %llu!\n", function,
                   element.getDescriptor() != nullptr ? element.getDescriptor()->getName().c_str() : "",
                   pwr::asULL(timestamp));
        return 1;
    }
    if (info.metric->setData(timestamp, element, duration) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: couldn't set data for %s time at TSC %llu!\n",
                   function, element.getDescriptor() != nullptr ? element.getDescriptor()->getName().c_str() : "",
                   pwr::asULL(timestamp));
        return 1;
    }
    return 0;
}

// Turns one message into time shares since the last reading of each counter. Readings are
// differences, so the first one of a counter only sets its baseline. Returns 1 when the message
// does not fit the prepared reports or a value cannot be stored, and then the time of the last
// message is not moved on.
int S0ixSubstateDbgInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    const char* function = "S0ixSubstateDbgInstance::process";
    uint8_t reason = kNoReset;
    // A reset noted by reset() is matched by time stamp and cleared once taken, so it does not
    // affect later messages.
    if (message->tsc == m_resetTsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = kNoReset;
    }
    // Such a sample is dropped as a whole and the baselines stay as they were. The next interval
    // then runs from the sample before it. Reason 0 goes on, and is handled counter by counter
    // below.
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const int type = message->msg_id == kBlock ? kBlock : kBreak;
    // A missing payload counts as 0 words, so the size check below refuses it before anything is
    // read.
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    MessageTypeInfo* info = m_types[type].get();
    if (info == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: %s: Got message for type %s but no entry in entity map.  Check config file.\n", function,
                   kTypeNames[type]);
        return 1;
    }
    if (words != info->registerOrder.size()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: %s: Unexpected inputMsg size. expected %llu, got %u\n", function,
                   pwr::asULL(info->registerOrder.size()), static_cast<unsigned>(words));
        return 1;
    }
    if (info->metric == nullptr || info->ordered.size() != words) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: %s sample at TSC %llu without its report\n",
                   function, kTypeNames[type], pwr::asULL(message->tsc));
        return 1;
    }
    // The resizing fills the per-counter state at the first message and keeps it afterwards, as
    // the count is checked above. Zero means "nothing yet" in these lists: no reading in
    // previousTsc, no word held in heldSince, no verdict in judged.
    info->previous.resize(words, 0);
    info->previousTsc.resize(words, 0);
    info->resetUnread.resize(words, 0);
    info->given.resize(words, 0);
    info->afterHole.resize(words, 0);
    info->throughTop.resize(words);
    info->heldSince.resize(words, 0);
    info->judged.resize(words, 0);
    const double clockMHz = static_cast<double>(system.pvaClockFreqMHz);
    // Must run before the loop. It gives data that belongs to the previous sample's time, and it
    // does so for all counters, before any value with this message's time stamp reaches the
    // metric.
    if (giveClimbs(*info, message->payload, words, clockMHz) != 0) {
        return 1;
    }
    bool reported = false;
    for (std::size_t i = 0; i < words; ++i) {
        uint32_t word = 0;
        // The payload is a byte array that need not be aligned for 32-bit access, so the word is
        // copied out.
        std::memcpy(&word, message->payload + i * sizeof(uint32_t), sizeof(uint32_t));
        const EntityInfo& entity = *info->ordered[i];
        const bool allOnes = pwr::readsAllOnes(word);
        const uint32_t current =
            allOnes ? 0 : static_cast<uint32_t>(pwr::extractBitRangeValue(word, entity.msb, entity.lsb));
        // A word of all ones is the counter at its top or a word not read: after a value it is
        // held, counting nothing, until the next reading tells which.
        using Reading = pwr::CounterThroughTop::Reading;
        // giveClimbs may have asked throughTop about this word already, and the same word must not
        // be taken twice. Its verdict is stored plus one so that 0 can mean "not asked", hence the
        // subtraction.
        const Reading reading =
            info->judged[i] != 0
                ? static_cast<Reading>(info->judged[i] - 1)
                : info->throughTop[i].take(allOnes, current, info->previous[i], info->previousTsc[i] != 0,
                                           entity.width.mask());
        info->judged[i] = 0;
        if (allOnes) {
            if (reading == Reading::kHeld) {
                // Several words of all ones in a row keep the time of the first. If they turn out
                // to be unread, the gap is marked from there.
                if (info->heldSince[i] == 0) {
                    info->heldSince[i] = message->tsc;
                }
            } else {
                leaveOutUnread(type, *info, i, message->tsc);
            }
            // A reset at this sample is then taken at the next reading.
            info->resetUnread[i] = info->resetUnread[i] != 0 || reason == 0 ? 1 : 0;
            // previous and previousTsc stay untouched, so the next good reading still counts from
            // the last value read.
            continue;
        }
        const uint64_t heldSince = info->heldSince[i];
        info->heldSince[i] = 0;
        if (reading == Reading::kAfterUnread) {
            // The word held was not read: once the counter's entity has values, its time up
            // to there is not measured and this reading is only its new baseline; before, this
            // reading counts from the last one read.
            leaveOutUnread(type, *info, i, heldSince);
        }
        // A counter that passed its top counts on across the wrap from its last value: the top,
        // when its climb was given to the last sample; else the last value read, over the
        // samples held.
        const uint64_t previousTsc = info->previousTsc[i];
        const uint32_t previous = info->previous[i];
        // The new baseline is stored before the checks below. Whichever way this reading is
        // judged, the next one counts from it.
        info->previous[i] = current;
        info->previousTsc[i] = message->tsc;
        if (previousTsc == 0) {
            continue;
        }
        const uint64_t tscDelta = message->tsc - previousTsc;
        const bool baseline = info->afterHole[i] != 0;
        info->afterHole[i] = 0;
        // The interval is given where it does not start at the previous message: the first
        // one, and one that spans samples whose word was not read before the entity had values.
        const uint64_t duration =
            !baseline && (info->firstInterval || previousTsc != info->lastTsc) ? tscDelta : 0;
        // By default the whole interval goes to the unknown slot, which is how time across a reset
        // is reported. shareInterval overwrites this for a measured interval. A baseline after a
        // gap gives zeros, because the time before it is already marked as not measured.
        uint64_t values[3] = {0, 0, baseline ? 0 : tscDelta};
        // The second part covers a reset whose own sample read all ones. The mark waited for this
        // first good reading and is cleared on the next line.
        const bool afterReset = reason == 0 || info->resetUnread[i] != 0;
        info->resetUnread[i] = 0;
        // One number per counter over both types: counter 3 of type 1 has the key 0x100000003.
        // leaveOutUnread builds its key in the same way.
        const uint64_t key = (uint64_t(type) << 32) | i;
        const auto counterName = [&] { return "counter of " + entity.displayName; };
        // A step back further than the interval could wrap it was a reset.
        const bool wasReset =
            !afterReset && !baseline && entity.width.stepsBackReset(current, previous, tscDelta);
        if (wasReset || (!afterReset && !baseline && !entity.width.measures(tscDelta))) {
            // The counter was reset, or may have passed its whole range: its interval is not
            // measured, and this reading is its new baseline.
            if (wasReset) {
                m_outrun.sayReset(key, counterName, previous, current, tscDelta, m_ticksPerMs);
            } else {
                m_outrun.say(key, entity.width, counterName, tscDelta, m_ticksPerMs);
            }
            // One element is enough to carry the entity to the metric, no value is given. The
            // counter is still marked as given, so that a later unread word is reported as a gap.
            pwr::DataElement& element = *info->elements[0];
            element.setEntity(entity.handle);
            element.setDescriptor(info->descriptors[0]);
            info->metric->setBaselineFromStart(message->tsc, element);
            info->given[i] = 1;
            continue;
        }
        // The delta is taken within the counter's own width: a 16-bit counter that goes from
        // 0xFFFA to 0x0004 has moved by 10 counts.
        if (!afterReset && !baseline) {
            // The counter wraps at its own width.
            shareInterval(entity, entity.width.delta(current, previous), tscDelta, clockMHz, values);
        }
        if (give(*info, i, values, message->tsc, duration) != 0) {
            return 1;
        }
        reported = true;
    }
    // Cleared only once a value was given. A message that merely set baselines leaves the next one
    // as the first interval, and its length is then passed on.
    if (reported) {
        info->firstInterval = false;
    }
    // The older time must be saved before it is overwritten. giveClimbs needs both: it reports at
    // lastTsc and compares with priorTsc to see whether its interval began at the message before.
    info->priorTsc = info->lastTsc;
    info->lastTsc = message->tsc;
    return 0;
}

// Settles counters whose last word was held. Say a 32-bit counter read 0xFFFFFFF0 at 100, all ones
// at 200 and 5 at 300. The climb of 15 counts is given to the sample at 200, the baseline becomes
// 0xFFFFFFFF, and process() then counts 6 for the time from 200 to 300. Together that is the 21
// counts from the first value to the last.
int S0ixSubstateDbgInstance::giveClimbs(MessageTypeInfo& info, const uint8_t* payload, std::size_t words,
                                        double clockMHz) {
    using Reading = pwr::CounterThroughTop::Reading;
    for (std::size_t i = 0; i < words; ++i) {
        if (!info.throughTop[i].held()) {
            continue;
        }
        uint32_t word = 0;
        std::memcpy(&word, payload + i * sizeof(uint32_t), sizeof(uint32_t));
        // Another word of all ones settles nothing. The counter stays held and process() deals
        // with the word.
        if (pwr::readsAllOnes(word)) {
            continue;
        }
        const EntityInfo& entity = *info.ordered[i];
        const uint64_t mask = entity.width.mask();
        const uint32_t current = static_cast<uint32_t>(pwr::extractBitRangeValue(word, entity.msb, entity.lsb));
        const uint32_t previous = info.previous[i];
        const uint64_t previousTsc = info.previousTsc[i];
        const Reading reading = info.throughTop[i].take(false, current, previous, previousTsc != 0, mask);
        // Kept for process(), also when no climb is given below, so that it does not ask about the
        // same word again.
        info.judged[i] = static_cast<uint8_t>(static_cast<uint8_t>(reading) + 1);
        // Only a climb whose interval is measured as any other: no reset, no word left out
        // before it, and no longer than the counter can measure. Any other is counted over the
        // samples held, from the last value read, as before.
        const uint64_t tscDelta = info.lastTsc - previousTsc;
        // The comparison of the two times also protects the unsigned difference above: if the last
        // message were not later than the last reading, that difference would be meaningless. It
        // is tested before measures() uses it.
        if (reading != Reading::kAcrossTop || previousTsc == 0 || info.lastTsc <= previousTsc ||
            info.resetUnread[i] != 0 || info.afterHole[i] != 0 || !entity.width.measures(tscDelta)) {
            continue;
        }
        uint64_t values[3] = {0, 0, 0};
        // The climb is the distance from the last value to the top, both within the counter's
        // width.
        shareInterval(entity, (mask - previous) & mask, tscDelta, clockMHz, values);
        // The length is needed when more than one sample was held: with a reading at 100, held
        // words at 200 and 300 and priorTsc at 200, the interval starts at 100 and has the length
        // 200.
        const uint64_t duration = info.firstInterval || previousTsc != info.priorTsc ? tscDelta : 0;
        if (give(info, i, values, info.lastTsc, duration) != 0) {
            return 1;
        }
        // The top becomes the new baseline at the held sample's time. Without this, process()
        // would count the climb a second time.
        info.previous[i] = static_cast<uint32_t>(mask);
        info.previousTsc[i] = info.lastTsc;
        info.heldSince[i] = 0;
    }
    return 0;
}

// Splits a measured interval into the time with the reason and the time without it. Of 100 ticks
// with 30 counted, a plain counter gives 30 and 70, an inverted one 70 and 30. The two parts add
// up to the interval, so nothing is left for the unknown slot.
void S0ixSubstateDbgInstance::shareInterval(const EntityInfo& entity, uint64_t counterDelta, uint64_t tscDelta,
                                            double clockMHz, uint64_t (&values)[3]) const {
    uint64_t ticks = toClockTicks(counterDelta, clockMHz);
    if (ticks > tscDelta) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: clockTicks exceeds tsc delta (%llu > %llu)\n",
                   pwr::asULL(ticks), pwr::asULL(tscDelta));
        // Counts are coarse and can come to slightly more than the interval. Without the cap the
        // unsigned subtractions below would wrap to a huge value.
        ticks = tscDelta;
    }
    values[0] = entity.invert ? tscDelta - ticks : ticks;
    values[1] = entity.invert ? ticks : tscDelta - ticks;
    values[2] = 0;
}

// Gives one counter's values, one per state. The loop runs over the elements, so the third value
// is passed on only when the unknown state exists. If a state fails, the states before it have
// already been handed over and the counter is not newly marked as given.
int S0ixSubstateDbgInstance::give(MessageTypeInfo& info, std::size_t i, const uint64_t (&values)[3],
                                  uint64_t timestamp, uint64_t duration) {
    const EntityInfo& entity = *info.ordered[i];
    for (std::size_t j = 0; j < info.elements.size(); ++j) {
        pwr::DataElement& element = *info.elements[j];
        element.setEntity(entity.handle);
        element.setDescriptor(info.descriptors[j]);
        if (setDataForContainer(info, element, values[j], timestamp, duration) != 0) {
            return 1;
        }
    }
    info.given[i] = 1;
    return 0;
}

// Reports an unread word and, where needed, opens a gap. The message is said once per counter,
// however many words are missing, and the name is built only for that.
void S0ixSubstateDbgInstance::leaveOutUnread(int type, MessageTypeInfo& info, std::size_t i, uint64_t timestamp) {
    const uint64_t key = (uint64_t(type) << 32) | i;
    if (!m_unread.said(key)) {
        m_unread.say(key, [&] { return "counter of " + info.ordered[i]->displayName; });
    }
    // Before the counter has given any value there is nothing to interrupt, and the next reading
    // may count from the last one. Afterwards the gap is marked, and afterHole makes the next
    // reading a baseline.
    if (info.given[i] != 0) {
        info.metric->setNotMeasured(timestamp, info.ordered[i]->handle);
        info.afterHole[i] = 1;
    }
}

// Closes the metrics after the last message. A metric without data is skipped and is no error. A
// failure in one type is remembered in the result, and the other type is still finalized.
int S0ixSubstateDbgInstance::finalizeReports() {
    int result = 0;
    for (int type = 0; type < 2; ++type) {
        MessageTypeInfo* info = m_types[type].get();
        if (info == nullptr || info->metric == nullptr) {
            continue;
        }
        // A word still held at the end was never continued: it was no reading.
        for (std::size_t i = 0; i < info->heldSince.size() && i < info->ordered.size(); ++i) {
            if (info->heldSince[i] != 0) {
                leaveOutUnread(type, *info, i, info->heldSince[i]);
                info->heldSince[i] = 0;
            }
        }
    }
    for (const auto& info : m_types) {
        if (info == nullptr || info->metric == nullptr || info->metric->isEmpty()) {
            continue;
        }
        info->metric->leaveOutEntitiesWithoutData();
        if (info->metric->finalize() != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: %s failed finalize!\n",
                       "S0ixSubstateDbgInstance::finalizeReports", info->metric->getName().c_str());
            result = 1;
        }
    }
    return result;
}

// Only notes the reset, process() acts on it at the message with the same time stamp. There is
// room for one, so a second call before that message replaces the first. Reasons from kNoReset
// upwards are refused and leave a noted reset in place.
int S0ixSubstateDbgInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason >= kNoReset) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: Invalid reset reason %u\n",
                   "S0ixSubstateDbgInstance::reset", static_cast<unsigned>(reason));
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "s0ix-subs-dbg", "WARNING: %s: reset error", "S0ixSubstateDbg::reset");
        return 1;
    }
    m_resetTsc = timestamp;
    m_resetReason = reason;
    return 0;
}

// Writes the prepared layout to the log: states, counters with their bits, and the register order.
// It changes nothing, and returns early when this log level is off.
void S0ixSubstateDbgInstance::debugDumpMetricEntityMap() const {
    const char* tag = m_name.c_str();
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_INFO, tag)) {
        return;
    }
    const char* function = "S0ixSubstateDbgInstance::debugDumpMetricEntityMap";
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
    for (int type = 0; type < 2; ++type) {
        if (m_types[type] == nullptr) {
            continue;
        }
        const MessageTypeInfo& info = *m_types[type];
        // Guards against a list that is too short or holds a null, and gives an empty name then.
        const auto descriptorName = [&info](std::size_t i) {
            return i < info.descriptors.size() && info.descriptors[i] != nullptr ? info.descriptors[i]->getName()
                                                                                : std::string();
        };
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: state descriptors: %s, %s\n", function,
                          descriptorName(0).c_str(), descriptorName(1).c_str());
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: %s metric key entities\n", function, kTypeNames[type]);
        for (const std::string& name : info.registerOrder) {
            // A lookup that adds nothing to the map. A name without a definition is shown with
            // default values, so the mismatch can be seen in the log.
            const auto found = info.entities.find(name);
            const EntityInfo entity = found != info.entities.end() ? found->second : EntityInfo();
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     EntityName: %s, EntityId: %s, bits[%hu:%hu]\n",
                              entity.displayName.c_str(), name.c_str(), static_cast<unsigned short>(entity.msb),
                              static_cast<unsigned short>(entity.lsb));
            if (entity.handle == nullptr) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     Entity handle is NULL\n");
            }
        }
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n          MMIO Message (register) order: \n");
        for (const std::string& name : info.registerOrder) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     %s\n", name.c_str());
        }
    }
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
}
