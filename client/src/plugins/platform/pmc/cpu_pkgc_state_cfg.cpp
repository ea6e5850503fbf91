/*
 * Reports how package C-state entry is configured and which interrupt response times the package
 * C-states showed during a run. Constants and message descriptions come in through processMetadata
 * and fill the field layouts, the code names and the counters; initReports then makes the
 * container and one entity per counter, so it has to follow them. process decodes each sampled
 * register, records the latency as text and widens the counter's extremes. finalizeReports brings
 * the two halves together: the register words become a text block, the extremes a min/max table.
 * Message layouts refer to counters by index, which stays good while the counter vector grows.
 */
#include "plugins/platform/pmc/cpu_pkgc_state_cfg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/records_before_slice.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/status_codes_not_named.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kCpuPkgcStateCfgFeature = "cpu-pkgc-cfg";
constexpr const char* kCpuPkgcStateCfgLogTag = "cpu-pkgc-cfg";
constexpr const char* kNoIrtText = "No IRT";


}  // namespace

// All ones is tested by itself because it has bit 15 set and would otherwise pass as a valid
// field. The shift is done in 64 bits: unit 5 with value 1023 gives 34326183936 ns, more than 32
// bits hold. Example: 0x8864 has bit 15 set, unit 2 and value 100, so the result is 1024 * 100 =
// 102400 ns.
uint64_t decodeIrt(uint16_t field) {
    if (field == 0xFFFF || (field & 0x8000u) == 0) {
        return kNoIrt;
    }
    const unsigned unit = (field >> 10) & 0x7u;
    const uint64_t value = field & 0x3FFu;
    // Units 6 and 7 fit the three bits but have no multiplier here. Their 0 differs from kNoIrt,
    // so it is shown as a number.
    if (unit > 5) {
        return 0;
    }
    return (uint64_t{1} << (5 * unit)) * value;  // 32 to the power of the unit
}

CPUPkgCStateCfg::CPUPkgCStateCfg() : SingleCapabilityPlugin(kCPUPkgCStateCfgUuid, "CPUPkgCStateCfg") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        kCpuPkgcStateCfgFeature, "Configuration settings for Package C-state entry", "CPU-PKGC-CFG", 0);
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    // Ownership leaves the unique_ptr here, so `capability` must not be used after this line.
    addCapability(capability.release());
    // Goes with finalizeReports, which writes its report even when process never saw a sample.
    setReportsWithoutMessages();
    // Each register read at set-up feeds its own lines of the configuration text; the
    // latencies are sampled without them.
    setOptionalSetUpValue(kCpuPkgcStateCfgFeature, "CONFIG-CONTROL", "the part of the configuration text it holds");
    setOptionalSetUpValue(kCpuPkgcStateCfgFeature, "POWER-CTL", "the part of the configuration text it holds");
}

std::unique_ptr<SingleCapabilityImpl> CPUPkgCStateCfg::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

void CPUPkgCStateCfg::logInitPair(const std::string& key, const std::string& value) const {
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "INIT VALUE key: " << key << ", Value: " << value << std::endl;
}

CPUPkgCStateCfg::Impl::Impl(int pluginSid) : SingleCapabilityImpl(pluginSid) {}

CPUPkgCStateCfg::Impl::~Impl() {
    delete m_container;
    delete m_element;
}

// The type check is what makes the casts valid. Metadata of another type is accepted and ignored.
int CPUPkgCStateCfg::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return readConstants(static_cast<const pwr::MetricMetadata&>(*metadata));
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return readCounters(static_cast<const pwr::MsgMetadata&>(*metadata));
    }
    return 0;
}

// Sorts the constants by what their keys contain. A key is split at "_": the second part names the
// field, and for a map entry the third part is the name of the code held in the value. A key of
// fewer than three parts ends the reading with 1, and the entries after it are not taken. The
// registers are tested for first, so a key that contains one of their names is never taken as a
// layout constant.
int CPUPkgCStateCfg::Impl::readConstants(const pwr::MetricMetadata& metadata) {
    for (const auto& [key, value] : metadata.getValues()) {
        const pwr::Tokenizer tokens(key, "_");
        const std::vector<std::string>& parts = tokens.get_all_tokens();
        if (parts.size() < 3) {
            return 1;
        }
        if (pwr::StringOps::contains(key, "CONFIG-CONTROL") || pwr::StringOps::contains(key, "POWER-CTL")) {
            // A register the result holds no number of feeds no line, as one the set-up could
            // not read; said once with the line it costs.
            std::string why;
            uint64_t word = 0;
            const bool read = pwr::readStoredValue(key, value, pwr::SetUpReading::ofText(value), word, why);
            (pwr::StringOps::contains(key, "CONFIG-CONTROL") ? m_configControl : m_powerControl) =
                read ? pwr::SetUpReading::of(word) : pwr::SetUpReading();
            // The fault is only kept here, once for equal texts; initReports prints it.
            if (!read &&
                std::find(m_registerFaults.begin(), m_registerFaults.end(), why) == m_registerFaults.end()) {
                m_registerFaults.push_back(why);
            }
            continue;
        }
        const bool decoded = pwr::StringOps::contains(key, "STARTING-BIT") ||
                             pwr::StringOps::contains(key, "MASK") || pwr::StringOps::contains(key, "-MAP");
        // Only keys whose value is used as a number are checked. SUPPRESS-MIN-MAX acts by being
        // present, whatever its value.
        if (decoded && !pwr::readStoredConstant(key, value, storedValueFault())) {
            continue;
        }
        const auto number = pwr::stringToNumber<uint32_t>(value);
        if (pwr::StringOps::contains(key, "STARTING-BIT")) {
            // The starting bit is what puts a field on the list of lines, so the order of these
            // keys is the order of the text. The mask may come before or after it, since both fill
            // the same layout entry.
            m_fieldLayout[parts[1]][0] = number;
            m_fieldNames.push_back(parts[1]);
        } else if (pwr::StringOps::contains(key, "MASK")) {
            m_fieldLayout[parts[1]][1] = number;
        } else if (pwr::StringOps::contains(key, "-MAP")) {
            if (pwr::StringOps::contains(key, "Max-PkgC-State")) {
                m_maxPkgCStateNames[number] = parts[2];
            } else if (pwr::StringOps::contains(key, "PkgC-State-Limit")) {
                m_pkgCStateLimitNames[number] = parts[2];
            }
        } else if (pwr::StringOps::contains(key, "SUPPRESS-MIN-MAX")) {
            m_suppressMinMax = true;
        }
    }
    return 0;
}

// Each operation is one payload value. Register-value operations have no counter; the others
// are counters of their own, kept per (message, operation), so that two messages never share
// one.
int CPUPkgCStateCfg::Impl::readCounters(const pwr::MsgMetadata& metadata) {
    const int messageId = metadata.getMsgID();
    MessageLayout& layout = m_messages[messageId];
    // A copy, because the layout is cleared next while its old indices are still needed. Example:
    // a first message of CONFIG-CONTROL, A, B gives {-1, 0, 1}, and a second message with two
    // counters gives {2, 3}. When the first is described again it gets {-1, 0, 1} back and no
    // counter is added.
    const MessageLayout previous = layout;
    layout.clear();
    std::size_t i = 0;
    for (const pwr::OperationMetadata* operation : metadata.getMetaValues()) {
        const std::string name = operation != nullptr ? operation->getName() : std::string();
        if (pwr::StringOps::contains(name, "CONFIG-CONTROL")) {
            // The place is kept with -1 so that layout positions stay equal to payload positions;
            // process compares the sizes and indexes by them.
            layout.push_back(-1);
            ++i;
            continue;
        }
        const pwr::Tokenizer tokens(name, "_");
        const std::string counterName = tokens.get_all_tokens().size() >= 2 ? tokens.get_all_tokens()[1] : "";
        // The same message described again renames its counters in place.
        int index = i < previous.size() ? previous[i] : -1;
        if (index < 0) {
            index = static_cast<int>(m_counters.size());
            m_counters.push_back(Counter{messageId, i, counterName});
        } else {
            m_counters[static_cast<std::size_t>(index)].name = counterName;
        }
        layout.push_back(index);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", counterName(" << i << ") = " << counterName << std::endl;
        ++i;
    }
    return 0;
}

// A second call returns before it makes anything. Entities are made for the counters known by now,
// so the message metadata must have been read.
int CPUPkgCStateCfg::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_container != nullptr) {
        return 0;
    }
    for (const std::string& why : m_registerFaults) {
        PW_ERROR("ERROR: %s: %s: the part of the configuration text it holds is left out.\n",
                 kCpuPkgcStateCfgFeature.c_str(), why.c_str());
    }
    const pwr::Quantity* time = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
    m_container = new pwr::Metric("CPU Package C-State Configuration", pwr::Metric::SampledValue, "PKGC-STATE-IRT",
                                  pwr::getUpperCaseString(kCpuPkgcStateCfgFeature), system, time);
    m_container->setEntityGroupInfo(pwr::FieldDescription("Pkg C-State", ""));
    const pwr::EntityHandle* parent = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    for (Counter& counter : m_counters) {
        counter.entity = pwr::EntityHandle::create(pwr::Description(counter.name, counter.name), parent);
    }
    m_element = new pwr::DataElement(parent, nullptr);
    return 0;
}

// kNoIrt has to be caught before the digits are written, or it would print as
// 18446744073709551615. That is the longest 64-bit number, with 20 digits, so the 24-byte buffer
// is large enough for any latency and to_chars cannot run out of room.
void CPUPkgCStateCfg::Impl::appendLatencyText(uint64_t latency, std::string& text) {
    if (latency == kNoIrt) {
        text.append(kNoIrtText);
        return;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, latency).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// Returns 0 for a sample that is recorded or passed over, and 1 for one that does not fit its
// message's layout or could not be stored.
int CPUPkgCStateCfg::Impl::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    const uint8_t reason = pendingReset().take(t);
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const std::size_t count = message->payload != nullptr ? message->payload_len / 8 : 0;
    if (count == 0) {
        return 0;
    }
    const auto found = m_messages.find(message->msg_id);
    // The size check guards the loop below, which indexes the layout by payload position. The
    // lookup uses find so that an unknown message id adds no empty layout to the map.
    if (m_container == nullptr || found == m_messages.end() || found->second.size() != count) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuPkgcStateCfgLogTag,
                   "WARNING: CPU Package C-State Cfg sample of message %d at TSC %llu holds %zu values, %zu "
                   "expected; ignored\n",
                   static_cast<int>(message->msg_id), static_cast<unsigned long long>(t), count,
                   found == m_messages.end() ? std::size_t{0} : found->second.size());
        return 1;
    }
    const MessageLayout& layout = found->second;
    // The extremes are of the samples in the run's window taken while the machine was awake.
    const bool extremes = pwr::RunWindow(system).contains(t) && !ltrSampleTakenAsleep(t);
    for (std::size_t j = 0; j < count; ++j) {
        if (layout[j] < 0) {
            continue;  // a register value, not an IRT
        }
        Counter& counter = m_counters[static_cast<std::size_t>(layout[j])];
        uint64_t value;
        // Copied bytewise, so the payload needs no 8-byte alignment.
        std::memcpy(&value, message->payload + j * 8, 8);
        // A register that reads all ones (its upper half is reserved) was not read: no "No IRT"
        // from it, and no extreme.
        if (pwr::readsAllOnes(value)) {
            const auto index = static_cast<uint64_t>(layout[j]);
            if (!m_unread.said(index)) {
                m_unread.say(
                    index, [&] { return counter.name + " latency register"; },
                    "its samples that read so are left out");
            }
            continue;
        }
        const uint64_t latency = decodeIrt(static_cast<uint16_t>(value & 0xFFFFu));
        // Set whether or not the sample counts for the extremes: writeMinMaxTable needs it to tell
        // a register read only outside the window from one never read.
        counter.read = true;
        if (extremes) {
            // The maximum can start from 0, but the minimum needs `seen`, or its initial 0 would
            // always win. Latencies of 3200 and then 1024 give minimum 3200, then 1024, and
            // maximum 3200. kNoIrt is greater than every decoded latency, so one such sample makes
            // the maximum "No IRT", while the minimum is that only if all counted samples were.
            counter.maximum = counter.maximum > latency ? counter.maximum : latency;
            counter.minimum = counter.seen && counter.minimum < latency ? counter.minimum : latency;
            counter.seen = true;
        }
        m_element->setEntity(counter.entity);
        m_text.clear();
        if (reason == 0) {
            m_text.append("Unknown");
        } else {
            appendLatencyText(latency, m_text);
        }
        // A failure here or in setData ends the whole sample: the payload values after this one
        // are not recorded.
        if (m_element->setValue(m_text) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuPkgcStateCfgLogTag,
                       "WARNING: CPU Package C-State Cfg metric plugin couldn't set value for Data Element at TSC "
                       "%llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
        if (m_container->setData(t, *m_element, 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuPkgcStateCfgLogTag,
                       "WARNING: CPU Package C-State Cfg metric plugin couldn't set data for Container at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
    }
    return 0;
}

// Builds one line per field, in the order of m_fieldNames, and hands the text over as a single
// block. It returns false when no field gave a line, which finalizeReports uses to decide whether
// there is anything to finalise.
bool CPUPkgCStateCfg::Impl::writeConfigurationText() {
    std::string text;
    for (const std::string& field : m_fieldNames) {
        std::string display = field;
        for (char& c : display) {
            c = c == '-' ? ' ' : c;
        }
        // A register the set-up could not read gives no line (its loss was said at set-up).
        uint64_t word = 0;
        // One field is taken from the power-control register; the others come from configuration
        // control. Each register can be missing without costing the lines of the other.
        if (!(field == "Energy-Efficient-Turbo-Disable" ? m_powerControl : m_configControl).get(word)) {
            continue;
        }
        const std::array<uint32_t, 2>& layout = m_fieldLayout[field];
        // The mask is applied after the shift, so it counts from bit 0. Example: word 0x600 with
        // starting bit 8 and mask 0x7 gives 6. The `& 63u` keeps the shift below the word's 64
        // bits, where it is defined.
        const uint32_t value = static_cast<uint32_t>((word >> (layout[0] & 63u)) & layout[1]);
        const std::map<uint32_t, std::string>* names = field == "PkgC-State-Limit" ? &m_pkgCStateLimitNames
                                                       : field == "Max-PkgC-State"  ? &m_maxPkgCStateNames
                                                                                    : nullptr;
        // A field without a map of names is a switch: any value other than 0 prints "Yes".
        if (names == nullptr) {
            text += display + ": " + (value != 0 ? "Yes" : "No") + "\n";
            continue;
        }
        const auto name = names->find(value);
        if (name == names->end()) {
            // A code the field's map does not name is no setting: its line is left out, and the
            // code is said.
            m_codesNotNamed.say(names == &m_pkgCStateLimitNames ? 0 : 1, value, field, "map",
                                "it is left out of the configuration text", [names] { return pwr::namedCodes(*names); });
            continue;
        }
        text += display + ": " + name->second + "\n";
    }
    if (text.empty()) {
        return false;
    }
    pwr::TableMessage block(text, nullptr);
    m_container->addStaticTableRowInfo(&block);
    return true;
}

// Writes one row per counter, in the order of m_counters. A single table object serves for all
// rows: its cells are overwritten and the table is handed to the container again for each one.
int CPUPkgCStateCfg::Impl::writeMinMaxTable() {
    m_minMaxTable = std::make_unique<pwr::TableMessage>(
        "CPU Package C-State Latency (Interrupt Response Time) Summary - Sampled: Min/Max", nullptr);
    pwr::TableMessage& table = *m_minMaxTable;
    table.addField("Pkg C-State", pwr::DataType::STRING, false);
    table.addField("Min IRT (ns)", pwr::DataType::STRING, false);
    table.addField("Max IRT (ns)", pwr::DataType::STRING, false);
    // The columns have to be declared before this call, and cells are set by column number: 0 to 2
    // in the order above.
    table.createTable();
    m_container->addStaticTableRowInfo(&table);
    for (std::size_t index = 0; index < m_counters.size(); ++index) {
        const Counter& counter = m_counters[index];
        // A register no sample reached has no extremes: its cells stay empty; one that was
        // never read says so, and one read only outside the run's window (a slice between two
        // samples, samples taken asleep) has no extremes known in it.
        std::string minimum;
        std::string maximum;
        // The order of these tests matters. `seen` implies `read`, so extremes win over "Unknown",
        // and a register that read all ones in only some samples still shows what its other
        // samples gave.
        if (counter.seen) {
            appendLatencyText(counter.minimum, minimum);
            appendLatencyText(counter.maximum, maximum);
        } else if (counter.read) {
            minimum = maximum = "Unknown";
        } else if (m_unread.said(index)) {
            // Every sample that reached it read all ones: not read.
            minimum = maximum = "N/A";
        }
        table.setFieldValue(0, counter.name);
        table.setFieldValue(1, minimum);
        table.setFieldValue(2, maximum);
        if (m_container->addStaticTableRowInfo(&table) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuPkgcStateCfgLogTag,
                       "WARNING: CPU Package C-State Cfg metric plugin couldn't push Min Max table to writer "
                       "stream!\n");
            return 1;
        }
    }
    return 0;
}

// Returns 1 only when the container cannot be finalised; a table row that could not be pushed is
// warned about in writeMinMaxTable and does not stop the rest.
int CPUPkgCStateCfg::Impl::finalizeReports() {
    // The configuration is read at set-up: it is reported also when no sample came (a run
    // killed before its first), with the latency cells left empty.
    if (m_container == nullptr) {
        return 0;
    }
    // Without a register read at set-up and without its min/max table, the container holds
    // nothing to finalise.
    if (!writeConfigurationText() && m_suppressMinMax) {
        return 0;
    }
    if (!m_suppressMinMax) {
        writeMinMaxTable();
    }
    if (m_container->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuPkgcStateCfgLogTag,
                   "WARNING: CPU Package C-State Cfg metric plugin could not finalize Container\n");
        return 1;
    }
    return 0;
}
