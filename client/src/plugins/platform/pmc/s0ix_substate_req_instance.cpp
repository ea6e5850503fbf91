#include "plugins/platform/pmc/s0ix_substate_req_instance.h"
#include "runtime/pw_utils.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "plugins/platform/pmc/telemetry_block_info.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kInit = "S0ixSubstateReqInstance::initializeCollection";
constexpr const char* kDecode = "S0ixSubstateReqInstance::generateAndValidateTable";

}  // namespace

S0ixSubstateReqInstance::S0ixSubstateReqInstance(int pluginId, int metricId, const std::string& name,
                                                 const std::string& title, const std::string& tag)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_tag(tag), m_unread(name) {}

S0ixSubstateReqInstance::~S0ixSubstateReqInstance() = default;

std::string S0ixSubstateReqInstance::dieNameOf(const std::string& key) {
    // The second run of characters other than '_' (runs of '_' separate like one), up to its
    // first ':'. Scanned in place: this runs for every pair of the record.
    std::size_t start = key.find_first_not_of('_');
    if (start != std::string::npos) {
        start = key.find('_', start);
    }
    if (start != std::string::npos) {
        start = key.find_first_not_of('_', start);
    }
    if (start == std::string::npos) {
        return std::string();
    }
    const std::size_t end = key.find_first_of("_:", start);
    return key.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

S0ixLPM& S0ixSubstateReqInstance::die(const std::string& name, const char* method) {
    auto found = m_dies.find(name);
    if (found == m_dies.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_name.c_str(), "INFO: %s: Adding new die, %s\n", method, name.c_str());
        found = m_dies.try_emplace(name).first;
        found->second.m_logTag = m_name;
    }
    return found->second;
}

int S0ixSubstateReqInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                  std::vector<pwr::Metadata*>& metadata, const std::string&,
                                                  const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const char* tag = m_name.c_str();
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, m_metricId);
    std::vector<std::pair<std::string, std::string>> enableEntries;
    std::map<std::string, TelemetryBlockInfo> blocks;
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s: key: %s, value: %s\n", kInit, key.c_str(), value.c_str());
        if (pmcKeyContains(key, ":BASE-ADDRESS-MASK")) {
            blocks[dieNameOf(key)].baseAddressMask = pwr::stringToNumber<uint64_t>(value);
        } else if (pmcKeyContains(key, ":BASE-ADDRESS")) {
            blocks[dieNameOf(key)].baseAddress = pwr::stringToNumber<uint64_t>(value);
        } else if (pmcKeyContains(key, ":BASE-OFFSET")) {
            blocks[dieNameOf(key)].baseOffset = pwr::stringToNumber<uint64_t>(value);
        } else if (pmcKeyContains(key, ":SIZE-DWORDS")) {
            blocks[dieNameOf(key)].size = pwr::stringToNumber<uint32_t>(value);
        } else if (pmcKeyContains(key, "MSE-BME-ENABLE")) {
            enableEntries.emplace_back(key, value);
        } else {
            record->addValue(key, value);
        }
    }

    PW_INFO("INFO: %s: Before enableSSRAMRead\n", kInit);
    // A set-up that fails after the enable write puts the device back at once: its restore
    // message would never run.
    const std::size_t restoresFrom = messages.size();
    const auto fail = [&messages, restoresFrom, tag] {
        restorePmcWritesNow(messages, restoresFrom, tag);
        return 1;
    };
    if (!enableEntries.empty() && !enableSSRAMRead(messages, enableEntries, m_pluginId, m_metricId)) {
        return fail();
    }
    PW_INFO("INFO: %s: After enableSSRAMRead\n", kInit);

    for (auto& [dieName, block] : blocks) {
        PW_INFO("INFO: %s: tbInfo\n", kInit);
        block.telemetryId = dieName + ":TELEM0";
        if (!block.validateTelemetryBlockInformation()) {
            return fail();
        }
        if (block.size > S0ixLPM::kMaxBlockDwords) {
            PW_ERROR("ERROR: %s: Requirements block of %u DWORDs for %s exceeds the limit of %u DWORDs\n", tag,
                     block.size, block.telemetryId.c_str(), S0ixLPM::kMaxBlockDwords);
            return fail();
        }
        const uint64_t address = block.mmioAddress();
        PW_INFO("INFO: %s: tbInfo mmioAddress 0x%llx\n", kInit, pwr::asULL(address));
        if (m_dies.count(dieName) == 0) {
            PW_INFO("INFO: %s: Adding new die to S0ixLPM, %s\n", kInit, dieName.c_str());
            m_dies.try_emplace(dieName);
        }
        S0ixLPM& lpm = m_dies.at(dieName);
        lpm.m_logTag = m_name;
        PW_INFO("INFO: %s: Before getdata\n", kInit);
        lpm.readRawData(dieName, address, block.size, record.get());
    }

    // The record travels in the result file, which stores a record only whole: a larger one
    // would leave post-processing without its block.
    if (record->storedSize() > pwr::MetricMetadata::kMaxStoredSize) {
        PW_ERROR("ERROR: %s: the requirement blocks take %llu bytes of metadata, more than the %llu bytes a result "
                 "file stores for a feature\n",
                 tag, pwr::asULL(record->storedSize()), pwr::asULL(pwr::MetricMetadata::kMaxStoredSize));
        return fail();
    }
    if (generateAndValidateTable(record.get(), false) != 0) {
        return fail();
    }
    metadata.push_back(record.release());
    return 0;
}

bool S0ixSubstateReqInstance::decodePair(const std::string& key, const std::string& value, bool stored,
                                         uint32_t& header, std::string& wordFault) {
    S0ixLPM& lpm = die(dieNameOf(key), kDecode);
    if (pmcKeyContains(key, ":HEADER_")) {
        // The header register read at set-up: a text that is no 32-bit number, or all ones,
        // was no reading, which the set-up refuses the feature for; so is a header of 0, which
        // sizes no table (the set-up's own check says that one).
        pwr::SetUpReading reading = pwr::SetUpReading::ofText(value).atMost(UINT32_MAX).allOnesIsNoReading(32);
        if (stored) {
            reading = reading.zeroIsNoReading();
        }
        uint64_t word = 0;
        if (!pwr::readStoredValue(key, value, reading, word, m_storedValueFault)) {
            return true;
        }
        header = static_cast<uint32_t>(word);
        return true;
    }
    if (pmcKeyContains(key, "RAW-DATA")) {
        // A block word the result holds no 32-bit number of was not read: kept as all ones,
        // which leaves its die's tables out when the decoding takes it.
        uint64_t word = 0;
        wordFault.clear();
        if (!pwr::readStoredValue(key, value, pwr::SetUpReading::ofText(value).atMost(UINT32_MAX), word,
                                  wordFault)) {
            word = UINT32_MAX;
        }
        lpm.m_rawData.push_back(static_cast<uint32_t>(word));
        return true;
    }
    // A configuration value is checked by its kind, as the configuration check took it before
    // the collection: one it refuses leaves the feature undecoded. An attribute is read into 32
    // bits.
    const uint64_t most = pmcKeyContains(key, ":SUBSTATE-ATTRIBUTE:")
                              ? std::min<uint64_t>(pwr::configValueMaximumOf(key), UINT32_MAX)
                              : pwr::configValueMaximumOf(key);
    if (!pwr::readStoredConstant(key, value, pwr::configValueKindOf(key), m_storedValueFault, most)) {
        return true;
    }
    if (pmcKeyContains(key, "TABLE-KEY")) {
        lpm.addTableKey(value);
        return true;
    }
    if (pmcKeyContains(key, ":TABLE-SIZE-BITRANGE:")) {
        return lpm.addTableSize(key, value, header);
    }
    if (pmcKeyContains(key, ":BDF-BITRANGE:")) {
        return lpm.addBitRange(lpm.m_bdfBitRanges, key, value);
    }
    if (pmcKeyContains(key, ":SUBSTATE-BITRANGE:") || pmcKeyContains(key, ":BDF-LPM-BITRANGE:")) {
        return lpm.addBitRange(lpm.s_bitRanges, key, value);
    }
    if (pmcKeyContains(key, ":SUBSTATE-ATTRIBUTE:")) {
        return lpm.addAttribute(key, value);
    }
    if (pmcKeyContains(key, "REQ-KEY")) {
        return lpm.addIndex(key, value);
    }
    if (pmcKeyContains(key, ":BIT-MAPPING:")) {
        return lpm.addBitMapping(key, value);
    }
    PW_INFO("INFO: %s: Unexpected metadata key = %s, value = %s\n", kDecode, key.c_str(), value.c_str());
    return false;
}

int S0ixSubstateReqInstance::generateAndValidateTable(const pwr::Metadata* metadata, bool sayUnread) {
    if (m_ready) {
        return 0;
    }
    if (metadata == nullptr) {
        PW_WARNING("WARNING: %s: metadata is NULL\n", kDecode);
        return 1;
    }
    // Only the feature's own record carries the block; another kind leaves the instance
    // waiting for it.
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const pwr::MetadataValues& pairs = static_cast<const pwr::MetricMetadata*>(metadata)->getValues();
    try {
        uint32_t header = 0;
        // Per die, its block words that read all ones or that the result holds no number of.
        std::map<std::string, std::vector<UnreadWord>> unread;
        std::string wordFault;
        for (const auto& [key, value] : pairs) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, m_name.c_str(), "INFO: %s: key %s, value %s\n", kDecode, key.c_str(),
                       value.c_str());
            if (!decodePair(key, value, sayUnread, header, wordFault)) {
                return 1;
            }
            if (!m_storedValueFault.empty()) {
                break;
            }
            if (pmcKeyContains(key, "RAW-DATA")) {
                const std::string dieName = dieNameOf(key);
                const std::vector<uint32_t>& raw = m_dies.at(dieName).m_rawData;
                if (pwr::readsAllOnes(raw.back())) {
                    unread[dieName].push_back({raw.size() - 1, key.substr(key.rfind(':') + 1), wordFault});
                }
            }
        }
        if (!m_storedValueFault.empty() && !sayUnread) {
            PW_ERROR("ERROR: %s: %s; the feature is not collected\n", m_name.c_str(), m_storedValueFault.c_str());
            return 1;
        }
        if (!m_storedValueFault.empty()) {
            // A value the collection would have refused: nothing of the feature is decoded, and
            // the plug-in says why.
            m_dies.clear();
            m_reasonNoDieLeft = m_storedValueFault + "; the feature cannot be decoded without it";
            m_ready = true;
            return 0;
        }
        // A block word of all ones that the decoding takes was not read: no requirement is
        // taken from that die's block (not "every IP required"); the other dies keep their
        // tables. A word the decoding steps over costs nothing.
        // A word the result holds no number of is said with the key and text it holds: by the
        // line on the feature's missing report when no die is left, else on a line of its own.
        // Named references, not structured bindings: the lambda below uses the die and address.
        std::vector<std::string> storedFaults;
        for (const auto& die : unread) {
            const auto& dieName = die.first;
            for (const UnreadWord& word : die.second) {
                const std::string& address = word.address;
                if (!m_dies.at(dieName).decodesRawWord(word.index)) {
                    continue;
                }
                const std::string consequence = "the requirement tables of " + dieName + " are left out";
                if (!word.fault.empty()) {
                    storedFaults.push_back(word.fault + "; " + consequence);
                } else if (sayUnread) {
                    m_unread.say(
                        std::stoull(address, nullptr, 16),
                        [&] { return "requirement block word at 0x" + address + " of " + dieName; },
                        consequence.c_str());
                }
                if (m_reasonNoDieLeft.empty()) {
                    const std::string left = "the requirement tables of " +
                                             (unread.size() == 1 ? dieName : std::string("every die")) +
                                             " are left out";
                    m_reasonNoDieLeft = word.fault.empty() ? "the requirement block word at 0x" + address + " of " +
                                                                 dieName + " reads all ones (no reading), and " + left
                                                           : word.fault + "; " + left;
                }
                m_dies.erase(dieName);
                break;
            }
        }
        if (!m_dies.empty()) {
            m_reasonNoDieLeft.clear();
            for (const std::string& line : storedFaults) {
                if (sayUnread) {
                    PW_ERROR("ERROR: %s: %s\n", m_name.c_str(), line.c_str());
                }
            }
        }
        for (auto& entry : m_dies) {
            if (!entry.second.splitRawDataIntoTables()) {
                return 1;
            }
        }
    } catch (const std::exception& error) {
        PW_ERROR("ERROR: %s: Unhandled exception %s\n", kDecode, error.what());
        return 1;
    }
    m_ready = true;
    return 0;
}

int S0ixSubstateReqInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_ready) {
        return 0;
    }
    for (auto& [dieName, lpm] : m_dies) {
        delete lpm.m_reportMetric;
        lpm.m_reportMetric = new pwr::Metric(m_title + " (" + dieName + ")", pwr::Metric::SampledValue,
                                             "DUMMY-REPORT", m_tag, system, nullptr);
    }
    return 0;
}

int S0ixSubstateReqInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const pwr::EntityHandle* entity = pwr::EntityHandle::create(
        pwr::Description("Trace not applicable - table is static", ""), pwr::EntityHandle::getSystemHandle());
    // The metric's data carry no meaning: the tables are static.
    pwr::DataElement element(entity, nullptr);
    element.setValue(uint64_t{0});
    for (auto& entry : m_dies) {
        pwr::Metric* metric = entry.second.m_reportMetric;
        if (metric != nullptr && metric->setData(message->tsc, element, 0) != 0) {
            PW_WARNING("WARNING: %s: metric plugin couldn't set data: %llu\n", "S0ixSubstateReqInstance::process",
                       pwr::asULL(message->tsc));
            return 1;
        }
    }
    return 0;
}
