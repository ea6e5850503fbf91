/*
 * Samples the SLP_S0 debug and wake registers and turns their bits into per-block states in two
 * metrics, one for blocking and one for wakeup reasons. initializeCollection works out the
 * register addresses from the options and queues one message of reads, passing leftover options on
 * as metadata. From the metadata processMetadata learns where each register lies in a sample and
 * which bit belongs to which block. initReports builds metrics and entities from those maps, so it
 * has to run after the metadata and before process, which feeds the samples. finalizeReports
 * closes both metrics.
 */
#include "plugins/core/platform_controller/pch_slps0_dbg_instance.h"
#include "runtime/pw_utils.h"

#include <cstdio>
#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Clears the low four bits of an address, which in a PCI memory BAR are flags: 0xFE001004 becomes
// 0xFE001000. Options can replace it separately for the SSRAM and the PWRM base.
constexpr uint64_t kDefaultBaseMask = 0xFFFFFFFFFFFFFFF0ull;
// The register keys, in the order of their bit maps.
const char* const kRegisterKeys[PCHSlpS0DbgInstance::kRegisterCount] = {"DBG0", "DBG1", "DBG2", "WAKE1",
                                                                         "WAKE2"};
// Splits the keys by index: 0 to 2 (DBG0 to DBG2) feed the blocking metric, 3 and 4 (WAKE1, WAKE2)
// the wakeup metric. A key added to the list has to go on the proper side of it.
constexpr std::size_t kFirstWakeRegister = 3;


}  // namespace

PCHSlpS0DbgInstance::PCHSlpS0DbgInstance(int pluginId, int metricId, const std::string& name,
                                         const std::string& title, const std::string& tag)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_tag(tag), m_unread(name) {}

PCHSlpS0DbgInstance::~PCHSlpS0DbgInstance() = default;

// Sorts the options first and touches the hardware only afterwards, once the SSRAM base is known
// to be nonzero. Returns 0 also when there is nothing to collect, and 1 when enabling the SSRAM,
// checking its version or reading the base pointer fails.
int PCHSlpS0DbgInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                              std::vector<pwr::Metadata*>& metadata, const std::string&,
                                              const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const char* tag = m_name.c_str();
    auto* record = new pwr::MetricMetadata(m_pluginId, m_metricId);
    uint64_t ssramBase = 0;
    bool ssramBaseGiven = false;
    uint64_t ssramMask = kDefaultBaseMask;
    uint64_t pwrmMask = kDefaultBaseMask;
    uint64_t pwrmOffset = 0;
    // Being a map, it yields the registers in name order, and that becomes their order in the
    // sample, whatever the order of the options.
    std::map<std::string, uint64_t> registerOffsets;  // register name -> offset
    std::vector<std::pair<std::string, std::string>> enableEntries;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << key << " => " << value << std::endl;
        // The keys are matched by substring and the first match wins, so the order of these tests
        // decides where a key containing two of the patterns goes.
        if (pwr::StringOps::contains(key, "_SSRAMBASE")) {
            ssramBase = pwr::stringToNumber<uint64_t>(value);
            ssramBaseGiven = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address = %llu (0x%llx)\n",
                       static_cast<unsigned long long>(ssramBase), static_cast<unsigned long long>(ssramBase));
        } else if (pwr::StringOps::contains(key, "SSRAMBAR-MASK")) {
            ssramMask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     Base address Mask = 0x%llx\n",
                       static_cast<unsigned long long>(ssramMask));
        } else if (pwr::StringOps::contains(key, "PWRMBASE-MASK")) {
            pwrmMask = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     PWRMBase Mask = 0x%llx\n",
                       static_cast<unsigned long long>(pwrmMask));
        } else if (pwr::StringOps::contains(key, "PWRMBASE-OFFSET")) {
            pwrmOffset = pwr::stringToNumber<uint64_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     counterBaseOffset = %llx\n",
                       static_cast<unsigned long long>(pwrmOffset));
        } else if (pwr::StringOps::contains(key, ":OFFSET")) {
            // The text before the first colon becomes the register name. It needs a prefix, as
            // processMetadata takes the second part between underscores: "X_DBG0:OFFSET" gives the
            // operation "X_DBG0_MMIO", whose second part is "DBG0".
            registerOffsets[key.substr(0, key.find(':'))] = pwr::stringToNumber<uint64_t>(value);
        } else if (pwr::StringOps::contains(key, "MSE-BME-ENABLE")) {
            enableEntries.emplace_back(key, value);
        } else {
            // What no test above claims is taken for a block's bit and read back in
            // processMetadata, which expects at least three parts separated by underscores in the
            // key.
            record->addValue(key, value);
        }
    }
    // Handed over before the first return, so the bit maps reach the metadata even when nothing is
    // collected or a later step fails.
    metadata.push_back(record);
    if (ssramBase == 0) {
        // An absent base option ends the collection silently; only one that was given with the
        // value 0 gets the warning.
        if (ssramBaseGiven) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: %s: the SSRAM base address is 0 (the SSRAM device has no address); nothing is "
                       "collected\n",
                       tag);
        }
        return 0;
    }
    const uint64_t ssramAddress = ssramBase & ssramMask;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: SSRAM Base Address = %llu (0x%llx)\n",
               static_cast<unsigned long long>(ssramAddress), static_cast<unsigned long long>(ssramAddress));
    // The number of messages before enableSSRAMRead is given the list. Each failure below passes
    // it to restorePmcWritesNow before returning, and a new early return among these steps needs
    // the same call.
    const std::size_t restoresFrom = messages.size();
    if (!enableEntries.empty() && !enableSSRAMRead(messages, enableEntries, m_pluginId, m_metricId)) {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    }
    if (!checkSsramVersion(ssramAddress, tag)) {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    }
    uint64_t pwrmBase = 0;
    if (pwrmOffset != 0) {
        uint64_t pointerValue = 0;
        if (!readPwrmBasePointer(ssramAddress, pwrmOffset, pwrmMask, tag, "registers", pointerValue)) {
            restorePmcWritesNow(messages, restoresFrom, tag);
            return 1;
        }
        // The register addresses build on the masked pointer: with the default mask a pointer of
        // 0xFE001004 gives the base 0xFE001000, and a register at offset 0x10 is read at
        // 0xFE001010.
        pwrmBase = pointerValue & pwrmMask;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: PWRMBASE address = %llu (0x%llx)\n",
                   static_cast<unsigned long long>(pwrmBase), static_cast<unsigned long long>(pwrmBase));
    }
    auto* message = new pwr::InputMsg(m_name, m_pluginId, m_metricId, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    for (const auto& [name, offset] : registerOffsets) {
        auto* operation = new MMIOOperation(pwrmBase + offset);
        // Four bytes for each register: process divides the payload into 32-bit words and finds a
        // register by its word number, so another size would shift the ones behind it.
        operation->setSize(4);
        operation->setName(name + "_MMIO");
        message->addOperation(operation);
    }
    messages.push_back(message);
    return 0;
}

// Message metadata gives the word number of each register, and a record of another type is taken
// as the metric metadata with the bits of the blocks. Both kinds are needed before a sample can be
// decoded.
int PCHSlpS0DbgInstance::processMetadata(const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* record = static_cast<const pwr::MsgMetadata*>(metadata);
        uint32_t position = 0;
        for (const pwr::OperationMetadata* operation : record->getMetaValues()) {
            const std::vector<std::string> tokens = pwr::Tokenizer(operation->getName(), "_").get_all_tokens();
            // A name without a second part (an empty register name) names no register.
            if (tokens.size() >= 2) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got PCH SlpS0 Dbg MSG Metadata (%s = bit %u)\n",
                           tokens[1].c_str(), position);
                m_registerPositions[tokens[1]] = position;
            }
            // Counts operations without a usable name too, since each still takes its word in the
            // payload. With X_DBG0, X_DBG1 and X_WAKE1 queued, WAKE1 gets position 2 and is read
            // at byte 8.
            ++position;
        }
        return 0;
    }
    const auto* record = static_cast<const pwr::MetricMetadata*>(metadata);
    for (const auto& [key, value] : record->getValues()) {
        const std::vector<std::string> tokens = pwr::Tokenizer(key, "_").get_all_tokens();
        // One key that is too short ends the whole record with 1, and the entries after it are not
        // taken.
        if (tokens.size() < 3) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Unexpected token size %zu, %s=%s\n", tokens.size(),
                       key.c_str(), value.c_str());
            return 1;
        }
        // The third part names the block, with dashes standing for spaces: "X_DBG1_AB-CD" with the
        // value 5 is stored as bit 5 of "AB CD" in the map of DBG1.
        std::string ipName = tokens[2];
        for (char& c : ipName) {
            if (c == '-') {
                c = ' ';
            }
        }
        const int bit = pwr::stringToNumber<uint16_t>(value);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag,
                   "INFO: Got PCH SlpS0 Dbg Metric metadata counter = %s IP Block (%s = bit %d)\n",
                   tokens[1].c_str(), ipName.c_str(), bit);
        // A register part that contains none of the keys is dropped without an error.
        for (std::size_t n = 0; n < kRegisterCount; ++n) {
            if (pwr::StringOps::contains(tokens[1], kRegisterKeys[n])) {
                m_bitMaps[n][ipName] = bit;
            }
        }
    }
    return 0;
}

// A second call changes nothing and returns 0. The entities are made from the bit maps as they
// stand now; a block added to a map later would have no entity, and feedRegister would fail on it.
int PCHSlpS0DbgInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_blockingMetric != nullptr || m_wakeupMetric != nullptr) {
        return 0;
    }
    const pwr::Quantity* everObserved =
        pwr::Quantity::create(pwr::QuantityType::Count, "Ever Observed(Yes/No)", "Count", nullptr, 1.0);
    m_blockingMetric = std::make_unique<pwr::Metric>(m_title + " (Blocking Reasons)", pwr::Metric::SampledValue,
                                                     "SAMPLED-SLPS0-DBG", m_tag, system, everObserved);
    m_wakeupMetric = std::make_unique<pwr::Metric>(m_title + " (Wakeup Reasons)", pwr::Metric::SampledValue,
                                                   "SAMPLED-SLPS0-WAKE", m_tag, system, everObserved);
    // The index is the value of the bit, 0 or 1, which feedRegister uses directly to choose the
    // descriptor.
    m_stateDescriptors[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not In State", ""));
    m_stateDescriptors[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("In State", ""));
    const std::vector<const pwr::DataDescriptor*> states = {m_stateDescriptors[0], m_stateDescriptors[1]};
    const pwr::EntityHandle* system_ = pwr::EntityHandle::getSystemHandle();
    for (pwr::Metric* metric : {m_blockingMetric.get(), m_wakeupMetric.get()}) {
        metric->setFiniteSetValues(states);
        metric->setEntityGroupInfo(pwr::FieldDescription("IP State", ""));
    }
    for (std::size_t n = 0; n < kRegisterCount; ++n) {
        auto& entities = n < kFirstWakeRegister ? m_blockingEntities : m_wakeupEntities;
        for (const auto& entry : m_bitMaps[n]) {
            // Keyed by block name, so a block that appears in several registers of the same group
            // has one entry.
            entities[entry.first] = pwr::EntityHandle::create(entry.first, "", system_);
        }
    }
    // The metrics are given plain pointers, while this instance keeps ownership of the
    // accumulators.
    m_blockingSummary = std::make_unique<EverObservedAccumulator>();
    m_wakeupSummary = std::make_unique<EverObservedAccumulator>();
    if (m_blockingMetric->addAccumulator(m_blockingSummary.get()) != 0 ||
        m_wakeupMetric->addAccumulator(m_wakeupSummary.get()) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: PCH Slps0 metric plugin couldn't add Ever observed accumulator!\n");
        return 1;
    }
    // One element is reused for all data. Its first entity is only a start, null when there are no
    // blocking blocks; feedRegister sets entity and state before each use.
    m_element = std::make_unique<pwr::DataElement>(
        m_blockingEntities.empty() ? nullptr : m_blockingEntities.begin()->second, nullptr);
    return 0;
}

// Gives each block of one register its state from its own bit. The first failure stops the
// register, but the blocks already passed to the metric stay recorded.
bool PCHSlpS0DbgInstance::feedRegister(uint64_t timestamp, uint32_t value, const BitMap& bits,
                                       const std::map<std::string, const pwr::EntityHandle*>& entities,
                                       pwr::Metric& metric, bool wakeup) {
    const char* tag = m_name.c_str();
    for (const auto& [ip, bit] : bits) {
        // With the value 0x24, bit 5 gives 1 (In State) and bit 4 gives 0 (Not In State). The
        // remainder keeps the shift below 32, as a wider one is undefined for a 32-bit value; bit
        // 37 is read as bit 5.
        const int state = static_cast<int>((value >> (static_cast<unsigned>(bit) % 32)) & 1u);
        const auto entity = entities.find(ip);
        if (entity == entities.end() || m_element->setEntity(entity->second) != 0 ||
            m_element->setValue(*m_stateDescriptors[state]) != 0) {
            if (wakeup) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                           "WARNING: PCH SlpS0 Dbg metric plugin couldn't set value for Data Element at TSC  %llu!\n",
                           static_cast<unsigned long long>(timestamp));
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                           "WARNING: PCH SlpS0 Dbg metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(timestamp));
            }
            return false;
        }
        if (metric.setData(timestamp, *m_element, 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                       "WARNING: PCH SlpS0 Dbg metric plugin couldn't set data at TSC %llu for %s container!\n",
                       static_cast<unsigned long long>(timestamp), wakeup ? "Wake" : "Dbg");
            return false;
        }
    }
    return true;
}

// Decodes one sample with the positions from processMetadata. Returns 1 if initReports has not
// made the metrics and the element, or if a register could not be fed, in which case the registers
// after it are left out of this sample.
int PCHSlpS0DbgInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (m_blockingMetric == nullptr || m_wakeupMetric == nullptr || m_element == nullptr) {
        return 1;
    }
    // Counts whole words only: a payload of 18 bytes has 4, and its last 2 bytes are ignored.
    const uint32_t count = message->payload_len / 4;
    // Used only for the log line below, and stays 0 for an empty payload.
    uint32_t first = 0;
    if (count > 0) {
        std::memcpy(&first, message->payload, sizeof(first));
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(),
               "DEBUG: Got PCH SlpS0 Dbg metric Sample at ts=%llu, raw=0x%llx (size = %d)\n",
               static_cast<unsigned long long>(message->tsc),
               static_cast<unsigned long long>(first),
               static_cast<int>(message->payload_len));
    for (std::size_t n = 0; n < kRegisterCount; ++n) {
        const auto position = m_registerPositions.find(kRegisterKeys[n]);
        // A register that was not configured, or lies beyond the end of a short payload, is
        // skipped without an error. With 4 words the last position accepted is 3.
        if (position == m_registerPositions.end() || position->second >= count) {
            continue;
        }
        uint32_t value = 0;
        // Copied rather than read through a cast pointer, so the payload needs no particular
        // alignment.
        std::memcpy(&value, message->payload + std::size_t{position->second} * 4, sizeof(value));
        // A register of all ones was not read: its blocks get no state from this sample.
        if (pwr::readsAllOnes(value)) {
            // Asked by register index, so the registers are told apart, and the text is built only
            // when it is to be said.
            if (!m_unread.said(n)) {
                m_unread.say(n, [&] { return std::string("register ") + kRegisterKeys[n]; });
            }
            continue;
        }
        const bool wakeup = n >= kFirstWakeRegister;
        if (!feedRegister(message->tsc, value, m_bitMaps[n], wakeup ? m_wakeupEntities : m_blockingEntities,
                          wakeup ? *m_wakeupMetric : *m_blockingMetric, wakeup)) {
            return 1;
        }
    }
    return 0;
}

// Can be called without initReports having run: a metric that was never made is passed over. The
// result is 1 if either metric fails.
int PCHSlpS0DbgInstance::finalizeReports() {
    int result = 0;
    // Both are finalised: a failed blocking summary does not cost the wakeup one.
    if (m_blockingMetric != nullptr && m_blockingMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: PCH SlpS0 Dbg metric plugin could not finalize the Debug Container\n");
        result = 1;
    }
    if (m_wakeupMetric != nullptr && m_wakeupMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: PCH SlpS0 Dbg metric plugin could not finalize the Wakeup Container\n");
        result = 1;
    }
    return result;
}
