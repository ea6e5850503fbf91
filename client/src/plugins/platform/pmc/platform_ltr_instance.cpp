/*
 * Collects and reports latency tolerance values for one feature. At collection,
 * initializeCollection sets up the sampled registers and stores the ignore register once. In
 * processing, processMetadata gathers ignore bits and counter positions, initReports turns them
 * into counters and entities, and process decodes each word into text for a snoop and a no-snoop
 * metric while tracking extremes; finalizeReports adds the summary tables before closing the
 * metrics. Metadata has to come before initReports, because process walks only the counters built
 * there. A stored-value fault makes the report steps return without work.
 */
#include "plugins/platform/pmc/platform_ltr_instance.h"

#include <charconv>
#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "hw_operations/register_operations.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/ltr_min_max_table.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kAggregateNames[2] = {"AGGREGATE-SUBSYSTEM", "CUR-PLT"};
constexpr const char* kCppm = "CPPM-MISC-CFG";
constexpr const char* kVrCurrent = "VR-CURRENT-CFG";
constexpr const char* kLtrTypes[2] = {"Snoop", "No-Snoop"};
// Aggregate LTR types: 0 fast snoop, 1 slow snoop (both reported as snoop), 2 no snoop.
constexpr const char* kAggregateTypes[3] = {"Fast Snp", "Slow Snp", "No Snp"};
// The bit where each aggregate type's 9-bit code starts.
constexpr unsigned kAggregateShifts[3] = {9, 0, 18};
// All nine bits of a code set. For example 0x3FE00 shifted right by 9 gives 0x1FF, so its fast
// snoop code is 511, while its slow snoop and no snoop codes are 0.
constexpr uint32_t kCodeFromCppm = 511;
// The ignore register's key among the words said to read all ones (the others are positions).
constexpr uint64_t kIgnoreRegisterKey = uint64_t{1} << 32;


// The second "_"-separated piece of a name; empty without one.
std::string secondPiece(const std::string& name) {
    const pwr::Tokenizer pieces(name, "_");
    return pieces.get_all_tokens().size() > 1 ? pieces.get_all_tokens()[1] : std::string();
}

// The largest 64-bit value has 20 digits, so 24 characters always suffice and the error code of
// to_chars is not looked at. Assigning to the caller's string lets process reuse the buffer of
// m_text.
void decimalText(std::string& out, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.assign(digits, end);
}

// The no-snoop type keeps the bare name, being the only type of its aggregate in the no-snoop
// metric; the two snoop types share a metric and need the suffix, as in CUR-PLT Fast Snp.
std::string aggregateEntityName(int k, int j) {
    return j == 2 ? std::string(kAggregateNames[k]) : std::string(kAggregateNames[k]) + " " + kAggregateTypes[j];
}

}  // namespace

PlatformLTRInstance::PlatformLTRInstance(int pluginId, int metricId, const std::string& name,
                                         const std::string& title, const std::string& tag)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_tag(tag), m_unread(name) {
    // Minima start at the no-requirement value, which getAggregateMinText prints as No LTR if
    // nothing lower replaces it; m_aggregateSeen tells that apart from no sample at all.
    for (auto& row : m_aggregateMin) {
        row.fill(kNoLtrRequirement);
    }
}

PlatformLTRInstance::~PlatformLTRInstance() = default;

// Hands the options to setUpPmcRegisterWindow with two extra key rules, then reads the ignore
// register once and stores it as metadata. Returns 1 only when the window set-up fails; an
// unreadable ignore register does not stop the collection.
int PlatformLTRInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                              std::vector<pwr::Metadata*>& metadata, const std::string&,
                                              const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    const char* tag = m_name.c_str();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: %s:\n", "PlatformLTRInstance::initializeCollection");
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO:     key: %s, value: %s\n", key.c_str(), value.c_str());
    }
    std::string ignoreName;
    uint64_t ignoreOffset = 0;
    PmcWindowVariant variant;
    // Returns true only for the keys it takes, as does the rule below. The name is the part before
    // the colon, so FOO:LTROFFSET is stored under FOO; without a colon the whole key is the name.
    variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
        if (!pmcKeyContains(key, "LTROFFSET")) {
            return false;
        }
        window.counterOffsets[key.substr(0, key.find(':'))] = pwr::stringToNumber<uint64_t>(value);
        return true;
    };
    // Fills ignoreName and ignoreOffset by reference while setUpPmcRegisterWindow runs, so they
    // may be used only after that call.
    variant.lateRule = [&](const std::string& key, const std::string& value, PmcRegisterWindow&) {
        if (!pmcKeyContains(key, "IGNOREOFFSET")) {
            return false;
        }
        ignoreName = key.substr(0, key.find(':'));
        ignoreOffset = pwr::stringToNumber<uint64_t>(value);
        return true;
    };
    variant.messageName = "platform-ltr";
    PmcRegisterWindow window;
    if (setUpPmcRegisterWindow(m_pluginId, m_metricId, m_name, options, messages, metadata, variant, window) != 0) {
        return 1;
    }
    if (window.ssramBar == 0) {
        return 0;
    }
    // The ignore bits as they stand at the start; without them every Ignore cell stays blank.
    MMIOOperation ignore(window.pwrmBase + ignoreOffset);
    ignore.setSize(4);
    uint32_t ignoreValue = 0;
    if (ignore.immediateRead(ignoreValue) != 0) {
        // Kept as the machine gives a word no device answers: post-processing says it once.
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                   "WARNING: %s: could not read the LTR ignore register at 0x%llx; it is kept as all ones\n",
                   tag, pwr::asULL(window.pwrmBase + ignoreOffset));
        ignoreValue = UINT32_MAX;
    }
    // processMetadata recognises this record by IGNORE-REGISTER in its key, so the configured name
    // before the colon has to contain that text for the value to be found again.
    auto* record = new pwr::MetricMetadata(m_pluginId, m_metricId);
    record->addValue(ignoreName, pwr::toString(uint64_t{ignoreValue}));
    metadata.push_back(record);
    return 0;
}

// Returns 0 for every input, skipping entries it cannot use. The ignore bits and the ignore
// register may arrive in either order, since only getIgnoreText joins them.
int PlatformLTRInstance::processMetadata(const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    const char* function = "PlatformLTRInstance::processMetadata";
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
            if (pmcKeyContains(key, "IGNORE-BIT")) {
                // Once m_storedValueFault holds a text, initReports, process and finalizeReports
                // return without work.
                if (!pwr::readStoredConstant(key, value, m_storedValueFault)) {
                    continue;
                }
                const std::string block = secondPiece(key);
                const auto bit = static_cast<int32_t>(pwr::stringToNumber<uint32_t>(value));
                // The range keeps the shift in getIgnoreText defined. The conversion to a signed
                // number turns a stored 4294967295 into -1, which the lower bound drops.
                if (block.empty() || bit < 0 || bit > 31) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag,
                               "WARNING: %s: ignore bit %s=%s names no block or lies outside the 32-bit ignore "
                               "register; skipped\n",
                               function, key.c_str(), value.c_str());
                    continue;
                }
                PW_DEBUG("DEBUG: Got Ignore Bit Block (%s = bit %d)\n", block.c_str(), bit);
                m_ignoreBits[block] = bit;
            } else if (pmcKeyContains(key, "IGNORE-REGISTER")) {
                // Checked as the set-up read it: a word the result holds no 32-bit number of was
                // not read, as one that read all ones.
                uint64_t word = 0;
                if (!pwr::readStoredValue(key, value, pwr::SetUpReading::ofText(value).atMost(UINT32_MAX),
                                          word, m_ignoreRegisterFault)) {
                    word = UINT32_MAX;
                }
                m_ignoreRegister = static_cast<uint32_t>(word);
                // Set even for an unusable word, so that a configured block shows Unknown rather
                // than the blanks that stand for no register at all.
                m_hasIgnoreRegister = true;
                PW_DEBUG("DEBUG: Got Ignore Register val = %d)\n", static_cast<int>(m_ignoreRegister));
            }
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        // The SSRAM enable's restore message belongs to the same feature; only the counter
        // message gives positions.
        if (!message->getMsgName().empty() && message->getMsgName() != "platform-ltr") {
            return 0;
        }
        // Counts every operation, named or not, because it is the index of the 32-bit payload word
        // that process reads. If the second of three operations names no counter, the third still
        // gets position 2.
        uint32_t position = 0;
        for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
            const std::string name = operation != nullptr ? operation->getName() : std::string();
            const std::string counter = secondPiece(name);
            if (counter.empty()) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: operation %s names no counter; skipped\n",
                           function, name.c_str());
            } else {
                m_counterPositions[counter] = position;
                PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", counterName(" << position << ") = " << position;
            }
            ++position;
        }
    }
    return 0;
}

// Blanks mean that no register or no matching ignore bit is known, Unknown that the register was
// not read. A block matches when its name contains the component's name, and the first match found
// decides. With the register at 0x20, a block at bit 5 gives Yes and one at bit 4 gives No, padded
// to three characters.
std::string PlatformLTRInstance::getIgnoreText(const std::string& component) const {
    if (!m_hasIgnoreRegister) {
        return "   ";
    }
    for (const auto& [block, bit] : m_ignoreBits) {
        if (block.find(component) != std::string::npos) {
            if (pwr::readsAllOnes(m_ignoreRegister)) {
                return "Unknown";
            }
            return ((m_ignoreRegister >> bit) & 1u) != 0 ? "Yes" : "No ";
        }
    }
    return "   ";
}

// A repeated call keeps the metrics and their accumulators but rebuilds the counter list, the
// entities and the component extremes. Metadata must be complete by now, as each component's
// Ignore attribute is fixed here.
int PlatformLTRInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        return 0;  // nothing of the feature is decoded: its plug-in says why
    }
    const pwr::Quantity* quantity = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
    for (int i = 0; i < 2; ++i) {
        if (m_ltrMetrics[i] != nullptr) {
            continue;
        }
        m_ltrMetrics[i] = std::make_unique<pwr::Metric>(m_title + " " + kLtrTypes[i], pwr::Metric::SampledValue,
                                                        pwr::getUpperCaseString(std::string("PLATFORM-LTR-") +
                                                                                kLtrTypes[i]),
                                                        m_tag, system, quantity);
        m_ltrMetrics[i]->setEntityGroupInfo(pwr::FieldDescription("Component Name", ""));
        m_accumulators[i] = std::make_unique<LatencyAccumulator>("Device Name");
        if (m_ltrMetrics[i]->addAccumulator(m_accumulators[i].get()) != 0) {
            PW_WARNING("WARNING: Platform LTR metric plugin couldn't add latency accumulator!\n");
            return 1;
        }
    }
    // Every bit set would ignore every block: the register was not read.
    if (m_hasIgnoreRegister && pwr::readsAllOnes(m_ignoreRegister) && !m_ignoreBits.empty()) {
        // Two causes lead to the same all-ones word: the register read so, or its stored value
        // held no 32-bit number. The fault text tells them apart and becomes the message in the
        // second case.
        if (m_ignoreRegisterFault.empty()) {
            m_unread.say(kIgnoreRegisterKey, "LTR ignore register", "the Ignore column shows Unknown");
        } else if (m_unread.mark(kIgnoreRegisterKey)) {
            PW_ERROR("ERROR: %s: %s; the Ignore column shows Unknown\n", m_name.c_str(),
                     m_ignoreRegisterFault.c_str());
        }
    }
    const pwr::Attribute* ignore = pwr::Attribute::create("Ignore", nullptr, static_cast<pwr::AttributeType>(0));
    const pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    m_counters.clear();
    m_cppmPosition = -1;
    for (const auto& [name, position] : m_counterPositions) {
        // The third field sorts the counters: 0 or 1 is the index of an aggregate, -1 a component
        // with an entity, -2 a configuration register that is not reported itself.
        Counter counter{name, position, -1, nullptr};
        if (name == kAggregateNames[0] || name == kAggregateNames[1]) {
            counter.aggregate = name == kAggregateNames[0] ? 0 : 1;
        } else if (name == kCppm || name == kVrCurrent) {
            counter.aggregate = -2;
            if (name == kCppm) {
                m_cppmPosition = position;
            }
        } else {
            pwr::EntityHandle* entity = pwr::EntityHandle::create(pwr::Description(name, name), systemEntity);
            entity->addAttributeValue(ignore, pwr::Data(getIgnoreText(name)));
            m_componentEntities[position] = entity;
            counter.entity = entity;
        }
        m_counters.push_back(counter);
    }
    // The starting entity may be null: every value sets its own entity before it is recorded, so
    // one element serves components and aggregates alike.
    if (m_ltrElement == nullptr) {
        const auto first = m_componentEntities.find(0);
        m_ltrElement = std::make_unique<pwr::DataElement>(
            first != m_componentEntities.end() ? first->second : nullptr, nullptr);
    }
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 3; ++j) {
            const std::string name = aggregateEntityName(k, j);
            m_aggregateEntities[k][j] = pwr::EntityHandle::create(pwr::Description(name, name), systemEntity);
        }
    }
    m_componentMinMax = std::make_unique<LtrMinMaxTable>();
    return 0;
}

// Each flag covers all counters, so only the first one affected is named. The text must take a
// string and then an unsigned long long, in that order.
void PlatformLTRInstance::warnOnce(bool& warned, const char* text, const std::string& counter,
                                   uint64_t timestamp) {
    if (!warned) {
        warned = true;
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), text, counter.c_str(), pwr::asULL(timestamp));
    }
}

// The position is the key, so each register is said once; positions fit in 32 bits and cannot meet
// kIgnoreRegisterKey.
void PlatformLTRInstance::sayUnread(const char* counter, uint32_t position) {
    if (!m_unread.said(position)) {
        m_unread.say(
            position, [&] { return std::string("LTR register ") + counter; },
            "its samples that read so are left out");
    }
}

// Components go straight to both metrics, aggregates through recordAggregate, and configuration
// registers are skipped as counters. Returns 1 at the first value that cannot be stored, leaving
// out the rest of the sample.
int PlatformLTRInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    if (m_ltrMetrics[0] == nullptr || m_ltrMetrics[1] == nullptr || m_componentMinMax == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: Platform LTR sample at TSC %llu without its reports; ignored\n", pwr::asULL(message->tsc));
        return 1;
    }
    const uint64_t t = message->tsc;
    // The window is set before takes() is asked; the answer then holds for all counters of this
    // sample, including those handled in recordAggregate.
    m_componentMinMax->setWindow(pwr::RunWindow(system));
    m_takesExtremes = m_componentMinMax->takes(t);
    uint8_t reason = kNoReset;
    // A reset applies only to the sample with exactly its timestamp and is cleared once used.
    // Reasons 1 and 2 drop that sample; reason 0 keeps it but shows its values as Unknown.
    if (t == m_resetTsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = kNoReset;
    }
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const bool unknown = reason == 0;
    // Whole words only: a payload of 10 bytes gives 2. A null payload gives 0, and the position
    // checks below then keep word() from reading it.
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    const auto word = [message](uint32_t position) {
        uint32_t value = 0;
        std::memcpy(&value, message->payload + std::size_t{position} * sizeof(uint32_t), sizeof(uint32_t));
        return value;
    };
    // Fetched before the loop because decodeLtrRegister takes it for every counter, wherever it
    // lies in the payload. The sign test comes before the cast, which would turn -1 into a huge
    // index.
    const bool hasCppm = m_cppmPosition >= 0 && static_cast<std::size_t>(m_cppmPosition) < words;
    const uint32_t cppm = hasCppm ? word(static_cast<uint32_t>(m_cppmPosition)) : 0;
    for (const Counter& counter : m_counters) {
        if (counter.aggregate == -2) {
            continue;
        }
        if (counter.position >= words) {
            warnOnce(m_warnedShortPayload,
                     "WARNING: Platform LTR: the samples lack counter %s (first at TSC %llu); it is skipped\n",
                     counter.name, t);
            continue;
        }
        const uint32_t value = word(counter.position);
        uint64_t out[3] = {0, 0, 0};
        decodeLtrRegister(counter.name.c_str(), value, cppm, out);
        if (out[0] == kLtrNotRead || out[1] == kLtrNotRead || out[2] == kLtrNotRead) {
            // If the counter's own register was read, the missing value is put down to
            // CPPM-MISC-CFG, so that register is the one named.
            if (ltrRegisterRead(value)) {
                sayUnread(kCppm, static_cast<uint32_t>(m_cppmPosition));
            } else {
                sayUnread(counter.name.c_str(), counter.position);
            }
        }
        if (counter.aggregate >= 0) {
            // A code of 511 takes its latency from CPPM-MISC-CFG: without that register there is
            // no value to record.
            bool recorded[3] = {true, true, true};
            for (int j = 0; j < 3; ++j) {
                // Tested per type, so a word with one such code still gives its other values:
                // 0x3FE00 loses the fast snoop value and keeps the other two.
                if (!hasCppm && ((value >> kAggregateShifts[j]) & 0x1FFu) == kCodeFromCppm) {
                    recorded[j] = false;
                    warnOnce(m_warnedNoCppm,
                             "WARNING: Platform LTR: %s holds code 511 but no CPPM-MISC-CFG is sampled (first at "
                             "TSC %llu); such values are not recorded\n",
                             counter.name, t);
                }
            }
            if (recordAggregate(counter.aggregate, out, recorded, t, unknown) != 0) {
                return 1;
            }
            continue;
        }
        if (counter.entity == nullptr) {
            warnOnce(m_warnedNoEntity, "WARNING: Platform LTR: counter %s has no entity (first at TSC %llu); skipped\n",
                     counter.name, t);
            continue;
        }
        m_ltrElement->setEntity(counter.entity);
        // Index 0 is snoop and 1 is no snoop, alike in out, in the metrics and in the extremes.
        for (int h = 0; h < 2; ++h) {
            if (m_takesExtremes) {
                m_componentMinMax->update(out[h], counter.position, static_cast<uint32_t>(h));
            }
            // The marker values have to be caught before decimalText, which would print them as
            // latencies.
            if (unknown || out[h] == kLtrNotRead) {
                m_text = "Unknown";
            } else if (out[h] == kNoLtrRequirement) {
                m_text = "No LTR";
            } else {
                decimalText(m_text, out[h]);
            }
            if (m_ltrElement->setValue(m_text) != 0) {
                PW_WARNING("WARNING: Platform LTR metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           pwr::asULL(t));
                return 1;
            }
            if (m_ltrMetrics[h]->setData(t, *m_ltrElement, 0) != 0) {
                PW_WARNING("WARNING: Platform LTR metric plugin couldn't set data for Container at TSC %llu!\n",
                           pwr::asULL(t));
                return 1;
            }
        }
    }
    return 0;
}

// Types 0 and 1 go to the snoop metric and type 2 to the no-snoop metric, each under its own
// entity. A type not marked as recorded reaches neither the metric nor the extremes.
int PlatformLTRInstance::recordAggregate(int k, const uint64_t values[3], const bool recorded[3], uint64_t timestamp,
                                         bool unknown) {
    for (int j = 0; j < 3; ++j) {
        if (!recorded[j]) {
            continue;
        }
        if (unknown || values[j] == kLtrNotRead) {
            m_text = "Unknown";
        } else {
            decimalText(m_text, values[j]);
        }
        if (setAggregateValue(*m_ltrMetrics[j == 2 ? 1 : 0], m_aggregateEntities[k][j], m_text, timestamp) != 0) {
            return 1;
        }
        if (values[j] != kLtrNotRead && m_takesExtremes) {
            updateAggregateMinMax(k, j, values[j]);
        }
    }
    return 0;
}

int PlatformLTRInstance::setAggregateValue(pwr::Metric& container, const pwr::EntityHandle* entity,
                                           const std::string& text, uint64_t timestamp) {
    m_ltrElement->setEntity(entity);
    if (m_ltrElement->setValue(text) != 0) {
        PW_WARNING("WARNING: platform ltr metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   pwr::asULL(timestamp));
        return 1;
    }
    if (container.setData(timestamp, *m_ltrElement, 0) != 0) {
        PW_WARNING("WARNING: platform metric plugin couldn't set data for latency container at TSC %llu!\n",
                   pwr::asULL(timestamp));
        return 1;
    }
    return 0;
}

// The two tests are independent because one value can be both the new maximum and the new minimum,
// as when it is the first.
void PlatformLTRInstance::updateAggregateMinMax(int k, int j, uint64_t value) {
    m_aggregateSeen[k][j] = true;
    if (value > m_aggregateMax[k][j]) {
        m_aggregateMax[k][j] = value;
    }
    if (value < m_aggregateMin[k][j]) {
        m_aggregateMin[k][j] = value;
    }
}

// Unknown means that no value was ever counted; No LTR means that the lowest counted value is the
// no-requirement marker.
std::string PlatformLTRInstance::getAggregateMinText(int k, int j) const {
    if (!m_aggregateSeen[k][j]) {
        return "Unknown";
    }
    return m_aggregateMin[k][j] == kNoLtrRequirement ? "No LTR" : std::to_string(m_aggregateMin[k][j]);
}

std::string PlatformLTRInstance::getAggregateMaxText(int k, int j) const {
    if (!m_aggregateSeen[k][j]) {
        return "Unknown";
    }
    return m_aggregateMax[k][j] == kNoLtrRequirement ? "No LTR" : std::to_string(m_aggregateMax[k][j]);
}

// Pushes the summary rows of metric i, one per component and per aggregate type that belongs to
// it, from the extremes process gathered. The order in which the fields are added fixes the
// indexes 0 to 3 used for every row. Returns 1 at the first row that is refused.
int PlatformLTRInstance::pushMinMaxTable(int i) {
    pwr::TableMessage& table = *m_minMaxTables[i];
    pwr::Metric& container = *m_ltrMetrics[i];
    for (const char* field : {"Component Name", "Ignore", "Min LTR(ns)", "Max LTR(ns)"}) {
        table.addField(field, pwr::DataType::STRING, false);
    }
    table.createTable();
    container.addStaticTableRowInfo(&table);
    const auto push = [&](const std::string& name, const std::string& ignore, const std::string& low,
                          const std::string& high) {
        table.setFieldValue(0, name);
        table.setFieldValue(1, ignore);
        table.setFieldValue(2, low);
        table.setFieldValue(3, high);
        if (container.addStaticTableRowInfo(&table) != 0) {
            PW_WARNING("WARNING: platform LTR metric plugin couldn't push Min Max table to writer stream!\n");
            return false;
        }
        return true;
    };
    for (const Counter& counter : m_counters) {
        if (counter.aggregate == -2) {
            continue;
        }
        if (counter.aggregate >= 0) {
            const int k = counter.aggregate;
            // For snoop (i is 0) j runs over 0 and 1, for no snoop over 2 alone. CUR-PLT thus gets
            // the rows CUR-PLT Fast Snp and CUR-PLT Slow Snp in the first table and CUR-PLT in the
            // second.
            for (int j = i == 0 ? 0 : 2; j < (i == 0 ? 2 : 3); ++j) {
                if (!push(aggregateEntityName(k, j), "", getAggregateMinText(k, j), getAggregateMaxText(k, j))) {
                    return 1;
                }
            }
            continue;
        }
        // Position and i are the same pair of keys under which process passed the values to
        // update().
        if (!push(counter.name, getIgnoreText(counter.name), m_componentMinMax->getMinText(counter.position, i),
                  m_componentMinMax->getMaxText(counter.position, i))) {
            return 1;
        }
    }
    return 0;
}

// Summary rows go in before finalize(). A metric without data gets neither, and a failure to
// finalize the first metric still leaves the second its turn.
int PlatformLTRInstance::finalizeReports() {
    if (!m_storedValueFault.empty()) {
        return 0;
    }
    int result = 0;
    for (int i = 0; i < 2; ++i) {
        m_minMaxTables[i] = std::make_unique<pwr::TableMessage>(
            m_title + " " + kLtrTypes[i] + " Summary - Sampled: Ignore/Min/Max", nullptr);
        if (m_ltrMetrics[i] == nullptr || m_ltrMetrics[i]->isEmpty()) {
            continue;
        }
        pushMinMaxTable(i);
        if (m_ltrMetrics[i]->finalize() != 0) {
            PW_WARNING("WARNING: platform ltr metric plugin could not finalize Container\n");
            result = 1;
        }
    }
    return result;
}

// Only stores the reset; process acts on it when a sample with this timestamp arrives. A second
// reset before then replaces the first.
int PlatformLTRInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_resetTsc = timestamp;
    m_resetReason = reason;
    return 0;
}
